// Keyed seal + open against raw libsodium XChaCha20-Poly1305 on the same
// sizes, and whether opening allocates. The open is the engine's: out of
// place, from the received bytes into a reused buffer, keeping the decoded
// messages. Each round times the raw pair and then the codec's, and a
// round's ratio is taken against the raw run just before it, as the
// machine's speed drifts between rounds more than the margins measured.
// Prints figures; never fails on time.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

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
using Clock = std::chrono::steady_clock;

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

template <class F>
double ns_per_op(int iterations, F&& body) {
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) body(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iterations;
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

    double best_ours = 1e300, best_raw = 1e300;
    std::vector<double> ratios;
    for (int r = 0; r <= ROUNDS; ++r) {
        const double raw_ns = ns_per_op(iterations, raw);
        const double ours_ns = ns_per_op(iterations, ours);
        if (r == 0) continue;
        ratios.push_back(ours_ns / raw_ns);
        best_ours = std::min(best_ours, ours_ns);
        best_raw = std::min(best_raw, raw_ns);
    }
    sodium_memzero(key_bytes.data(), key_bytes.size());
    std::sort(ratios.begin(), ratios.end());
    char goal_text[32] = "";
    if (goal > 0) std::snprintf(goal_text, sizeof goal_text, "  goal <= %.2fx", goal);
    std::printf(
        "payload %5zu B  codec seal+open %7.1f ns  raw encrypt+decrypt %7.1f ns  ratio median %.2fx"
        " (rounds %.2f-%.2fx)%s\n",
        payload_size, best_ours, best_raw, ratios[ratios.size() / 2], ratios.front(), ratios.back(),
        goal_text);
    std::printf("                open allocations: %llu over %llu opens%s\n",
                static_cast<unsigned long long>(open_allocations), static_cast<unsigned long long>(opens),
                failures ? "  (FAILURES SEEN)" : "");
}

}  // namespace

// An argument (64 or 1400) runs only that size, a tenth as long, for
// profiling one case.
int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    const long only = argc > 1 ? std::atol(argv[1]) : 0;
    const int scale = only ? 10 : 1;
    std::printf("keyed datagram packets, XChaCha20-Poly1305; best of %d rounds, ratios paired per round\n",
                ROUNDS);
    if (!only || only == 64) run(64, 100000 / scale, 1.1);
    if (!only || only == 1400) run(1400, 40000 / scale, 0);
    return 0;
}
