// Packet opening on arbitrary bytes, keyed and plaintext, with the stream
// header check and the replay pre-check that run before it; the header check
// alone on arbitrary bytes, held to the verdict open gives on the same
// header; and opening packets that libsodium itself sealed around arbitrary
// payloads, so the codec is held to an implementation that is not ours.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/replay.hpp"
#include "fuzz/input.hpp"
#include "proto/packet.hpp"
#include "sodium.h"

namespace {

using namespace vostrel_proto::packet;
using vostrel_fuzz::check;
using vostrel_proto::message::Payload;
using Buf = std::vector<std::uint8_t>;

constexpr std::uint64_t NOW = 5'000'000'000'000;  // ns; far from both ends of the clock

Key key_of(std::uint8_t salt) {
    std::uint8_t b[32];
    for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(salt * 31 + i * 7);
    return Key::from_bytes(std::span<const std::uint8_t, 32>(b, 32));
}

struct Setup {
    Codec plain;
    Codec keyed;  // ring of two keys, the first in use
    vostrel_core::replay::Replay replay;
};

Setup& setup() {
    static Setup* s = [] {
        vostrel_fuzz::init_sodium();
        const vostrel_proto::message::Limits lim{1400, 65536, 512};
        auto plain = Codec::create("fuzz", lim, Security::plaintext());
        auto keyed = Codec::create("fuzz", lim, Security::keyed({key_of(1), key_of(2)}));
        check(plain.has_value() && keyed.has_value());
        return new Setup{std::move(*plain), std::move(*keyed),
                         vostrel_core::replay::Replay::create(vostrel_core::Duration::from_secs(10), NOW)};
    }();
    return *s;
}

// The walk over an opened payload must stay inside it and end.
std::uint32_t walk(const Payload& p) {
    std::uint32_t n = 0;
    auto it = p.messages();
    while (auto m = it.next()) ++n;
    check(n == p.count - p.unknown);
    return n;
}

// Opens `packet` as the engine would: pre-check on the raw bytes, then the
// codec. An opened packet's first 8 bytes must pass the stream header check.
void open_raw(const Codec& codec, bool stream, Buf packet) {
    const Buf original = packet;
    const auto pre = setup().replay.check(codec.keyed(), packet, false, true, NOW);
    const auto opened = codec.open(stream, packet);
    if (!opened) return;
    walk(*opened);
    if (codec.keyed()) check(!pre.is<vostrel_core::replay::StampCheck::Unchecked>());
    if (stream && original.size() >= 8) {
        const auto hc = codec.header_check();
        check(hc.check(true, std::span<const std::uint8_t>(original.data(), 8)).has_value());
    }
}

bool header_kind(const DecodeError& e) {
    switch (e.kind()) {
        case DecodeError::BadMagic:
        case DecodeError::UnsupportedVersion:
        case DecodeError::ReservedFlags:
        case DecodeError::StreamFlagMismatch:
        case DecodeError::EncryptionMismatch:
        case DecodeError::LabelHashMismatch:
        case DecodeError::UnknownKeyId: return true;
        default: return false;
    }
}

// The first-frame check of an inbound connection decides on 8 bytes what
// open decides on the whole packet: the same refusal, or none of the header
// refusals (the plaintext check compares only half the label hash).
void header_agrees(const Codec& codec, bool stream, std::span<const std::uint8_t> packet) {
    const auto hc = codec.header_check().check(stream, packet.first(std::min<std::size_t>(packet.size(), 8)));
    if (packet.size() < 8) {
        check(!hc && hc.error() == DecodeError::EndOfInput);
        return;
    }
    if (packet.size() > (stream ? codec.limits().stream : codec.limits().datagram)) return;
    Buf copy(packet.begin(), packet.end());
    const auto opened = codec.open(stream, copy);
    if (hc) {
        if (opened || !header_kind(opened.error())) return;
        check(!codec.keyed() && opened.error() == DecodeError::LabelHashMismatch);
        check(std::equal(packet.begin() + 4, packet.begin() + 8, codec.label_hash().begin()));
        return;
    }
    check(header_kind(hc.error()));
    // Open reads the label hash and the key id only once the whole header is there.
    const bool needs_whole =
        hc.error() == DecodeError::LabelHashMismatch || hc.error().kind() == DecodeError::UnknownKeyId;
    if (needs_whole && packet.size() < codec.overhead()) return;
    check(!opened && opened.error() == hc.error());
}

// Seals `payload` the way the wire layout says, with libsodium alone.
Buf sodium_seal(const Key& key, bool stream, const std::uint8_t nonce[24],
                std::span<const std::uint8_t> payload) {
    Buf out(KEYED_HEADER + payload.size() + TAG_SIZE);
    out[0] = MAGIC[0];
    out[1] = MAGIC[1];
    out[2] = WIRE_VERSION;
    out[3] = FLAG_ENCRYPTED | (stream ? FLAG_STREAM : 0);
    const std::uint32_t id = key.id().value;
    for (int i = 0; i < 4; ++i) out[4 + i] = std::uint8_t(id >> (24 - 8 * i));
    std::memcpy(out.data() + 8, nonce, 24);
    Buf ad(out.begin(), out.begin() + KEYED_HEADER);
    ad.insert(ad.end(), {'f', 'u', 'z', 'z'});
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + KEYED_HEADER, &clen, payload.data(),
                                               payload.size(), ad.data(), ad.size(), nullptr, nonce,
                                               key.bytes().data());
    check(clen == payload.size() + TAG_SIZE);
    return out;
}

void sealed_by_sodium(bool stream, std::uint8_t which, vostrel_fuzz::Input& in) {
    const Codec& codec = setup().keyed;
    std::uint8_t nonce[24];
    for (auto& b : nonce) b = in.byte();
    auto payload = in.rest();
    // Within the size limit, so the codec's verdict is the payload's alone.
    const std::size_t room = (stream ? codec.limits().stream : codec.limits().datagram) - KEYED_OVERHEAD;
    if (payload.size() > room) payload = payload.first(room);
    // Key 3 is not in the ring: such a packet must never open.
    const Key key = key_of(which % 3 + 1);
    Buf packet = sodium_seal(key, stream, nonce, payload);
    const auto want = Payload::parse(payload, codec.limits());
    const auto got = codec.open(stream, packet);
    if (which % 3 == 2) {
        check(!got.has_value());
        return;
    }
    check(got.has_value() == want.has_value());
    if (!got) {
        check(got.error() == want.error());
        return;
    }
    check(got->count == want->count && got->unknown == want->unknown);
    walk(*got);

    // What we seal from the known messages, libsodium opens.
    std::vector<vostrel_proto::message::Message> msgs;
    auto it = got->messages();
    while (auto m = it.next()) msgs.push_back(*m);
    if (msgs.empty()) return;
    Nonce n;
    std::memcpy(n.data(), nonce, 24);
    Buf ours;
    if (!codec.seal(stream, msgs, n, ours)) return;  // too large once re-encoded
    Buf ad(ours.begin(), ours.begin() + KEYED_HEADER);
    ad.insert(ad.end(), {'f', 'u', 'z', 'z'});
    Buf plain(ours.size() - KEYED_OVERHEAD);
    unsigned long long mlen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &mlen, nullptr, ours.data() + KEYED_HEADER, ours.size() - KEYED_HEADER, ad.data(),
        ad.size(), ours.data() + 8, codec.security().ring()[0].bytes().data());
    check(rc == 0 && mlen == plain.size());
    const auto again = Payload::parse(plain, codec.limits());
    check(again.has_value() && again->count == msgs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vostrel_fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const bool stream = mode & 1;
    switch ((mode >> 1) % 4) {
        case 0: {
            auto r = in.rest();
            open_raw(setup().plain, stream, Buf(r.begin(), r.end()));
            break;
        }
        case 1: {
            auto r = in.rest();
            open_raw(setup().keyed, stream, Buf(r.begin(), r.end()));
            break;
        }
        case 2: sealed_by_sodium(stream, mode >> 3, in); break;
        default: {
            const auto r = in.rest();
            header_agrees(setup().plain, stream, r);
            header_agrees(setup().keyed, stream, r);
            break;
        }
    }
    return 0;
}
