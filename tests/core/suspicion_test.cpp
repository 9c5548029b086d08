/*
 * Tests the suspicion timer: a base-2 logarithm in fixed point with 32 fraction bits, the minimum
 * and maximum timeouts derived from probe interval, multipliers and cluster size, and how each
 * accepted confirmer moves the deadline from the maximum toward the minimum. Suspicion::create
 * starts a timer with the named accuser already among its confirmers, while Suspicion::unreported
 * starts one with none. confirm returns a deadline for a name it accepts and nullopt for one it
 * refuses. Suspicions holds timers by name and keeps the earliest deadline and the expired names
 * up to date through every change.
 */
#include "core/suspicion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using vostrel_core::Duration;
using vostrel_core::config::Config;
using vostrel_core::suspicion::log2_fixed;
using vostrel_core::suspicion::Suspicion;
namespace suspicion = vostrel_core::suspicion;
using u128 = unsigned __int128;

// Expected values for saturated results, which clip to the largest 64-bit nanosecond count.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Nanoseconds per second; deadlines and starts in these tests are plain nanosecond counts.
constexpr std::uint64_t SEC = 1'000'000'000;

// With the defaults, dynamic suspicion is off and max_mult is 1, so max equals min and
// confirmations never move the deadline; the 1 s interval times multiplier 4 gives a 4 s base.
Config settings(bool dynamic = false, std::uint32_t expected = 0, std::uint32_t max_mult = 1) {
    Config c;
    c.probe_interval = Duration::from_secs(1);
    c.suspicion_mult = 4;
    c.suspicion_max_mult = max_mult;
    c.expected_confirmations = expected;
    c.dynamic_suspicion = dynamic;
    return c;
}

TEST(Suspicion, LogarithmKnownValues) {
    // Each value is log2(x) scaled by 2^32, truncated. For example 3 gives 1.58496... x
    // 4294967296, about 6807362105. Both 0 and 1 map to 0, so a zero input does not fail.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {1, 0},
        {2, 4294967296},
        {3, 6807362105},
        {10, 14267572527},
        {4, 2 * 4294967296ull},
        {std::uint64_t(1) << 63, 63 * 4294967296ull},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(log2_fixed(x), want) << "x = " << x;
}

// Against the floating-point logarithm: truncating the mantissa can only
// lose the last unit or two, never gain.
TEST(Suspicion, LogarithmTracksLog2AcrossTheRange) {
    // Fixed seed so any failing x can be reproduced.
    std::mt19937_64 gen(77);
    std::uint64_t previous_x = 0, previous = 0;
    for (int i = 0; i < 20000; ++i) {
        // Cycling the bit width from 1 to 64 spreads the samples evenly over every magnitude, not
        // just near 2^64.
        const int bits = 1 + i % 64;
        std::uint64_t x = gen() >> (64 - bits);
        // log2 of zero is undefined, so zero is replaced by 1.
        if (x == 0) x = 1;
        const long double exact = std::floor(std::log2l(static_cast<long double>(x)) * 4294967296.0L);
        const auto want = static_cast<std::uint64_t>(exact);
        const std::uint64_t got = log2_fixed(x);
        // The result must lie between two units below and one unit above the floating-point
        // reference.
        ASSERT_LE(got, want + 1) << "x = " << x;
        ASSERT_GE(got + 2, want) << "x = " << x;
        // Only checked when x grew, since consecutive samples jump between magnitudes.
        if (x > previous_x) {
            ASSERT_GE(got, previous) << "not monotone at " << x;
        }
        previous_x = x;
        previous = got;
    }
    // log2 of 2^64 - 1 is just under 64, so the result must sit within three units below 64 x
    // 2^32.
    EXPECT_GE(log2_fixed(U64_MAX), 64 * 4294967296ull - 3);
    EXPECT_LT(log2_fixed(U64_MAX), 64 * 4294967296ull);
}

TEST(Suspicion, MinimumGrowsWithTheLogOfTheClusterSize) {
    // The minimum is 4 s x max(1, log10 n): 11 gives 4 x 1.0414 = 4.1656 s, 32 gives 6.02 s. The
    // fixed-point logarithm puts 100 and 1000 a few nanoseconds over 8 s and 12 s.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 4000000000},  {1, 4000000000},  {2, 4000000000},  {5, 4000000000},   {9, 4000000000},
        {10, 4000000000}, {11, 4165570741}, {32, 6020599915}, {100, 8000000002}, {1000, 12000000003},
    };
    for (const auto& [n, want] : cases) {
        const Suspicion s = Suspicion::unreported(settings(), n, 7 * SEC);
        EXPECT_EQ(s.min.as_nanos_wide(), want) << "n = " << n;
        EXPECT_EQ(s.max, s.min) << "n = " << n;
        EXPECT_EQ(s.expected, 0u);
        EXPECT_EQ(s.start, 7 * SEC);
        EXPECT_EQ(s.deadline, 7 * SEC + want);
        EXPECT_TRUE(s.confirmers.empty());
    }
}

TEST(Suspicion, ConfirmationsShrinkTheTimeoutToTheMinimum) {
    const std::uint64_t start = 3 * SEC + 17;
    // With three expected confirmations, max is min times the max multiplier 6: 4 s and 24 s. The
    // accuser counts as the first confirmer but shortens nothing.
    Suspicion s = Suspicion::create(settings(true, 3, 6), 10, start, "accuser");
    EXPECT_EQ(s.expected, 3u);
    EXPECT_EQ(s.min, Duration::from_secs(4));
    EXPECT_EQ(s.max, Duration::from_secs(24));
    EXPECT_EQ(s.deadline, start + 24 * SEC);
    EXPECT_EQ(s.confirmers, std::vector<std::string>{"accuser"});

    struct Step {
        const char* name;
        std::optional<std::uint64_t> deadline;
    };
    // The deadlines fit max - (max - min) x log(c+1)/log(k+1) with k = 3. One confirmation gives
    // 24 - 20 x 1/2 = 14 s, two give 24 - 20 x 0.7925 = 8.15 s, three give 4 s. Repeated names and
    // names arriving after the minimum return nullopt.
    const Step steps[] = {
        {"accuser", std::nullopt}, {"b", start + 14000000000}, {"b", std::nullopt}, {"c", start + 8150374998},
        {"d", start + 4000000000}, {"e", std::nullopt},        {"c", std::nullopt}, {"f", std::nullopt},
    };
    std::uint64_t deadline = s.deadline;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(s.confirm(step.name), step.deadline);
        if (step.deadline) deadline = *step.deadline;
        EXPECT_EQ(s.deadline, deadline);
        EXPECT_EQ(s.start, start);
    }
    EXPECT_EQ(s.confirmers, (std::vector<std::string>{"accuser", "b", "c", "d"}))
        << "names past the minimum are not kept";
}

// A peer can invent accusers without end; once the timeout is at its minimum
// none of them is kept, so neither memory nor the duplicate scan grows.
TEST(Suspicion, AccusersPastTheMinimumAreNotKept) {
    struct Case {
        const char* what;
        bool unreported;
        std::uint64_t n;
        std::size_t kept;  // names held once the minimum is reached
    };
    const Case cases[] = {
        {"accused, k = 3", false, 10, 4},
        {"unreported, k = 3", true, 10, 4},
        {"accused, k = 0", false, 2, 1},
        {"unreported, k = 0", true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cfg = settings(true, 3, 6);
        // An accused timer starts with "x" as a confirmer, so it accepts one name fewer before
        // reaching the minimum.
        Suspicion s = c.unreported ? Suspicion::unreported(cfg, c.n, 0) : Suspicion::create(cfg, c.n, 0, "x");
        std::size_t accepted = 0;
        for (int i = 0; i < 20000; ++i)
            if (s.confirm("invented-" + std::to_string(i))) ++accepted;
        // All 20000 names are offered, so the deadline must have reached the minimum; with start 0
        // that equals min in nanoseconds.
        EXPECT_EQ(s.deadline, s.min.as_nanos());
        EXPECT_EQ(s.confirmers.size(), c.kept);
        EXPECT_EQ(accepted, c.kept - (c.unreported ? 0 : 1)) << "only these are gossiped again";
    }
}

TEST(Suspicion, UnreportedTimerCountsItsFirstConfirmerAsNone) {
    // With no accuser, the first confirmer only joins the list: "a" returns the unchanged 24 s
    // deadline, and "b" counts as the first confirmation and gives 14 s.
    Suspicion s = Suspicion::unreported(settings(true, 3, 6), 10, 0);
    EXPECT_EQ(s.deadline, 24 * SEC);
    EXPECT_EQ(s.confirm("a"), 24 * SEC);
    EXPECT_EQ(s.confirm("b"), 14 * SEC);
    EXPECT_EQ(s.confirm("a"), std::nullopt);
    EXPECT_EQ(s.deadline, 14 * SEC);
}

struct KCase {
    bool dynamic;
    std::uint32_t expected_confirmations;
    std::uint64_t n;
    std::uint32_t k;
};

TEST(Suspicion, ExpectedConfirmations) {
    // With dynamic suspicion, k is the configured count capped at n - 2 and floored at 0, so n = 3
    // gives 1 and n = 5 gives 3. Without dynamic suspicion k is 0. The largest inputs must not
    // overflow.
    const KCase cases[] = {
        {true, 3, 0, 0},    {true, 3, 1, 0},
        {true, 3, 2, 0},    {true, 3, 3, 1},
        {true, 3, 4, 2},    {true, 3, 5, 3},
        {true, 3, 100, 3},  {true, 0, 100, 0},
        {false, 3, 100, 0}, {true, U32_MAX, U64_MAX, U32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dynamic " << c.dynamic << " n " << c.n);
        Suspicion s = Suspicion::create(settings(c.dynamic, c.expected_confirmations, 6), c.n, 0, "a");
        EXPECT_EQ(s.expected, c.k);
        if (c.k == 0) {
            // No shrinking: max is min and confirmations leave the deadline.
            EXPECT_EQ(s.max, s.min);
            const std::uint64_t d = s.deadline;
            EXPECT_EQ(d, s.min.as_nanos());
            EXPECT_EQ(s.confirm("b"), std::nullopt);
            EXPECT_EQ(s.confirm("c"), std::nullopt);
            EXPECT_EQ(s.deadline, d);
            EXPECT_EQ(s.confirmers, std::vector<std::string>{"a"});
        } else {
            // With k > 0, max is min times the max multiplier, saturating if the product is too
            // large.
            EXPECT_EQ(s.max, s.min.saturating_mul(6));
        }
    }
}

struct HugeCase {
    Duration probe_interval;
    std::uint32_t mult;
    std::uint64_t n;
};

// Products that would wrap past 128 bits must give the longest timeout.
TEST(Suspicion, HugeSettingsSaturateTheTimeout) {
    // Every case pushes min past 2^64 ns, so min and the deadline saturate at U64_MAX even though
    // the start is 5.
    const HugeCase cases[] = {
        {Duration{U64_MAX, 0}, 4, 1},
        {Duration{U64_MAX, 0}, 4, 1000},
        {Duration::max(), U32_MAX, 1000},
        {Duration::max(), U32_MAX, U64_MAX},
        // 2^65 ns x 2^31 x 1.0 is exactly 2^128: the low 128 bits are zero.
        {Duration{36893488147, 419103232}, 0x80000000u, 1},
        {Duration::from_nanos(U64_MAX / 4 + 1), 4, 1},  // 2^96 exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.probe_interval.secs << " s x " << c.mult << " n " << c.n);
        // A max multiplier of U32_MAX makes max as large as possible, testing that it never falls
        // below the saturated min.
        Config cfg = settings(true, 3, U32_MAX);
        cfg.probe_interval = c.probe_interval;
        cfg.suspicion_mult = c.mult;
        Suspicion s = Suspicion::create(cfg, c.n, 5, "a");
        EXPECT_EQ(s.min.as_nanos_wide(), U64_MAX);
        EXPECT_GE(s.max, s.min);
        EXPECT_EQ(s.deadline, U64_MAX);
        // The minimum is the longest timeout already: nothing can shrink it.
        for (const char* name : {"b", "c", "d"}) {
            EXPECT_EQ(s.confirm(name), std::nullopt);
            EXPECT_EQ(s.deadline, U64_MAX);
        }
    }
}

// A timeout between 2^64 ns and the cut's 2^96 limit: max above 2^64 ns
// must not be clipped before the cut is taken off.
TEST(Suspicion, WideTimeoutsAreNotClippedBeforeTheCut) {
    Config cfg = settings(true, 3, U32_MAX);
    // 2^31 ns x multiplier 4 gives a min of 2^33 ns, and max = 2^33 x (2^32 - 1), just under 2^65
    // ns.
    cfg.probe_interval = Duration::from_nanos(std::uint64_t(1) << 31);
    const std::uint64_t start = 1000;
    Suspicion s = Suspicion::create(cfg, 5, start, "a");  // log10(5) < 1: factor 1.0
    ASSERT_EQ(s.expected, 3u);
    const u128 min = u128(1) << 33;
    const u128 max = min * U32_MAX;
    ASSERT_EQ(s.min.as_nanos_wide(), min);
    ASSERT_EQ(s.max.as_nanos_wide(), max);
    EXPECT_EQ(s.deadline, U64_MAX);
    // c = 1: R = 1/2 exactly, cut = (max - min) / 2, so t = (max + min) / 2 = 2^64.
    EXPECT_EQ(s.confirm("b"), U64_MAX);
    // c = 2: R x (max - min) passes 2^96, the cut is 2^64 - 1 and t = max - (2^64 - 1).
    const u128 t = max - U64_MAX;
    // Ensures start + t fits in 64 bits, so this deadline is exact rather than saturated.
    ASSERT_LT(t, u128(U64_MAX) - start);
    EXPECT_EQ(s.confirm("c"), std::uint64_t(start + t));
    // The third confirmation reaches k = 3, so the timeout is exactly the minimum.
    EXPECT_EQ(s.confirm("d"), std::uint64_t(start + min));
}

TEST(Suspicion, DeadlineSaturatesNearTheEndOfTime) {
    // 10 s before the end: the 24 s and 14 s timeouts pass it, 8.15 s and 4 s do not.
    const std::uint64_t start = U64_MAX - 10 * SEC;
    Suspicion s = Suspicion::create(settings(true, 3, 6), 10, start, "a");
    EXPECT_EQ(s.deadline, U64_MAX);
    EXPECT_EQ(s.confirm("b"), U64_MAX);
    EXPECT_EQ(s.confirm("c"), start + 8150374998);
    EXPECT_EQ(s.confirm("d"), start + 4 * SEC);
    EXPECT_EQ(s.confirm("e"), std::nullopt);
    // Without dynamic suspicion, k is 0, so the only confirmation is refused and the deadline
    // stays saturated.
    Suspicion plain = Suspicion::unreported(settings(), 10, U64_MAX);
    EXPECT_EQ(plain.deadline, U64_MAX);
    EXPECT_EQ(plain.confirm("x"), std::nullopt) << "no shrinking without dynamic suspicion";
    EXPECT_EQ(plain.deadline, U64_MAX);
}

TEST(Suspicion, ExpiryIsAtOrAfterTheDeadline) {
    suspicion::Suspicions all;
    // With ten members the timeout is 4 s, so each deadline is start + 4 s. With 1000 members it
    // is 12 s plus the few nanoseconds from the fixed-point log.
    all.emplace("b", Suspicion::unreported(settings(), 10, 0));        // 4 s
    all.emplace("a", Suspicion::unreported(settings(), 10, 1 * SEC));  // 5 s
    all.emplace("c", Suspicion::unreported(settings(), 10, 3 * SEC));  // 7 s
    all.emplace("aa", Suspicion::unreported(settings(), 1000, 0));     // 12 s

    // Expiry includes the deadline itself: one nanosecond before it is not expired, the exact
    // nanosecond is.
    EXPECT_FALSE(suspicion::expired(all.at("b"), 4 * SEC - 1));
    EXPECT_TRUE(suspicion::expired(all.at("b"), 4 * SEC));

    using Names = std::vector<std::string>;
    EXPECT_EQ(suspicion::expired_names(all, 4 * SEC - 1), Names{});
    EXPECT_EQ(suspicion::expired_names(all, 4 * SEC), Names{"b"});
    // Names are listed in ascending order ("a", "aa", "b", "c"), not by deadline.
    EXPECT_EQ(suspicion::expired_names(all, 7 * SEC), (Names{"a", "b", "c"}));
    EXPECT_EQ(suspicion::expired_names(all, U64_MAX), (Names{"a", "aa", "b", "c"}));

    EXPECT_EQ(suspicion::next_deadline(all), 4 * SEC);
    all.erase("b");
    EXPECT_EQ(suspicion::next_deadline(all), 5 * SEC);
    // An empty collection has no next deadline.
    EXPECT_EQ(suspicion::next_deadline(suspicion::Suspicions{}), std::nullopt);
}

// The earliest deadline and the expired names follow every start,
// replacement, confirmation, move and drop of a timer, as a walk of all the
// timers finds them; the driver reads them at every turn without that walk.
TEST(Suspicion, DeadlineOrderFollowsEveryChange) {
    suspicion::Suspicions all;
    std::mt19937_64 g(13);
    const Config cfg = settings(true, 3, 6);
    std::size_t moved = 0;
    for (int op = 0; op < 20000; ++op) {
        // 200 names and times up to 99 s make replacements, repeat confirmations and collisions
        // frequent.
        const std::string name = "m" + std::to_string(g() % 200);
        const std::uint64_t t = (g() % 100) * SEC;
        switch (g() % 5) {
            case 0:
            // insert_or_assign replaces any existing timer under the name. Cluster sizes 2 to 51
            // vary k, and with it how far confirmations move the deadline.
            case 1: all.insert_or_assign(name, Suspicion::create(cfg, 2 + g() % 50, t, "x")); break;
            // Only eight confirmer names exist, so many confirmations are repeats that must move
            // nothing.
            case 2: moved += all.confirm(name, "c" + std::to_string(g() % 8)); break;
            case 3: all.erase(name); break;
            case 4: all.set_deadline(name, t); break;
        }
        std::optional<std::uint64_t> earliest;
        std::vector<std::string> due;
        // now reaches 399 s, past every deadline up to 99 s, so some checks find every timer due.
        const std::uint64_t now = (g() % 400) * SEC;
        // The reference walk pushes names in the container's iteration order, so expired must list
        // them in that same order.
        for (const auto& [n, s] : all) {
            if (!earliest || s.deadline < *earliest) earliest = s.deadline;
            if (s.deadline <= now) due.push_back(n);
        }
        ASSERT_EQ(all.next_deadline(), earliest) << "op " << op;
        ASSERT_EQ(all.expired(now), due) << "op " << op;
    }
    // Checks that the random walk left a well-filled collection rather than one emptied by drops.
    EXPECT_GT(all.size(), 50u);
    // Confirms that the deadline-moving path was exercised, not only inserts and drops.
    EXPECT_GT(moved, 1000u) << "confirmations moved deadlines";
}

}  // namespace
