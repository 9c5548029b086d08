// The wake-up planning of an idle loop, one row per rule: no clock is read,
// so nothing here depends on the machine's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "net/wake.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net::wake::Deadlines;
using vostrel_net::wake::Plan;
using vostrel_net::wake::TimePoint;

// A whole millisecond of the clock; times below are microseconds after it.
const TimePoint T0 = TimePoint{} + 1000s;
// T0 lies on a whole millisecond, so us(500'300) is 300 µs past one, and rounding up gives
// us(501'000).
TimePoint us(std::int64_t n) { return T0 + std::chrono::microseconds(n); }
// The default slack of each row: an offer at us(600'000), 100 ms after a round at us(500'000), is
// shared, but one at us(600'001) is not.
constexpr auto SLACK = 100ms;
// Marks an absent value: opt turns it into TimePoint::max(), and an absent offer adds nothing to
// Offered.
constexpr std::int64_t NONE = -1;

// earliest gives the smallest offered time in [from, upto], both ends included, or nothing; an
// offer before from is ignored, as the row with 499'000 needs.
struct Offered final : vostrel_net::wake::Offers {
    std::vector<TimePoint> at;
    std::optional<TimePoint> earliest(TimePoint from, TimePoint upto) override {
        std::optional<TimePoint> best;
        for (const auto t : at)
            if (t >= from && t <= upto && (!best || t < *best)) best = t;
        return best;
    }
};

TEST(WakePlan, EveryRuleOfTheWakeUp) {
    struct Case {
        const char* rule;
        std::int64_t first;
        std::int64_t exact = NONE;
        std::int64_t probe = NONE;
        bool probe_first = false;
        std::int64_t offer = NONE;  // another loop's planned wake-up
        std::int64_t want = 0;
        bool recurs = false;
        std::int64_t now = 0;
        std::int64_t armed = 0;
        bool resync = false;
        std::chrono::nanoseconds slack = SLACK;
    };
    // Rows fill the fields in declaration order, so trailing fields keep their defaults. The
    // resync rows also set now and armed, and the last row leaves now at 0 while setting armed.
    const Case cases[] = {
        {"a round is rounded up to the next millisecond", 500'300, NONE, 500'300, true, NONE, 501'000, true},
        {"a deadline kept exactly is served at its moment", 500'300, 500'300, 500'300, true, NONE, 500'300},
        {"never past an exact deadline: the rounding stops at it", 500'300, 500'600, 500'300, true, NONE,
         500'600},
        {"never past an exact deadline: no wake-up shared beyond it", 500'000, 550'000, 500'000, true,
         560'000, 550'000, true},
        {"the slack per round: another loop's wake-up within it is shared", 500'000, NONE, 500'000, true,
         600'000, 600'000, true},
        {"the slack per round: not one beyond it", 500'000, NONE, 500'000, true, 600'001, 500'000, true},
        {"never early: not a wake-up before the round", 500'000, NONE, 500'000, true, 499'000, 500'000, true},
        {"a round waits for the loop's own exact deadline within the slack", 500'000, 560'000, 500'000, true,
         NONE, 560'000, true},
        {"another loop's wake-up before the own exact deadline is shared", 500'000, 560'000, 500'000, true,
         530'000, 530'000, true},
        {"an exact deadline beyond the slack is not waited for", 500'000, 601'000, 500'000, true, NONE,
         500'000, true},
        {"the own-probe-tick wait: a push-pull round waits for the tick, rounded up", 500'000, NONE, 540'300,
         false, NONE, 541'000},
        {"the own-probe-tick wait: not for a tick beyond the slack", 500'000, NONE, 600'300, false, NONE,
         500'000},
        {"the own-probe-tick wait: never for one before the round", 500'000, NONE, 400'000, false, NONE,
         500'000},
        {"the own-probe-tick wait: another loop's sooner wake-up is shared", 500'000, NONE, 540'300, false,
         520'000, 520'000},
        {"a probe tick shares another loop's wake-up, not its own", 500'000, 560'000, 500'000, true, 520'000,
         520'000, true},
        {"a deadline kept exactly does not recur", 500'300, 500'300, 500'300, true, NONE, 500'300, false},
        {"a wake-up already due does not recur", 500'300, NONE, 500'300, true, NONE, 501'000, false, 502'000},
        {"a push-pull or reconnect round does not recur", 500'000, NONE, 900'000, false, NONE, 500'000,
         false},
        {"an expiry moved later than one still to come asks for a resync", 500'000, NONE, 500'000, true, NONE,
         500'000, true, 0, 450'000, true},
        {"a loop without slack shares no wake-up and plans none to recur", 500'000, NONE, 500'000, true,
         500'500, 500'000, false, 0, 0, false, 0ns},
        {"an expiry moved earlier asks for none", 500'000, NONE, 500'000, true, NONE, 500'000, true, 0,
         550'000},
        {"an expiry moved later than one that has passed asks for none", 500'000, NONE, 500'000, true, NONE,
         500'000, true, 460'000, 450'000},
    };
    // TimePoint::max() stands for no deadline, the same value Deadlines::of gives an exact
    // deadline it drops.
    const auto opt = [](std::int64_t t) { return t == NONE ? TimePoint::max() : us(t); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Offered offers;
        if (c.offer != NONE) offers.at.push_back(us(c.offer));
        const Deadlines d{us(c.first), opt(c.exact), opt(c.probe), c.probe_first};
        // The plan's wake-up time, whether it recurs and whether it asks for a resync are all
        // checked against the row.
        const Plan p = vostrel_net::wake::plan(d, c.slack, us(c.now), us(c.armed), offers);
        EXPECT_EQ(p.at, us(c.want));
        EXPECT_EQ(p.recurs, c.recurs);
        EXPECT_EQ(p.resync, c.resync);
    }
}

// An exact deadline past the rounding and the slack limits nothing, so one
// that moves there plans nothing anew.
TEST(WakePlan, AnExactDeadlineOutOfReachIsNone) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds after;
        bool kept;
    };
    // The reach is the slack plus the 1 ms rounding, both ends included: at exactly 101 ms the
    // deadline is kept, and 1 ns more drops it.
    const Case cases[] = {
        {"within the slack and the rounding", SLACK + 1ms, true},
        {"beyond them", SLACK + 1ms + 1ns, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the exact deadline varies; the first time and the probe tick both stay at us(0).
        const auto d = Deadlines::of(us(0), us(0) + c.after, us(0), true, SLACK);
        EXPECT_EQ(d.exact, c.kept ? us(0) + c.after : TimePoint::max());
    }
}

TEST(WakePlan, CeilingOfAMillisecond) {
    // A time already on a whole millisecond stays; 1 µs past rounds up to the next one, and max()
    // stays max() rather than overflowing.
    EXPECT_EQ(vostrel_net::wake::ceil_ms(us(0)), us(0));
    EXPECT_EQ(vostrel_net::wake::ceil_ms(us(1)), us(1000));
    EXPECT_EQ(vostrel_net::wake::ceil_ms(TimePoint::max()), TimePoint::max());
}

}  // namespace
