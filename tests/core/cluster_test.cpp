// Whole-cluster scenarios in the in-memory cluster: how far one change
// travels and what it costs, and a crowd joining through one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "sim.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
using core::Command;
using core::event::Event;
using vostrel_sim::Cluster;
using vostrel_sim::SEC;
using Peek = core::Peek<core::GossipView>;

// Counts the successful join completions engine i raised and stores the count carried by the last
// one in *joined; joined must be valid whenever such an event exists and is left untouched
// otherwise.
std::size_t count_done(const Cluster& cl, std::size_t i, std::uint64_t* joined) {
    std::size_t n = 0;
    for (const auto& e : cl.events(i)) {
        const auto* d = std::get_if<Event::CommandDone>(&e.event.v);
        // Other events and completions without a result value are skipped.
        if (!d || !d->result) continue;
        if (const auto* j = std::get_if<core::event::CommandOutput::Joined>(&d->result->v)) {
            *joined = j->count;
            ++n;
        }
    }
    return n;
}

TEST(ClusterScenario, MetadataChangeReachesAllWithinTheRetransmitLimit) {
    const auto cfg = core::config::test_config(true);
    Cluster cl(5);
    // Every engine starts with metadata "v1", so the later change to "v2" is the only difference
    // gossip has to carry.
    for (const char* name : {"a", "b", "c", "d", "e"}) cl.add(cfg, name, {'v', '1'});
    for (std::size_t i = 1; i < 5; ++i) cl.join(i, {0});
    ASSERT_TRUE(cl.run_until([&] { return cl.converged(); }, 30 * SEC));
    // Let the joining gossip die out, so the change travels on its own.
    cl.run_for(30 * SEC);

    // Sent counts taken before the change, so only packets sent after it are inspected below.
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < 5; ++i) before.push_back(cl.sent(i).size());
    const std::vector<std::uint8_t> meta = {'v', '2'};
    cl.command(2, Command{Command::SetMeta{meta}});
    // The change raised c's incarnation to 1; every check below looks for that exact incarnation.
    const std::uint32_t inc = cl.node(2).local_member().incarnation;
    ASSERT_EQ(inc, 1u);
    const auto has_it = [&](std::size_t i) {
        const auto* e = cl.node(i).table().find("c");
        return e && e->member.meta == meta && e->member.incarnation == inc;
    };
    ASSERT_TRUE(cl.run_until(
        [&] {
            for (std::size_t i = 0; i < 5; ++i)
                if (i != 2 && !has_it(i)) return false;
            return true;
        },
        10 * SEC));
    // Until no engine has it queued any more: every carrier has used its share.
    ASSERT_TRUE(cl.run_until(
        [&] {
            for (std::size_t i = 0; i < 5; ++i)
                if (Peek::gossip(cl.node(i)).has("c")) return false;
            return true;
        },
        30 * SEC));

    // Five engines: one decimal digit, so retransmit_mult x 1 sends each.
    const std::uint32_t limit = cfg.retransmit_mult * 1;
    const auto codec = vostrel_test::peer_codec(cfg);
    std::size_t total = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::uint32_t carried = 0;
        const auto& sent = cl.sent(i);
        // Each packet sent since the change is opened with the peer codec and every Alive for c at
        // the new incarnation is counted, checking it carries "v2".
        for (std::size_t k = before[i]; k < sent.size(); ++k) {
            const auto opened = vostrel_test::open_sent(codec, false, sent[k].first);
            for (const auto& a : opened.all<msg::Alive>())
                if (a.name == "c" && a.incarnation == inc) {
                    EXPECT_TRUE(std::equal(a.meta.begin(), a.meta.end(), meta.begin(), meta.end()));
                    ++carried;
                }
        }
        EXPECT_LE(carried, limit);
        total += carried;
        if (i != 2) {
            bool updated = false;
            for (const auto& e : cl.events(i))
                if (const auto* u = std::get_if<Event::MemberUpdated>(&e.event.v))
                    updated = updated || (u->member.name == "c" && u->member.meta == meta);
            EXPECT_TRUE(updated);
        }
    }
    // At least one engine's full share must have gone out in total.
    EXPECT_GE(total, limit) << "the originator's own share at least";
}

TEST(ClusterScenario, FiftyEnginesJoinThroughOneSeedAndConverge) {
    const auto cfg = core::config::test_config(true);
    Cluster cl(50);
    for (int i = 0; i < 50; ++i) cl.add(cfg, "node-" + std::to_string(i));
    // All 49 joiners name only engine 0 as their seed.
    for (std::size_t i = 1; i < 50; ++i) cl.join(i, {0});
    ASSERT_TRUE(cl.run_until([&] { return cl.converged(); }, 60 * SEC)) << "after " << cl.now() / SEC << " s";
    for (std::size_t i = 1; i < 50; ++i) {
        SCOPED_TRACE(i);
        std::uint64_t joined = 0;
        // Each joiner gets exactly one successful join completion, and it reports a count of 1.
        EXPECT_EQ(count_done(cl, i, &joined), 1u);
        EXPECT_EQ(joined, 1u);
        EXPECT_TRUE(cl.node(i).joined());
        // The view holds all 50 names, so it includes the engine's own.
        EXPECT_EQ(cl.view(i).size(), 50u);
    }
    // And it stays so: with no loss nobody is ever taken for failed.
    cl.run_for(30 * SEC);
    EXPECT_TRUE(cl.converged());
    // Suspicions stay at zero on every engine, the seed included.
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(cl.node(i).counters().stats.suspicions, 0u) << i;
}

}  // namespace
