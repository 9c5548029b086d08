// Reclaim of dead and left members inside a running cluster: entries go at
// the first probe tick after their age, and how the engine finds them must
// not change what the cluster does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config_support.hpp"
#include "sim.hpp"

namespace {

using namespace vostrel_sim;
using vostrel_proto::message::State;

struct Digest {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over 64-bit words
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
    }
    void add(const std::string& s) {
        add(s.size());
        for (unsigned char c : s) add(c);
    }
};

struct Outcome {
    std::uint64_t digest;
    std::size_t trace, reaped_views;
};

// Ten keyed engines: two crash, one leaves, one is cut off long enough to be
// declared dead and then refutes, one broadcasts before it crashes. Enough
// confirmations are allowed that no suspicion reaches the cap.
Outcome deaths_and_reclaims() {
    auto cfg = vostrel_core::config::test_config(true);
    cfg.expected_confirmations = 8;
    Cluster c(2024);
    for (int i = 0; i < 10; ++i) c.add(cfg, "node-" + std::to_string(i));
    for (std::size_t i = 1; i < 10; ++i) c.join(i, {0});
    c.set_loss(0.02);
    c.run_for(10 * SEC);
    c.command(2, Command{Command::Broadcast{{1, 2, 3}}});
    c.run_for(2 * SEC);
    c.crash(3);
    c.crash(7);
    c.run_for(2 * SEC);
    c.command(5, Command{Command::Leave{}});
    c.run_for(6 * SEC);
    c.crash(2);
    c.run_for(20 * SEC);
    c.partition({{0, 1, 2, 3, 5, 6, 7, 8, 9}, {4}});
    c.run_for(15 * SEC);
    c.heal();
    c.run_for(65 * SEC);

    Digest d;
    for (const auto& t : c.trace()) {
        d.add(t.at);
        d.add(t.from);
        d.add(t.what);
        d.add(t.to);
        d.add(t.digest);
    }
    std::size_t reaped_views = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        for (auto v : c.node(i).counters().stats.values()) d.add(v);
        d.add(c.events(i).size());
        for (const auto& m : c.node(i).table_members()) {
            d.add(m.name);
            d.add(std::uint64_t(m.state));
            d.add(m.incarnation);
        }
        if (i == 2 || i == 3 || i == 5 || i == 7) continue;
        const auto& t = c.node(i).table();
        if (!t.find("node-2") && !t.find("node-3") && !t.find("node-5") && !t.find("node-7")) ++reaped_views;
        // The member cut off and back is alive again, never reclaimed.
        const auto* back = t.find("node-4");
        if (i != 4 && (!back || back->member.state != State::Alive)) reaped_views = 1000;
    }
    return {d.h, c.trace().size(), reaped_views};
}

TEST(Reclaim, ClusterRunMatchesTheFullTableWalk) {
    const Outcome o = deaths_and_reclaims();
    EXPECT_GT(o.trace, 2500u);
    // Every engine still in, the returned one too, dropped all four.
    EXPECT_EQ(o.reaped_views, 6u);
    // Recorded from the engine that walked the whole table at every tick.
    EXPECT_EQ(o.digest, 0x85037d6f4b86e4f7ull) << std::hex << "digest 0x" << o.digest;
}

}  // namespace
