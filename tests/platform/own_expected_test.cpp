/*
 * Exercises own::expected: building it from a value or from unexpected, reading it through
 * operator*, ->, value, value_or and error, moving and copying between value and error states, and
 * the void-valued form whose default-constructed state holds success.
 */
#include "platform/own_expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vostrel_platform::own::expected;
using vostrel_platform::own::unexpected;

expected<std::string, int> pick(bool ok) {
    if (ok) return std::string("value");
    return unexpected(7);
}

TEST(OwnExpected, ValueAndErrorPaths) {
    auto a = pick(true);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "value");
    EXPECT_EQ(a->size(), 5u);
    auto b = pick(false);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), 7);
    // value() on an error state throws bad_expected_access instead of returning.
    EXPECT_THROW((void)b.value(), vostrel_platform::own::bad_expected_access);
    EXPECT_EQ(b.value_or("x"), "x");
}

TEST(OwnExpected, CopyMoveAndAssignAcrossStates) {
    // unique_ptr makes the value type move-only, so the moves below work without any copy of the
    // payload.
    expected<std::unique_ptr<int>, std::string> v = std::make_unique<int>(3);
    expected<std::unique_ptr<int>, std::string> e = unexpected(std::string("bad"));
    auto moved = std::move(v);
    ASSERT_TRUE(moved);
    EXPECT_EQ(**moved, 3);
    // Move-assigning an error into an object that holds a value switches it to the error state.
    moved = std::move(e);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "bad");

    expected<std::string, int> s = std::string("abc");
    expected<std::string, int> t = unexpected(1);
    // Copy-assigning from a value state turns t from its error state into a value.
    t = s;
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "abc");
}

TEST(OwnExpected, VoidValue) {
    // A default-constructed expected<void, E> holds success and has no error.
    expected<void, int> ok;
    expected<void, int> bad = unexpected(4);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), 4);
}

}  // namespace
