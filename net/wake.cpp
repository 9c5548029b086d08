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
    // together again. Never past an exact deadline, which is served on time
    // (`first` is one itself when it equals `exact`).
    const TimePoint at = std::min(ceil_ms(d.first), d.exact);
    // How much later it may wake, to share a wake-up: the slack, up to the
    // exact deadline.
    const std::chrono::nanoseconds reach = std::min(slack, d.exact - at);
    const TimePoint upto = at + reach;
    // Wake-ups the loop makes anyway: its exact deadline within reach, and
    // for a push-pull or reconnect round its own probe tick within reach.
    std::optional<TimePoint> own;
    if (d.exact == upto) own = d.exact;
    if (!d.probe_first) {
        const TimePoint tick = ceil_ms(d.probe);
        if (tick >= at && tick <= upto) own = tick;
    }
    std::optional<TimePoint> best = offers.earliest(at, upto);
    if (own && (!best || *own < *best)) best = own;
    Plan p;
    p.at = best.value_or(at);
    // Only a probe tick recurs at the moment it was served; a deadline kept
    // exactly is a one-off, and one due now plans its next round itself.
    p.recurs = d.probe_first && reach.count() > 0 && p.at > now;
    p.resync = p.at > armed && armed > now;
    return p;
}

}  // namespace vostrel_net::wake
