// Cost at scale in the in-memory cluster: engines bootstrapped by joins
// through one seed, then their steady state: CPU per engine per simulated
// second and heap per engine, printed beside the traffic the protocol
// plans. Prints figures; never fails on time.
//
// Joins come 10 ms apart up to 1000 engines and 20 ms x n / 1000 apart
// beyond (100 ms at 5000). Every joiner learns the whole cluster from the
// seed's state and queues all of it as gossip, and an engine retires only
// some 17 items a second (16 sends each, three datagrams a round): joins
// that came faster than that would leave every engine's queue holding an
// item per member for minutes, more memory than this machine has at 5000.
// `--installed` is the quick variant: each engine starts holding the full
// view, installed without a message (seconds instead of many minutes at
// 5000); it shows the same traffic without the bootstrap's history.
//
//   bench_scale                    1000 and 5000 engines, bootstrapped (5000
//                                  takes some 20 minutes and 9 GB)
//   bench_scale [--installed] N... the sizes given
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "cluster_support.hpp"

namespace {

using namespace vostrel_bench;
namespace message = vostrel_proto::message;

// The packets one engine plans per second in a steady cluster of n: a
// probe (Ping out, Ack back) per probe interval and, per push-pull
// interval, its whole state out and the peer's back.
struct Plan {
    double ping = 0, ack = 0, state = 0;  // packet sizes
    double probe_interval = 0, push_pull_interval = 0;
    double bytes() const { return (ping + ack) / probe_interval + 2 * state / push_pull_interval; }
};

Plan planned(std::size_t n, const vostrel_core::config::Config& cfg) {
    const double overhead = cfg.keys ? 48 : 12;
    const std::string name = name_of(n - 1);
    const auto addr = Cluster::addr_of(n - 1);
    const message::Message ping = message::Ping{1, name, name, addr};
    const message::Message ack = message::Ack{1};
    message::Alive a{};
    a.name = name;
    a.addr = addr;
    a.epoch = 1'700'000'000'000ull;
    a.incarnation = 1;
    const double record = double(message::Message(a).encoded_len());
    Plan p;
    p.ping = double(ping.encoded_len()) + overhead + 1;
    p.ack = double(ack.encoded_len()) + overhead + 1;
    p.state = double(n) * record + overhead + 4;
    p.probe_interval = secs(cfg.probe_interval);
    p.push_pull_interval = secs(cfg.push_pull_interval);
    return p;
}

// libsodium alone sealing and opening one packet of `size` bytes, out of
// place as the engine opens: the least any implementation pays for it.
double raw_aead_ns(std::size_t size) {
    const std::size_t clen = size > 48 ? size - 48 : 1;
    std::vector<std::uint8_t> buf(clen, 0x5A), out(clen), ad(32 + 7, 0x11);
    std::uint8_t key[32], nonce[24] = {}, tag[16];
    randombytes_buf(key, sizeof key);
    const int iterations = int(std::max<std::size_t>(20, 4'000'000 / (clen + 400)));
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const double t0 = wall_seconds();
        for (int i = 0; i < iterations; ++i) {
            nonce[0] = std::uint8_t(i);
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf.data(), tag, nullptr, buf.data(), clen,
                                                                ad.data(), ad.size(), nullptr, nonce, key);
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                    out.data(), nullptr, buf.data(), clen, tag, ad.data(), ad.size(), nonce, key) != 0)
                std::abort();
        }
        best = std::min(best, (wall_seconds() - t0) * 1e9 / iterations);
    }
    sodium_memzero(key, sizeof key);
    return best;
}

std::uint64_t join_gap(std::size_t n) { return n <= 1000 ? 10 * MS : 20 * MS * n / 1000; }

void steady(std::size_t n, bool installed) {
    const auto cfg = vostrel_core::config::test_config(true);
    const double heap0 = heap_bytes();
    const double w0 = wall_seconds();
    Booted b;
    if (!installed) {
        b = boot(cfg, n, n * 7 + 1, n * join_gap(n), 600 * SEC + n * join_gap(n));
    } else {
        b.cluster = std::make_unique<Cluster>(n * 7 + 1);
        b.cluster->keep_records(false);
        for (std::size_t i = 0; i < n; ++i) b.cluster->add(cfg, name_of(i));
        b.cluster->install_full_view();
        b.to_full_view = 0;
    }
    Cluster& c = *b.cluster;
    if (b.to_full_view < 0) {
        std::printf("  n=%zu: no full view after %.0f s simulated; nothing measured\n", n,
                    double(c.now()) / SEC);
        return;
    }
    // The joining gossip has drained once the engines send what the
    // protocol plans: until then every queue still carries the bootstrap's
    // items, minutes of them at 5000.
    const Plan plan = planned(n, cfg);
    const auto sent = [&] {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += c.bytes_sent(i);
        return total;
    };
    double quiet = 0;
    for (;;) {
        const std::uint64_t before = sent();
        c.run_for(10 * SEC, SIZE_MAX);
        quiet += 10;
        const double rate = double(sent() - before) / double(n) / 10;
        if (rate <= 1.02 * plan.bytes() || quiet >= 600) break;
    }
    for (std::size_t i = 0; i < n; ++i) c.clear_events(i);
    const std::uint64_t bytes0 = sent();
    constexpr std::uint64_t MEASURE = 60;  // two push-pull rounds
    c.set_timing(true);
    const double cpu0 = cpu_seconds();
    c.run_for(MEASURE * SEC, SIZE_MAX);
    const double cpu = cpu_seconds() - cpu0;
    const std::uint64_t bytes = sent();
    const double per = double(n) * double(MEASURE);
    const double heap = heap_bytes() - heap0;
    if (!installed)
        std::printf(
            "  n=%zu keyed, bootstrapped by joins through one seed %.0f ms apart: full view %.1f s after the"
            " first join, gossip drained %.0f s later (%.0f s wall)\n",
            n, double(join_gap(n)) / MS, b.to_full_view, quiet, wall_seconds() - w0);
    else
        std::printf(
            "  n=%zu keyed, full view installed (the quick variant): %.0f s wall for the whole case\n", n,
            wall_seconds() - w0);
    std::printf("    converged after the run: %s\n", c.converged() ? "yes" : "NO");
    std::printf("    CPU, whole run (engines + cluster)  %8.1f us per engine per simulated second\n",
                cpu * 1e6 / per);
    std::printf("    CPU inside engine calls             %8.1f us per engine per simulated second\n",
                double(c.engine_ns()) / 1e3 / per);
    std::printf("    heap                                %8.1f KiB per engine (each holding all %zu)\n",
                heap / 1024 / double(n), n);
    std::printf(
        "    sent                                %8.0f bytes per engine per second; planned %.0f (probes + push-pull)\n",
        double(bytes - bytes0) / per, plan.bytes());
    const double raw_us =
        ((raw_aead_ns(std::size_t(plan.ping)) + raw_aead_ns(std::size_t(plan.ack))) / plan.probe_interval +
         2 * raw_aead_ns(std::size_t(plan.state)) / plan.push_pull_interval) /
        1e3;
    std::printf(
        "    raw libsodium sealing and opening the planned packets once each: %.1f us per engine per second\n",
        raw_us);
    const double engine_us = double(c.engine_ns()) / 1e3 / per;
    const double goal = n == 1000 ? 50 : n == 5000 ? 100 : 0;
    if (goal > 0 && !installed)
        std::printf(
            "    goal: inside engine calls <= %.0f us; measured %.1f us (%.1fx the raw sealing and opening)\n",
            goal, engine_us, engine_us / raw_us);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("scale: keyed engines in one process, lan preset, in-memory cluster (1 ms links, no loss)\n");
    std::printf(
        " steady state: 60 s simulated after a full view, once the engines send what the protocol plans\n");
    bool installed = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--installed") == 0) installed = true;
        else sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {1000, 5000};
    for (auto n : sizes) steady(n, installed);
    return 0;
}
