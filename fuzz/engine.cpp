// One engine fed hostile input: datagrams and stream frames that pass the
// packet layer (sealed with the cluster's key, or plaintext with the label
// hash), raw bytes, stream ends and failures, commands and clock steps, in
// any order. After every input the engine's output and state must keep the
// invariants its driver relies on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/node.hpp"
#include "fuzz/engine_lang.hpp"
#include "fuzz/input.hpp"
#include "sodium.h"
#include "tests/core/config_support.hpp"

namespace {

namespace packet = vostrel_proto::packet;
using vostrel_core::Command;
using vostrel_core::io::StreamEvent;
using vostrel_core::io::StreamId;
using vostrel_core::io::Transmit;
using vostrel_fuzz::check;
using vostrel_platform::SockAddr;
using Buf = std::vector<std::uint8_t>;

namespace lang = vostrel_fuzz::engine;
using lang::peer;
using lang::PEERS;

// The engine's clock counts nanoseconds; stamps in packets count milliseconds.
constexpr std::uint64_t MS = 1'000'000;

packet::Key extra_key(std::uint8_t n) {
    std::uint8_t b[32];
    // Bytes n·13+i give a distinct key for each n; commands choose among n = 0, 1, 2.
    for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(n * 13 + i);
    return packet::Key::from_bytes(std::span<const std::uint8_t, 32>(b, 32));
}

// A packet around `payload` that the engine's codec accepts as far as the
// payload lets it: the label hash in plaintext, the key and a stamp near the
// engine's clock when keyed.
Buf wrap(bool keyed, bool stream, const packet::LabelHash& label_hash, std::uint64_t stamp_ms,
         std::span<const std::uint8_t> payload, std::uint64_t salt) {
    // Magic, wire version, then the flags byte marking encryption and whether the packet rides a
    // stream.
    Buf out{packet::MAGIC[0], packet::MAGIC[1], packet::WIRE_VERSION,
            std::uint8_t((keyed ? packet::FLAG_ENCRYPTED : 0) | (stream ? packet::FLAG_STREAM : 0))};
    // Plaintext: the label hash, then the payload unchanged, with no stamp or tag.
    if (!keyed) {
        out.insert(out.end(), label_hash.begin(), label_hash.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    const auto key = vostrel_core::config::test_key();
    const std::uint32_t id = key.id().value;
    // Key id and stamp go big-endian, four and eight bytes.
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(id >> (24 - 8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(stamp_ms >> (56 - 8 * i)));
    // Sixteen salt-derived bytes, each XORed with its index so the two eight-byte halves differ;
    // with the stamp before them they form the 24-byte XChaCha nonce read from offset 8.
    for (int i = 0; i < 16; ++i) out.push_back(std::uint8_t(salt >> (8 * (i % 8))) ^ std::uint8_t(i));
    // The header so far plus the label "default" are authenticated alongside the ciphertext.
    Buf ad(out.begin(), out.end());
    const char* label = "default";
    ad.insert(ad.end(), label, label + 7);
    const std::size_t head = out.size();
    // Room for the ciphertext and its tag; the encrypt call writes both after the header.
    out.resize(head + payload.size() + packet::TAG_SIZE);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + head, &clen, payload.data(), payload.size(),
                                               ad.data(), ad.size(), nullptr, out.data() + 8,
                                               key.bytes().data());
    return out;
}

struct Run {
    vostrel_core::Node node;
    bool keyed;
    packet::LabelHash label_hash;
    std::uint64_t now = 0;
    std::uint64_t salt = 0;
    std::uint64_t commands = 0;
    std::set<std::uint64_t> done;
    // Capped at 64 entries; frame and end steps pick among them by index.
    std::vector<StreamId> streams;  // outbound ones the engine opened, inbound ones we made
    vostrel_core::Stats last{};

    void drain() {
        const auto& cfg = node.config();
        while (auto t = node.poll_transmit()) {
            if (auto* d = std::get_if<Transmit::Datagram>(&t->v)) {
                // Every datagram must fit the configured UDP payload limit.
                check(d->payload.size() <= cfg.udp_max_payload);
            } else if (auto* c = std::get_if<Transmit::Connect>(&t->v)) {
                // A connect must be an outbound stream; it is recorded so later frames and ends
                // can name it.
                check(!c->stream.is_inbound());
                if (streams.size() < 64) streams.push_back(c->stream);
            } else if (auto* f = std::get_if<Transmit::StreamFrame>(&t->v)) {
                // A frame carries a four-byte big-endian length prefix that must equal the bytes
                // after it, e.g. a 10-byte frame starts 0, 0, 0, 6, and the body may not exceed
                // max_stream_frame.
                check(f->bytes.size() >= 4 && f->bytes.size() - 4 <= cfg.max_stream_frame);
                const std::uint64_t len = (std::uint64_t(f->bytes[0]) << 24) |
                                          (std::uint64_t(f->bytes[1]) << 16) |
                                          (std::uint64_t(f->bytes[2]) << 8) | f->bytes[3];
                check(len == f->bytes.size() - 4);
            }
        }
        while (auto e = node.poll_event()) {
            if (auto* d = std::get_if<vostrel_core::event::Event::CommandDone>(&e->v)) {
                check(d->id < commands);
                // Ids must have been issued, and a second completion for the same id fails the
                // insert.
                check(done.insert(d->id).second);  // exactly one completion per command
            }
        }
        // Members: the local record first when live, then names in strict order.
        const auto ms = node.members();
        // The local record may add one entry beyond max_members.
        check(ms.size() <= cfg.max_members + 1);
        std::size_t first = 0;
        if (vostrel_proto::message::is_live(node.local_member().state)) {
            check(!ms.empty() && ms[0].name == node.local_member().name);
            first = 1;
        }
        // Strictly increasing names also rule out duplicates.
        for (std::size_t i = first + 1; i < ms.size(); ++i) check(ms[i - 1].name < ms[i].name);
        for (std::size_t i = first; i < ms.size(); ++i) check(ms[i].name != node.local_member().name);
        // Counters only grow.
        const auto s = node.counters().stats;
        // Stats is read as consecutive 64-bit counters; last starts zeroed, so the first drain
        // compares against zero.
        const auto* a = reinterpret_cast<const std::uint64_t*>(&last);
        const auto* b = reinterpret_cast<const std::uint64_t*>(&s);
        for (std::size_t i = 0; i < sizeof(s) / sizeof(std::uint64_t); ++i) check(b[i] >= a[i]);
        last = s;
    }

    Buf payload_packet(vostrel_fuzz::Input& in, bool stream) {
        const auto payload = in.bytes(stream ? lang::MAX_FRAME : lang::MAX_DATAGRAM);
        // Most stamps near the clock; some stale or far ahead.
        const std::uint64_t base = now / MS;
        // A selector below 224 puts the stamp 0 to 255 ms past the clock; otherwise any eight-byte
        // value, stale or far ahead.
        const std::uint64_t stamp = in.byte() < lang::STAMP_ABSOLUTE ? base + in.uint(1) : in.uint(8);
        // Pre-incrementing the salt gives every built packet in a run a fresh nonce.
        return wrap(keyed, stream, label_hash, stamp, payload, ++salt);
    }

    void command(vostrel_fuzz::Input& in) {
        Command c;
        switch (in.byte() % lang::COMMANDS) {
            case lang::Join: {
                Command::Join j;
                const std::uint8_t mask = in.byte();
                // Bit i seeds peer(i); mask 0x06 seeds peers 1 and 2.
                for (int i = 0; i < PEERS; ++i)
                    if (mask & (1 << i)) j.seeds.push_back(peer(i));
                c.v = std::move(j);
                break;
            }
            case lang::Leave: c.v = Command::Leave{}; break;
            case lang::SetMeta: c.v = Command::SetMeta{in.bytes(600)}; break;
            case lang::InstallKey: c.v = Command::InstallKey{extra_key(in.byte() % 3)}; break;
            case lang::UseKey: c.v = Command::UseKey{extra_key(in.byte() % 3)}; break;
            case lang::RemoveKey: c.v = Command::RemoveKey{extra_key(in.byte() % 3)}; break;
            case lang::UseFirstKey: c.v = Command::UseKey{vostrel_core::config::test_key()}; break;
            case lang::Send: {
                Command::Send s;
                const auto name = in.bytes(8);
                s.name.assign(name.begin(), name.end());
                s.data = in.bytes(2048);
                // A byte below 128 means an epoch of 0; otherwise an eight-byte epoch follows.
                s.epoch = in.byte() < 128 ? 0 : in.uint(8);
                c.v = std::move(s);
                break;
            }
            case lang::Broadcast: c.v = Command::Broadcast{in.bytes(300)}; break;
        }
        const auto id = node.command(now, std::move(c));
        // Ids are issued from 0 in order; drain relies on this to bound completion ids by the
        // command count.
        check(id == commands);
        ++commands;
    }

    void step(vostrel_fuzz::Input& in) {
        switch (in.byte() % lang::STEPS) {
            case lang::Datagram:
            // Two step kinds lead here, making wrapped datagrams twice as likely as each other
            // step.
            case lang::Datagram + 1: {
                const Buf p = payload_packet(in, false);
                // peer wraps its byte modulo PEERS, so any byte names one of the eight addresses.
                node.handle_datagram(now, peer(in.byte()), p);
                break;
            }
            case lang::RawDatagram: {
                const auto raw = in.bytes(lang::MAX_RAW);
                node.handle_datagram(now, peer(in.byte()), raw);
                break;
            }
            case lang::Frame: {
                // A frame on a stream: a new inbound one, or one we know of.
                const std::uint8_t pick = in.byte();
                StreamId id = StreamId::inbound(pick % 16);
                // A known pick with no streams yet still opens inbound stream pick % 16; reusing a
                // slot records it again.
                if (pick >= lang::PICK_KNOWN && !streams.empty()) id = streams[pick % streams.size()];
                else if (streams.size() < 64) streams.push_back(id);
                const Buf p = payload_packet(in, true);
                node.handle_stream(now, id, StreamEvent{StreamEvent::Data{p}});
                break;
            }
            case lang::StreamEnd: {
                // With no streams this step reads no pick byte, so the next step starts on the
                // following byte.
                if (streams.empty()) break;
                const std::uint8_t pick = in.byte();
                const StreamId id = streams[pick % streams.size()];
                // Odd pick ends the stream cleanly, even pick reports a failure.
                if (pick & 1) node.handle_stream(now, id, StreamEvent{StreamEvent::End{}});
                else node.handle_stream(now, id, StreamEvent{StreamEvent::Failed{}});
                break;
            }
            case lang::Cmd: command(in); break;
            case lang::Clock: {
                // The clock: a small step, a large one, or straight to the next deadline.
                const std::uint8_t how = in.byte();
                // Below 100: up to 255 ms. Below 200: jump to the next deadline, with max keeping
                // the clock from going back when the deadline has passed. Otherwise a two-byte
                // count of 100 ms steps.
                if (how < lang::CLOCK_DEADLINE) now += in.uint(1) * MS;
                else if (how < lang::CLOCK_LONG) now = std::max(now, node.poll_timeout());
                else now += in.uint(2) * 100 * MS;
                node.handle_timeout(now);
                break;
            }
        }
        // Invariants are checked after every step, not only at the end.
        drain();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vostrel_fuzz::init_sodium();
    vostrel_fuzz::Input in(data, size);
    // Only bit 0 of the first byte matters.
    const bool keyed = in.byte() & 1;
    auto cfg = vostrel_core::config::test_config(keyed);
    cfg.max_members = 64;  // room enough to fill, small enough to stay fast
    // The first random byte is 7, the rest zero.
    std::uint8_t random[32] = {7};
    vostrel_core::Identity id{lang::SELF, {}, lang::self_addr(), lang::SELF_EPOCH};
    const std::uint64_t start = lang::START_MS * MS;
    auto node = vostrel_core::Node::create(cfg, id, start, 42, std::span<const std::uint8_t, 32>(random, 32));
    check(node.has_value());
    // A plaintext codec for the same cluster label supplies the label hash that wrap puts on
    // unkeyed packets.
    auto codec = packet::Codec::create(cfg.cluster, cfg.limits(), packet::Security::plaintext());
    check(codec.has_value());
    // The clock starts at the node's start time; salt and command count start at zero.
    Run run{std::move(*node), keyed, codec->label_hash(), start, 0, 0, {}, {}, {}};
    // The freshly created node's output and state are checked before any step.
    run.drain();
    // At most 200 steps, ending early once the input runs out.
    for (int i = 0; i < 200 && !in.empty(); ++i) run.step(in);
    return 0;
}
