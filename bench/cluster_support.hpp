#pragma once
// What the cluster benchmarks share: names, a bootstrap through one seed,
// process clocks and order statistics.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config_support.hpp"
#include "sim.hpp"

namespace vostrel_bench {

using namespace vostrel_sim;

inline double secs(vostrel_core::Duration d) { return double(d.as_nanos()) * 1e-9; }

inline double heap_bytes() { return double(mallinfo2().uordblks); }

inline double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string name_of(std::size_t i) {
    char b[24];
    std::snprintf(b, sizeof b, "n%05zu", i);
    return b;
}

// Every running engine sees every other running one as live.
inline bool full_view(const Cluster& c, std::size_t running) {
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c.node(i).table().live() + 1 != running) return false;
    return true;
}

struct Booted {
    std::unique_ptr<Cluster> cluster;
    double to_full_view = -1;  // simulated seconds from the first join; -1: not reached
    std::uint64_t bytes = 0;   // sent by all until then
};

// n engines; engine i > 0 asks engine 0 to join at (i - 1) * spread / n,
// and the run goes on until every engine has the full view (checked every
// 100 ms) or `limit` passed.
inline Booted boot(const vostrel_core::config::Config& cfg, std::size_t n, std::uint64_t seed,
                   std::uint64_t spread, std::uint64_t limit) {
    Booted b;
    b.cluster = std::make_unique<Cluster>(seed);
    Cluster& c = *b.cluster;
    c.keep_records(false);
    // Nobody reads the bootstrap's events, and kept they would cost every
    // engine an event per member: gigabytes at 5000.
    c.set_event_sink([](std::size_t, Event&&) {});
    for (std::size_t i = 0; i < n; ++i) c.add(cfg, name_of(i));
    const std::uint64_t start = c.now();
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t at = start + std::uint64_t((unsigned __int128)(i - 1) * spread / n);
        if (at > c.now()) c.run_for(at - c.now(), SIZE_MAX);
        c.join(i, {0});
    }
    const std::uint64_t slice = 100 * MS;
    while (c.now() - start < limit) {
        if (full_view(c, n)) {
            b.to_full_view = double(c.now() - start) / SEC;
            break;
        }
        c.run_for(slice, SIZE_MAX);
    }
    c.set_event_sink({});
    for (std::size_t i = 0; i < n; ++i) b.bytes += c.bytes_sent(i);
    return b;
}

// The q-quantile (0..1) by the nearest rank.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t k = std::size_t(std::ceil(q * double(v.size())));
    return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

}  // namespace vostrel_bench
