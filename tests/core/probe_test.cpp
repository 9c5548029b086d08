// Probe rounds, indirect probes run for others, the TCP fallback and the
// local health score, driven by hand against one engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "sim.hpp"

namespace {

namespace msg = vostrel_proto::message;
using msg::State;
using vostrel_core::Command;
using vostrel_core::Node;
using vostrel_core::config::Config;
using vostrel_core::config::test_config;
using vostrel_core::event::Event;
using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;
using vostrel_test::at;
using vostrel_test::count_kind;
using vostrel_test::Found;
using vostrel_test::MS;
using vostrel_test::of_kind;
using vostrel_test::Out;
using vostrel_test::Rig;
using vostrel_test::SEC;
using vostrel_test::SELF;
using vostrel_test::STRANGER;
using P = vostrel_core::Peek<vostrel_core::ProbeView>;

// The life every member in these tests is admitted with and every accusation carries.
constexpr std::uint64_t EPOCH = Rig::EPOCH;  // every peer's life in these tests

// Keeps only datagrams to the exact address. Stream frames and connects are left out.
std::vector<Out> datagrams_to(const std::vector<Out>& out, const SockAddr& to) {
    std::vector<Out> r;
    for (const auto& o : out)
        if (o.kind == Out::Datagram && o.to == to) r.push_back(o);
    return r;
}

// Every message of type T in the datagrams to `to`.
template <class T>
Found<T> sent_to(const std::vector<Out>& out, const SockAddr& to) {
    Found<T> r;
    for (const auto& d : datagrams_to(out, to)) {
        const auto found = d.packet.all<T>();
        // Keeps each packet's bytes next to the items taken from it.
        r.keep.push_back(d.packet.bytes);
        r.items.insert(r.items.end(), found.begin(), found.end());
    }
    return r;
}

// The probe order the engine should build: the live names in name order,
// shuffled with draws from an independent copy of its generator.
void shuffle_like_engine(std::vector<std::string>& v, vostrel_core::rng::Rng& g) {
    // Fisher–Yates from the back. For each i from the size down to 2, element i-1 is swapped with
    // one drawn from [0, i). Five names cost four draws.
    for (std::size_t i = v.size(); i >= 2; --i) std::swap(v[i - 1], v[g.uniform(i)]);
}

// Members "m<i>" at 10.0.0.<i + 2>.
std::string name_of(std::size_t i) { return "m" + std::to_string(i); }
// With this mapping m0 sits at 10.0.0.2.
SockAddr addr_of(std::size_t i) { return at(std::uint8_t(i + 2)); }
// Members that have answered before, as the members of a running cluster
// have.
void admit_many(Rig& r, std::size_t n) {
    // Each member is admitted at time 0 and then marked as heard from.
    for (std::size_t i = 0; i < n; ++i) {
        r.admit(0, name_of(i), addr_of(i));
        r.hear(name_of(i));
    }
}
// The name must be in the table, since the result of find is dereferenced unchecked.
SockAddr addr_by_name(const Node& n, const std::string& name) { return n.table().find(name)->member.addr; }

// ---------------------------------------------------------------- probe tick

TEST(ProbeTick, EmptyTableReschedulesAndSendsNothing) {
    Rig r;
    // The generator's state is taken so the test can prove the empty tick made no draw.
    const auto before = P::rng(r.node()).state();
    r.tick(5 * SEC);
    EXPECT_TRUE(r.take().empty());
    EXPECT_FALSE(P::probe(r.node()).has_value());
    // Even with nothing to probe, the next tick is scheduled one 1 s interval after this one.
    EXPECT_EQ(P::probe_at(r.node()), 6 * SEC);
    EXPECT_EQ(r.stats().probes_sent, 0u);
    EXPECT_EQ(P::rng(r.node()).state(), before);
    EXPECT_EQ(r.node().poll_timeout(), 6 * SEC);
}

TEST(ProbeTick, OneLiveMemberIsProbedEveryTick) {
    Rig r;
    r.admit(0, "a", at(2));
    r.take();
    std::uint64_t t = 2 * SEC;
    // The first round is due at 2 s, and each timeout at the due time runs the tick.
    P::probe_at(r.node()) = t;
    for (std::uint32_t round = 1; round <= 3; ++round) {
        r.timeout(t);
        const auto pings = sent_to<msg::Ping>(r.take(), at(2));
        ASSERT_EQ(pings.size(), 1u) << round;
        EXPECT_EQ(pings[0].seq, round);  // the counter starts at 0 and is used from 1
        EXPECT_EQ(pings[0].target, "a");
        EXPECT_EQ(pings[0].sender, "self");
        EXPECT_EQ(pings[0].sender_addr, SELF);
        // The Ack arrives 10 ms later, well before the direct deadline, so the round counts as
        // acked.
        r.datagram(t + 10 * MS, {msg::Ack{pings[0].seq}});
        EXPECT_TRUE(P::probe(r.node())->acked);
        t += SEC;
        EXPECT_EQ(P::probe_at(r.node()), t);
    }
    EXPECT_EQ(r.stats().probes_sent, 3u);
    EXPECT_EQ(r.stats().probes_failed, 0u);
}

TEST(ProbeTick, OrderIsShuffledFromTheGeneratorAndRebuiltWhenUsedUp) {
    Rig r;
    // The member named by letter x sits at 10.0.0.(x - 'a' + 2), so a is at .2 and f at .7.
    for (const char* n : {"d", "a", "f", "c", "e", "b"}) r.admit(0, n, at(std::uint8_t(n[0] - 'a' + 2)));
    // "c" is killed before the first tick, so the order is built from the other five names.
    r.kill(0, "c", "zed");  // not live: never in the order
    // This copy is taken before any draw. The engine's later shuffles must consume exactly the
    // same values.
    auto replica = P::rng(r.node());
    std::vector<std::string> expected;
    std::uint64_t t = SEC;
    // The five ticks of the first cycle use up the order. The sixth tick finds the cursor at the
    // end and shuffles again with the next draws.
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Used up (or never built): the tick builds and shuffles a fresh order.
        expected = {"a", "b", "d", "e", "f"};
        shuffle_like_engine(expected, replica);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            r.tick(t);
            EXPECT_EQ(r.node().table().order, expected) << cycle;
            // The cursor points just past the member probed in this tick.
            EXPECT_EQ(P::cursor(r.node()), i + 1);
            ASSERT_TRUE(P::probe(r.node()));
            EXPECT_EQ(P::probe(r.node())->target, expected[i]);
            const auto pings = sent_to<msg::Ping>(r.take(), addr_by_name(r.node(), expected[i]));
            ASSERT_EQ(pings.size(), 1u);
            r.datagram(t + MS, {msg::Ack{pings[0].seq}});
            t += SEC;
        }
    }
    // No draws beyond the two shuffles were made.
    EXPECT_EQ(P::rng(r.node()).state(), replica.state());
}

TEST(ProbeTick, MemberThatStoppedBeingLiveIsSkippedInTheSameTick) {
    // When `left` is true the accuser is the member itself, which makes a departure. Otherwise a
    // third name accuses it, which makes a death.
    for (const bool left : {false, true}) {
        Rig r;
        admit_many(r, 3);
        r.tick(SEC);
        const auto order = r.node().table().order;
        ASSERT_EQ(order.size(), 3u);
        r.datagram(SEC + MS, {msg::Ack{P::probe(r.node())->seq}});
        // The second member in the order stops being live after the first round was acked and
        // before its own turn.
        r.kill(SEC + 2 * MS, order[1], left ? std::string_view(order[1]) : std::string_view("zed"));
        r.take();
        // This tick passes over order[1] and probes order[2], which moves the cursor to 3.
        r.tick(2 * SEC);
        ASSERT_TRUE(P::probe(r.node()));
        EXPECT_EQ(P::probe(r.node())->target, order[2]) << left;
        EXPECT_EQ(P::cursor(r.node()), 3u);
        const auto out = r.take();
        EXPECT_EQ(sent_to<msg::Ping>(out, addr_by_name(r.node(), order[2])).size(), 1u);
        EXPECT_TRUE(sent_to<msg::Ping>(out, addr_by_name(r.node(), order[1])).empty());
    }
}

TEST(ProbeTick, NewcomersGetARandomPlaceInTheUnvisitedRest) {
    Rig r;
    admit_many(r, 4);
    r.tick(SEC);
    r.datagram(SEC + MS, {msg::Ack{P::probe(r.node())->seq}});
    auto order = r.node().table().order;
    ASSERT_EQ(P::cursor(r.node()), 1u);
    // One that died and came back while still waiting for its turn is
    // already in the rest: dropped without a draw. A new member gets one.
    const std::string back = order[3];
    r.kill(SEC + 2 * MS, back, "zed");
    // The Alive at incarnation 1 brings the dead member back and queues it as a newcomer, next to
    // the freshly admitted "new".
    r.datagram(SEC + 3 * MS, {msg::Alive{1, back, addr_by_name(r.node(), back), {}, 1, 1, EPOCH}});
    r.admit(SEC + 4 * MS, "new", at(40));
    ASSERT_EQ(r.node().table().newcomers, (std::vector<std::string>{back, "new"}));

    auto replica = P::rng(r.node());
    // With the cursor at 1 and four names in the order, there are four places from index 1 to
    // index 4 (the end). A draw of 0 puts "new" right after the member already visited.
    const std::size_t place = 1 + std::size_t(replica.uniform(4 - 1 + 1));
    order.insert(order.begin() + std::ptrdiff_t(place), "new");
    r.tick(2 * SEC);
    EXPECT_EQ(r.node().table().order, order);
    EXPECT_TRUE(r.node().table().newcomers.empty());
    // The next target is order[1], which is "new" itself when the draw was 0.
    EXPECT_EQ(P::probe(r.node())->target, order[1]);
    EXPECT_EQ(P::rng(r.node()).state(), replica.state());
}

TEST(ProbeTick, SequenceNumberWrapsToZero) {
    Rig r;
    r.admit(0, "a", at(2));
    // The counter is advanced before use, so the round after UINT32_MAX carries seq 0.
    P::next_seq(r.node()) = UINT32_MAX;
    r.tick(SEC);
    EXPECT_EQ(P::probe(r.node())->seq, 0u);
    EXPECT_EQ(sent_to<msg::Ping>(r.take(), at(2)).at(0).seq, 0u);
}

TEST(ProbeTick, BuddySystemSendsTheSuspicionWithThePing) {
    struct Case {
        bool buddy;
        bool suspect;
        bool lead_suspect;
    };
    // Only buddy on and a suspected target lead the datagram with the suspicion. Buddy off while
    // suspected, or buddy on while not suspected, sends the ping first.
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        auto cfg = test_config(false);
        cfg.buddy_system = c.buddy;
        Rig r(cfg);
        // The member is admitted at incarnation 6, which is the incarnation the Suspect carries.
        r.admit(0, "a", at(2), 6);
        r.hear("a");
        if (c.suspect) r.suspect(0, "a", 6);
        r.take();
        r.tick(SEC);
        const auto ds = datagrams_to(r.take(), at(2));
        ASSERT_EQ(ds.size(), 1u);
        const auto& m = ds[0].packet.messages;
        ASSERT_GE(m.size(), 2u);
        const auto* lead = std::get_if<msg::Suspect>(&static_cast<const msg::MessageVariant&>(m[0]));
        EXPECT_EQ(lead != nullptr, c.lead_suspect) << c.buddy << c.suspect;
        if (lead) {
            EXPECT_EQ(lead->name, "a");
            EXPECT_EQ(lead->accuser, "self");
            EXPECT_EQ(lead->incarnation, 6u);
            EXPECT_EQ(lead->epoch, EPOCH);
        }
        const auto& ping = m[c.lead_suspect ? 1 : 0];
        EXPECT_TRUE(std::holds_alternative<msg::Ping>(static_cast<const msg::MessageVariant&>(ping)));
    }
}

// -------------------------------------------------------- failure and health

TEST(ProbeHealth, ScoreStretchesBothTheIntervalAndTheDirectWait) {
    Rig r;
    admit_many(r, 2);
    // Two refuted accusations about the local node raise the score to 2.
    r.datagram(0, {msg::Suspect{0, "self", "m0", 5000}});
    r.datagram(0, {msg::Suspect{1, "self", "m0", 5000}});
    ASSERT_EQ(r.node().counters().local_health, 2u);
    r.take();

    const std::uint64_t t = 10 * SEC;
    r.tick(t);
    // The 1 s interval and the 500 ms direct wait are each multiplied by health + 1 = 3, giving 3
    // s and 1500 ms.
    EXPECT_EQ(P::probe_at(r.node()), t + 3 * SEC);
    EXPECT_EQ(P::probe(r.node())->deadline, t + 1500 * MS);
    EXPECT_EQ(r.node().poll_timeout(), t + 1500 * MS);
    r.take();
    // One unit before the stretched deadline nothing is sent yet.
    r.timeout(t + 1500 * MS - 1);
    EXPECT_EQ(count_kind(r.take(), Out::Datagram), 0u);
    r.timeout(t + 1500 * MS);
    const auto out = r.take();
    std::size_t asked = 0;
    for (const auto& d : out)
        if (d.kind == Out::Datagram) asked += d.packet.all<msg::IndirectPing>().size();
    // With two members, one is the target, so only one helper is asked.
    EXPECT_EQ(asked, 1u);

    // An acked round eases the score by one, and the next tick follows it.
    r.datagram(t + 2 * SEC, {msg::Ack{P::probe(r.node())->seq}});
    // This tick judges the acked round, so the score drops from 2 to 1, and the next interval is
    // stretched by 2 to 2 s.
    r.timeout(t + 3 * SEC);
    EXPECT_EQ(r.node().counters().local_health, 1u);
    EXPECT_EQ(P::probe_at(r.node()), t + 3 * SEC + 2 * SEC);
}

TEST(ProbeHealth, HealthSwitchOffKeepsTheScoreAtZero) {
    auto cfg = test_config(false);
    // With the switch off the refutation is still counted, but the score never rises.
    cfg.local_health = false;
    Rig r(cfg);
    admit_many(r, 1);
    r.datagram(0, {msg::Suspect{0, "self", "m0", 5000}});
    ASSERT_EQ(r.stats().refutations, 1u);
    r.tick(SEC);
    // The round from 1 s is judged at 2 s and the round from 2 s at 3 s, so two rounds fail. The
    // interval stays unstretched and the next tick is at 4 s.
    r.timeout(2 * SEC);
    r.timeout(3 * SEC);
    EXPECT_EQ(r.stats().probes_failed, 2u);
    EXPECT_EQ(r.node().counters().local_health, 0u);
    EXPECT_EQ(P::probe_at(r.node()), 4 * SEC);
}

// One failed round with `helpers` helpers asked at the direct deadline and
// `nacks` Nacks received, as seen after the tick that judges it.
struct RoundResult {
    // Taken from stats().missed_nacks after the judging tick.
    std::uint64_t missed;
    std::uint32_t health;
    // Taken from stats().indirect_probes, one per helper asked.
    std::size_t indirect;
    // Counts the MemberSuspect events raised by the judging tick.
    std::size_t suspects;
    // One entry per IndirectPing sent, holding its nack flag.
    std::vector<bool> nack_flags;
};

RoundResult failed_round(Config cfg, std::size_t helpers, std::uint32_t nacks) {
    Rig r(cfg);
    // One member more than the helpers asked for, so one of them is the target.
    admit_many(r, helpers + 1);
    r.take();
    r.tick(SEC);
    // A copy of the round taken before the judging tick clears it.
    const auto round = *P::probe(r.node());
    // At a score of 0 the direct deadline is 500 ms after the tick, so this timeout runs the
    // indirect stage.
    r.timeout(SEC + 500 * MS);
    const auto out = r.take();
    RoundResult res{};
    for (const auto& d : out) {
        if (d.kind != Out::Datagram) continue;
        for (const auto& ip : d.packet.all<msg::IndirectPing>()) {
            EXPECT_EQ(ip.seq, round.seq);
            EXPECT_EQ(ip.target, round.target);
            EXPECT_EQ(ip.target_addr, round.addr);
            EXPECT_EQ(ip.requester_addr, SELF);
            EXPECT_NE(d.to, round.addr);
            res.nack_flags.push_back(ip.nack);
        }
    }
    EXPECT_EQ(P::probe(r.node())->expected_nacks, helpers);
    // The Nacks arrive at 1.6 s, after the helpers were asked and before the round is judged at 2
    // s.
    for (std::uint32_t i = 0; i < nacks; ++i) r.datagram(SEC + 600 * MS, {msg::Nack{round.seq}});
    // Earlier events are dropped, so only suspicions from the judging tick are counted.
    r.take_events();
    r.timeout(2 * SEC);
    res.missed = r.stats().missed_nacks;
    res.health = r.node().counters().local_health;
    res.indirect = r.stats().indirect_probes;
    res.suspects = of_kind<Event::MemberSuspect>(r.take_events()).size();
    EXPECT_EQ(r.stats().probes_failed, 1u);
    // The local node is the accuser, about the life and version the round saw.
    const auto* e = r.node().table().find(round.target);
    EXPECT_EQ(e->member.state, State::Suspect);
    EXPECT_EQ(e->member.incarnation, round.incarnation);
    EXPECT_EQ(P::suspicions(r.node()).at(round.target).confirmers, std::vector<std::string>{"self"});
    return res;
}

TEST(ProbeHealth, MissedNacksDecideWhatAFailedRoundCosts) {
    struct Case {
        std::uint32_t nacks;
        std::uint32_t cap;
        std::uint64_t missed;
        std::uint32_t health;
    };
    // Missed Nacks are the helpers minus the Nacks received, never below 0, and the score rises by
    // that count up to the cap. For example 3 helpers and 1 Nack gives 2, while 0 Nacks with a cap
    // of 2 gives 3 missed but a score of 2.
    const Case cases[] = {
        {0, 8, 3, 3}, {1, 8, 2, 2}, {3, 8, 0, 0}, {4, 8, 0, 0},  // more Nacks than helpers
        {0, 2, 3, 2},                                            // the cap holds
    };
    for (const auto& c : cases) {
        auto cfg = test_config(false);
        cfg.awareness_max = c.cap;
        const auto res = failed_round(cfg, 3, c.nacks);
        EXPECT_EQ(res.missed, c.missed) << c.nacks;
        EXPECT_EQ(res.health, c.health) << c.nacks;
        // Three helpers are asked in every case.
        EXPECT_EQ(res.indirect, 3u);
        // Even a round every helper vouched for ends in the accusation.
        EXPECT_EQ(res.suspects, 1u) << c.nacks;
        // Each of the three requests asks for a Nack.
        EXPECT_EQ(res.nack_flags, std::vector<bool>(3, true));
    }
}

TEST(ProbeHealth, WithoutNacksEachFailedRoundAddsOne) {
    auto cfg = test_config(false);
    // With Nacks off the requests carry nack = false and nothing counts as missed, so the failed
    // round adds a flat 1.
    cfg.nacks = false;
    const auto res = failed_round(cfg, 3, 0);
    EXPECT_EQ(res.nack_flags, std::vector<bool>(3, false));
    EXPECT_EQ(res.missed, 0u);
    EXPECT_EQ(res.health, 1u);
    EXPECT_EQ(res.suspects, 1u);
}

TEST(ProbeHealth, NoHelperStillRunsTheStageAndTheFallback) {
    // A round with no helper to ask still costs one point.
    const auto res = failed_round(test_config(false), 0, 0);
    EXPECT_EQ(res.indirect, 0u);
    EXPECT_EQ(res.missed, 0u);
    EXPECT_EQ(res.health, 1u);

    Rig r;
    admit_many(r, 1);
    r.tick(SEC);
    const auto seq = P::probe(r.node())->seq;
    r.take();
    r.timeout(SEC + 500 * MS);
    const auto out = r.take();
    // No helper means the stage sends only the TCP fallback: a connect to the target, then a frame
    // on that new stream.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, Out::Connect);
    EXPECT_EQ(out[0].to, addr_of(0));
    ASSERT_EQ(out[1].kind, Out::Frame);
    EXPECT_EQ(out[1].stream, out[0].stream);
    const auto pings = out[1].packet.all<msg::Ping>();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].seq, seq);
    EXPECT_EQ(pings[0].target, "m0");
    EXPECT_EQ(pings[0].sender, "self");
    EXPECT_EQ(pings[0].sender_addr, SELF);
    EXPECT_EQ(r.stats().tcp_pings, 1u);
    EXPECT_EQ(P::probe(r.node())->stream, out[0].stream);
    // The stage counts as done even though no IndirectPing went out.
    EXPECT_TRUE(P::probe(r.node())->indirect_sent);
    // The stage ran: its deadline no longer wakes the driver.
    EXPECT_EQ(r.node().poll_timeout(), 2 * SEC);

    // The judging tick ends the fallback stream.
    r.timeout(2 * SEC);
    const auto later = r.take();
    EXPECT_TRUE(std::any_of(later.begin(), later.end(),
                            [&](const Out& o) { return o.kind == Out::End && o.stream == out[0].stream; }));
    // The node no longer keeps a record for the outbound fallback stream.
    EXPECT_FALSE(P::outbound(r.node()).contains(out[0].stream));
}

// Silence from a member this node never heard from, target or helper, may
// come from a name that never existed; while other members answer this node,
// only members that have answered before speak for its health, and they are
// asked to help first. A node that heard from nobody all round is charged in
// full: the silence is most likely its own.
TEST(ProbeHealth, OnlyMembersHeardFromChargeTheScoreWhileOthersAnswer) {
    struct Case {
        bool hearing;
        bool target_heard;
        // The heard and unheard helpers are admitted in that order, so the first heard_helpers
        // names are the ones marked as heard from.
        std::size_t heard_helpers, unheard_helpers;
        std::uint32_t health;
    };
    const Case cases[] = {
        {true, true, 3, 0, 3},    // the rule as it stands: three missed Nacks
        {true, false, 0, 3, 0},   // names nobody answers for
        {true, true, 0, 3, 1},    // as a round without helpers
        {true, false, 3, 0, 3},   // helpers that answered before went silent
        {true, false, 3, 3, 3},   // the three heard from are the ones asked
        {true, false, 1, 3, 1},   // one heard from, two more to make up the count
        {false, false, 0, 3, 3},  // deaf: every missed Nack counts
        {false, false, 1, 3, 3}, {false, true, 3, 0, 3},
    };
    for (const auto& c : cases) {
        Rig r;
        // A name never heard from that is gone already: the draws prefer
        // the members heard from.
        r.admit(0, "gone", at(98));
        r.kill(0, "gone", "gone");
        r.admit(0, "t", at(2));
        if (c.target_heard) r.hear("t");
        std::vector<SockAddr> heard;
        for (std::size_t i = 0; i < c.heard_helpers + c.unheard_helpers; ++i) {
            r.admit(0, name_of(i), addr_of(i + 1));
            if (i < c.heard_helpers) {
                r.hear(name_of(i));
                heard.push_back(addr_of(i + 1));
            }
        }
        // The order is forced to just "t" with the cursor at 0 and no newcomers, so the tick
        // probes "t" without any shuffle draw.
        P::table(r.node()).order = {"t"};
        P::table(r.node()).newcomers.clear();
        P::cursor(r.node()) = 0;
        r.tick(SEC);
        r.timeout(SEC + 500 * MS);
        std::size_t to_heard = 0, asked = 0;
        for (const auto& d : r.take()) {
            if (d.kind != Out::Datagram || d.packet.all<msg::IndirectPing>().empty()) continue;
            ++asked;
            to_heard += std::find(heard.begin(), heard.end(), d.to) != heard.end();
        }
        // Every case has at least three live helpers, and three are asked each time.
        EXPECT_EQ(asked, 3u);
        // The helpers heard from are asked first. Only the remaining places go to members never
        // heard from.
        EXPECT_EQ(to_heard, std::min<std::size_t>(c.heard_helpers, 3)) << c.heard_helpers;
        if (c.hearing) {
            // A member that is no helper probes this node meanwhile.
            r.admit(SEC + 600 * MS, "w", at(99));
            r.datagram(SEC + 700 * MS, {msg::Ping{77, "self", "w", at(99)}}, at(99));
        }
        r.timeout(2 * SEC);
        // No Nack ever arrives, so the score depends only on who was asked and whether the node
        // heard from anyone else.
        EXPECT_EQ(r.node().counters().local_health, c.health)
            << c.hearing << " " << c.target_heard << " " << c.heard_helpers << "+" << c.unheard_helpers;
        // The target is suspected in every case. Only the charge to the score differs.
        EXPECT_EQ(r.node().table().find("t")->member.state, State::Suspect);
    }
}

TEST(ProbeHealth, SuspectMembersAreNotAskedToHelp) {
    Rig r;
    admit_many(r, 3);
    r.tick(SEC);
    const std::string target = P::probe(r.node())->target;
    std::vector<std::string> others;
    for (std::size_t i = 0; i < 3; ++i)
        if (name_of(i) != target) others.push_back(name_of(i));
    // One of the two possible helpers becomes suspect after the round starts and before the direct
    // deadline at 1.5 s, so only the other is asked.
    r.suspect(SEC + MS, others[0]);
    r.take();
    r.timeout(SEC + 500 * MS);
    const auto out = r.take();
    EXPECT_EQ(sent_to<msg::IndirectPing>(out, addr_by_name(r.node(), others[0])).size(), 0u);
    EXPECT_EQ(sent_to<msg::IndirectPing>(out, addr_by_name(r.node(), others[1])).size(), 1u);
    EXPECT_EQ(P::probe(r.node())->expected_nacks, 1u);
}

TEST(ProbeHealth, TickDueWithTheDeadlineSkipsTheIndirectStage) {
    Rig r;
    admit_many(r, 3);
    r.tick(SEC);
    r.take();
    // The driver comes back only when the next tick is due.
    r.timeout(2 * SEC);
    const auto out = r.take();
    for (const auto& d : out)
        EXPECT_TRUE(d.kind != Out::Datagram || d.packet.all<msg::IndirectPing>().empty());
    EXPECT_EQ(count_kind(out, Out::Connect), 0u);
    EXPECT_EQ(r.stats().indirect_probes, 0u);
    EXPECT_EQ(r.stats().tcp_pings, 0u);
    // A failed round with no indirect stage still fails, costs 1 and counts no missed Nacks.
    EXPECT_EQ(r.stats().probes_failed, 1u);
    EXPECT_EQ(r.stats().missed_nacks, 0u);
    EXPECT_EQ(r.node().counters().local_health, 1u);
}

TEST(ProbeHealth, LateAcksAndNacksAreIgnored) {
    Rig r;
    admit_many(r, 2);
    r.tick(SEC);
    const auto old_seq = P::probe(r.node())->seq;
    r.timeout(2 * SEC);  // the old round fails, a new one starts
    ASSERT_NE(P::probe(r.node())->seq, old_seq);
    r.take();
    // Both answers carry the seq of the round that was already judged. They change nothing in the
    // new round and are not forwarded anywhere.
    r.datagram(2 * SEC + MS, {msg::Ack{old_seq}, msg::Nack{old_seq}});
    EXPECT_FALSE(P::probe(r.node())->acked);
    EXPECT_EQ(P::probe(r.node())->nacks, 0u);
    EXPECT_EQ(count_kind(r.take(), Out::Datagram), 0u);
    EXPECT_EQ(r.stats().probes_failed, 1u);
}

// ----------------------------------------------------------------- fallback

TEST(ProbeFallback, AcksOnTheStreamCountOncePerRound) {
    struct Case {
        const char* name;
        bool udp_first;
        // Number of times the frame is delivered on the stream.
        int frames;
        bool two_in_frame;
        // Added to the round's seq, so 5 makes an Ack for another round.
        std::uint32_t seq_offset;
        // Expected value of stats().tcp_ping_acks.
        std::uint64_t tcp_acks;
        bool acked;
    };
    const Case cases[] = {
        {"one frame with two acks", false, 1, true, 0, 1, true},
        {"a second frame", false, 2, false, 0, 1, true},
        {"udp ack first", true, 1, false, 0, 0, true},
        {"ack for another seq", false, 1, false, 5, 0, false},
    };
    for (const auto& c : cases) {
        Rig r;
        admit_many(r, 1);
        r.tick(SEC);
        r.timeout(SEC + 500 * MS);
        const auto seq = P::probe(r.node())->seq;
        const StreamId s = *P::probe(r.node())->stream;
        r.take();
        if (c.udp_first) r.datagram(SEC + 600 * MS, {msg::Ack{seq}});
        // The frame starts with an Ack for seq + seq_offset and, in the two-acks case, adds a
        // second Ack for the round.
        std::vector<msg::Message> frame = {msg::Ack{seq + c.seq_offset}};
        if (c.two_in_frame) frame.push_back(msg::Ack{seq});
        for (int i = 0; i < c.frames; ++i) r.stream_data(SEC + 700 * MS, s, frame);
        // A stream Ack counts only while the round is still unacked and only once. A UDP Ack that
        // came first leaves nothing for the stream to count.
        EXPECT_EQ(r.stats().tcp_ping_acks, c.tcp_acks) << c.name;
        EXPECT_EQ(P::probe(r.node())->acked, c.acked) << c.name;
        // The first frame ends the stream; later ones find no record.
        const auto out = r.take();
        // The stream ends exactly once in every case, even when its only Ack names another seq.
        EXPECT_EQ(count_kind(out, Out::End), 1u) << c.name;
        EXPECT_FALSE(P::outbound(r.node()).contains(s));
        r.timeout(2 * SEC);
        // Only the wrong-seq case fails at the judging tick.
        EXPECT_EQ(r.stats().probes_failed, c.acked ? 0u : 1u) << c.name;
        // The stream was already ended by its first frame, so the judging tick has nothing left to
        // end.
        EXPECT_EQ(count_kind(r.take(), Out::End), 0u) << c.name;
    }
}

// -------------------------------------------------------------- answering

TEST(ProbeAnswer, PingIsAnsweredAtTheAddressItNames) {
    Rig r;
    r.admit(0, "a", at(2));
    r.take();
    r.datagram(SEC, {msg::Ping{77, "self", "a", at(2)}}, at(9));
    const auto out = r.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, at(2));
    ASSERT_FALSE(out[0].packet.messages.empty());
    const auto* ack =
        std::get_if<msg::Ack>(&static_cast<const msg::MessageVariant&>(out[0].packet.messages[0]));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->seq, 77u);
}

TEST(ProbeAnswer, AckCarriesUserBroadcastsOnlyToALiveSender) {
    for (const bool live : {true, false}) {
        Rig r;
        r.admit(0, "a", at(2));
        if (!live) r.kill(0, "a", "zed");
        // A user broadcast is queued before the Ping arrives.
        r.command(0, Command{Command::Broadcast{{1, 2, 3}}});
        r.take();
        r.datagram(SEC, {msg::Ping{77, "self", "a", at(2)}});
        const auto out = r.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].packet.all<msg::Ack>().size(), 1u);
        // The Ack always goes out. The queued broadcast rides along only when the sender is live.
        EXPECT_EQ(out[0].packet.all<msg::UserBroadcast>().size(), live ? 1u : 0u) << live;
    }
}

TEST(ProbeAnswer, PingForAnotherNameIsCountedNotAnswered) {
    Rig r;
    r.admit(0, "a", at(2));
    r.take();
    // The target "selff" is not the local name, so the Ping is only counted.
    r.datagram(SEC, {msg::Ping{77, "selff", "a", at(2)}});
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(r.stats().misdirected, 1u);
}

TEST(ProbeAnswer, PingOnAnInboundStream) {
    for (const bool ours : {true, false}) {
        Rig r;
        r.admit(0, "a", at(2));
        r.take();
        // The stream was opened by the peer. The answer goes back on it, and the node then ends
        // it.
        const StreamId in = StreamId::inbound(4);
        r.stream_data(SEC, in, {msg::Ping{5, ours ? "self" : "other", "a", at(2)}});
        const auto out = r.take();
        // An answered Ping produces an Ack frame and an End. A Ping for another name produces only
        // the End.
        ASSERT_EQ(out.size(), ours ? 2u : 1u);
        if (ours) {
            EXPECT_EQ(out[0].kind, Out::Frame);
            EXPECT_EQ(out[0].stream, in);
            const auto acks = out[0].packet.all<msg::Ack>();
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0].seq, 5u);
            EXPECT_EQ(out[0].packet.messages.size(), 1u);  // nothing piggy-backed
        }
        EXPECT_EQ(out.back().kind, Out::End);
        EXPECT_EQ(out.back().stream, in);
        EXPECT_EQ(r.stats().misdirected, ours ? 0u : 1u);
    }
}

TEST(ProbeAnswer, AfterLeaveProbesAreAnsweredButNoRoundStarts) {
    Rig r;
    admit_many(r, 2);
    r.tick(SEC);  // a round in flight when the Leave comes, its fallback open
    r.timeout(SEC + 500 * MS);
    const StreamId fallback = *P::probe(r.node())->stream;
    r.take();
    // The Leave cancels the round in flight and ends its fallback stream at once.
    r.command(SEC + 600 * MS, Command{Command::Leave{}});
    EXPECT_FALSE(P::probe(r.node()).has_value());
    const auto ended = r.take();
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(),
                            [&](const Out& o) { return o.kind == Out::End && o.stream == fallback; }));
    EXPECT_FALSE(P::outbound(r.node()).contains(fallback));
    r.take_events();
    const auto sent = r.stats().probes_sent;

    r.timeout(2 * SEC);
    EXPECT_FALSE(P::probe(r.node()).has_value());
    // Ticks keep being scheduled at the 1 s interval, but no round starts and no round is judged.
    EXPECT_EQ(P::probe_at(r.node()), 3 * SEC);
    EXPECT_EQ(r.stats().probes_sent, sent);
    EXPECT_EQ(r.stats().probes_failed, 0u);  // cancelled, not judged
    EXPECT_EQ(of_kind<Event::MemberSuspect>(r.take_events()).size(), 0u);
    for (const auto& d : r.take()) EXPECT_TRUE(d.kind != Out::Datagram || d.packet.all<msg::Ping>().empty());

    r.datagram(2 * SEC + MS, {msg::Ping{9, "self", "m0", addr_of(0)}});
    // Probes from others are still answered after the Leave.
    EXPECT_EQ(sent_to<msg::Ack>(r.take(), addr_of(0)).size(), 1u);
    // A request to help is also still served: a Ping goes out to m1 and a relay is recorded for
    // it.
    r.datagram(2 * SEC + 2 * MS, {msg::IndirectPing{4, "m1", addr_of(1), addr_of(0), true}});
    EXPECT_EQ(sent_to<msg::Ping>(r.take(), addr_of(1)).size(), 1u);
    EXPECT_EQ(P::relays(r.node()).size(), 1u);
}

// ------------------------------------------------------------------ relays

// A helper asked at 10 s by m0 to probe m1.
struct Helper {
    Rig rig;
    // Seq of the helper's own Ping to m1. An Ack carrying it is matched to the relay.
    std::uint32_t own = 0;
    static constexpr std::uint64_t T0 = 10 * SEC;

    explicit Helper(Config cfg = test_config(false), bool nack = true) : rig(cfg) {
        admit_many(rig, 2);
        rig.take();
        // m0 asks, with seq 42, for m1 to be probed, with or without a Nack.
        rig.datagram(T0, {msg::IndirectPing{42, "m1", addr_of(1), addr_of(0), nack}});
        const auto pings = sent_to<msg::Ping>(rig.take(), addr_of(1));
        EXPECT_EQ(pings.size(), 1u);
        if (pings.empty()) return;
        own = pings[0].seq;
        EXPECT_EQ(pings[0].target, "m1");
        EXPECT_EQ(pings[0].sender, "self");
        EXPECT_EQ(pings[0].sender_addr, SELF);
    }
};

TEST(ProbeRelay, NackAndExpiryFollowTheProbeSettings) {
    struct Case {
        std::uint64_t timeout_ms;
        std::uint64_t nack_ms;
    };
    // The relay always expires at the probe timeout. The Nack time does not grow with the timeout:
    // 800 ms gives 160 ms, the same as 200 ms.
    for (const auto c : {Case{500, 400}, Case{800, 160}, Case{200, 160}}) {
        auto cfg = test_config(false);
        cfg.probe_timeout = vostrel_core::Duration::from_millis(c.timeout_ms);
        Helper h(cfg);
        Rig& r = h.rig;
        const std::uint64_t nack_at = Helper::T0 + c.nack_ms * MS;
        const std::uint64_t gone_at = Helper::T0 + c.timeout_ms * MS;
        // The first wake-up asked of the driver is the Nack time.
        EXPECT_EQ(r.node().poll_timeout(), nack_at) << c.timeout_ms;
        r.timeout(nack_at - 1);
        EXPECT_TRUE(r.take().empty());
        r.timeout(nack_at);
        const auto out = r.take();
        ASSERT_EQ(out.size(), 1u) << c.timeout_ms;
        EXPECT_EQ(out[0].to, addr_of(0));
        // Nothing piggy-backed, though gossip is queued.
        ASSERT_EQ(out[0].packet.messages.size(), 1u);
        const auto nacks = out[0].packet.all<msg::Nack>();
        ASSERT_EQ(nacks.size(), 1u);
        EXPECT_EQ(nacks[0].seq, 42u);

        EXPECT_EQ(r.node().poll_timeout(), gone_at);
        r.timeout(gone_at - 1);
        // The relay is still kept one unit before the timeout and is gone at the timeout.
        EXPECT_EQ(P::relays(r.node()).size(), 1u);
        r.timeout(gone_at);
        EXPECT_TRUE(P::relays(r.node()).empty());
        r.datagram(gone_at + MS, {msg::Ack{h.own}});
        // An Ack arriving after expiry finds no relay and forwards nothing.
        EXPECT_TRUE(r.take().empty()) << c.timeout_ms;
    }
}

TEST(ProbeRelay, AckIsForwardedWithTheRequestersSeqOnce) {
    Helper h;
    Rig& r = h.rig;
    // The Ack carries the helper's own seq and reaches m0 rewritten to 42.
    r.datagram(Helper::T0 + 100 * MS, {msg::Ack{h.own}});
    const auto out = r.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, addr_of(0));
    const auto acks = out[0].packet.all<msg::Ack>();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seq, 42u);
    EXPECT_TRUE(P::relays(r.node()).empty());

    // A second Ack for the same seq finds no relay. Since the relay is gone, no Nack follows at
    // the 400 ms mark.
    r.datagram(Helper::T0 + 200 * MS, {msg::Ack{h.own}});
    r.timeout(Helper::T0 + 400 * MS);  // no Nack for an answered relay
    EXPECT_TRUE(r.take().empty());
}

TEST(ProbeRelay, WithoutTheNackFlagNoNackIsEverSent) {
    Helper h(test_config(false), false);
    Rig& r = h.rig;
    ASSERT_EQ(P::relays(r.node()).size(), 1u);
    // Without the flag no Nack time is set, so the only wake-up is expiry at 500 ms.
    EXPECT_FALSE(P::relays(r.node()).begin()->second.nack_at.has_value());
    EXPECT_EQ(r.node().poll_timeout(), Helper::T0 + 500 * MS);
    r.timeout(Helper::T0 + 400 * MS);
    r.timeout(Helper::T0 + 500 * MS);
    EXPECT_TRUE(r.take().empty());
    EXPECT_TRUE(P::relays(r.node()).empty());
}

TEST(ProbeRelay, NackAndExpiryDueTogetherStillSendTheNack) {
    Helper h;
    Rig& r = h.rig;
    // One wake-up past both the Nack time and the expiry still sends the Nack before the relay is
    // dropped.
    r.timeout(Helper::T0 + SEC);
    const auto nacks = sent_to<msg::Nack>(r.take(), addr_of(0));
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].seq, 42u);
    EXPECT_TRUE(P::relays(r.node()).empty());
}

TEST(ProbeRelay, LeftTargetIsAnsweredWithItsOwnDeparture) {
    Rig r;
    admit_many(r, 2);
    // m1 is brought to incarnation 3, then leaves at that incarnation, since the accuser is m1
    // itself.
    r.datagram(0, {msg::Alive{3, "m1", addr_of(1), {}, 1, 1, EPOCH}});
    r.kill(0, "m1", "m1", 3);
    ASSERT_EQ(r.node().table().find("m1")->member.state, State::Left);
    r.take();
    r.datagram(SEC, {msg::IndirectPing{42, "m1", addr_of(1), addr_of(0), true}});
    const auto out = r.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, addr_of(0));
    // The requester gets a Dead that names m1 as its own accuser, at the incarnation and epoch it
    // left with.
    const auto* dead =
        std::get_if<msg::Dead>(&static_cast<const msg::MessageVariant&>(out[0].packet.messages.at(0)));
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->name, "m1");
    EXPECT_EQ(dead->accuser, "m1");
    EXPECT_EQ(dead->incarnation, 3u);
    EXPECT_EQ(dead->epoch, EPOCH);
    EXPECT_TRUE(P::relays(r.node()).empty());
    // No Ping was sent, so no seq was used.
    EXPECT_EQ(P::next_seq(r.node()), 0u);
}

TEST(ProbeRelay, RequesterTheSendRuleRefusesIsIgnored) {
    Rig r;  // plaintext: only known addresses may be sent to
    admit_many(r, 1);
    r.take();
    // The requester's address is not known, so nothing is sent, no relay is kept, no seq is used
    // and no Nack follows later.
    r.datagram(SEC, {msg::IndirectPing{42, "m0", addr_of(0), STRANGER, true}});
    EXPECT_TRUE(r.take().empty());
    EXPECT_TRUE(P::relays(r.node()).empty());
    EXPECT_EQ(P::next_seq(r.node()), 0u);
    r.timeout(SEC + 400 * MS);
    EXPECT_TRUE(r.take().empty());

    // The same request carrying the requester's own Alive may be served.
    r.datagram(2 * SEC, {msg::Alive{0, "req", STRANGER, {}, 1, 1, EPOCH},
                         msg::IndirectPing{43, "m0", addr_of(0), STRANGER, true}});
    EXPECT_EQ(sent_to<msg::Ping>(r.take(), addr_of(0)).size(), 1u);
    EXPECT_EQ(P::relays(r.node()).size(), 1u);
}

// ---------------------------------------------------------------- cluster

// End to end: a crashed member is accused by the probes, declared dead when
// its suspicion runs out, and reclaimed at a tick once the reclaim age passed.
TEST(ProbeCluster, CrashedMemberIsSuspectedThenDeadThenReclaimed) {
    using vostrel_sim::Cluster;
    // The same scenario runs once unkeyed and once keyed.
    for (const bool keyed : {false, true}) {
        Cluster c(5);
        const auto cfg = test_config(keyed);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.add(cfg, "c");
        c.join(1, {0});
        c.join(2, {0});
        ASSERT_TRUE(c.run_until([&] { return c.converged(); }, 30 * vostrel_sim::SEC)) << keyed;
        c.clear_events(0);
        // The crashed member is node 2, "c". The test watches what node 0 sees.
        c.crash(2);
        const auto dead_at = [&]() -> std::optional<std::uint64_t> {
            for (const auto& e : c.events(0))
                if (const auto* d = std::get_if<Event::MemberDead>(&e.event.v); d && d->member.name == "c")
                    return e.at;
            return std::nullopt;
        };
        ASSERT_TRUE(c.run_until([&] { return dead_at().has_value(); }, 60 * vostrel_sim::SEC)) << keyed;
        bool suspected_first = false;
        for (const auto& e : c.events(0)) {
            if (const auto* s = std::get_if<Event::MemberSuspect>(&e.event.v); s && s->member.name == "c") {
                // The first suspicion of "c" on node 0 must come before its death.
                suspected_first = e.at < *dead_at();
                break;
            }
        }
        EXPECT_TRUE(suspected_first) << keyed;
        // At least one survivor must record failed probes.
        EXPECT_GT(c.node(0).counters().stats.probes_failed + c.node(1).counters().stats.probes_failed, 0u);

        const auto gone = [&] { return c.node(0).table().find("c") == nullptr; };
        ASSERT_TRUE(c.run_until(gone, 60 * vostrel_sim::SEC)) << keyed;
        // Reclaim age: max(dead_reclaim 30 s, replay window 30 s); the tick
        // that removes it comes at most one stretched interval later.
        const std::uint64_t waited = c.now() - *dead_at();
        EXPECT_GE(waited, 30 * vostrel_sim::SEC) << keyed;
        EXPECT_LE(waited, (30 + 9) * vostrel_sim::SEC) << keyed;
        // Once reclaimed, the dead member no longer appears in node 0's view.
        EXPECT_EQ(c.view(0), (std::vector<std::string>{"a", "b"})) << keyed;
    }
}

}  // namespace
