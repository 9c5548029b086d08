/*
 * Checks that three engines joining through node 0 converge within thirty simulated seconds, once
 * unkeyed and once keyed, each on a fresh cluster with seed 7.
 */
#include <gtest/gtest.h>

#include "config_support.hpp"
#include "sim.hpp"

namespace {

using namespace vostrel_sim;

TEST(SimSmoke, ThreeNodesJoinAndConverge) {
    for (bool keyed : {false, true}) {
        Cluster c(7);
        const auto cfg = vostrel_core::config::test_config(keyed);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.add(cfg, "c");
        // Node 0 is the only seed named, and it never joins anyone itself.
        c.join(1, {0});
        c.join(2, {0});
        EXPECT_TRUE(c.run_until([&] { return c.converged(); }, 30 * SEC)) << keyed;
    }
}

}  // namespace
