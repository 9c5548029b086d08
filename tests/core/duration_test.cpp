/*
 * Table-driven tests for Duration, a seconds-plus-nanoseconds span whose constructors carry excess
 * nanoseconds into seconds. Its counts in milliseconds and nanoseconds clamp at the uint64_t
 * maximum, while the 128-bit form never clamps. Addition and multiplication clamp at
 * Duration::max(), and ordering compares seconds first, then nanoseconds. The same header's
 * sat_add, sat_sub and next_on_grid are checked the same way.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using vostrel_core::Duration;
using vostrel_core::sat_add;
using vostrel_core::sat_sub;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(Duration, Conversions) {
    struct Case {
        Duration d;
        std::uint64_t secs;
        std::uint32_t nanos;
        std::uint64_t millis;
        std::uint64_t total_nanos;
    };
    // Worked examples: from_nanos(U64_MAX) splits into 18446744073 s and 709551615 ns. create(2,
    // 3'000'000'001) carries 3 s into the seconds, giving 5 s and 1 ns.
    const Case cases[] = {
        {Duration::from_secs(30), 30, 0, 30'000, 30'000'000'000},
        {Duration::from_millis(1'500), 1, 500'000'000, 1'500, 1'500'000'000},
        {Duration::from_millis(999), 0, 999'000'000, 999, 999'000'000},
        {Duration::from_nanos(1'999'999), 0, 1'999'999, 1, 1'999'999},
        {Duration::from_nanos(U64_MAX), 18'446'744'073, 709'551'615, 18'446'744'073'709, U64_MAX},
        // Nanoseconds beyond one second carry into the seconds.
        {Duration::create(2, 3'000'000'001), 5, 1, 5'000, 5'000'000'001},
        {Duration::create(0, 0), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.d.secs, c.secs);
        EXPECT_EQ(c.d.nanos, c.nanos);
        // On failure, the seconds value identifies which row failed.
        EXPECT_EQ(c.d.as_millis(), c.millis) << c.secs;
        EXPECT_EQ(c.d.as_nanos(), c.total_nanos) << c.secs;
    }
    // The default Duration is zero. A nonzero value in either field makes it nonzero.
    EXPECT_TRUE(Duration{}.is_zero());
    EXPECT_FALSE(Duration::from_nanos(1).is_zero());
    EXPECT_FALSE((Duration{1, 0}).is_zero());
}

TEST(Duration, CountsSaturateAtTheTop) {
    // 2^64 ns is just over 18446744073 s; one nanosecond less still fits.
    EXPECT_EQ((Duration{18'446'744'073, 709'551'615}).as_nanos(), U64_MAX);
    EXPECT_EQ((Duration{18'446'744'073, 709'551'616}).as_nanos(), U64_MAX);
    EXPECT_EQ((Duration{18'446'744'074, 0}).as_nanos(), U64_MAX);
    EXPECT_EQ(Duration::max().as_nanos(), U64_MAX);
    // Milliseconds overflow only past 2^64 / 1000 seconds.
    EXPECT_EQ((Duration{18'446'744'073'709'551, 615'999'999}).as_millis(), U64_MAX);
    EXPECT_EQ((Duration{18'446'744'073'709'551, 614'999'999}).as_millis(), U64_MAX - 1);
    EXPECT_EQ((Duration{18'446'744'073'709'552, 0}).as_millis(), U64_MAX);
    EXPECT_EQ(Duration::max().as_millis(), U64_MAX);
    // The wide form never saturates.
    EXPECT_EQ(Duration::max().as_nanos_wide(), (unsigned __int128)U64_MAX * 1'000'000'000 + 999'999'999);
}

TEST(Duration, AdditionSaturates) {
    struct Case {
        Duration a, b, sum;
    };
    const Case cases[] = {
        {{1, 600'000'000}, {2, 500'000'000}, {4, 100'000'000}},
        {{0, 999'999'999}, {0, 1}, {1, 0}},
        {{U64_MAX - 1, 999'999'999}, {1, 0}, {U64_MAX, 999'999'999}},
        // A nanosecond carry into a full seconds field saturates.
        {{U64_MAX, 500'000'000}, {0, 500'000'000}, Duration::max()},
        {{U64_MAX, 0}, {0, 999'999'999}, {U64_MAX, 999'999'999}},
        {{U64_MAX, 0}, {1, 0}, Duration::max()},
        {Duration::max(), Duration::max(), Duration::max()},
    };
    // Each pair is checked in both orders, so saturation must not depend on operand order.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.saturating_add(c.b), c.sum) << c.a.secs << "+" << c.b.secs;
        EXPECT_EQ(c.b.saturating_add(c.a), c.sum) << c.b.secs << "+" << c.a.secs;
    }
}

TEST(Duration, MultiplicationSaturates) {
    struct Case {
        Duration d;
        std::uint32_t k;
        Duration product;
    };
    // Worked example: 999999999 ns × 4294967295 = 4294967290705032705 ns, which is 4294967290 s
    // and 705032705 ns. Also, (2^63 - 1) s × 2 = U64_MAX - 1 s; adding the doubled half second
    // lands exactly on U64_MAX s.
    const Case cases[] = {
        {{10, 0}, 2, {20, 0}},
        {{0, 600'000'000}, 3, {1, 800'000'000}},
        {{1, 500'000'000}, 0, {0, 0}},
        {{30, 250'000'000}, 11, {332, 750'000'000}},
        {{0, 999'999'999}, 4'294'967'295u, {4'294'967'290, 705'032'705}},
        {{U64_MAX / 2, 0}, 2, {U64_MAX - 1, 0}},
        {{U64_MAX / 2, 500'000'000}, 2, {U64_MAX, 0}},
        {{U64_MAX / 2 + 1, 0}, 2, Duration::max()},
        {Duration::max(), 1, Duration::max()},
        {Duration::max(), 4'294'967'295u, Duration::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.d.saturating_mul(c.k), c.product) << c.d.secs << "s " << c.d.nanos << "ns x" << c.k;
}

TEST(Duration, ComparesSecondsThenNanos) {
    EXPECT_LT((Duration{1, 999'999'999}), (Duration{2, 0}));
    EXPECT_LT((Duration{2, 0}), (Duration{2, 1}));
    EXPECT_GT((Duration{3, 0}), (Duration{2, 999'999'999}));
    // create normalizes, so 1 s plus 1000000005 ns equals 2 s plus 5 ns.
    EXPECT_EQ((Duration{2, 5}), Duration::create(1, 1'000'000'005));
    EXPECT_NE((Duration{2, 5}), (Duration{2, 6}));
    EXPECT_LE(Duration::from_millis(500), Duration::from_nanos(500'000'000));
    EXPECT_FALSE(Duration::from_millis(500) < Duration::from_nanos(500'000'000));
}

TEST(Duration, SaturatingCounters) {
    EXPECT_EQ(sat_add(U64_MAX - 1, 1), U64_MAX);
    EXPECT_EQ(sat_add(U64_MAX, 1), U64_MAX);
    EXPECT_EQ(sat_add(U64_MAX - 5, U64_MAX - 5), U64_MAX);
    EXPECT_EQ(sat_add(3, 4), 7u);
    // sat_add clamps at U64_MAX and sat_sub clamps at 0.
    EXPECT_EQ(sat_sub(3, 4), 0u);
    EXPECT_EQ(sat_sub(4, 4), 0u);
    EXPECT_EQ(sat_sub(5, 4), 1u);
}

// The grid's next point after now: the rounds missed are skipped, not
// replayed, and nothing past the clock's end.
TEST(Duration, NextOnTheGrid) {
    struct Case {
        const char* what;
        std::uint64_t from, now;
        Duration interval;
        std::uint64_t want;
    };
    // With from 100 and interval 10, the result is the first grid point strictly after now: 100
    // gives 110 and 135 gives 140. In the last row the result is capped at 2^32 - 1 intervals past
    // from, so 0 plus 4294967295 × 1 ns.
    const Case cases[] = {
        {"due at its point", 100, 100, Duration::from_nanos(10), 110},
        {"a little late", 100, 105, Duration::from_nanos(10), 110},
        {"rounds missed are skipped", 100, 135, Duration::from_nanos(10), 140},
        {"on a later point", 100, 130, Duration::from_nanos(10), 140},
        {"past the clock's end", U64_MAX - 5, U64_MAX - 5, Duration::from_nanos(10), U64_MAX},
        {"a span past the clock's range", 0, 0, Duration::max(), U64_MAX},
        {"at most 2^32 - 1 intervals on", 0, U64_MAX, Duration::from_nanos(1), 0xFFFF'FFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vostrel_core::next_on_grid(c.from, c.now, c.interval), c.want);
    }
}

}  // namespace
