#pragma once
// What a timing margin of a test grows with, measured in the run itself: how
// late the machine wakes a sleeping thread in the test's window, how much
// slower than a plain build this binary's code runs (a sanitizer build), and
// how long a thread waited for a core rather than slept.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vostrel_net_test {

using namespace std::chrono_literals;

// The worst lateness of a plain thread's 10 ms sleeps between its start and
// stop(): how far behind the machine schedules a wake-up in this window.
class Lateness {
public:
    Lateness()
        : thread_([this] {
              while (!stop_) {
                  const auto asked = std::chrono::steady_clock::now() + 10ms;
                  std::this_thread::sleep_until(asked);
                  const std::int64_t late = (std::chrono::steady_clock::now() - asked).count();
                  auto worst = worst_.load();
                  while (late > worst && !worst_.compare_exchange_weak(worst, late)) {
                  }
              }
          }) {}
    Lateness(const Lateness&) = delete;
    Lateness& operator=(const Lateness&) = delete;
    ~Lateness() { stop(); }
    std::chrono::nanoseconds stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::chrono::nanoseconds(worst_.load());
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> worst_{0};
    std::thread thread_;
};

// How one thread of this process spent its time, read from any thread: on a
// core, and runnable but waiting for one. The rest of a stretch of the wall
// clock the thread slept, which the machine's load does not lengthen: a
// thread that waits on something it should not is seen there, however busy
// the machine.
class ThreadTimes {
public:
    struct Times {
        std::chrono::nanoseconds ran{}, waited{};
        friend Times operator-(const Times& a, const Times& b) {
            return {a.ran - b.ran, a.waited - b.waited};
        }
    };
    // The calling thread.
    ThreadTimes() : ThreadTimes(::gettid()) {}
    explicit ThreadTimes(pid_t tid) : path_("/proc/self/task/" + std::to_string(tid) + "/schedstat") {}
    Times now() const {
        std::ifstream in(path_);
        long long ran = 0, waited = 0;
        if (!(in >> ran >> waited)) throw std::runtime_error("cannot read " + path_);
        return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
    }

private:
    std::string path_;
};

namespace detail {

inline double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The kind of work the network layer does: allocations, locks, atomics and
// stores, which a sanitizer instruments.
inline double instrumented_work() {
    std::mutex mu;
    std::atomic<std::uint64_t> n{0};
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < 5000; ++i) {
        auto block = std::make_unique<std::vector<std::uint64_t>>(16, std::uint64_t(i));
        std::lock_guard g(mu);
        for (auto& v : *block) n.fetch_add(v, std::memory_order_relaxed);
    }
    const double t = thread_cpu_ns() - t0;
    if (n.load() == 1) return 0;  // never: keeps the work
    return t;
}

// Arithmetic in registers, which no sanitizer touches.
inline double plain_work() {
    std::uint64_t x = 88172645463325252ull;
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < 500000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    const double t = thread_cpu_ns() - t0;
    if (x == 1) return 0;  // never: keeps the work
    return t;
}

}  // namespace detail

// How many times slower than a plain -O1 build this binary runs the network
// layer's kind of work: about 1 in plain builds, more under ASan and far more
// under TSan. Measured once per binary, as the best of a few rounds of the two
// workloads, in this thread's CPU time, so the machine's load does not count.
inline double slowdown() {
    static const double factor = [] {
        // instrumented / plain in a plain -O1 build of this code, measured
        // on an 8-core x86-64 machine; ASan builds give about 5 times that, TSan
        // builds about 9 times.
        constexpr double PLAIN_RATIO = 0.62;
        double instrumented = 1e300, plain = 1e300;
        for (int round = 0; round < 3; ++round) {
            instrumented = std::min(instrumented, detail::instrumented_work());
            plain = std::min(plain, detail::plain_work());
        }
        return std::max(1.0, instrumented / plain / PLAIN_RATIO);
    }();
    return factor;
}

// A margin: `base` as a plain build needs it on a quiet machine, times the
// binary's slowdown, plus `turns` times the scheduling lateness measured.
inline std::chrono::nanoseconds margin(std::chrono::nanoseconds base, std::chrono::nanoseconds late,
                                       int turns = 3) {
    return std::chrono::nanoseconds(std::int64_t(double(base.count()) * slowdown())) + turns * late;
}

}  // namespace vostrel_net_test
