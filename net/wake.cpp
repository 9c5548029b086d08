#include "net/wake.hpp"

#include <algorithm>

namespace vostrel_net::wake {

TimePoint ceil_ms(TimePoint t) {
    if (t > TimePoint::max() - std::chrono::milliseconds(1)) return t;
    return std::chrono::ceil<std::chrono::milliseconds>(t);
}

Deadlines Deadlines::of(TimePoint first, TimePoint exact, TimePoint probe, bool probe_first,
                        std::chrono::nanoseconds slack) {
    // Past the rounding and the slack, an exact deadline limits nothing.
    if (exact - first > slack + std::chrono::milliseconds(1)) exact = TimePoint::max();
    return {first, exact, probe, probe_first};
}

Plan plan(const Deadlines& d, std::chrono::nanoseconds slack, TimePoint now, TimePoint armed,
          Offers& offers) {
    // A round is rounded up to the millisecond: loops woken together, whose
    // next rounds differ by the microseconds between their turns, then wake
    // together again.
    const TimePoint at = ceil_ms(d.first);
    // It may wake up to the slack later, to share a wake-up: the earliest
    // another loop is to make, or one this loop makes anyway (its exact
    // deadline, and for a push-pull or reconnect round its own probe tick).
    const TimePoint upto = at > TimePoint::max() - slack ? TimePoint::max() : at + slack;
    std::optional<TimePoint> best = offers.earliest(at, upto);
    const auto take = [&](TimePoint t) {
        if (t >= at && t <= upto && (!best || t < *best)) best = t;
    };
    take(d.exact);
    if (!d.probe_first) take(ceil_ms(d.probe));
    Plan p;
    // Never past an exact deadline, which is served at its moment (`first`
    // is one itself when it equals `exact`).
    p.at = std::min(best.value_or(at), d.exact);
    // Only a probe tick recurs at the moment it was served; a deadline kept
    // exactly is a one-off, and one due now plans its next round itself.
    p.recurs = d.probe_first && slack.count() > 0 && at < d.exact && p.at > now;
    p.resync = p.at > armed && armed > now;
    return p;
}

}  // namespace vostrel_net::wake
