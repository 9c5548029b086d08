// Keyed seal + open against raw libsodium XChaCha20-Poly1305 on the same
// sizes, and whether opening allocates. The open is the engine's: out of
// place, from the received bytes into a reused buffer, keeping the decoded
// messages. Each round times the raw pair and then the codec's, and a
// round's ratio is taken against the raw run just before it, as the
// machine's speed drifts between rounds more than the margins measured.
// Rounds are timed in the thread's CPU time, so that other work on the
// machine does not count. Prints figures; never fails on time.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "cpu_time.hpp"
#include "proto/packet.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vostrel_proto::packet;
using namespace vostrel_proto::message;
using vostrel_bench::cpu_ns_per;
using vostrel_bench::Rounds;

constexpr int ROUNDS = 15;  // after one warm-up round

std::size_t vsize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// One UserBroadcast whose payload (count + record) is exactly `size` bytes.
Message broadcast_filling(std::size_t size, std::vector<std::uint8_t>& data) {
    for (std::size_t d = 0; d < size; ++d) {
        const std::size_t body = 2 + 16 + vsize(d) + d;
        if (1 + 1 + vsize(body) + body == size) {
            data.assign(d, 0x5A);
            return UserBroadcast{"n", 1, 2, data};
        }
    }
    std::fprintf(stderr, "no broadcast fills %zu bytes\n", size);
    std::exit(1);
}

volatile std::uint64_t g_sink;

void run(std::size_t payload_size, int iterations, double goal) {
    constexpr std::string_view label = "bench-cluster";
    std::array<std::uint8_t, 32> key_bytes;
    randombytes_buf(key_bytes.data(), key_bytes.size());
    const Key key = Key::from_bytes(key_bytes);
    auto codec = Codec::create(label, {65536, 65536, 1024}, Security::keyed({key}));
    if (!codec) {
        std::fprintf(stderr, "codec refused\n");
        std::exit(1);
    }

    std::vector<std::uint8_t> data;
    const Message msgs[] = {broadcast_filling(payload_size, data)};
    std::vector<std::uint8_t> packet, plain;
    std::vector<Message> decoded;
    const vostrel_proto::message::Keep keep{&decoded};
    packet.reserve(payload_size + KEYED_OVERHEAD);
    Nonce nonce{};
    std::uint64_t open_allocations = 0, opens = 0, failures = 0;
    const auto ours = [&](int i) {
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        packet.clear();
        if (!codec->seal(false, msgs, nonce, packet)) ++failures;
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto opened = codec->open(false, std::span<const std::uint8_t>(packet), plain, &keep);
        open_allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++opens;
        if (opened) g_sink = g_sink + opened->kept.size();
        else ++failures;
    };

    // The same sizes straight through libsodium: encrypt in place, then
    // verify and decrypt out of place, as the codec does.
    std::vector<std::uint8_t> buf(payload_size, 0x5A), out(payload_size);
    std::vector<std::uint8_t> ad(KEYED_HEADER + label.size(), 0x11);
    std::uint8_t tag[TAG_SIZE];
    const auto raw = [&](int i) {
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf.data(), tag, nullptr, buf.data(), buf.size(),
                                                            ad.data(), ad.size(), nullptr, nonce.data(),
                                                            key_bytes.data());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, buf.data(), buf.size(),
                                                                tag, ad.data(), ad.size(), nonce.data(),
                                                                key_bytes.data()) != 0)
            ++failures;
        g_sink = g_sink + out[0];
    };

    Rounds ours_ns, raw_ns, ratios;
    for (int r = 0; r <= ROUNDS; ++r) {
        const double raw_round = cpu_ns_per(iterations, raw);
        const double ours_round = cpu_ns_per(iterations, ours);
        if (r == 0) continue;
        ratios.add(ours_round / raw_round);
        ours_ns.add(ours_round);
        raw_ns.add(raw_round);
    }
    sodium_memzero(key_bytes.data(), key_bytes.size());
    char goal_text[32] = "";
    if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "  goal <= %.2fx", goal);
    std::printf("payload %5zu B  codec seal+open %s  raw encrypt+decrypt %s\n", payload_size,
                ours_ns.text("%.1f", " ns").c_str(), raw_ns.text("%.1f", " ns").c_str());
    std::printf("                ratio median %s%s\n", ratios.text("%.2f", "x").c_str(), goal_text);
    std::printf("                open allocations: %llu over %llu opens%s\n",
                static_cast<unsigned long long>(open_allocations), static_cast<unsigned long long>(opens),
                failures ? "  (FAILURES SEEN)" : "");
}

}  // namespace

// An argument (64 or 1400) runs only that size, a tenth as long, for
// profiling one case.
int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    vostrel_bench::pin_to_this_core();
    const long only = argc > 1 ? std::atol(argv[1]) : 0;
    const int scale = only ? 10 : 1;
    std::printf(
        "keyed datagram packets, XChaCha20-Poly1305; medians of %d rounds in thread CPU time, ratios paired per round\n",
        ROUNDS);
    if (!only || only == 64) run(64, 100000 / scale, 1.1);
    if (!only || only == 1400) run(1400, 40000 / scale, 0);
    return 0;
}
