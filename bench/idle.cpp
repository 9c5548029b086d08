// What an idle node costs: n keyed lan nodes in one process on loopback,
// idle after convergence, their process CPU (all threads) per node per
// second, printed beside the engine's own figure for the same cluster in
// the in-memory cluster. Prints figures; never fails on time.
//
//   bench_idle                      n = 1, 10, 50; 60 s windows
//   bench_idle [--window S] [--settle S] [--threads T] [--real-only] N...
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#if __has_include(<valgrind/callgrind.h>)
// Under callgrind the counts cover the window alone.
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include "cluster_support.hpp"
#include "net/node_handle.hpp"
#include "net/runtime.hpp"
#include "net/transport.hpp"

namespace {

using namespace vostrel_bench;
using vostrel_core::Duration;

// With no sizes given, main uses 1, 10 and 50. Defaults are a 60 s window and a 15 s settle.
struct Args {
    double window = 60;
    double settle = 15;
    std::size_t threads = 1;
    bool engines = true;  // --real-only: no in-memory cluster (for profiles)
    std::vector<std::size_t> sizes;
};

// The process's own accounting, all threads: user and system CPU seconds,
// and the times a thread went to sleep (each ends in one wake-up).
struct Usage {
    double user = 0, sys = 0;
    // Voluntary context switches (ru_nvcsw).
    double sleeps = 0;
    static Usage now() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6,
                double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6, double(ru.ru_nvcsw)};
    }
    // The difference of two snapshots is the usage over the window between them.
    Usage operator-(const Usage& o) const { return {user - o.user, sys - o.sys, sleeps - o.sleeps}; }
};

template <class T>
T run(vostrel_net::Runtime& rt, asio::awaitable<T> body) {
    // Blocks the calling thread on the future until the coroutine finishes on a strand of the
    // runtime; an exception from the body is rethrown by get().
    return asio::co_spawn(asio::make_strand(rt.io()), std::move(body), asio::use_future).get();
}

// What a Python lan Config with one key hands the node.
vostrel_net::Settings lan(std::string name) {
    vostrel_net::Settings s;
    // The keyed lan engine config, the same one the in-memory figure uses.
    s.engine = vostrel_core::config::test_config(true);
    s.name = std::move(name);
    s.resolve_timeout = Duration::from_secs(30);
    s.tcp_header_timeout = Duration::from_secs(1);
    s.max_inbound_streams = 64;
    s.max_inbound_streams_per_ip = 16;
    s.event_buffer = 1024;
    return s;
}

// True once each node's member list has as many entries as there are nodes.
bool converged(const std::vector<std::unique_ptr<vostrel_net::NodeHandle>>& nodes) {
    for (const auto& h : nodes)
        if (h->members().size() != nodes.size()) return false;
    return true;
}

// Real nodes: CPU per node per second over the window.
double real(vostrel_net::Runtime& rt, std::size_t n, const Args& a) {
    std::vector<std::unique_ptr<vostrel_net::NodeHandle>> nodes;
    for (std::size_t i = 0; i < n; ++i) {
        // Port 0 lets the system pick a free loopback port. A bind or start failure throws and
        // ends the run.
        auto bound = vostrel_net::transport::SocketTransport::bind(
            rt.executor(), vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 0));
        if (!bound) throw std::system_error(bound.error());
        auto h = run(rt, vostrel_net::NodeHandle::start(rt, bound->first, bound->second, lan(name_of(i))));
        if (!h) throw std::runtime_error("start failed: " + h.error().text());
        nodes.push_back(std::move(*h));
    }
    // One after another, so no join meets the inbound limits.
    for (std::size_t i = 1; i < n; ++i) {
        // Each join is awaited before the next starts. A failed join is printed but the run goes
        // on; convergence then reports it.
        auto joined = run(rt, nodes[i]->join_seeds({vostrel_net::seed::Seed::addr(nodes[0]->local_addr())}));
        if (!joined) std::printf("  join of %zu failed: %s\n", i, joined.error().text().c_str());
    }
    const double t0 = wall_seconds();
    // Waits at most 120 s of wall time, polling every 50 ms; the printed time includes that last
    // poll.
    while (!converged(nodes) && wall_seconds() - t0 < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool all = converged(nodes);
    const double to_converge = wall_seconds() - t0;
    // Lets join traffic die down before measuring, so the window sees only idle work.
    std::this_thread::sleep_for(std::chrono::duration<double>(a.settle));

    // The stats are cumulative: these baselines are subtracted after the window.
    std::uint64_t sent0 = 0, recv0 = 0;
    for (const auto& h : nodes) {
        const auto s = h->stats().stats;
        sent0 += s.probes_sent;
        recv0 += s.packets_received;
    }
    const double w0 = wall_seconds();
    const Usage u0 = Usage::now();
    // Under callgrind the counts are zeroed and dumped around the window. Without the header both
    // macros expand to nothing.
    CALLGRIND_ZERO_STATS;
    std::this_thread::sleep_for(std::chrono::duration<double>(a.window));
    CALLGRIND_DUMP_STATS;
    const Usage u = Usage::now() - u0;
    const double wall = wall_seconds() - w0;
    const double cpu = u.user + u.sys;
    std::uint64_t sent = 0, recv = 0, suspicions = 0;
    for (const auto& h : nodes) {
        const auto s = h->stats().stats;
        sent += s.probes_sent;
        recv += s.packets_received;
        suspicions += s.suspicions;
    }
    // Node-seconds: n = 10 over a 60 s window gives 600, so 30 ms of CPU reads as 50 us per node
    // per second.
    const double per = double(n) * wall;
    std::printf(
        "  n=%-3zu real nodes   %8.1f us CPU per node per second  (%.0f s window, %zu runtime thread%s; "
        "%s in %.1f s; %.2f probes sent, %.2f packets received per node per second; %llu suspicions)\n",
        n, cpu * 1e6 / per, wall, a.threads, a.threads == 1 ? "" : "s", all ? "converged" : "NOT converged",
        to_converge, double(sent - sent0) / per, double(recv - recv0) / per,
        static_cast<unsigned long long>(suspicions));
    std::printf(
        "         %.1f us user + %.1f us system; %.2f thread wake-ups per node per second, %.1f us CPU each\n",
        u.user * 1e6 / per, u.sys * 1e6 / per, u.sleeps / per, u.sleeps > 0 ? cpu * 1e6 / u.sleeps : 0.0);
    // Every node is closed before returning, so the next size starts without them.
    for (auto& h : nodes) run(rt, h->close());
    return cpu * 1e6 / per;
}

// The same cluster in the in-memory cluster: the engines' own cost.
double engines(std::size_t n, double window) {
    const auto cfg = vostrel_core::config::test_config(true);
    // The seed depends on n, so each size gets its own run.
    Cluster c(n * 7 + 1);
    c.keep_records(false);
    for (std::size_t i = 0; i < n; ++i) c.add(cfg, name_of(i));
    // No bootstrap here: a full view is installed directly, then 10 s of running settles it before
    // its events are dropped.
    c.install_full_view();
    c.run_for(10 * SEC, SIZE_MAX);
    for (std::size_t i = 0; i < n; ++i) c.clear_events(i);
    const std::uint64_t measure = std::uint64_t(window) * SEC;
    // Timing is turned on only for the measured run, so engine_ns covers exactly that run.
    c.set_timing(true);
    const double cpu0 = cpu_seconds();
    c.run_for(measure, SIZE_MAX);
    const double cpu = cpu_seconds() - cpu0;
    // Engine-seconds of simulated time: n = 50 over 60 s gives 3000.
    const double per = double(n) * double(measure) / SEC;
    std::printf(
        "  n=%-3zu engines alone %8.1f us per engine per simulated second inside engine calls, "
        "%.1f with the in-memory cluster\n",
        n, double(c.engine_ns()) / 1e3 / per, cpu * 1e6 / per);
    // The figure with the in-memory cluster's own overhead is returned and becomes main's divisor.
    return cpu * 1e6 / per;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Args a;
    for (int i = 1; i < argc; ++i) {
        // A flag takes its value only if one follows. A flag at the end falls through to the
        // number parse, yields 0 and gets the usage line.
        if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) a.window = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) a.settle = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--real-only") == 0) a.engines = false;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            a.threads = std::strtoul(argv[++i], nullptr, 10);
        else {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[i], &end, 10);
            // Rejects 0 and trailing text: "10x" leaves end at 'x' and exits with 2.
            if (n == 0 || *end != '\0') {
                std::fprintf(
                    stderr, "usage: bench_idle [--window S] [--settle S] [--threads T] [--real-only] N...\n");
                return 2;
            }
            a.sizes.push_back(n);
        }
    }
    if (a.sizes.empty()) a.sizes = {1, 10, 50};
    // One runtime, with the requested thread count, serves every size in turn.
    auto rt = vostrel_net::Runtime::create(a.threads);
    if (!rt) {
        std::printf("no runtime: %s\n", rt.error().message().c_str());
        return 1;
    }
    std::printf(
        "idle: keyed lan nodes in one process on 127.0.0.1, idle after convergence (%.0f s settled)\n",
        a.settle);
    for (auto n : a.sizes) {
        const double node = real(**rt, n, a);
        if (!a.engines) continue;
        const double engine = engines(n, a.window);
        // For example, 200 us per real node against 20 us in the in-memory cluster prints 10.0.
        std::printf("  n=%-3zu real node / engine with the in-memory cluster: %.1f\n", n, node / engine);
    }
    return 0;
}
