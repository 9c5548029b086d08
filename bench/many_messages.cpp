// Legal packets of very many small messages through one engine: a stream
// frame of the largest size full of empty states, one state of as many
// records as fit it, and datagrams of the largest size full of empty states
// or of acks. For each: the engine's time for the packet (the best of a few
// runs), beside the probe timeout it must stay well within, and the most heap
// the engine held at once above what it held before, beside the packet's
// size. Prints figures; never fails on time.
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config_support.hpp"
#include "core/node.hpp"
#include "proto/wire.hpp"

namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
void* tracked(void* p) {
    if (!p) throw std::bad_alloc();
    const std::size_t n = ::malloc_usable_size(p);
    const std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}
void release(void* p) {
    if (!p) return;
    g_live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return tracked(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return tracked(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace vostrel_core;
using Clock = std::chrono::steady_clock;
namespace packet = vostrel_proto::packet;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t NOW = 1000 * 1000 * MS;

Node engine(const config::Config& cfg) {
    std::array<std::uint8_t, 32> random{};
    randombytes_buf(random.data(), random.size());
    Identity id{"bench-node", {}, vostrel_platform::SockAddr::v4({10, 0, 0, 1}, 7946), 1'700'000'000'000ull};
    auto n = Node::create(cfg, std::move(id), NOW, 7, random);
    if (!n) {
        std::fprintf(stderr, "engine refused: %s\n", n.error().text().c_str());
        std::exit(1);
    }
    return std::move(*n);
}

Bytes seal_payload(const config::Config& cfg, bool stream, const Bytes& payload) {
    packet::Security sec;
    if (cfg.keys) sec = packet::Security::keyed(*cfg.keys);
    auto codec = packet::Codec::create(cfg.cluster, cfg.limits(), std::move(sec));
    Bytes p = {0x76, 0x6F, 1, std::uint8_t(stream ? packet::FLAG_STREAM : 0)};
    if (!cfg.keys) {
        const auto& hash = codec->label_hash();
        p.insert(p.end(), hash.begin(), hash.end());
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    p[3] |= packet::FLAG_ENCRYPTED;
    const auto& key = cfg.keys->front();
    const std::uint32_t id = key.id().value;
    for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(id >> (24 - 8 * i)));
    std::array<std::uint8_t, 24> nonce{};
    const std::uint64_t ms = NOW / MS;
    for (int i = 0; i < 8; ++i) nonce[std::size_t(i)] = std::uint8_t(ms >> (56 - 8 * i));
    randombytes_buf(nonce.data() + 8, 16);
    p.insert(p.end(), nonce.begin(), nonce.end());
    Bytes ad(p.begin(), p.end());
    ad.insert(ad.end(), cfg.cluster.begin(), cfg.cluster.end());
    const std::size_t head = p.size();
    p.resize(head + payload.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p.data() + head, p.data() + head + payload.size(),
                                                        nullptr, payload.data(), payload.size(), ad.data(),
                                                        ad.size(), nullptr, nonce.data(), key.bytes().data());
    return p;
}

std::size_t room(const config::Config& cfg, bool stream) {
    const std::size_t limit = stream ? cfg.max_stream_frame : cfg.udp_max_payload;
    return limit - (cfg.keys ? packet::KEYED_OVERHEAD : packet::PLAINTEXT_OVERHEAD) - 5;
}

// Copies of one message record filling the packet.
Bytes copies(const config::Config& cfg, bool stream, const Bytes& record, std::size_t& count) {
    count = room(cfg, stream) / record.size();
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(std::uint32_t(count));
    for (std::size_t i = 0; i < count; ++i) payload.insert(payload.end(), record.begin(), record.end());
    return payload;
}

// One state of records "r<i>" at 10.x.y.z, as many as fit the frame.
Bytes big_state(const config::Config& cfg, std::size_t& count) {
    std::vector<Bytes> recs;
    std::size_t used = 1 + 5 + 5 + 1;  // the message count, type, length, joining, record count
    for (std::size_t i = 0;; ++i) {
        const std::string name = "r" + std::to_string(i);
        // State byte (alive), incarnation, name, address, no metadata, versions.
        Bytes body = {0, 0, 0, 0, 1, std::uint8_t(name.size())};
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), {4, 10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i), 0x1F,
                                 0x0A, 0, 1, 1});
        if (used + body.size() + 1 > room(cfg, true)) break;
        used += body.size() + 1;
        recs.push_back(std::move(body));
    }
    count = recs.size();
    Bytes body;
    vostrel_proto::wire::Writer b(body);
    b.put_u8(0);
    b.put_varint(std::uint32_t(count));
    for (const auto& r : recs) {
        b.put_varint(std::uint32_t(r.size()));
        body.insert(body.end(), r.begin(), r.end());
    }
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(1);
    w.put_u8(8);
    w.put_varint(std::uint32_t(body.size()));
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

struct Figures {
    double best_ms = 1e300;
    std::size_t peak = 0;
};

Figures run(const config::Config& cfg, bool stream, const Bytes& packet) {
    Figures f;
    for (int r = 0; r < 3; ++r) {
        Node n = engine(cfg);
        while (n.poll_transmit()) {
        }
        g_peak.store(g_live.load());
        const std::size_t base = g_live.load();
        const auto t0 = Clock::now();
        if (stream)
            n.handle_stream(NOW + MS, io::StreamId::inbound(1),
                            io::StreamEvent{io::StreamEvent::Data{packet}});
        else n.handle_datagram(NOW + MS, vostrel_platform::SockAddr::v4({10, 0, 0, 2}, 7946), packet);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        f.best_ms = std::min(f.best_ms, ms);
        f.peak = std::max(f.peak, g_peak.load() - base);
        if (n.counters().stats.packets_received != 1) {
            std::fprintf(stderr, "the packet was refused\n");
            std::exit(1);
        }
    }
    return f;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::printf("engine time and heap for one packet of many messages (best of 3 runs)\n");
    for (bool keyed : {false, true}) {
        auto cfg = config::test_config(keyed);
        cfg.udp_max_payload = 65507;
        std::printf("%s, probe timeout %.0f ms:\n", keyed ? "keyed" : "plaintext",
                    double(cfg.probe_timeout.as_nanos()) / 1e6);
        struct Shape {
            const char* what;
            bool stream;
            Bytes payload;
            std::size_t count = 0;
        };
        std::vector<Shape> shapes;
        shapes.push_back({"frame of empty states", true, {}});
        shapes.back().payload = copies(cfg, true, {8, 2, 0, 0}, shapes.back().count);
        shapes.push_back({"frame of one state", true, {}});
        shapes.back().payload = big_state(cfg, shapes.back().count);
        shapes.push_back({"datagram of empty states", false, {}});
        shapes.back().payload = copies(cfg, false, {8, 2, 0, 0}, shapes.back().count);
        shapes.push_back({"datagram of acks", false, {}});
        shapes.back().payload = copies(cfg, false, {3, 4, 0, 0, 0, 9}, shapes.back().count);
        for (auto& s : shapes) {
            const Bytes packet = seal_payload(cfg, s.stream, s.payload);
            Bytes().swap(s.payload);
            const Figures f = run(cfg, s.stream, packet);
            std::printf("  %-26s %8zu %s in %8zu bytes: %8.2f ms, heap +%9zu bytes (%.2fx the packet)\n",
                        s.what, s.count, std::string(s.what) == "frame of one state" ? "records" : "messages",
                        packet.size(), f.best_ms, f.peak, double(f.peak) / double(packet.size()));
        }
    }
}
