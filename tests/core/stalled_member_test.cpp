// Lifeguard's side of a slow member: one that stalls is suspected, refutes in
// time and is never declared dead.
#include <gtest/gtest.h>

#include <set>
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

// A member whose inbound datagrams and streams are cut hears from nobody:
// its failed rounds are its own fault, so its local health rises and slows
// its accusations, and the members that hear each other declare none of
// themselves dead.
TEST(DeafMember, AccusesFewAndIsTheOnlyOneDeclaredDead) {
    constexpr std::size_t M = 32;
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        const auto cfg = vostrel_core::config::test_config(true);
        Cluster c(seed);
        for (std::size_t i = 0; i < M; ++i) c.add(cfg, "node-" + std::to_string(i));
        for (std::size_t i = 1; i < M; ++i) c.join(i, {0});
        ASSERT_TRUE(c.run_until([&] { return c.converged(); }, 120 * SEC));
        c.run_for(10 * SEC);
        const std::size_t deaf = 5;
        const std::string deaf_name = c.node(deaf).local_member().name;
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < M; ++i)
            if (i != deaf) rest.push_back(i);
        for (std::size_t i = 0; i < M; ++i) c.clear_events(i);
        c.partition_one_way(rest, {deaf});
        c.run_for(30 * SEC);
        // What the deaf member suspects is its own accusation: it hears no one.
        std::set<std::string> accused;
        std::size_t suspicions = 0, healthy_dead = 0;
        for (std::size_t i = 0; i < M; ++i)
            for (const auto& e : c.events(i)) {
                if (const auto* x = std::get_if<Event::MemberSuspect>(&e.event.v);
                    x && x->member.name != deaf_name) {
                    ++suspicions;
                    if (i == deaf) accused.insert(x->member.name);
                }
                if (const auto* x = std::get_if<Event::MemberDead>(&e.event.v);
                    x && i != deaf && x->member.name != deaf_name)
                    ++healthy_dead;
            }
        // Four accused and some 120 suspicions in these runs; a deaf member
        // that took its silence for others' accused all 31.
        EXPECT_LE(accused.size(), 8u) << seed;
        EXPECT_LE(suspicions, 250u) << seed;
        EXPECT_GE(c.node(deaf).counters().local_health, cfg.awareness_max / 2) << seed;
        EXPECT_EQ(healthy_dead, 0u) << seed;
    }
}

}  // namespace
