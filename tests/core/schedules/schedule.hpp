#pragma once
// Random fault schedules for the in-memory cluster. One seed draws a cluster
// (3 to 200 engines, keyed or plaintext, lan or local timings, sometimes a
// second cluster that shares no key with it) and, over the simulated minutes
// asked for, crashes, restarts at the same address, leaves, new joins,
// partitions (both ways and one way), loss bursts on datagrams and streams,
// latency spikes, metadata changes, user messages, broadcasts and key
// rotations. Every fault is healed before a quiet period whose length comes
// from the configured timers; the invariants are checked all along and at
// its end. The same seed and minutes replay the same run exactly.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "invariants.hpp"

namespace vostrel_sim {

struct RunResult {
    std::string setup;      // the cluster drawn, in one line
    double node_hours = 0;  // engine time simulated, over every running engine
    std::vector<Invariants::Failure> failures;
    Invariants::Tally checked;
};

// `log`, when given, receives the setup and every action as it happens, and,
// for the member named `follow`, every event about it and every change of
// its own record.
RunResult run_schedule(std::uint64_t seed, unsigned minutes, std::ostream* log = nullptr,
                       const std::string& follow = {});

}  // namespace vostrel_sim
