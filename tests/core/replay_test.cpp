/*
 * Tests the replay guard and the outbox on fixed byte layouts. StampSet is compared operation by
 * operation with a std::set of the same stamps, first under random inserts, probes and floor
 * raises, then under an in-order stream with the floor creeping just behind. Replay is driven
 * through Engine, which repeats the engine's order of calls: advance, check, accept, then refresh
 * the outbox stamp. Table-driven fake-clock scenarios compare floor, offset, clock and seen-set
 * size after every step. The Outbox tests pin the nonce layout (an 8-byte big-endian stamp
 * followed by ChaCha20 keystream), stream framing and queue order.
 */
#include "core/replay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/outbox.hpp"
#include "config_support.hpp"

namespace {

using vostrel_core::Duration;
using vostrel_core::replay::Replay;
using vostrel_core::replay::SEEN_CAP;
using vostrel_core::replay::Stamp;
using vostrel_core::replay::StampCheck;
using vostrel_core::replay::StampSet;

constexpr std::uint64_t MS = 1'000'000;  // ns per ms
// Used as the top of the range: as a millisecond value divided down from nanoseconds, and as the
// ms and tail of a stamp above any held one.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Builds stamps whose order under lexicographic byte comparison is known. The ms sits big-endian
// in bytes 0 to 7, so it decides order first, and the tail sits big-endian in bytes 16 to 23;
// every other byte is zero.
Stamp make_stamp(std::uint64_t ms, std::uint64_t tail) {
    Stamp s{};
    for (int i = 0; i < 8; ++i) s[i] = std::uint8_t(ms >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) s[16 + i] = std::uint8_t(tail >> (56 - 8 * i));
    // Byte 8 is the low byte of tail*31, so same-ms stamps already differ there and sort by that
    // byte before the tail. For example tail 1 gives 31 and tail 2 gives 62.
    s[8] = std::uint8_t(tail * 31);
    return s;
}

// A keyed datagram header with its stamp; the rest does not matter here.
std::vector<std::uint8_t> packet(std::uint64_t ms, std::uint64_t tag, std::uint8_t flags = 0x01,
                                 std::size_t len = 48) {
    // The 0xEE filler only pads the body. The test of 47-byte input shows 48 bytes is the shortest
    // length that still carries a stamp.
    std::vector<std::uint8_t> p(len, 0xEE);
    // Bytes 0 and 1 are the magic that the "bad magic" case breaks; byte 3 carries the flags tried
    // in the unchecked cases.
    p[0] = 0x76;
    p[1] = 0x6F;
    p[2] = 1;
    p[3] = flags;
    const Stamp s = make_stamp(ms, tag);
    // The stamp fills packet bytes 8 to 31, the same span the outbox test reads as the nonce
    // field.
    std::copy(s.begin(), s.end(), p.begin() + 8);
    return p;
}

// StampSet

std::vector<Stamp> contents(const StampSet& s) {
    std::vector<Stamp> out;
    s.for_each([&](const Stamp& x) { out.push_back(x); });
    return out;
}

// Checks three views of the set against the reference: the count, the for_each order against
// ascending std::set order, and front() against the smallest element.
void expect_same(const StampSet& got, const std::set<Stamp>& want, const char* when) {
    ASSERT_EQ(got.size(), want.size()) << when;
    ASSERT_EQ(contents(got), std::vector<Stamp>(want.begin(), want.end())) << when;
    if (!want.empty()) {
        ASSERT_EQ(got.front(), *want.begin()) << when;
    }
}

TEST(StampSet, MatchesAnOrderedSetUnderRandomOperations) {
    struct Mode {
        const char* name;
        std::uint64_t jitter;  // how far stamps stray below the running time
        std::size_t cap;
    };
    // Nearly in order (the usual traffic), heavily reordered, and uniform.
    const Mode modes[] = {{"ordered", 3, 20000}, {"reordered", 2000, 30000}, {"uniform", 1u << 30, 25000}};
    for (const auto& mode : modes) {
        // Seeding with the jitter gives each mode its own sequence, while reruns stay
        // reproducible.
        std::mt19937_64 g(0x5EED ^ mode.jitter);
        StampSet set;
        std::set<Stamp> ref;
        std::vector<Stamp> inserted;
        // Starting at 2^30 leaves room for the uniform mode's jitter of up to 2^30 below the
        // running time; the min on the next line also keeps the subtraction from wrapping.
        std::uint64_t time = 1u << 30;
        for (int op = 0; op < 200000; ++op) {
            // The split is 70% fresh inserts, 10% re-inserts of an earlier stamp, 10% lookups, 3%
            // floor raises and 2% pop_front. When a branch's emptiness check fails, control falls
            // through to the next branch.
            const unsigned r = unsigned(g() % 100);
            if (r < 70) {
                time += g() % 3;
                const std::uint64_t ms = time - std::min<std::uint64_t>(time, g() % (mode.jitter + 1));
                const Stamp s = make_stamp(ms, g() % 4);  // few tails: same-ms stamps and repeats
                // insert must report true exactly when the stamp was new, just as
                // std::set::insert's second member does.
                ASSERT_EQ(set.insert(s), ref.insert(s).second) << mode.name << " op " << op;
                inserted.push_back(s);
            } else if (r < 80 && !inserted.empty()) {
                const Stamp& s = inserted[g() % inserted.size()];
                ASSERT_EQ(set.insert(s), ref.insert(s).second) << mode.name << " op " << op;
            } else if (r < 90) {
                // With nothing inserted yet, the probe is a random stamp, which is expected to be
                // absent.
                const Stamp s = inserted.empty() ? make_stamp(g(), g()) : inserted[g() % inserted.size()];
                ASSERT_EQ(set.contains(s), ref.count(s) == 1) << mode.name << " op " << op;
            } else if (r < 93 && !ref.empty()) {
                // A floor raise somewhere inside the held range.
                const auto lo = vostrel_core::replay::stamp_ms(*ref.begin());
                const auto hi = vostrel_core::replay::stamp_ms(*ref.rbegin());
                // The remainder is divided by 8, so the bound lands in the lowest eighth of the
                // held ms range. Tail 0 makes it the smallest stamp of that ms, so only stamps of
                // earlier ms are removed.
                const Stamp bound = make_stamp(lo + g() % (hi - lo + 1) / 8, 0);
                const std::size_t before = ref.size();
                ref.erase(ref.begin(), ref.lower_bound(bound));
                // erase_below must return how many stamps it removed.
                ASSERT_EQ(set.erase_below(bound), before - ref.size()) << mode.name << " op " << op;
            } else if (r < 95 && !ref.empty()) {
                set.pop_front();
                ref.erase(ref.begin());
            }
            if (ref.size() > mode.cap) {
                // The guard's cap: drop the smallest and everything of its ms.
                const auto ms = vostrel_core::replay::stamp_ms(*ref.begin());
                set.pop_front();
                ref.erase(ref.begin());
                // The ms+1 bound with tail 0 removes every remaining stamp of the popped stamp's
                // ms and nothing later.
                const Stamp bound = make_stamp(ms + 1, 0);
                ref.erase(ref.begin(), ref.lower_bound(bound));
                set.erase_below(bound);
            }
            // A full comparison every 20000 ops, including op 0, keeps the cost down while still
            // catching divergence close to where it starts.
            if (op % 20000 == 0) expect_same(set, ref, mode.name);
        }
        expect_same(set, ref, mode.name);
        EXPECT_GT(set.chunk_count(), 20u) << mode.name << ": too small to exercise splits";

        // The copy must keep its contents after the original is emptied, so the erase below must
        // not reach the copy's stamps.
        const StampSet copy = set;
        expect_same(copy, ref, "copy");
        // This bound's ms is the largest possible, so every held stamp lies below it. Afterwards
        // the set must also report zero chunks.
        set.erase_below(make_stamp(U64_MAX, U64_MAX));
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(set.chunk_count(), 0u);
        expect_same(copy, ref, "copy after the original was emptied");
    }
}

// A running node's pattern: stamps arrive in order while the floor creeps
// a few stamps behind, so removals cut into the front chunk from either end
// and across chunk edges.
TEST(StampSet, FloorCreepingBehindInOrderStampsMatchesAnOrderedSet) {
    std::mt19937_64 g(0xC4EE9);
    StampSet set;
    std::set<Stamp> ref;
    std::uint64_t ms = 1u << 20;
    for (int op = 0; op < 100000; ++op) {
        ms += g() % 3;
        const Stamp s = make_stamp(ms, g() % 1000);
        ASSERT_EQ(set.insert(s), ref.insert(s).second) << "op " << op;
        // Removal starts only once the set holds 1500 to 2499 stamps, chosen at random each op, so
        // the set stays large enough to span several chunks.
        if (ref.size() < 1500 + g() % 1000) continue;
        auto it = ref.begin();
        // Walks 0 to 19 steps from the oldest stamp but never past the last one, so the bound
        // always sits on a held stamp.
        for (std::uint64_t k = g() % 20; k > 0 && std::next(it) != ref.end(); --k) ++it;
        Stamp bound = *it;
        // Bumping the last tail byte puts the bound just above the chosen stamp, so that stamp is
        // removed too. Left as is, the bound equals it, and lower_bound keeps an equal element.
        if (g() % 2) ++bound[23];  // just above a held stamp, or exactly on it
        const std::size_t before = ref.size();
        ref.erase(ref.begin(), ref.lower_bound(bound));
        ASSERT_EQ(set.erase_below(bound), before - ref.size()) << "op " << op;
        if (op % 5000 == 0) expect_same(set, ref, "creeping");
    }
    expect_same(set, ref, "creeping");
    EXPECT_GT(set.chunk_count(), 2u);
}

// Replay: a fake clock and the engine's glue around the guard.

enum class Outcome { Accepted, Unchecked, Stale, TooFarAhead, Duplicate };

// Outcomes are compared as strings so that a failing EXPECT_STREQ prints a readable name.
const char* text(Outcome o) {
    switch (o) {
        case Outcome::Accepted: return "accepted";
        case Outcome::Unchecked: return "unchecked";
        case Outcome::Stale: return "stale";
        case Outcome::TooFarAhead: return "too far ahead";
        case Outcome::Duplicate: return "duplicate";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// What the engine does around the guard: advance first, count refusals, keep
// the outbox stamp at the clock.
struct Engine {
    Replay replay;
    // Kept in ms, like the stamps in outgoing nonces: the constructor divides the creation time in
    // ns by MS.
    std::uint64_t outbox_stamp;
    std::uint64_t replays_dropped = 0;

    Engine(Duration tcp_timeout, std::uint64_t now)
        : replay(Replay::create(tcp_timeout, now)), outbox_stamp(now / MS) {}

    // The outbox stamp follows replay.clock, which in the scenarios is the local ms plus the
    // offset. For example, at T+1001 with offset 300000 it reads 1301001.
    void advance(std::uint64_t now) {
        replay.advance(now);
        outbox_stamp = replay.clock(now);
    }
    Outcome deliver(std::uint64_t now, std::span<const std::uint8_t> bytes, bool keyed, bool pending,
                    bool joined) {
        // The guard is advanced before any check, so each check runs against the floor for this
        // moment.
        advance(now);
        const StampCheck c = replay.check(keyed, bytes, pending, joined, now);
        // Stale and too-far-ahead packets are refused before accept and never touch the seen set,
        // but they still count as dropped.
        if (c.is<StampCheck::Stale>() || c.is<StampCheck::TooFarAhead>()) {
            ++replays_dropped;
            return c.is<StampCheck::Stale>() ? Outcome::Stale : Outcome::TooFarAhead;
        }
        // accept returns false for a stamp it already holds, which is counted as a duplicate.
        if (!replay.accept(c, now, pending, joined)) {
            ++replays_dropped;
            return Outcome::Duplicate;
        }
        // Refreshed again because accepting a stamp from ahead can raise the offset, and with it
        // the clock. In the 5-minute scenario it goes from T to 1300001.
        outbox_stamp = replay.clock(now);
        return c.is<StampCheck::Unchecked>() ? Outcome::Unchecked : Outcome::Accepted;
    }
};

constexpr std::uint64_t T = 1'000'000;  // ms at creation
// The largest lead a stamp may have over the clock: exactly 2^40 ms ahead passes, one ms more is
// refused.
constexpr std::uint64_t AHEAD_40 = std::uint64_t{1} << 40;

// One scenario row: what to deliver or advance to, then the floor, offset, outbox stamp and
// seen-set size expected afterwards.
struct Step {
    bool deliver;  // false: only the floor step
    std::uint64_t now_ms;
    std::uint64_t stamp_ms;
    std::uint64_t tag;
    bool pending, joined;
    Outcome expect;
    // After the step:
    std::uint64_t floor, offset, clock;
    std::size_t seen;
};

// Only advances the clock. The zero stamp and tag are never read, because deliver is false.
Step adv(std::uint64_t now, std::uint64_t floor, std::uint64_t offset, std::uint64_t clock,
         std::size_t seen) {
    return {false, now, 0, 0, false, true, Outcome::Accepted, floor, offset, clock, seen};
}
// The node is joined with no join pending, the case where the leap limits of the "joined" scenario
// apply.
Step joined(std::uint64_t now, std::uint64_t stamp, std::uint64_t tag, Outcome o, std::uint64_t floor,
            std::uint64_t offset, std::uint64_t clock, std::size_t seen) {
    return {true, now, stamp, tag, false, true, o, floor, offset, clock, seen};
}
// A join is pending, so a second leap is accepted where a joined node would refuse it.
Step pending(std::uint64_t now, std::uint64_t stamp, std::uint64_t tag, Outcome o, std::uint64_t floor,
             std::uint64_t offset, std::uint64_t clock, std::size_t seen) {
    return {true, now, stamp, tag, true, true, o, floor, offset, clock, seen};
}
// The node has not joined yet and gets the same leap allowance as a pending join.
Step unjoined(std::uint64_t now, std::uint64_t stamp, std::uint64_t tag, Outcome o, std::uint64_t floor,
              std::uint64_t offset, std::uint64_t clock, std::size_t seen) {
    return {true, now, stamp, tag, false, false, o, floor, offset, clock, seen};
}

struct Scenario {
    const char* name;
    Duration tcp_timeout;
    std::vector<Step> steps;
    // Total refusals expected over the scenario: stale, too-far-ahead and duplicate together.
    std::uint64_t replays_dropped;
};

using A = Outcome;

TEST(Replay, FakeClockScenarios) {
    const Duration ten = Duration::from_secs(10);  // window 30 s, 10 windows 300 s, 11 windows 330 s
    // Examples traced from the rows. At creation the floor is 11 windows back: 1000000 - 330000 =
    // 670000. The first accepted stamp lifts it to one window back, 970000. Catch-up counts twice
    // the elapsed time, but at most twice a quarter window: 1000 ms adds 2000, while 10000 ms adds
    // only 15000. In the joined row at T+30000 the clock is 1630000, so 1930001 is 300001 ahead,
    // one past 10 windows.
    const std::vector<Scenario> scenarios = {
        {"duplicate dropped and counted",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             joined(T, T, 1, A::Duplicate, 970000, 0, T, 1),
             joined(T + 5, T, 1, A::Duplicate, 970005, 0, T + 5, 1),
         },
         2},
        {"two stamps of one millisecond",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             joined(T, T, 2, A::Accepted, 970000, 0, T, 2),
         },
         0},
        {"first accepted stamp lifts the floor to one window behind",
         ten,
         {
             adv(T, 670000, 0, T, 0),
             joined(T, 900000, 1, A::Accepted, 970000, 0, T, 0),  // itself below the new floor
             joined(T, 969999, 2, A::Stale, 970000, 0, T, 0),
             joined(T, 970000, 3, A::Accepted, 970000, 0, T, 1),
         },
         1},
        {"below 11 windows is stale at once",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             adv(T + 400000, 1070000, 0, T + 400000, 0),
             joined(T + 400000, 1069999, 2, A::Stale, 1070000, 0, T + 400000, 0),
             joined(T + 400000, 1070000, 3, A::Accepted, 1070000, 0, T + 400000, 1),
         },
         1},
        {"floor catches up at twice the elapsed time, a quarter window at most",
         ten,
         {
             adv(T, 670000, 0, T, 0),
             adv(T + 1000, 672000, 0, T + 1000, 0),
             adv(T + 11000, 687000, 0, T + 11000, 0),
             adv(T + 5000, 687000, 0, T + 5000, 0),  // time going back moves nothing
             adv(T + 12000, 689000, 0, T + 12000, 0),
         },
         0},
        {"floor stays one window behind the clock",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             adv(T + 7500, 977500, 0, T + 7500, 1),
         },
         0},
        {"exactly 2^40 ms ahead passes",
         ten,
         {
             joined(T, T + AHEAD_40, 1, A::Accepted, T + AHEAD_40 - 30000, AHEAD_40, T + AHEAD_40, 1),
         },
         0},
        {"2^40 + 1 ms ahead is too far",
         ten,
         {
             joined(T, T + AHEAD_40 + 1, 1, A::TooFarAhead, 670000, 0, T, 0),
         },
         1},
        {"a peer 5 minutes ahead moves the clock and the outbox stamp",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             joined(T + 1, 1300001, 2, A::Accepted, 970001, 300000, 1300001, 2),
             adv(T + 1001, 972001, 300000, 1301001, 2),
         },
         0},
        {"joined: no leap beyond 10 windows within one window of a jump",
         ten,
         {
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             joined(T + 1, 1600001, 2, A::Accepted, 1270001, 600000, 1600001, 1),
             joined(T + 30000, 1930001, 3, A::TooFarAhead, 1300000, 600000, 1630000, 1),
             joined(T + 30000, 1930000, 4, A::Accepted, 1600000, 900000, 1930000, 2),
             // One full window after the jump the rule is off again.
             joined(T + 30001, 2230002, 5, A::Accepted, 1900002, 1200001, 2230002, 2),
             joined(T + 30002, 2530004, 6, A::TooFarAhead, 1900004, 1200001, 2230003, 2),
         },
         2},
        {"a pending join accepts a second leap and jumps again",
         ten,
         {
             pending(T, T, 1, A::Accepted, 970000, 0, T, 1),
             pending(T + 1, 1600001, 2, A::Accepted, 1570001, 600000, 1600001, 1),
             pending(T + 2, 2200002, 3, A::Accepted, 2170002, 1200000, 2200002, 1),
         },
         0},
        {"a node not yet joined accepts a second leap",
         ten,
         {
             unjoined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             unjoined(T + 1, 1600001, 2, A::Accepted, 1570001, 600000, 1600001, 1),
             unjoined(T + 2, 2200002, 3, A::Accepted, 2170002, 1200000, 2200002, 1),
         },
         0},
        {"tcp_timeout 5 s: window 30 s",
         Duration::from_secs(5),
         {
             adv(T, 670000, 0, T, 0),
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
         },
         0},
        {"tcp_timeout 20 s: window 40 s",
         Duration::from_secs(20),
         {
             adv(T, 560000, 0, T, 0),
             joined(T, T, 1, A::Accepted, 960000, 0, T, 1),
         },
         0},
        // Window 30.0009 s: 30000 ms, but 10 windows are 300009 ms and 11 are 330009 ms.
        {"multiples of a window are rounded after multiplying",
         Duration::create(15, 450'000),
         {
             adv(T, 669991, 0, T, 0),
             joined(T, T, 1, A::Accepted, 970000, 0, T, 1),
             joined(T + 1, 1600001, 2, A::Accepted, 1269992, 600000, 1600001, 1),
             joined(T + 2, 1900012, 3, A::TooFarAhead, 1269994, 600000, 1600002, 1),
             joined(T + 2, 1900011, 4, A::Accepted, 1570002, 900009, 1900011, 2),
         },
         1},
        {"largest tcp_timeout: the window saturates",
         Duration::max(),
         {
             adv(T, 0, 0, T, 0),
             joined(T, T, 1, A::Accepted, 0, 0, T, 1),
             adv(U64_MAX / MS, 0, 0, U64_MAX / MS, 1),
         },
         0},
    };

    // Each scenario starts a new Engine created at T ms, so no state carries over between
    // scenarios.
    for (const auto& sc : scenarios) {
        Engine e(sc.tcp_timeout, T * MS);
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& st = sc.steps[i];
            // Rows are written in ms, while the guard takes nanoseconds.
            const std::uint64_t now = st.now_ms * MS;
            if (st.deliver) {
                // The tag becomes the stamp's tail, so rows with equal stamp_ms but different tags
                // are different stamps.
                const auto p = packet(st.stamp_ms, st.tag);
                EXPECT_STREQ(text(e.deliver(now, p, true, st.pending, st.joined)), text(st.expect))
                    << sc.name << ", step " << i;
            } else {
                e.advance(now);
            }
            // Every row checks all four values, so a step that should change nothing is also
            // pinned.
            EXPECT_EQ(e.replay.floor(), st.floor) << sc.name << ", step " << i;
            EXPECT_EQ(e.replay.offset(), st.offset) << sc.name << ", step " << i;
            EXPECT_EQ(e.outbox_stamp, st.clock) << sc.name << ", step " << i;
            EXPECT_EQ(e.replay.seen().size(), st.seen) << sc.name << ", step " << i;
        }
        EXPECT_EQ(e.replays_dropped, sc.replays_dropped) << sc.name;
    }
}

TEST(Replay, PacketsWithoutAStampAreUnchecked) {
    struct Case {
        const char* what;
        bool keyed;
        std::vector<std::uint8_t> bytes;
        bool fresh;
    };
    // Changing one magic byte is enough to make check treat the packet as unstamped.
    auto bad_magic = packet(T, 1);
    bad_magic[1] = 0x70;
    // Only a keyed node reading at least 48 bytes with valid magic and flag bit 0 set gets Fresh;
    // flags 0x01 and 0x03 both qualify.
    const Case cases[] = {
        {"plaintext node, keyed-looking packet", false, packet(T, 1), false},
        {"47 bytes", true, packet(T, 1, 0x01, 47), false},
        {"bad magic", true, bad_magic, false},
        {"encrypted flag clear", true, packet(T, 1, 0x02), false},
        {"keyed datagram", true, packet(T, 1, 0x01), true},
        {"keyed stream frame", true, packet(T, 1, 0x03), true},
    };
    for (const auto& c : cases) {
        Engine e(Duration::from_secs(10), T * MS);
        // Advances first, matching the engine's order, before calling check directly.
        e.advance(T * MS);
        const StampCheck check = e.replay.check(c.keyed, c.bytes, false, true, T * MS);
        if (c.fresh) {
            ASSERT_TRUE(check.is<StampCheck::Fresh>()) << c.what;
            // The stamp check extracts is exactly packet bytes 8 to 31.
            EXPECT_EQ(std::get<StampCheck::Fresh>(check.v).stamp, make_stamp(T, 1)) << c.what;
            continue;
        }
        EXPECT_TRUE(check.is<StampCheck::Unchecked>()) << c.what;
        // A copy taken before accept lets every piece of guard state be compared afterwards.
        const Replay before = e.replay;
        // Accepting an Unchecked result must succeed and leave floor, offset, stamp state,
        // catch-up and the seen set unchanged.
        EXPECT_TRUE(e.replay.accept(check, T * MS, false, true)) << c.what;
        EXPECT_EQ(e.replay.floor(), before.floor()) << c.what;
        EXPECT_EQ(e.replay.offset(), before.offset()) << c.what;
        EXPECT_EQ(e.replay.stamped(), before.stamped()) << c.what;
        EXPECT_EQ(e.replay.catching_up(), before.catching_up()) << c.what;
        EXPECT_EQ(e.replay.seen().size(), 0u) << c.what;
    }
    // A plaintext node never refuses a packet, however old its bytes look.
    Engine e(Duration::from_secs(10), T * MS);
    // Stamp ms 0 is far below any floor, yet a plaintext node still reports it unchecked every
    // time.
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(text(e.deliver(T * MS, packet(0, 1), false, false, true)), "unchecked");
    EXPECT_EQ(e.replays_dropped, 0u);
}

TEST(Replay, SeenIsCappedAndTheFloorPassesTheOldestMillisecond) {
    // 8 stamps per millisecond, all within one window of the clock, so only
    // the cap can move the floor.
    const std::uint64_t now = 1'000'000'000 * MS;
    const std::uint64_t clock = now / MS;
    // The SEEN_CAP stamps, 8 per ms, run from oldest up to clock-1 and so fill the set exactly to
    // its cap.
    const std::uint64_t oldest = clock - SEEN_CAP / 8;
    Engine e(Duration::from_secs(10), now);
    for (std::uint64_t i = 0; i < SEEN_CAP; ++i)
        ASSERT_STREQ(text(e.deliver(now, packet(oldest + i / 8, i % 8), true, false, true)), "accepted") << i;
    EXPECT_EQ(e.replay.seen().size(), SEEN_CAP);
    // Up to the cap the floor is only the one-window lift from the first accept.
    EXPECT_EQ(e.replay.floor(), clock - 30000);

    // One stamp past the cap drops all 8 stamps of the oldest ms and moves the floor just past
    // them, so the size becomes SEEN_CAP+1-8.
    EXPECT_STREQ(text(e.deliver(now, packet(clock, 99), true, false, true)), "accepted");
    EXPECT_EQ(e.replay.floor(), oldest + 1);
    EXPECT_EQ(e.replay.seen().size(), SEEN_CAP + 1 - 8);
    EXPECT_EQ(vostrel_core::replay::stamp_ms(e.replay.seen().front()), oldest + 1);
    // The dropped millisecond is now below the floor, so it is refused as stale rather than
    // accepted again.
    EXPECT_STREQ(text(e.deliver(now, packet(oldest, 3), true, false, true)), "stale");
    // The same stamp is still held in the new oldest ms, so it is refused as a duplicate.
    EXPECT_STREQ(text(e.deliver(now, packet(oldest + 1, 3), true, false, true)), "duplicate");
}

TEST(Replay, RaiseFloorOnlyRaises) {
    Replay r = Replay::create(Duration::from_secs(10), 0);
    // Fresh results are fed straight to accept, skipping check, so seen holds exactly these
    // stamps.
    StampCheck::Fresh f{make_stamp(500, 1)};
    ASSERT_TRUE(r.accept({f}, 600 * MS, false, true));
    f.stamp = make_stamp(700, 1);
    ASSERT_TRUE(r.accept({f}, 600 * MS, false, true));
    EXPECT_EQ(r.seen().size(), 2u);
    // Stamps below the new floor go: 500 is dropped and 700 stays.
    r.raise_floor(600);
    EXPECT_EQ(r.floor(), 600u);
    EXPECT_EQ(r.seen().size(), 1u);
    // A lower value leaves the floor at 600.
    r.raise_floor(599);
    EXPECT_EQ(r.floor(), 600u);
    // A floor above 700 drops the last stamp.
    r.raise_floor(701);
    EXPECT_EQ(r.seen().size(), 0u);
}

// The floor finds what it passes wherever it arrived from: a stamp older
// than those before it, and what remains after the oldest went.
TEST(Replay, RaiseFloorTakesStampsThatArrivedOutOfOrder) {
    Replay r = Replay::create(Duration::from_secs(10), 0);
    // Arrival order differs from ms order, so 500 arrives after a later stamp.
    for (std::uint64_t ms : {700, 500, 650}) {
        StampCheck::Fresh f{make_stamp(ms, 1)};
        ASSERT_TRUE(r.accept({f}, 600 * MS, false, true));
    }
    r.raise_floor(600);
    EXPECT_EQ(r.seen().size(), 2u);
    r.raise_floor(660);
    EXPECT_EQ(r.seen().size(), 1u);
    // A stamp equal to the floor stays; only a floor past it removes it.
    r.raise_floor(700);
    EXPECT_EQ(r.seen().size(), 1u);
    r.raise_floor(701);
    EXPECT_EQ(r.seen().size(), 0u);
}

// Outbox

using vostrel_core::broadcast::Outbox;
using vostrel_core::io::StreamId;
using vostrel_core::io::Transmit;
namespace packet_ns = vostrel_proto::packet;
namespace msg = vostrel_proto::message;

// A fixed key from a simple index formula, so the expected keystream can be recomputed in the
// test.
std::array<std::uint8_t, 32> nonce_key() {
    std::array<std::uint8_t, 32> k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 11 + 3);
    return k;
}

// Reproduces the bytes the outbox should draw for nonce tails: ChaCha20 with a zero nonce under
// nonce_key.
std::vector<std::uint8_t> keystream(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    const std::uint8_t zero_nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    crypto_stream_chacha20(out.data(), n, zero_nonce, nonce_key().data());
    return out;
}

// stream_limit is passed as the codec's second limit; the refused-frame test lowers it to 200 so
// that a 300-byte broadcast no longer fits.
packet_ns::Codec make_codec(bool keyed, std::uint64_t stream_limit = 1 << 20) {
    packet_ns::Security s;
    if (keyed) s = packet_ns::Security::keyed({vostrel_core::config::test_key()});
    auto c = packet_ns::Codec::create("default", {1400, stream_limit, 512}, std::move(s));
    // Throws instead of asserting because this helper returns a value.
    if (!c) throw std::runtime_error("codec");
    return std::move(*c);
}

// Big-endian, matching the stamp prefix of each nonce.
std::vector<std::uint8_t> be64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(v >> (56 - 8 * i));
    return out;
}

TEST(Outbox, KeyedNonceIsStampThenKeystream) {
    Outbox o(make_codec(true), nonce_key(), 0x0102030405060708);
    const auto ks = keystream(64);
    const auto a = o.nonce();
    // A new stamp affects only the nonces taken after it; a's prefix keeps the constructor's
    // stamp.
    o.set_stamp(1300001);
    const auto b = o.nonce();
    const auto c = o.nonce();
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 8), be64(0x0102030405060708));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8), be64(1300001));
    EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 8), be64(1300001));
    std::vector<std::uint8_t> tails;
    for (const auto* n : {&a, &b, &c}) tails.insert(tails.end(), n->begin() + 8, n->end());
    // The three tails are consecutive 16-byte slices of one keystream, so no bytes are skipped or
    // reused.
    EXPECT_EQ(tails, std::vector<std::uint8_t>(ks.begin(), ks.begin() + 48));
    EXPECT_EQ(o.nonces().taken(), 48u);
}

// Without a key, every nonce is a default Nonce and the keystream counter stays at zero.
TEST(Outbox, PlaintextNonceIsZeroAndUsesNoKeystream) {
    Outbox o(make_codec(false), nonce_key(), 12345);
    EXPECT_EQ(o.nonce(), packet_ns::Nonce{});
    EXPECT_EQ(o.nonce(), packet_ns::Nonce{});
    EXPECT_EQ(o.nonces().taken(), 0u);
}

TEST(Outbox, FrameIsQueuedWithItsNonce) {
    Outbox o(make_codec(true), nonce_key(), 777);
    const msg::Message m[] = {msg::Message(msg::Ack{42})};
    ASSERT_TRUE(o.frame(StreamId::outbound(3), m));
    auto t = o.pop();
    ASSERT_TRUE(t.has_value());
    auto* f = std::get_if<Transmit::StreamFrame>(&t->v);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stream, StreamId::outbound(3));
    ASSERT_GT(f->bytes.size(), 4u + 48u);
    // Stream frames start with a 4-byte big-endian length that counts every byte after the prefix.
    const std::uint32_t len =
        std::uint32_t(f->bytes[0]) << 24 | f->bytes[1] << 16 | f->bytes[2] << 8 | f->bytes[3];
    EXPECT_EQ(len, f->bytes.size() - 4);
    // The packet's nonce field (bytes 8 to 31) is the stamp and the first 16 keystream bytes.
    std::vector<std::uint8_t> want = be64(777);
    const auto ks = keystream(16);
    want.insert(want.end(), ks.begin(), ks.end());
    EXPECT_EQ(std::vector<std::uint8_t>(f->bytes.begin() + 4 + 8, f->bytes.begin() + 4 + 32), want);

    // After the length prefix is stripped, a separate keyed codec must open the packet and find
    // the Ack, which shows the frame is a complete packet.
    std::vector<std::uint8_t> pkt(f->bytes.begin() + 4, f->bytes.end());
    const auto receiver = make_codec(true);
    auto payload = receiver.open(true, pkt);
    ASSERT_TRUE(payload.has_value());
    auto it = payload->messages();
    auto first = it.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<msg::Ack>(*first).seq, 42u);
    // One frame call queues exactly one transmit.
    EXPECT_FALSE(o.pop().has_value());
}

TEST(Outbox, RefusedFrameSpendsItsNonce) {
    Outbox o(make_codec(true, 200), nonce_key(), 5);
    const std::vector<std::uint8_t> data(300, 7);
    const msg::Message big[] = {msg::Message(msg::UserBroadcast{"origin", 1, 1, data})};
    // The refused frame queues nothing, yet it has already drawn its 16 keystream bytes.
    EXPECT_FALSE(o.frame(StreamId::inbound(5), big));
    EXPECT_TRUE(o.empty());
    const auto next = o.nonce();
    const auto ks = keystream(32);
    // The next nonce's tail is keystream bytes 16 to 31, so the refused frame's nonce is never
    // handed out again.
    EXPECT_EQ(std::vector<std::uint8_t>(next.begin() + 8, next.end()),
              std::vector<std::uint8_t>(ks.begin() + 16, ks.end()));
}

TEST(Outbox, TransmitsLeaveInQueueOrder) {
    Outbox o(make_codec(false), nonce_key(), 0);
    const auto addr = vostrel_platform::SockAddr::v4({10, 0, 0, 1}, 7946);
    o.push(Transmit{Transmit::Connect{addr, StreamId::outbound(0)}});
    const msg::Message m[] = {msg::Message(msg::Ack{1})};
    ASSERT_TRUE(o.frame(StreamId::outbound(0), m));
    o.push(Transmit{Transmit::EndStream{StreamId::outbound(0)}});
    o.push(Transmit{Transmit::Datagram{{1, 2, 3}, addr}});
    EXPECT_EQ(o.size(), 4u);
    std::vector<std::size_t> kinds;
    while (auto t = o.pop()) kinds.push_back(t->v.index());
    // Transmits leave in the order they were pushed. The indices show that Connect, StreamFrame,
    // EndStream and Datagram are variant alternatives 1, 2, 3 and 0.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 2, 3, 0}));
}

}  // namespace
