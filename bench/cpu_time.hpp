// Rounds timed in the CPU time of the calling thread. On a machine busy with
// other work the scheduler takes the core away in the middle of a round, and
// a round timed by the wall clock then measures the machine, not the code.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vostrel_bench {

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
    // The farthest round from the median, as a percentage of the median.
    double spread_percent() const {
        const double m = median();
        if (m == 0) return 0;
        return 100 * std::max(m - lowest(), highest() - m) / m;
    }
    // "1.05x (rounds 1.03-1.09, +-3.8 %)" with `format` applied to each number.
    std::string text(const char* format, const char* unit = "") const {
        char m[32], lo[32], hi[32], out[128];
        std::snprintf(m, sizeof m, format, median());
        std::snprintf(lo, sizeof lo, format, lowest());
        std::snprintf(hi, sizeof hi, format, highest());
        std::snprintf(out, sizeof out, "%s%s (rounds %s-%s, +-%.1f %%)", m, unit, lo, hi, spread_percent());
        return out;
    }

private:
    std::vector<double> sorted() const {
        auto v = values_;
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<double> values_;
};

}  // namespace vostrel_bench
