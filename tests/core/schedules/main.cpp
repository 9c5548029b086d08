// Runs random fault schedules in the in-memory cluster and reports every
// broken invariant as the command that replays it.
//
//   sim_schedules SEEDS [MINUTES [NAME]]
//
// SEEDS is a count (seeds 1 to N) or a range FIRST..LAST; MINUTES (default
// 10) is how long each schedule runs before its quiet period. One seed alone
// prints its schedule as it runs, and with NAME every event about that
// member and every change of its own record.
#include <charconv>
#include <cstdio>
#include <exception>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "schedule.hpp"

namespace {

bool number(std::string_view s, std::uint64_t& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t first = 1, last = 0, minutes = 10;
    bool ok = argc >= 2 && argc <= 4;
    if (ok) {
        const std::string_view s = argv[1];
        const auto dots = s.find("..");
        if (dots == std::string_view::npos) ok = number(s, last) && last >= 1;
        else ok = number(s.substr(0, dots), first) && number(s.substr(dots + 2), last) && first <= last;
    }
    if (ok && argc >= 3) ok = number(argv[2], minutes) && minutes >= 1 && minutes <= 100000;
    const std::string follow = argc == 4 ? argv[3] : "";
    if (!ok) {
        std::fprintf(stderr, "usage: %s SEEDS [MINUTES [NAME]]   (SEEDS: a count N, or FIRST..LAST)\n",
                     argv[0]);
        return 2;
    }
    const bool one = first == last;
    const double cpu0 = cpu_seconds();
    double hours = 0;
    std::uint64_t broken = 0;
    vostrel_sim::Invariants::Tally checked;
    for (std::uint64_t seed = first;; ++seed) {
        const auto replay = [&] {
            std::printf("./dev sim %llu..%llu %llu   # ", (unsigned long long)seed, (unsigned long long)seed,
                        (unsigned long long)minutes);
        };
        try {
            const auto r =
                vostrel_sim::run_schedule(seed, unsigned(minutes), one ? &std::cout : nullptr, follow);
            hours += r.node_hours;
            checked += r.checked;
            for (const auto& f : r.failures) {
                ++broken;
                replay();
                std::printf("%s broken at %.3f s: %s [%s]\n", f.invariant.c_str(), double(f.at) / 1e9,
                            f.what.c_str(), r.setup.c_str());
            }
        } catch (const std::exception& e) {
            // An engine's internal fault, or the harness refusing a state.
            ++broken;
            replay();
            std::printf("the run stopped: %s\n", e.what());
        }
        std::fflush(stdout);
        if (seed == last) break;
    }
    const auto u = [](std::uint64_t v) { return (unsigned long long)v; };
    std::printf(
        "checked %llu events, %llu deaths, %llu observers of clean leaves, %llu messages that had to arrive, "
        "%llu table scans\n",
        u(checked.events), u(checked.deaths), u(checked.leaves), u(checked.must_arrive), u(checked.scans));
    std::printf(
        "%llu seeds, %llu minutes each: %.1f node-hours simulated in %.1f s of CPU; %llu invariant failures\n",
        u(last - first + 1), u(minutes), hours, cpu_seconds() - cpu0, u(broken));
    return broken ? 1 : 0;
}
