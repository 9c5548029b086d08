// Churn in the in-memory cluster: crashes, restarts at the same address with
// new metadata, graceful leaves and new lives after them, metadata changes,
// all under loss. Every engine's events must follow each member's lives, and
// once the churn stops the live engines end on exactly the live set with the
// right epochs and metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config_support.hpp"
#include "sim.hpp"

namespace {

namespace core = vostrel_core;
using core::Command;
using core::event::Event;
using core::member::Member;
using vostrel_proto::message::is_live;
using vostrel_proto::message::State;
using vostrel_sim::Cluster;
using vostrel_sim::MS;
using vostrel_sim::SEC;

struct Seen {
    State state;
    std::uint64_t epoch;
    std::uint32_t incarnation;
    std::uint64_t at;        // of the event that set the state
    bool recovered = false;  // the last event was a recovery, which an update may follow
};

// Replays the events one engine raised in its current life; returns the first
// that does not follow from the ones before, or "" and the last state seen of
// every member. `reclaim` is how long a dead or left entry is kept: after
// that a name may be admitted afresh, even in a life already seen.
std::string replay(const std::vector<vostrel_sim::TimedEvent>& events, std::size_t from,
                   std::uint64_t reclaim, std::map<std::string, Seen>& seen) {
    for (std::size_t k = from; k < events.size(); ++k) {
        const std::uint64_t at = events[k].at;
        const auto& e = events[k].event;
        const Member* m = nullptr;
        std::visit(
            [&](const auto& x) {
                if constexpr (requires { x.member; }) m = &x.member;
            },
            e.v);
        if (!m) continue;  // command completions, user messages
        const auto it = seen.find(m->name);
        const Seen* was = it == seen.end() ? nullptr : &it->second;
        const auto fail = [&](const char* what) {
            std::ostringstream out;
            out << "at " << at / MS << " ms: " << what << ": " << m->name << " epoch " << m->epoch << " inc "
                << m->incarnation;
            if (was)
                out << " (was state " << int(was->state) << " epoch " << was->epoch << " inc "
                    << was->incarnation << ")";
            return out.str();
        };
        const bool same_life = was && was->epoch == m->epoch;
        if (std::holds_alternative<Event::NameConflict>(e.v)) return fail("name conflict");
        if (std::holds_alternative<Event::MemberJoined>(e.v)) {
            if (was && is_live(was->state)) return fail("joined while live");
            if (same_life && at - was->at < reclaim &&
                !core::member::incarnation_newer(m->incarnation, was->incarnation))
                return fail("back in the same life without a newer incarnation");
            seen[m->name] = {State::Alive, m->epoch, m->incarnation, at};
            continue;
        }
        if (!was) return fail("news about a member never joined");
        if (!same_life) return fail("news about another life");
        if (core::member::incarnation_older(m->incarnation, was->incarnation))
            return fail("incarnation went back");
        Seen next = {was->state, m->epoch, m->incarnation, at};
        if (std::holds_alternative<Event::MemberSuspect>(e.v)) {
            if (was->state != State::Alive) return fail("suspect while not alive");
            next.state = State::Suspect;
        } else if (std::holds_alternative<Event::MemberRecovered>(e.v)) {
            if (was->state != State::Suspect ||
                !core::member::incarnation_newer(m->incarnation, was->incarnation))
                return fail("recovered while not suspect or without a newer incarnation");
            next.state = State::Alive;
            next.recovered = true;
        } else if (std::holds_alternative<Event::MemberDead>(e.v)) {
            if (!is_live(was->state)) return fail("dead while not live");
            next.state = State::Dead;
        } else if (std::holds_alternative<Event::MemberLeft>(e.v)) {
            if (!is_live(was->state)) return fail("left while not live");
            next.state = State::Left;
        } else if (std::holds_alternative<Event::MemberUpdated>(e.v)) {
            const bool newer = core::member::incarnation_newer(m->incarnation, was->incarnation) ||
                               (was->recovered && m->incarnation == was->incarnation);
            if (!is_live(was->state) || !newer)
                return fail("updated while not live or without a newer incarnation");
            next.at = was->at;
        }
        seen[m->name] = next;
    }
    return {};
}

struct ChurnRun {
    std::uint64_t seed;
    bool keyed;
    double loss;
    bool stream_loss;
};

void churn(const ChurnRun& run) {
    const auto cfg = core::config::test_config(run.keyed);
    const std::uint64_t reclaim = 30 * SEC;  // dead_reclaim and the smallest replay window
    Cluster cl(run.seed);
    std::mt19937_64 rng(run.seed * 7919);
    constexpr std::size_t N = 16;
    const auto name = [](std::size_t i) { return "node-" + std::to_string(i); };
    for (std::size_t i = 0; i < N; ++i) cl.add(cfg, name(i));
    for (std::size_t i = 1; i < N; ++i) cl.join(i, {0});
    ASSERT_TRUE(cl.run_until([&] { return cl.converged(); }, 60 * SEC));
    cl.set_loss(run.loss);
    cl.set_stream_loss(run.stream_loss);

    std::vector<std::size_t> life_from(N, 0);  // where the current life's events start
    std::vector<bool> up(N, true), left(N, false);
    std::vector<std::uint64_t> back_at(N, 0);
    const auto restart = [&](std::size_t i) {
        life_from[i] = cl.events(i).size();
        cl.restart(i, cfg, {std::uint8_t('a' + rng() % 26)});
        cl.join(i, {0, 1});
        up[i] = true;
        left[i] = false;
    };
    // The two seeds stay; the others crash, leave, come back and change
    // their metadata at random.
    for (int round = 0; round < 60; ++round) {
        const std::size_t v = 2 + rng() % (N - 2);
        const auto what = rng() % 4;
        if (!up[v]) {
            if (cl.now() >= back_at[v]) restart(v);
        } else if (what == 0 || (what == 2 && left[v])) {
            cl.crash(v);
            up[v] = false;
            back_at[v] = cl.now() + (what == 0 ? (rng() % 20) * SEC : 0);
        } else if (what == 1 && !left[v]) {
            cl.command(v, Command{Command::Leave{}});
            left[v] = true;
        } else if (!left[v]) {
            cl.command(v, Command{Command::SetMeta{{std::uint8_t('A' + rng() % 26)}}});
        }
        cl.run_for((rng() % 3000) * MS);
    }

    cl.set_loss(0);
    for (std::size_t i = 0; i < N; ++i) {
        if (left[i] && up[i]) cl.crash(i);
        if (left[i] || !up[i]) restart(i);
    }
    // A join that failed under loss is mended by the network node's rejoin:
    // here every node that does not see both seeds joins them again.
    bool converged = false;
    for (int k = 0; k < 4 && !converged; ++k) {
        converged = cl.run_until([&] { return cl.converged(); }, 30 * SEC);
        for (std::size_t i = 2; i < N && !converged; ++i) {
            const auto v = cl.view(i);
            if (std::count(v.begin(), v.end(), name(0)) == 0 || std::count(v.begin(), v.end(), name(1)) == 0)
                cl.join(i, {0, 1});
        }
    }
    ASSERT_TRUE(converged);
    // Gossip is best effort: a change whose every copy was lost spreads with
    // the next push-pull, so the records are compared after two rounds.
    cl.run_for(60 * SEC);
    ASSERT_TRUE(cl.converged());

    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(name(i));
        std::map<std::string, Seen> seen;
        EXPECT_EQ(replay(cl.events(i), life_from[i], reclaim, seen), "");
        for (std::size_t j = 0; j < N; ++j) {
            if (j == i) continue;
            const Member& truth = cl.node(j).local_member();
            const auto s = seen.find(truth.name);
            EXPECT_TRUE(s != seen.end() && s->second.state == State::Alive && s->second.epoch == truth.epoch)
                << "its events do not end with " << truth.name << " alive in life " << truth.epoch;
            const auto* e = cl.node(i).table().find(truth.name);
            ASSERT_NE(e, nullptr) << truth.name;
            EXPECT_EQ(e->member.epoch, truth.epoch) << truth.name;
            EXPECT_EQ(e->member.meta, truth.meta) << truth.name;
            EXPECT_EQ(e->member.addr, truth.addr) << truth.name;
        }
        EXPECT_EQ(cl.node(i).counters().stats.name_conflicts, 0u);
    }
}

TEST(Churn, CrashesRestartsAndLeavesSettleOnTheLiveSet) {
    const std::vector<ChurnRun> runs = {
        {1, false, 0.0, false}, {2, true, 0.0, false}, {3, false, 0.1, false}, {4, true, 0.1, false},
        {5, true, 0.1, true},   {6, false, 0.3, true}, {7, true, 0.3, true},   {8, true, 0.3, true},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE("seed " + std::to_string(r.seed) + (r.keyed ? " keyed" : " plaintext") + " loss " +
                     std::to_string(r.loss) + (r.stream_loss ? " on streams too" : ""));
        churn(r);
    }
}

}  // namespace
