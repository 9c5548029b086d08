// Keyed seal + open against raw libsodium XChaCha20-Poly1305 on the same
// sizes, and whether opening allocates. Prints figures; never fails on time.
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
double best_ns_per_op(int iterations, F&& body) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < iterations; ++i) body(i);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        best = std::min(best, ns / iterations);
    }
    return best;
}

volatile std::uint64_t g_sink;

void run(std::size_t payload_size, int iterations) {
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
    std::vector<std::uint8_t> packet;
    packet.reserve(payload_size + KEYED_OVERHEAD);
    Nonce nonce{};
    std::uint64_t open_allocations = 0;
    std::uint64_t opens = 0;
    std::uint64_t failures = 0;

    const double ours = best_ns_per_op(iterations, [&](int i) {
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        packet.clear();
        if (!codec->seal(false, msgs, nonce, packet)) ++failures;
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto opened = codec->open(false, packet);
        open_allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++opens;
        if (opened) g_sink = g_sink + opened->count;
        else ++failures;
    });

    // The same sizes straight through libsodium: encrypt in place, then
    // verify and decrypt in place.
    std::vector<std::uint8_t> buf(payload_size, 0x5A);
    std::vector<std::uint8_t> ad(KEYED_HEADER + label.size(), 0x11);
    std::uint8_t tag[TAG_SIZE];
    const double raw = best_ns_per_op(iterations, [&](int i) {
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            buf.data(), tag, nullptr, buf.data(), buf.size(), ad.data(), ad.size(), nullptr,
            nonce.data(), key_bytes.data());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(),
                                                                buf.size(), tag, ad.data(),
                                                                ad.size(), nonce.data(),
                                                                key_bytes.data()) != 0)
            ++failures;
        g_sink = g_sink + buf[0];
    });
    sodium_memzero(key_bytes.data(), key_bytes.size());

    std::printf("payload %5zu B  codec seal+open %8.1f ns  raw encrypt+decrypt %8.1f ns"
                "  ratio %.2fx\n",
                payload_size, ours, raw, ours / raw);
    std::printf("                open allocations: %llu over %llu opens%s\n",
                static_cast<unsigned long long>(open_allocations),
                static_cast<unsigned long long>(opens), failures ? "  (FAILURES SEEN)" : "");
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::printf("keyed datagram packets, XChaCha20-Poly1305 (goal: ratio <= 1.3x at 1400 B)\n");
    run(64, 200000);
    run(1400, 100000);
    return 0;
}
