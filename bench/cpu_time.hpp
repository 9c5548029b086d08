// Rounds timed in the CPU time of the calling thread. On a machine busy with
// other work the scheduler takes the core away in the middle of a round, and
// a round timed by the wall clock then measures the machine, not the code.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vostrel_bench {

// Keeps the calling thread on the core it runs on now. On a busy machine the
// scheduler otherwise moves it between cores often, and each move leaves
// the thread's data in the caches of the core it left: CPU time spent on
// refills that the code itself does not cause. Returns the core, or -1 when
// the thread stays free to move.
inline int pin_to_this_core() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// Nanoseconds of CPU time the calling thread has used.
inline double thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Runs body(i) for i in [0, iterations); CPU nanoseconds per call.
template <class F>
double cpu_ns_per(long iterations, F&& body) {
    const double t0 = thread_ns();
    for (long i = 0; i < iterations; ++i) body(i);
    return (thread_ns() - t0) / double(iterations);
}

// One figure measured once per round.
class Rounds {
public:
    void add(double x) { values_.push_back(x); }
    bool empty() const { return values_.empty(); }
    double median() const {
        auto v = sorted();
        if (v.empty()) return 0;
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double lowest() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
    double highest() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }
    // The median of the faster half of the rounds. Other work on the machine
    // evicts this thread's data from the shared caches now and then, which
    // only ever slows a round: the slower rounds measure that work, the
    // faster ones the code.
    double fast_median() const {
        auto v = sorted();
        v.resize((v.size() + 1) / 2);
        if (v.empty()) return 0;
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // The farthest round from the median, as a percentage of the median.
    double spread_percent() const { return spread_around(median()); }
    // "1.05x (rounds 1.03-1.09, +-3.8 %)" with `format` applied to each number.
    std::string text(const char* format, const char* unit = "") const {
        return text_around(median(), format, unit);
    }
    // The same around the faster half's median.
    std::string fast_text(const char* format, const char* unit = "") const {
        return text_around(fast_median(), format, unit);
    }

private:
    double spread_around(double m) const {
        if (m == 0) return 0;
        return 100 * std::max(m - lowest(), highest() - m) / m;
    }
    std::string text_around(double center, const char* format, const char* unit) const {
        char m[32], lo[32], hi[32], out[128];
        std::snprintf(m, sizeof m, format, center);
        std::snprintf(lo, sizeof lo, format, lowest());
        std::snprintf(hi, sizeof hi, format, highest());
        std::snprintf(out, sizeof out, "%s%s (rounds %s-%s, +-%.1f %%)", m, unit, lo, hi,
                      spread_around(center));
        return out;
    }
    std::vector<double> sorted() const {
        auto v = values_;
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<double> values_;
};

}  // namespace vostrel_bench
