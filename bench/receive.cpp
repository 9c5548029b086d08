// One datagram through Node::handle_datagram, keyed and plaintext, beside
// the bare libsodium verify-and-decrypt of the same keyed packet. The
// datagram holds one Nack for no round, so nothing is sent back. Prints
// figures; never fails on time.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config_support.hpp"
#include "core/node.hpp"

namespace {

using namespace vostrel_core;
using Clock = std::chrono::steady_clock;
namespace message = vostrel_proto::message;
namespace packet = vostrel_proto::packet;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t NOW = 1000 * 1000 * MS;  // engine time: 1000 s
constexpr std::uint64_t NOW_MS = NOW / MS;
constexpr int PER_ROUND = 20000;  // well below the replay set's cap
constexpr int ROUNDS = 5;

// The tests' lan-preset configuration, keyed with this run's key.
config::Config lan(bool keyed, const packet::Key& key) {
    auto c = config::test_config(keyed);
    if (keyed) c.keys = std::vector<packet::Key>{key};
    return c;
}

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

packet::Codec sender(const config::Config& cfg) {
    packet::Security sec;
    if (cfg.keys) sec = packet::Security::keyed(*cfg.keys);
    auto c = packet::Codec::create(cfg.cluster, cfg.limits(), std::move(sec));
    if (!c) {
        std::fprintf(stderr, "codec refused\n");
        std::exit(1);
    }
    return std::move(*c);
}

// Every keyed datagram needs a stamp of its own or it is a replay.
std::vector<std::vector<std::uint8_t>> sealed(const packet::Codec& codec, int count, std::uint64_t first) {
    const message::Message nack = message::Nack{424242};
    std::vector<std::vector<std::uint8_t>> out(count);
    for (int i = 0; i < count; ++i) {
        packet::Nonce nonce{};
        for (int b = 0; b < 8; ++b) nonce[b] = std::uint8_t(NOW_MS >> (56 - 8 * b));
        const std::uint64_t salt = first + std::uint64_t(i);
        std::memcpy(nonce.data() + 8, &salt, sizeof salt);
        if (!codec.seal(false, std::span(&nack, 1), nonce, out[i])) {
            std::fprintf(stderr, "seal failed\n");
            std::exit(1);
        }
    }
    return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::array<std::uint8_t, 32> key_bytes;
    randombytes_buf(key_bytes.data(), key_bytes.size());
    const packet::Key key = packet::Key::from_bytes(key_bytes);
    const auto from = vostrel_platform::SockAddr::v4({10, 0, 0, 2}, 7946);

    // Keyed: a fresh engine per round keeps the replay set the same size.
    const auto keyed_cfg = lan(true, key);
    const auto keyed_codec = sender(keyed_cfg);
    double keyed_best = 1e300;
    std::size_t keyed_size = 0;
    std::uint64_t keyed_received = 0, keyed_rounds_total = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        Node n = engine(keyed_cfg);
        const auto packets = sealed(keyed_codec, PER_ROUND, std::uint64_t(r) * PER_ROUND);
        keyed_size = packets.front().size();
        const auto t0 = Clock::now();
        for (const auto& p : packets) n.handle_datagram(NOW, from, p);
        keyed_best = std::min(keyed_best, seconds_since(t0) * 1e9 / PER_ROUND);
        keyed_received += n.counters().stats.packets_received;
        keyed_rounds_total += PER_ROUND;
        while (n.poll_transmit()) {
        }
    }

    // Plaintext: no stamps, so one datagram can be handed over again.
    const auto plain_cfg = lan(false, key);
    const auto plain_codec = sender(plain_cfg);
    const auto plain = sealed(plain_codec, 1, 0).front();
    double plain_best = 1e300;
    std::uint64_t plain_received = 0;
    Node pn = engine(plain_cfg);
    for (int r = 0; r < ROUNDS; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i) pn.handle_datagram(NOW, from, plain);
        plain_best = std::min(plain_best, seconds_since(t0) * 1e9 / PER_ROUND);
    }
    plain_received = pn.counters().stats.packets_received;

    // Raw libsodium on the same keyed packet: copy it (the engine copies
    // into its scratch buffer too), then verify and decrypt in place.
    const auto packet = sealed(keyed_codec, 1, 1u << 30).front();
    std::vector<std::uint8_t> ad(packet.begin(), packet.begin() + packet::KEYED_HEADER);
    ad.insert(ad.end(), keyed_cfg.cluster.begin(), keyed_cfg.cluster.end());
    const std::size_t clen = packet.size() - packet::KEYED_OVERHEAD;
    std::vector<std::uint8_t> buf(packet.size());
    double raw_best = 1e300;
    int raw_failures = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i) {
            std::memcpy(buf.data(), packet.data(), packet.size());
            const std::uint8_t* nonce = buf.data() + 8;
            std::uint8_t* c = buf.data() + packet::KEYED_HEADER;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(c, nullptr, c, clen, c + clen, ad.data(),
                                                                    ad.size(), nonce, key_bytes.data()) != 0)
                ++raw_failures;
        }
        raw_best = std::min(raw_best, seconds_since(t0) * 1e9 / PER_ROUND);
    }

    // The codec's own open of the same packet, for where the rest goes.
    double open_best = 1e300;
    int open_failures = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i) {
            std::memcpy(buf.data(), packet.data(), packet.size());
            if (!keyed_codec.open(false, buf)) ++open_failures;
        }
        open_best = std::min(open_best, seconds_since(t0) * 1e9 / PER_ROUND);
    }

    std::printf("receive: one datagram holding one Nack through Node::handle_datagram (best of %d rounds of %d)\n",
                ROUNDS, PER_ROUND);
    std::printf("  keyed     %4zu bytes  %8.1f ns  (accepted %llu of %llu)\n", keyed_size, keyed_best,
                (unsigned long long)keyed_received, (unsigned long long)keyed_rounds_total);
    std::printf("  plaintext %4zu bytes  %8.1f ns  (accepted %llu of %llu)\n", plain.size(), plain_best,
                (unsigned long long)plain_received, (unsigned long long)(ROUNDS * PER_ROUND));
    std::printf("  raw libsodium XChaCha20-Poly1305 copy + verify-decrypt of the keyed packet  %8.1f ns%s\n",
                raw_best, raw_failures ? "  (FAILED to verify)" : "");
    std::printf("  Codec::open alone (copy + open) of the keyed packet                          %8.1f ns%s\n",
                open_best, open_failures ? "  (FAILED to open)" : "");
    return 0;
}
