/*
 * Table-driven checks of the ordering helpers for incarnations and epochs. Each row pairs two
 * values with the answers expected from incarnation_newer/older, or from epoch_newer/older and
 * same_life. The rows cover equal values, wrap-around past the type's maximum and the exact
 * half-range point. Each row is traced by its pair of values, so a failing row names itself.
 */
#include "core/member.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace vostrel_core::member;

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// One row per pair; newer and older are both false only when a equals b, and both can be false or
// one true, never both true except where the table says otherwise.
struct IncCase {
    std::uint32_t a, b;
    bool newer, older;  // a relative to b
};

// Comparison is modulo 2^32, so distance counts forward. For example, 5 against U32_MAX - 2 is 8
// steps ahead and so newer, while U32_MAX against 0 is one step behind and so older.
TEST(Member, IncarnationOrderWraps) {
    const IncCase cases[] = {
        {1, 0, true, false},
        {0, 1, false, true},
        {7, 7, false, false},
        {0, U32_MAX, true, false},
        {U32_MAX, 0, false, true},
        {5, U32_MAX - 2, true, false},
        // Exactly 2^31 apart: each is older than the other.
        {0, 0x80000000u, false, true},
        {0x80000000u, 0, false, true},
        {0x80000005u, 5, false, true},
        // One short of half the range is still newer.
        {0x7FFFFFFFu, 0, true, false},
        {0, 0x80000001u, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(incarnation_newer(c.a, c.b), c.newer);
        EXPECT_EQ(incarnation_older(c.a, c.b), c.older);
    }
}

// Like IncCase, with same telling whether the two epochs are taken to belong to one life of a
// member.
struct EpochCase {
    std::uint64_t a, b;
    bool newer, older, same;
};

// Epochs compare modulo 2^64 like incarnations, but 0 is also a wildcard for same_life. In the row
// {2^63, 0}, the pair is exactly half the range apart, so the first counts as older, yet it shares
// a life with 0.
TEST(Member, EpochOrderAndLives) {
    const EpochCase cases[] = {
        {1700000000001, 1700000000000, true, false, false},
        {1700000000000, 1700000000001, false, true, false},
        {1700000000000, 1700000000000, false, false, true},
        // 0 means the life is unknown and matches either side.
        {0, 1700000000000, false, true, true},
        {1700000000000, 0, true, false, true},
        {0, 0, false, false, true},
        // 64-bit wrap: the smallest value follows the largest.
        {0, U64_MAX, true, false, true},
        {1, U64_MAX, true, false, false},
        {U64_MAX, 1, false, true, false},
        {std::uint64_t(1) << 63, 0, false, true, true},
        {(std::uint64_t(1) << 63) + 9, 9, false, true, false},
        {9, (std::uint64_t(1) << 63) + 9, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(epoch_newer(c.a, c.b), c.newer);
        EXPECT_EQ(epoch_older(c.a, c.b), c.older);
        EXPECT_EQ(same_life(c.a, c.b), c.same);
        // same_life is checked in both argument orders because each row gives one answer for the
        // pair, so the relation must be symmetric.
        EXPECT_EQ(same_life(c.b, c.a), c.same);
    }
}

}  // namespace
