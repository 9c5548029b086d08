// A member holding the cluster key announces a thousand names at addresses
// nobody answers at: crash detection must go on at its usual pace.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config_support.hpp"
#include "engine_support.hpp"
#include "sim.hpp"

namespace {

using namespace vostrel_sim;
namespace msg = vostrel_proto::message;
using vostrel_core::event::Event;

// Ten members. The victim is drawn from nodes 1 to 9, so node 0, which takes the flood, always
// survives to report the death.
constexpr std::size_t N = 10;
constexpr std::size_t PHANTOMS = 1024;
// Source address of every injected packet. No member is added at it.
const SockAddr BUGGY = SockAddr::v4({10, 250, 0, 1}, 7946);

enum class Flood { None, Datagrams, PushPull };

struct Phantoms {
    std::vector<std::string> names;
    std::vector<msg::Record> records;
    explicit Phantoms(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) names.push_back("phantom-" + std::to_string(i));
        for (std::size_t i = 0; i < count; ++i) {
            msg::Record r;
            r.alive.incarnation = 1;
            r.alive.name = names[i];
            // The index is split into the two low octets, for example i = 300 gives 10.200.1.44.
            // For indexes at or above 65536 the high bits would be cut off, but the counts used
            // here stay far below that.
            r.alive.addr = SockAddr::v4({10, 200, std::uint8_t(i >> 8), std::uint8_t(i)}, 7946);
            r.alive.epoch = 12345;
            records.push_back(r);
        }
    }
};

// Seconds from the crash of one member until the last survivor declared it
// dead (NAN: some survivor did not within 120 s), with the flood handed to
// node 0 `delay` before the crash.
double last_death(std::uint64_t seed, Flood flood, std::uint64_t delay) {
    const auto cfg = vostrel_core::config::test_config(true);
    Cluster c(seed);
    for (std::size_t i = 0; i < N; ++i) c.add(cfg, "node-" + std::to_string(i));
    for (std::size_t i = 1; i < N; ++i) c.join(i, {0});
    // A cluster that never converges within 60 s yields NAN. The test then stops on the control
    // run's ASSERT.
    if (!c.run_until([&] { return c.converged(); }, 60 * SEC)) return NAN;
    // The extra 97 ms per seed shifts the moment of the flood and the crash against the probe
    // schedule, for example 5.291 s of settling for seed 3.
    c.run_for(5 * SEC + seed * 97 * MS);

    const Phantoms ph(PHANTOMS);
    const auto codec = vostrel_test::peer_codec(cfg);
    // Node 0's local clock in milliseconds feeds each sealed packet's nonce, together with a
    // per-packet counter.
    const std::uint64_t ms = c.local_now(0) / MS;
    if (flood == Flood::Datagrams) {
        // As many Alives as a datagram holds, all in the same moment.
        for (std::size_t at = 0; at < PHANTOMS; at += 30) {
            std::vector<msg::Message> m;
            // Each datagram holds the Alive halves of its slice of records.
            for (std::size_t i = at; i < std::min(PHANTOMS, at + 30); ++i) m.push_back(ph.records[i].alive);
            // The counter at + 1 (1, 31, 61, ...) differs for every datagram of the burst.
            c.inject(0, BUGGY, vostrel_test::seal(codec, false, m, vostrel_test::stamped_nonce(ms, at + 1)));
        }
    } else if (flood == Flood::PushPull) {
        // This variant sends 8192 names, far more than the 1024 used for the datagram burst. They
        // travel as one push-pull state injected as a stream frame rather than a datagram.
        const Phantoms more(8192);
        const msg::Message pp = msg::PushPull::from_records(false, more.records);
        c.inject_frame(
            0, BUGGY, vostrel_test::seal(codec, true, std::span(&pp, 1), vostrel_test::stamped_nonce(ms, 1)));
    }
    c.run_for(delay);

    // Seeds 1, 2 and 3 crash nodes 2, 3 and 4.
    const std::size_t victim = 1 + seed % (N - 1);
    const std::string name = c.node(victim).local_member().name;
    // Events from before the crash are dropped, so the first matching MemberDead seen on each
    // survivor is the one caused by this crash.
    for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
    const std::uint64_t t0 = c.now();
    c.crash(victim);
    std::vector<double> dead_at(N, NAN);
    // Steps one second at a time for up to 120 s. Each survivor keeps the time of its first
    // MemberDead for the victim, and the loop stops once every survivor has one.
    for (int s = 0; s < 120; ++s) {
        c.run_for(SEC);
        bool all = true;
        for (std::size_t i = 0; i < N; ++i) {
            if (i == victim) continue;
            for (const auto& e : c.events(i))
                if (const auto* x = std::get_if<Event::MemberDead>(&e.event.v);
                    x && x->member.name == name && std::isnan(dead_at[i]))
                    dead_at[i] = double(e.at - t0) / SEC;
            c.clear_events(i);
            all = all && !std::isnan(dead_at[i]);
        }
        if (all) break;
    }
    double last = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (i != victim) last = std::isnan(dead_at[i]) ? NAN : std::max(last, dead_at[i]);
    return last;
}

TEST(Phantoms, FloodOfUnansweredNamesLeavesCrashDetectionAtItsPace) {
    struct Case {
        const char* what;
        Flood flood;
    };
    for (const Case k : {Case{"1024 names in a burst of datagrams", Flood::Datagrams},
                         Case{"a push-pull state of 8192 names", Flood::PushPull}}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            // The control: the same cluster, the same crash, no flood.
            const double base = last_death(seed, Flood::None, 20 * SEC);
            ASSERT_FALSE(std::isnan(base)) << seed;
            const double flooded = last_death(seed, k.flood, 20 * SEC);
            // A NAN from the flooded run also fails here, since any comparison with NAN is false.
            EXPECT_LE(flooded, 2 * base) << k.what << ", seed " << seed << ": " << flooded << " s against "
                                         << base << " s without the flood";
        }
    }
}

}  // namespace
