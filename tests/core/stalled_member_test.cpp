// Lifeguard's side of a slow member: one that stalls is suspected, refutes in
// time and is never declared dead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_support.hpp"
#include "sim.hpp"

namespace {

using namespace vostrel_sim;
using vostrel_core::event::Event;

constexpr std::size_t N = 10;

// A member that goes silent for two seconds (a stalled process) is still
// suspected by the others, and refutes in time.
TEST(StalledMember, IsSuspectedAndRefutes) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const auto cfg = vostrel_core::config::test_config(true);
        Cluster c(seed);
        for (std::size_t i = 0; i < N; ++i) c.add(cfg, "node-" + std::to_string(i));
        for (std::size_t i = 1; i < N; ++i) c.join(i, {0});
        ASSERT_TRUE(c.run_until([&] { return c.converged(); }, 60 * SEC));
        c.run_for(10 * SEC);
        const std::size_t slow = 3;
        const std::uint32_t before = c.node(slow).local_member().incarnation;
        for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < N; ++i)
            if (i != slow) rest.push_back(i);
        c.partition({{slow}, rest});
        c.run_for(2 * SEC);
        c.heal();
        c.run_for(30 * SEC);
        std::size_t suspected = 0, dead = 0;
        for (std::size_t i : rest)
            for (const auto& e : c.events(i)) {
                if (const auto* x = std::get_if<Event::MemberSuspect>(&e.event.v);
                    x && x->member.name == "node-3")
                    ++suspected;
                if (const auto* x = std::get_if<Event::MemberDead>(&e.event.v);
                    x && x->member.name == "node-3")
                    ++dead;
            }
        EXPECT_GT(suspected, 0u) << seed;
        EXPECT_EQ(dead, 0u) << seed;
        EXPECT_GT(c.node(slow).local_member().incarnation, before) << seed;
        EXPECT_TRUE(c.converged()) << seed;
    }
}

}  // namespace
