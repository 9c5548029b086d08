// Datagrams through Node::handle_datagram, keyed beside the bare libsodium
// verify-and-decrypt of the very same packets, and plaintext. The engine
// knows a busy cluster's members; what arrives needs no answer and changes
// nothing: a Nack for no round, and the Alives of known members as a probe
// piggy-backs them. Each round times the raw decrypt and then the engine on
// the same packets; a round's ratio is taken against the raw run just
// before it, as the machine's speed drifts between rounds more than the
// margins measured. Rounds are timed in the thread's CPU time, so that other
// work on the machine does not count. Prints figures; never fails on time.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "config_support.hpp"
#include "core/node.hpp"
#include "cpu_time.hpp"

namespace {

using namespace vostrel_core;
using vostrel_bench::Rounds;
using vostrel_bench::thread_ns;
namespace message = vostrel_proto::message;
namespace packet = vostrel_proto::packet;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t NOW = 1000 * 1000 * MS;  // engine time: 1000 s
constexpr std::uint64_t NOW_MS = NOW / MS;
constexpr std::uint64_t STEP_MS = 10;  // a datagram every 10 ms of engine time
constexpr int ROUNDS = 11;             // after one warm-up round
constexpr std::size_t MEMBERS = 1000;  // what the receiving engine knows
const auto FROM = vostrel_platform::SockAddr::v4({10, 0, 0, 2}, 7946);

config::Config lan(bool keyed, const packet::Key& key) {
    auto c = config::test_config(keyed);
    if (keyed) c.keys = std::vector<packet::Key>{key};
    return c;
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

// The members of a busy cluster: names, addresses and a few tags each, so
// that 18 of their Alives fill a datagram as a probe's piggy-back does.
struct Members {
    std::vector<std::string> names;
    std::vector<Bytes> metas;

    Members() {
        for (std::size_t i = 0; i < MEMBERS; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "worker-%04zu", i);
            names.push_back(name);
            Bytes meta;
            const auto put = [&](const std::string& text) {
                meta.push_back(std::uint8_t(text.size()));
                meta.insert(meta.end(), text.begin(), text.end());
            };
            put("role");
            put("worker");
            put("zone");
            put("eu-west-1a");
            put("v");
            put("1." + std::to_string(i % 10));
            metas.push_back(std::move(meta));
        }
    }
    message::Alive alive(std::size_t i) const {
        message::Alive a;
        a.incarnation = 3;
        a.name = names[i];
        a.addr = vostrel_platform::SockAddr::v4({10, 1, std::uint8_t(i >> 8), std::uint8_t(i)}, 7946);
        a.meta = message::Bytes(metas[i].data(), metas[i].size());
        a.epoch = 1'700'000'000'000ull + i;
        return a;
    }
};

Bytes seal(const packet::Codec& codec, const std::vector<message::Message>& msgs, std::uint64_t ms,
           std::uint64_t salt) {
    packet::Nonce nonce{};
    for (int b = 0; b < 8; ++b) nonce[b] = std::uint8_t(ms >> (56 - 8 * b));
    std::memcpy(nonce.data() + 8, &salt, sizeof salt);
    Bytes out;
    if (!codec.seal(false, msgs, nonce, out)) {
        std::fprintf(stderr, "seal failed\n");
        std::exit(1);
    }
    return out;
}

// The engine learns every member from full datagrams of their Alives.
void teach(Node& n, const packet::Codec& codec, const Members& m, std::uint64_t& t) {
    for (std::size_t i = 0; i < MEMBERS; i += 16) {
        std::vector<message::Message> msgs;
        for (std::size_t j = i; j < std::min(MEMBERS, i + 16); ++j) msgs.push_back(m.alive(j));
        n.handle_datagram(t, FROM, seal(codec, msgs, t / MS, 1u << 31 | i));
        t += STEP_MS * MS;
    }
    while (n.poll_transmit()) {
    }
    while (n.poll_event()) {
    }
}

double ns_per(double t0, std::size_t count) { return (thread_ns() - t0) / double(count); }

struct Figures {
    Rounds engine, raw;  // per datagram
    Rounds ratios;       // per round, against the raw run just before
    std::size_t bytes = 0;
    std::uint64_t accepted = 0, handed = 0;
    bool raw_failed = false;
};

// `make(k)` gives the messages of datagram k; every datagram gets a stamp of
// its own, or the engine would take it for a replay.
template <class Make>
Figures keyed_case(const config::Config& cfg, const packet::Key& key, bool teach_members, int per_round,
                   Make&& make) {
    const auto codec = sender(cfg);
    const Members members;
    Node n = bench_engine(cfg, NOW);
    std::uint64_t t = NOW;
    if (teach_members) teach(n, codec, members, t);
    Figures f;
    Bytes out(cfg.udp_max_payload), ad(packet::KEYED_HEADER + cfg.cluster.size());
    std::memcpy(ad.data() + packet::KEYED_HEADER, cfg.cluster.data(), cfg.cluster.size());
    std::uint64_t k = 0;
    for (int r = 0; r <= ROUNDS; ++r) {
        std::vector<Bytes> packets;
        std::vector<std::uint64_t> times;
        for (int i = 0; i < per_round; ++i, ++k) {
            times.push_back(t);
            packets.push_back(seal(codec, make(members, k), t / MS, k));
            t += STEP_MS * MS;
        }
        f.bytes = packets.front().size();
        double t0 = thread_ns();
        for (const auto& p : packets) {
            std::memcpy(ad.data(), p.data(), packet::KEYED_HEADER);
            const std::size_t clen = p.size() - packet::KEYED_OVERHEAD;
            const std::uint8_t* c = p.data() + packet::KEYED_HEADER;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, c, clen, c + clen,
                                                                    ad.data(), ad.size(), p.data() + 8,
                                                                    key.bytes().data()) != 0)
                f.raw_failed = true;
        }
        const double raw = ns_per(t0, packets.size());
        const std::uint64_t before = n.counters().stats.packets_received;
        t0 = thread_ns();
        for (std::size_t i = 0; i < packets.size(); ++i) n.handle_datagram(times[i], FROM, packets[i]);
        const double ns = ns_per(t0, packets.size());
        while (n.poll_transmit()) {
        }
        while (n.poll_event()) {
        }
        if (r == 0) continue;
        f.ratios.add(ns / raw);
        f.engine.add(ns);
        f.raw.add(raw);
        f.accepted += n.counters().stats.packets_received - before;
        f.handed += packets.size();
    }
    return f;
}

template <class Make>
Figures plain_case(const config::Config& cfg, bool teach_members, int per_round, Make&& make) {
    const auto codec = sender(cfg);
    const Members members;
    Node n = bench_engine(cfg, NOW);
    std::uint64_t t = NOW;
    if (teach_members) teach(n, codec, members, t);
    // No stamps: the same datagrams can be handed over again.
    std::vector<Bytes> packets;
    for (std::uint64_t k = 0; k < 64; ++k) packets.push_back(seal(codec, make(members, k), 0, 0));
    Figures f;
    f.bytes = packets.front().size();
    for (int r = 0; r <= ROUNDS; ++r) {
        const std::uint64_t before = n.counters().stats.packets_received;
        const double t0 = thread_ns();
        for (int i = 0; i < per_round; ++i)
            n.handle_datagram(t, FROM, packets[std::size_t(i) % packets.size()]);
        const double ns = ns_per(t0, std::size_t(per_round));
        while (n.poll_transmit()) {
        }
        if (r == 0) continue;
        f.engine.add(ns);
        f.accepted += n.counters().stats.packets_received - before;
        f.handed += std::size_t(per_round);
    }
    return f;
}

void keyed_line(const char* what, const Figures& f, double goal) {
    std::printf("  keyed %-22s %4zu B  engine %s  raw verify-decrypt %s\n", what, f.bytes,
                f.engine.text("%.1f", " ns").c_str(), f.raw.text("%.1f", " ns").c_str());
    std::printf("  %-34s ratio median %s  goal <= %.1fx%s\n", "", f.ratios.text("%.2f", "x").c_str(), goal,
                f.raw_failed ? "  RAW FAILED TO VERIFY" : "");
    if (f.accepted != f.handed)
        std::printf("        ACCEPTED ONLY %llu of %llu\n", (unsigned long long)f.accepted,
                    (unsigned long long)f.handed);
}

void plain_line(const char* what, const Figures& f, const char* goal) {
    std::printf("  plaintext %-18s %4zu B  engine %s  %s\n", what, f.bytes,
                f.engine.text("%.1f", " ns").c_str(), goal);
    if (f.accepted != f.handed)
        std::printf("        ACCEPTED ONLY %llu of %llu\n", (unsigned long long)f.accepted,
                    (unsigned long long)f.handed);
}

}  // namespace

// An argument runs only the case of that number (1 to 6, in the order
// printed), for profiling one case.
int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    vostrel_bench::pin_to_this_core();
    const int only = argc > 1 ? std::atoi(argv[1]) : 0;
    const auto run = [only](int n) { return only == 0 || only == n; };
    std::array<std::uint8_t, 32> key_bytes;
    randombytes_buf(key_bytes.data(), key_bytes.size());
    const packet::Key key = packet::Key::from_bytes(key_bytes);
    sodium_memzero(key_bytes.data(), key_bytes.size());
    const auto keyed = lan(true, key), plain = lan(false, key);

    const auto nack = [](const Members&, std::uint64_t) {
        return std::vector<message::Message>{message::Nack{424242}};
    };
    const auto one_alive = [](const Members& m, std::uint64_t k) {
        return std::vector<message::Message>{m.alive(std::size_t(k * 7 % MEMBERS))};
    };
    const auto alives = [](const Members& m, std::uint64_t k) {
        std::vector<message::Message> msgs;
        for (std::size_t j = 0; j < 18; ++j)
            msgs.push_back(m.alive(std::size_t((k * 18 + j) * 13 % MEMBERS)));
        return msgs;
    };

    std::printf(
        "receive: datagrams through Node::handle_datagram, the engine knowing %zu members; medians of %d "
        "rounds in thread CPU time\n",
        MEMBERS, ROUNDS);
    if (run(1)) keyed_line("one Nack", keyed_case(keyed, key, false, 20000, nack), 1.2);
    if (run(2)) keyed_line("one known Alive", keyed_case(keyed, key, true, 20000, one_alive), 1.2);
    if (run(3)) keyed_line("18 known Alives", keyed_case(keyed, key, true, 4000, alives), 1.3);
    if (run(4)) plain_line("one Nack", plain_case(plain, false, 20000, nack), "");
    if (run(5)) plain_line("one known Alive", plain_case(plain, true, 20000, one_alive), "goal <= 120 ns");
    if (run(6)) plain_line("18 known Alives", plain_case(plain, true, 4000, alives), "");
    return 0;
}
