#pragma once
// When an idle event loop sleeps until: a pure function of the loop's
// deadlines and of the wake-ups the other loops of its runtime are to make,
// so that every rule of the planning is one row of a table test.
//
// A thread's wake-up costs more CPU than a probe round's own work, so the
// loops of a runtime share wake-ups. Only the periodic rounds (the probe
// tick, a push-pull or reconnect round) may be served late: that only
// shifts the rounds after them. Every other deadline decides something by
// its moment and is served on time.
#include <chrono>
#include <optional>

namespace vostrel_net::wake {

using TimePoint = std::chrono::steady_clock::time_point;

// The loop's deadlines as one turn left them.
struct Deadlines {
    TimePoint first;  // the earliest of all, the periodic rounds included
    // The earliest one kept exactly; max when none comes within reach of
    // `first` (so that one moving far off plans nothing anew).
    TimePoint exact = TimePoint::max();
    TimePoint probe = TimePoint::max();  // the loop's next probe tick
    bool probe_first = false;            // `first` is that probe tick

    // Builds them with `exact` cut to max past the reach of `slack`.
    static Deadlines of(TimePoint first, TimePoint exact, TimePoint probe, bool probe_first,
                        std::chrono::nanoseconds slack);
};

// The wake-ups the other loops of the runtime are to make.
class Offers {
public:
    // The earliest within [from, upto], if any.
    virtual std::optional<TimePoint> earliest(TimePoint from, TimePoint upto) = 0;

protected:
    ~Offers() = default;
};

struct Plan {
    TimePoint at;  // the moment to sleep until
    // A probe tick served late: it comes again about as far after `at` as
    // `at` is after now, so other loops may plan to join that one too.
    bool recurs = false;
    // The timer's expiry moves later than one still to come, which Asio's
    // reactor would still wake at (see TimerResync).
    bool resync = false;
    friend bool operator==(const Plan&, const Plan&) = default;
};

// The plan at `now` for a loop of `slack` whose timer expires at `armed`.
Plan plan(const Deadlines& d, std::chrono::nanoseconds slack, TimePoint now, TimePoint armed, Offers& offers);

// The next whole millisecond of the clock (t itself when it is one).
TimePoint ceil_ms(TimePoint t);

}  // namespace vostrel_net::wake
