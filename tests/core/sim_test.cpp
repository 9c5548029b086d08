// The in-memory cluster itself: routing, loss, partitions, stream cuts,
// repeatability and bounded runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <stdexcept>

#include "config_support.hpp"
#include "sim.hpp"

namespace {

using namespace vostrel_sim;
namespace message = vostrel_proto::message;
namespace packet = vostrel_proto::packet;

// A sealed Ping for node `target_name` naming `sender` at `sender_addr`; the
// target answers at that address whatever the datagram's source.
std::vector<std::uint8_t> ping_from(const Config& cfg, std::string_view target_name, std::string_view sender,
                                    const SockAddr& sender_addr, std::uint8_t salt) {
    auto codec =
        packet::Codec::create(cfg.cluster, cfg.limits(), packet::Security::keyed({cfg.keys->front()}));
    if (!codec) throw std::runtime_error("codec refused");
    packet::Nonce nonce{};  // stamp 0 ms: the engines start at time 0
    nonce[8] = salt;
    const message::Message ping = message::Ping{salt, target_name, sender, sender_addr};
    std::vector<std::uint8_t> out;
    if (!codec->seal(false, std::span(&ping, 1), nonce, out)) throw std::runtime_error("seal failed");
    return out;
}

std::uint64_t received(const Cluster& c, std::size_t i) {
    return c.node(i).counters().stats.packets_received;
}

TEST(Sim, DatagramsFollowLinksAndPartitions) {
    const auto cfg = vostrel_core::config::test_config(true);
    const SockAddr outsider = SockAddr::v4({10, 0, 0, 99}, 7946);
    struct Case {
        const char* what;
        std::function<void(Cluster&)> setup;
        std::uint64_t at_b, at_c;  // datagrams node 1 and node 2 received
        std::size_t dropped;
    };
    const std::vector<Case> cases = {
        {"open", [](Cluster&) {}, 1, 1, 0},
        {"loss on a to b", [](Cluster& c) { c.link(0, 1).loss = 1.0; }, 0, 1, 1},
        {"loss on b to a only", [](Cluster& c) { c.link(1, 0).loss = 1.0; }, 1, 1, 0},
        {"loss everywhere", [](Cluster& c) { c.set_loss(1.0); }, 0, 0, 2},
        {"b cut off",
         [](Cluster& c) {
             c.partition({{0, 2}, {1}});
         },
         0, 1, 1},
        {"cut, then healed",
         [](Cluster& c) {
             c.partition({{0, 2}, {1}});
             c.heal();
         },
         1, 1, 0},
        {"a cannot reach b, one way", [](Cluster& c) { c.partition_one_way({0}, {1}); }, 0, 1, 1},
        {"b cannot reach a, one way", [](Cluster& c) { c.partition_one_way({1}, {0}); }, 1, 1, 0},
        {"loss among a and b",
         [](Cluster& c) {
             c.impair({0, 1}, 1.0, false, 0);
         },
         0, 1, 1},
        {"loss among b and c only",
         [](Cluster& c) {
             c.impair({1, 2}, 1.0, false, 0);
         },
         1, 1, 0},
        {"loss lifted",
         [](Cluster& c) {
             c.unimpair(c.impair({0, 1, 2}, 1.0, false, 0));
         },
         1, 1, 0},
    };
    for (const auto& k : cases) {
        Cluster c(3);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.add(cfg, "c");
        k.setup(c);
        // Node 0 knows nobody; each Ping makes it send one Ack to the named
        // sender. The injected datagrams come from outside every group.
        c.inject(0, outsider, ping_from(cfg, "a", "b", Cluster::addr_of(1), 1));
        c.inject(0, outsider, ping_from(cfg, "a", "c", Cluster::addr_of(2), 2));
        c.run_for(3 * MS);
        EXPECT_EQ(received(c, 0), 2u) << k.what;
        EXPECT_EQ(received(c, 1), k.at_b) << k.what;
        EXPECT_EQ(received(c, 2), k.at_c) << k.what;
        EXPECT_EQ(c.datagrams_dropped(), k.dropped) << k.what;
        ASSERT_EQ(c.sent(0).size(), 2u) << k.what;
        EXPECT_EQ(c.sent(0)[0].second, Cluster::addr_of(1)) << k.what;
        EXPECT_EQ(c.sent(0)[1].second, Cluster::addr_of(2)) << k.what;
        std::size_t drops = 0;
        for (const auto& t : c.trace()) drops += t.what == "drop";
        EXPECT_EQ(drops, k.dropped) << k.what;
    }
}

TEST(Sim, DatagramInFlightWhenTheCutComesIsDropped) {
    const auto cfg = vostrel_core::config::test_config(true);
    Cluster c(3);
    c.add(cfg, "a");
    c.add(cfg, "b");
    c.set_latency(10 * MS);
    c.inject(0, SockAddr::v4({10, 0, 0, 99}, 1), ping_from(cfg, "a", "b", Cluster::addr_of(1), 1));
    c.run_for(5 * MS);  // the Ack left node 0 at 0 ms and arrives at 10 ms
    ASSERT_EQ(c.sent(0).size(), 1u);
    c.partition({{0}, {1}});
    c.run_for(10 * MS);
    EXPECT_EQ(received(c, 1), 0u);
    EXPECT_EQ(c.datagrams_dropped(), 1u);
}

std::vector<TraceEntry> run_cluster(std::uint64_t seed, bool keyed) {
    Cluster c(seed);
    const auto cfg = vostrel_core::config::test_config(keyed);
    for (const char* name : {"a", "b", "c", "d"}) c.add(cfg, name);
    c.set_loss(0.1);
    c.join(1, {0});
    c.join(2, {0});
    c.join(3, {1});
    c.run_for(20 * SEC);
    return c.trace();
}

TEST(Sim, SeedFixesTheTrace) {
    for (bool keyed : {false, true}) {
        const auto a = run_cluster(11, keyed), b = run_cluster(11, keyed), other = run_cluster(12, keyed);
        EXPECT_GT(a.size(), 100u) << keyed;
        EXPECT_EQ(a, b) << keyed;
        EXPECT_NE(a, other) << keyed;
    }
}

TEST(Sim, PartitionCutsOpenStreams) {
    const auto cfg = vostrel_core::config::test_config(false);
    struct Case {
        const char* what;
        std::uint64_t cut_at;
        std::uint64_t served;  // whether the seed saw the request
    };
    // 50 ms each way: the request lands at 50 ms, the reply at 100 ms.
    for (const auto& k : {Case{"request in flight", 20 * MS, 0}, Case{"reply in flight", 70 * MS, 1}}) {
        Cluster c(5);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.set_latency(50 * MS);
        const auto join = c.join(1, {0});
        c.run_for(k.cut_at);
        c.partition({{0}, {1}});
        c.run_for(MS);
        const auto& stats = c.node(1).counters().stats;
        EXPECT_EQ(stats.push_pull_failures, 1u) << k.what;
        EXPECT_EQ(stats.push_pulls, 0u) << k.what;
        EXPECT_EQ(c.node(0).counters().stats.push_pulls_served, k.served) << k.what;
        // A failed stream is already closed: the opener sends no end for it.
        for (const auto& t : c.trace())
            EXPECT_FALSE(t.from == 1 && t.what == "end" && t.to == "StreamId(out 0)") << k.what;
        EXPECT_TRUE(c.events(1).empty()) << k.what << ": the join has retries left";

        // Healed, the retry one probe interval later gets through.
        c.heal();
        const auto done = [&] {
            for (const auto& e : c.events(1))
                if (const auto* d = std::get_if<Event::CommandDone>(&e.event.v)) return d->id == join;
            return false;
        };
        ASSERT_TRUE(c.run_until(done, 3 * SEC)) << k.what;
        for (const auto& e : c.events(1)) {
            const auto* d = std::get_if<Event::CommandDone>(&e.event.v);
            if (!d) continue;
            ASSERT_TRUE(d->result.has_value()) << k.what;
            EXPECT_EQ(*d->result,
                      vostrel_core::event::CommandOutput{vostrel_core::event::CommandOutput::Joined{1}});
        }
    }
}

// Streams need both directions, and lose with an impairment only when it
// says so.
TEST(Sim, StreamsFollowOneWayCutsAndImpairments) {
    const auto cfg = vostrel_core::config::test_config(false);
    struct Case {
        const char* what;
        std::function<void(Cluster&)> setup;
        std::uint64_t push_pulls, failures;
    };
    const std::vector<Case> cases = {
        {"open", [](Cluster&) {}, 1, 0},
        {"joiner cannot reach the seed", [](Cluster& c) { c.partition_one_way({1}, {0}); }, 0, 1},
        {"seed cannot reach the joiner", [](Cluster& c) { c.partition_one_way({0}, {1}); }, 0, 1},
        {"datagram loss only",
         [](Cluster& c) {
             c.impair({0, 1}, 1.0, false, 0);
         },
         1, 0},
        {"loss on streams too",
         [](Cluster& c) {
             c.impair({0, 1}, 1.0, true, 0);
         },
         0, 1},
    };
    for (const auto& k : cases) {
        Cluster c(4);
        c.add(cfg, "a");
        c.add(cfg, "b");
        k.setup(c);
        c.join(1, {0});
        c.run_for(100 * MS);  // well before the join's first retry
        const auto& stats = c.node(1).counters().stats;
        EXPECT_EQ(stats.push_pulls, k.push_pulls) << k.what;
        EXPECT_EQ(stats.push_pull_failures, k.failures) << k.what;
    }
}

TEST(Sim, ImpairedLinksAddTheirLatency) {
    const auto cfg = vostrel_core::config::test_config(true);
    Cluster c(3);
    c.add(cfg, "a");
    c.add(cfg, "b");
    c.impair({0, 1}, 0.0, false, 50 * MS);
    c.inject(0, SockAddr::v4({10, 0, 0, 99}, 1), ping_from(cfg, "a", "b", Cluster::addr_of(1), 1));
    c.run_for(40 * MS);  // the Ack left at once and takes 1 + 50 ms
    EXPECT_EQ(received(c, 1), 0u);
    c.run_for(20 * MS);
    EXPECT_EQ(received(c, 1), 1u);
}

TEST(Sim, FiveThousandEnginesHaveDistinctAddresses) {
    const auto cfg = vostrel_core::config::test_config(true);
    constexpr std::size_t N = 5000;
    Cluster c(9);
    for (std::size_t i = 0; i < N; ++i) c.add(cfg, "n" + std::to_string(i));
    std::set<SockAddr> addrs;
    for (std::size_t i = 0; i < N; ++i) addrs.insert(c.node(i).local_member().addr);
    EXPECT_EQ(addrs.size(), N);
    EXPECT_EQ(Cluster::addr_of(254), SockAddr::v4({10, 0, 0, 255}, 7946));
    // Pings name senders past every wrap of the last byte; each Ack must
    // reach exactly its sender.
    const std::size_t senders[] = {255, 256, 511, 4999};
    std::uint8_t salt = 1;
    for (auto s : senders)
        c.inject(3, SockAddr::v4({10, 255, 0, 1}, 7946),
                 ping_from(cfg, "n3", "n" + std::to_string(s), Cluster::addr_of(s), salt++));
    c.run_for(3 * MS);
    EXPECT_EQ(received(c, 3), 4u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < N; ++i) total += received(c, i);
    EXPECT_EQ(total, 8u);
    for (auto s : senders) EXPECT_EQ(received(c, s), 1u) << s;
}

TEST(Sim, StreamsLoseOnlyWhenAsked) {
    const auto cfg = vostrel_core::config::test_config(false);
    struct Case {
        bool stream_loss;
        double loss;
        std::uint64_t push_pulls, failures;
    };
    for (const auto& k : {Case{false, 1.0, 1, 0}, Case{true, 1.0, 0, 1}, Case{true, 0.0, 1, 0}}) {
        Cluster c(4);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.set_loss(k.loss);
        c.set_stream_loss(k.stream_loss);
        c.join(1, {0});
        c.run_for(100 * MS);  // well before the join's first retry
        const auto& stats = c.node(1).counters().stats;
        EXPECT_EQ(stats.push_pulls, k.push_pulls) << k.stream_loss << " " << k.loss;
        EXPECT_EQ(stats.push_pull_failures, k.failures) << k.stream_loss << " " << k.loss;
    }
}

TEST(Sim, RunsAreBounded) {
    const auto cfg = vostrel_core::config::test_config(false);
    Cluster c(1);
    c.add(cfg, "a");  // alone, it still wakes for its probe ticks and gossip rounds
    EXPECT_THROW(c.run_for(10 * SEC, 5), std::runtime_error);
    EXPECT_THROW(c.run_until([] { return false; }, 10 * SEC, 5), std::runtime_error);
    const auto before = c.steps();
    EXPECT_NO_THROW(c.run_for(10 * SEC, 1000));
    EXPECT_GT(c.steps(), before + 5);
    // A condition that already holds needs no step at all.
    EXPECT_TRUE(c.run_until([] { return true; }, 10 * SEC, 0));
}

}  // namespace

// The installed view must be a state the engines keep and work from: no
// one suspected over idle rounds, push-pull served, and a crash still
// detected by everyone.
TEST(Sim, InstalledFullViewIsASteadyClusterState) {
    const auto cfg = vostrel_core::config::test_config(true);
    constexpr std::size_t N = 40;
    Cluster c(21);
    for (std::size_t i = 0; i < N; ++i) c.add(cfg, "n" + std::to_string(i));
    c.install_full_view();
    ASSERT_TRUE(c.converged());
    for (std::size_t i = 0; i < N; ++i) ASSERT_TRUE(c.node(i).joined()) << i;
    c.run_for(60 * SEC);
    EXPECT_TRUE(c.converged());
    std::uint64_t suspicions = 0, served = 0, probes = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const auto& s = c.node(i).counters().stats;
        suspicions += s.suspicions;
        served += s.push_pulls_served;
        probes += s.probes_sent;
    }
    EXPECT_EQ(suspicions, 0u);
    EXPECT_GT(served, N);  // about two rounds each in a minute
    EXPECT_GT(probes, N * 30);
    c.crash(7);
    c.run_for(60 * SEC);
    for (std::size_t i = 0; i < N; ++i) {
        if (i == 7) continue;
        const auto v = c.view(i);
        EXPECT_EQ(v.size(), N - 1) << i;
        EXPECT_EQ(std::count(v.begin(), v.end(), "n7"), 0) << i;
    }
}
