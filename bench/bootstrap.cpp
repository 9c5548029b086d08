// A bootstrap through one seed in the in-memory cluster: 2000 keyed engines
// ask the same engine to join, one every 10 ms; simulated time until every engine
// sees all the others, and the bytes each sent per second until then,
// beside an epidemic's figure from the seed. Prints figures; never fails on
// time.
#include <cstdlib>

#include "cluster_support.hpp"

using namespace vostrel_bench;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const std::uint64_t gap_ms = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const auto cfg = vostrel_core::config::test_config(true);
    std::printf(
        "bootstrap: %zu keyed engines join through one seed, one every %llu ms, lan preset, 1 ms links, no loss\n",
        n, (unsigned long long)gap_ms);
    const double w0 = wall_seconds(), cpu0 = cpu_seconds();
    const Booted b = boot(cfg, n, 2000, n * gap_ms * MS, 300 * SEC);
    const double t = b.to_full_view < 0 ? double(b.cluster->now()) / SEC : b.to_full_view;
    // One Alive from the seed spreading as an epidemic with the preset's
    // fanout: about log_f(n) + ln(n) gossip rounds until all have it.
    const double f = double(cfg.gossip_nodes), nd = double(n);
    const double rounds = std::log(nd) / std::log(f) + std::log(nd);
    if (b.to_full_view < 0) std::printf("  no full view after %.0f s simulated\n", t);
    else
        std::printf(
            "  full view %.1f s simulated after the first join, %.1f s after the last; an epidemic from\n"
            "  the seed needs ~%.1f rounds = %.1f s (fanout %llu)\n",
            t, t - double((n - 2) * gap_ms) / 1000, rounds, rounds * secs(cfg.gossip_interval),
            (unsigned long long)cfg.gossip_nodes);
    std::printf("  sent %.0f bytes per node per second until then\n", double(b.bytes) / nd / t);
    std::printf("  (%.0f s wall, %.0f s CPU)\n", wall_seconds() - w0, cpu_seconds() - cpu0);
    return 0;
}
