// One datagram through Node::handle_datagram, keyed and plaintext, beside
// the bare libsodium verify-and-decrypt of the same keyed packets. The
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
constexpr int ROUNDS = 11;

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

// Every keyed datagram needs a stamp of its own or it is a replay; packet
// i is stamped NOW_MS + i * step_ms.
std::vector<std::vector<std::uint8_t>> sealed(const packet::Codec& codec, int count, std::uint64_t first,
                                              std::uint64_t step_ms = 0) {
    const message::Message nack = message::Nack{424242};
    std::vector<std::vector<std::uint8_t>> out(count);
    for (int i = 0; i < count; ++i) {
        packet::Nonce nonce{};
        const std::uint64_t ms = NOW_MS + std::uint64_t(i) * step_ms;
        for (int b = 0; b < 8; ++b) nonce[b] = std::uint8_t(ms >> (56 - 8 * b));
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

    // Keyed: one engine in its steady state, a datagram every 10 ms of its
    // time, so the replay floor moves and the stamp set recycles its room as
    // a running node's does. The first round is its warm-up and not counted.
    const auto keyed_cfg = lan(true, key);
    const auto keyed_codec = sender(keyed_cfg);
    double keyed_best = 1e300, raw_same_best = 1e300;
    std::size_t keyed_size = 0;
    std::uint64_t keyed_received = 0, keyed_rounds_total = 0;
    int raw_same_failures = 0;
    std::vector<std::uint8_t> out;
    std::vector<double> ratios;
    constexpr std::uint64_t STEP_MS = 10;
    const auto all = sealed(keyed_codec, (ROUNDS + 1) * PER_ROUND, 0, STEP_MS);
    Node n = engine(keyed_cfg);
    for (int r = 0; r <= ROUNDS; ++r) {
        const std::vector<std::vector<std::uint8_t>> packets(all.begin() + r * PER_ROUND,
                                                             all.begin() + (r + 1) * PER_ROUND);
        const std::uint64_t first = std::uint64_t(r) * PER_ROUND;
        keyed_size = packets.front().size();
        // The baseline: libsodium alone over the very same packets, in the
        // same order, out of place.
        out.resize(keyed_size);
        std::vector<std::uint8_t> ad0(packet::KEYED_HEADER + keyed_cfg.cluster.size());
        auto t0 = Clock::now();
        for (const auto& p : packets) {
            std::memcpy(ad0.data(), p.data(), packet::KEYED_HEADER);
            std::memcpy(ad0.data() + packet::KEYED_HEADER, keyed_cfg.cluster.data(), keyed_cfg.cluster.size());
            const std::size_t clen = p.size() - packet::KEYED_OVERHEAD;
            const std::uint8_t* c = p.data() + packet::KEYED_HEADER;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, c, clen, c + clen,
                                                                    ad0.data(), ad0.size(), p.data() + 8,
                                                                    key_bytes.data()) != 0)
                ++raw_same_failures;
        }
        const double raw_ns = seconds_since(t0) * 1e9 / PER_ROUND;
        const std::uint64_t received_before = n.counters().stats.packets_received;
        t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i)
            n.handle_datagram(NOW + (first + std::uint64_t(i)) * STEP_MS * MS, from, packets[std::size_t(i)]);
        const double ns = seconds_since(t0) * 1e9 / PER_ROUND;
        while (n.poll_transmit()) {
        }
        if (r == 0) continue;
        // Paired with the raw run just before it: the machine's speed drifts
        // between rounds more than the margin measured.
        ratios.push_back(ns / raw_ns);
        keyed_best = std::min(keyed_best, ns);
        raw_same_best = std::min(raw_same_best, raw_ns);
        keyed_received += n.counters().stats.packets_received - received_before;
        keyed_rounds_total += PER_ROUND;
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

    // Raw libsodium on the same keyed packet: verify and decrypt, from the
    // received bytes into a second buffer, as the engine does.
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
            const std::uint8_t* nonce = packet.data() + 8;
            const std::uint8_t* c = packet.data() + packet::KEYED_HEADER;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, c, clen, c + clen,
                                                                    ad.data(), ad.size(), nonce,
                                                                    key_bytes.data()) != 0)
                ++raw_failures;
        }
        raw_best = std::min(raw_best, seconds_since(t0) * 1e9 / PER_ROUND);
    }

    // The codec's own opens of the same packet, for where the rest goes: out
    // of place (the engine's path) and in place on a copy.
    double open_best = 1e300, inplace_best = 1e300;
    int open_failures = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i) {
            if (!keyed_codec.open(false, packet, buf)) ++open_failures;
        }
        open_best = std::min(open_best, seconds_since(t0) * 1e9 / PER_ROUND);
        buf.resize(packet.size());
        t0 = Clock::now();
        for (int i = 0; i < PER_ROUND; ++i) {
            std::memcpy(buf.data(), packet.data(), packet.size());
            if (!keyed_codec.open(false, std::span<std::uint8_t>(buf))) ++open_failures;
        }
        inplace_best = std::min(inplace_best, seconds_since(t0) * 1e9 / PER_ROUND);
    }

    std::printf("receive: one datagram holding one Nack through Node::handle_datagram (best of %d rounds of %d)\n",
                ROUNDS, PER_ROUND);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  keyed     %4zu bytes  %8.1f ns  %.2fx the raw verify-decrypt of the same packets"
                "  (accepted %llu of %llu)\n",
                keyed_size, keyed_best, keyed_best / raw_same_best, (unsigned long long)keyed_received,
                (unsigned long long)keyed_rounds_total);
    std::printf("            per round, against the raw run just before it: median %.2fx, range %.2f-%.2fx\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    std::printf("  raw libsodium verify-decrypt of those %d distinct packets, out of place         %8.1f ns%s\n",
                PER_ROUND, raw_same_best, raw_same_failures ? "  (FAILED to verify)" : "");
    std::printf("  plaintext %4zu bytes  %8.1f ns  (accepted %llu of %llu)\n", plain.size(), plain_best,
                (unsigned long long)plain_received, (unsigned long long)(ROUNDS * PER_ROUND));
    std::printf("  raw libsodium verify-decrypt of one keyed packet again and again, out of place   %8.1f ns%s\n",
                raw_best, raw_failures ? "  (FAILED to verify)" : "");
    std::printf("  Codec::open alone, out of place (the engine's path)    %8.1f ns  %.2fx raw%s\n", open_best,
                open_best / raw_best, open_failures ? "  (FAILED to open)" : "");
    std::printf("  Codec::open alone, copy + in place (tag checked first) %8.1f ns  %.2fx raw\n", inplace_best,
                inplace_best / raw_best);
    return 0;
}
