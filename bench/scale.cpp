// Cost at scale in the in-memory cluster: engines in a steady full view,
// CPU per engine per simulated second and heap per engine, printed beside
// the traffic the protocol plans. Prints figures; never fails on time.
//
// Each engine starts holding the full view (the state a cluster reaches once
// its joins have merged and their gossip drained); replaying n joins would
// cost hours of CPU and the in-flight gossip's memory at n = 5000.
// `--joins` bootstraps through one seed instead (practical up to ~2000).
//
//   bench_scale                 1000 and 5000 engines (5000 needs about 10 GB)
//   bench_scale [--joins] N...  the sizes given
#include <cstdlib>
#include <cstring>

#include "cluster_support.hpp"

namespace {

using namespace vostrel_bench;
namespace message = vostrel_proto::message;

// What one engine plans to send per second in a steady cluster of n: a
// probe (Ping out, Ack back) per probe interval and, per push-pull
// interval, its whole state out and the peer's back.
double planned_bytes(std::size_t n, const vostrel_core::config::Config& cfg) {
    const double overhead = cfg.keys ? 48 : 12;
    const std::string name = name_of(n - 1);
    const auto addr = Cluster::addr_of(n - 1);
    const message::Message ping = message::Ping{1, name, name, addr};
    const message::Message ack = message::Ack{1};
    const double probe = double(ping.encoded_len() + ack.encoded_len()) + 2 * (overhead + 1);
    message::Alive a{};
    a.name = name;
    a.addr = addr;
    a.epoch = 1'700'000'000'000ull;
    a.incarnation = 1;
    const double record = double(message::Message(a).encoded_len());
    const double state = double(n) * record + overhead + 4;
    return probe / secs(cfg.probe_interval) + 2 * state / secs(cfg.push_pull_interval);
}

void steady(std::size_t n, bool joins) {
    const auto cfg = vostrel_core::config::test_config(true);
    const double heap0 = heap_bytes();
    const double w0 = wall_seconds();
    Booted b;
    if (joins) {
        // Joins spread over n * 10 ms keep the gossip queues short while the view builds.
        b = boot(cfg, n, n * 7 + 1, n * 10 * MS, 600 * SEC);
    } else {
        b.cluster = std::make_unique<Cluster>(n * 7 + 1);
        b.cluster->keep_records(false);
        for (std::size_t i = 0; i < n; ++i) b.cluster->add(cfg, name_of(i));
        b.cluster->install_full_view();
        b.to_full_view = 0;
    }
    Cluster& c = *b.cluster;
    if (b.to_full_view < 0) {
        std::printf("  n=%zu: no full view after %.0f s simulated; nothing measured\n", n, double(c.now()) / SEC);
        return;
    }
    c.run_for(10 * SEC, SIZE_MAX);  // let the joining gossip drain
    for (std::size_t i = 0; i < n; ++i) c.clear_events(i);
    std::uint64_t bytes0 = 0;
    for (std::size_t i = 0; i < n; ++i) bytes0 += c.bytes_sent(i);
    constexpr std::uint64_t MEASURE = 60;  // two push-pull rounds
    c.set_timing(true);
    const double cpu0 = cpu_seconds();
    c.run_for(MEASURE * SEC, SIZE_MAX);
    const double cpu = cpu_seconds() - cpu0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += c.bytes_sent(i);
    const double per = double(n) * double(MEASURE);
    const double heap = heap_bytes() - heap0;
    if (joins)
        std::printf("  n=%zu keyed, joined through one seed: full view %.1f s after the first join (%.0f s wall)\n",
                    n, b.to_full_view, wall_seconds() - w0);
    else
        std::printf("  n=%zu keyed, full view installed: %.0f s wall for the whole case\n", n, wall_seconds() - w0);
    std::printf("    converged after the run: %s\n", c.converged() ? "yes" : "NO");
    std::printf("    CPU, whole run (engines + cluster)  %8.1f us per engine per simulated second\n", cpu * 1e6 / per);
    std::printf("    CPU inside engine calls             %8.1f us per engine per simulated second\n",
                double(c.engine_ns()) / 1e3 / per);
    std::printf("    heap                                %8.1f KiB per engine (each holding all %zu)\n",
                heap / 1024 / double(n), n);
    std::printf("    sent                                %8.0f bytes per engine per second; planned %.0f (probes + push-pull)\n",
                double(bytes - bytes0) / per, planned_bytes(n, cfg));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("scale: keyed engines in one process, lan preset, in-memory cluster (1 ms links, no loss)\n");
    std::printf(" steady state: 60 s simulated after a full view and 10 s of quiet\n");
    bool joins = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--joins") == 0) joins = true;
        else sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {1000, 5000};
    for (auto n : sizes) steady(n, joins);
    return 0;
}
