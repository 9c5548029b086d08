// The timer step: its fixed order, the catch-up rule of the periodic rounds,
// suspicion expiry and the reclaim of dead and left members, driven by hand
// against one engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace {

namespace msg = vostrel_proto::message;
using msg::State;
using vostrel_core::Command;
using vostrel_core::Duration;
using vostrel_core::Node;
using vostrel_core::config::Config;
using vostrel_core::config::test_config;
using vostrel_core::event::Event;
using vostrel_core::io::StreamEvent;
using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;
using vostrel_test::at;
using vostrel_test::count_kind;
using vostrel_test::MS;
using vostrel_test::of_kind;
using vostrel_test::Out;
using vostrel_test::Rig;
using vostrel_test::SEC;
using P = vostrel_core::Peek<vostrel_core::ProbeView>;

// Drives one engine by hand through its timer step, checking the behaviour these expectations
// encode. Periodic push-pull and reconnect rounds skip missed grid points instead of replaying
// them. Within one step every due action runs in a fixed place. An expired suspicion makes the
// member Dead by the local node. Dead and left members are reclaimed only at a probe tick.
// Outbound streams end at their deadline. Each test builds a fresh TimerRig, sets deadlines
// through the Peek accessors, calls timeout at chosen instants and inspects the output taken since
// the last take.
constexpr std::uint64_t EPOCH = Rig::EPOCH;

// The timer tests draw from a generator seed of their own.
struct TimerRig : Rig {
    // Forwards to Rig with the fixed seed 23, so every test here sees the same random draws; the
    // configuration and the manual flag are passed through unchanged.
    explicit TimerRig(Config cfg = test_config(false), bool manual = true)
        : Rig(std::move(cfg), manual, 23) {}
};

// The addresses that push-pull streams were opened to, in order.
std::vector<SockAddr> exchanges(const std::vector<Out>& out) {
    // A stream's address is learnt only from a Connect in the same output, so frames on streams
    // opened earlier are ignored. Each frame that carries at least one PushPull adds one entry, so
    // two such frames on one stream yield its address twice.
    std::map<std::uint64_t, SockAddr> opened;
    std::vector<SockAddr> r;
    for (const auto& o : out) {
        if (o.kind == Out::Connect) opened[o.stream.value] = o.to;
        if (o.kind == Out::Frame && opened.contains(o.stream.value) && !o.packet.all<msg::PushPull>().empty())
            r.push_back(opened[o.stream.value]);
    }
    return r;
}

// Returns the first queued gossip about the name in the queue's rank order, or nullptr when none
// is queued.
const vostrel_core::broadcast::Gossip* queued_about(Node& n, std::string_view name) {
    for (const auto& [rank, q] : P::gossip(n).queue())
        if (q.gossip.name == name) return &q.gossip;
    return nullptr;
}

// ---------------------------------------------------------------- catch-up

TEST(TimerCatchUp, PeriodicRoundsRunOnceAndKeepTheirGrid) {
    // due is the deadline planted before the step, step is the instant timeout is called at, and
    // next is the deadline the test expects afterwards.
    struct Case {
        std::uint64_t due;
        std::uint64_t step;
        std::uint64_t next;
    };
    // With the 30 s interval seen below (2 s becomes 32 s), the grid from 10 s is 10, 40, 70, 100
    // and so on; next is the first grid point strictly after step. For a step at 75 s that is 100
    // s. A step landing exactly on 100 s gives 130 s, and one at 1 ns before 40 s gives 40 s.
    const Case cases[] = {
        {10 * SEC, 75 * SEC, 100 * SEC},  // two rounds missed: skipped, not replayed
        {10 * SEC, 100 * SEC, 130 * SEC},
        {10 * SEC, 10 * SEC, 40 * SEC},
        {10 * SEC, 40 * SEC - 1, 40 * SEC},
    };
    for (const bool reconnect : {false, true}) {
        for (const auto& c : cases) {
            TimerRig r;
            r.admit(0, "a", at(2));
            if (reconnect) {
                r.admit(0, "gone", at(3));
                r.kill(0, "a", "zed");
                r.kill(0, "gone", "gone");  // left members are never reconnected to
            }
            auto& deadline = reconnect ? P::reconnect_at(r.node()) : P::push_pull_at(r.node());
            deadline = c.due;
            // Drops the output of admission and killing, so exchanges sees only what the step
            // produced.
            r.take();
            r.timeout(c.step);
            // Exactly one exchange even when several grid points were missed: the round runs once,
            // not once per missed point.
            EXPECT_EQ(exchanges(r.take()), std::vector<SockAddr>{at(2)}) << reconnect << " " << c.step;
            EXPECT_EQ(deadline, c.next) << reconnect << " " << c.step;
            // Not due again until the next grid point.
            r.timeout(c.next - 1);
            EXPECT_TRUE(exchanges(r.take()).empty());
            // At exactly the grid point the round is due again and opens one more exchange.
            r.timeout(c.next);
            EXPECT_EQ(exchanges(r.take()).size(), 1u);
        }
    }
}

// Emptying the gossip queue makes the passed gossip deadline inert: it neither wakes the driver
// nor sends, yet it still moves along its grid when a later step runs.
TEST(TimerCatchUp, PassedGossipDeadlineRunsAtTheNextStepWithoutSending) {
    TimerRig r;
    r.admit(0, "a", at(2));
    auto& queue = P::gossip(r.node());
    // Both the local and the admitted member's Alive gossip are removed, leaving the queue empty.
    queue.remove("self");
    queue.remove("a");
    ASSERT_TRUE(queue.empty());
    P::gossip_at(r.node()) = 1 * SEC;
    P::probe_at(r.node()) = 5 * SEC;
    r.take();
    // With nothing queued the passed gossip deadline does not wake the driver.
    EXPECT_EQ(r.node().poll_timeout(), 5 * SEC);
    // The generator state is captured to show that the empty gossip round made no random draw.
    const auto before = P::rng(r.node()).state();
    r.timeout(5 * SEC);
    // Only the probe; the gossip round sent nothing and drew nothing.
    const auto out = r.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packet.all<msg::Ping>().size(), 1u);
    EXPECT_EQ(out[0].packet.messages.size(), 1u);
    EXPECT_EQ(P::rng(r.node()).state(), before);
    // 1 s plus 21 steps of 200 ms is 5.2 s, the first point of the gossip grid after the 5 s step.
    EXPECT_EQ(P::gossip_at(r.node()), 5200 * MS);  // 1 s + 21 x 200 ms
}

// With both intervals zero the periodic deadlines stay unset. Two hundred seconds of probing never
// open a stream, while inbound exchanges and a Join still work.
TEST(TimerCatchUp, ZeroIntervalsNeverStartAPeriodicExchange) {
    auto cfg = test_config(false);
    cfg.push_pull_interval = Duration{};
    cfg.reconnect_interval = Duration{};
    TimerRig r(cfg, false);
    EXPECT_FALSE(P::push_pull_at(r.node()).has_value());
    EXPECT_FALSE(P::reconnect_at(r.node()).has_value());
    r.admit(0, "a", at(2));
    r.admit(0, "b", at(3));
    r.kill(0, "b", "zed");
    std::size_t connects = 0;
    std::uint64_t t = 0;
    // The step bound stops the loop if time stops advancing. The loop ends once t reaches 200 s.
    for (int steps = 0; steps < 5000 && t < 200 * SEC; ++steps) {
        // max keeps t from moving backwards if poll_timeout reports a deadline already passed.
        t = std::max(t, r.node().poll_timeout());
        r.timeout(t);
        for (const auto& o : r.take()) {
            if (o.kind == Out::Connect) ++connects;
            // Every Ping is answered with its Ack at the same instant, so the probe rounds keep
            // succeeding while the loop counts Connects.
            if (o.kind == Out::Datagram)
                for (const auto& p : o.packet.all<msg::Ping>()) r.datagram(t, {msg::Ack{p.seq}});
        }
    }
    EXPECT_GE(t, 200 * SEC);
    EXPECT_EQ(connects, 0u);
    EXPECT_GE(r.stats().probes_sent, 150u);

    // Exchanges others start are still served, and a join still connects.
    const msg::Record rec{msg::Alive{0, "q", at(9), {}, 1, 1, EPOCH}, State::Alive};
    // One PushPull record for q arrives on an inbound stream; the engine is expected to serve it
    // even though it never starts exchanges itself.
    r.stream_data(t, StreamId::inbound(1), {msg::PushPull::from_records(false, std::span(&rec, 1))});
    EXPECT_EQ(r.stats().push_pulls_served, 1u);
    // Join opens exactly one Connect, to the seed at 10.0.0.60.
    r.command(t, Command{Command::Join{{at(60)}}});
    EXPECT_EQ(count_kind(r.take(), Out::Connect), 1u);
}

// After Leave, both periodic deadlines still advance by one 30 s interval (2 s to 32 s), but
// neither round opens a stream.
TEST(TimerCatchUp, AfterLeaveRoundsMoveButOpenNothing) {
    TimerRig r;
    r.admit(0, "a", at(2));
    r.admit(0, "b", at(3));
    r.kill(0, "b", "zed");
    r.command(SEC, Command{Command::Leave{}});
    P::push_pull_at(r.node()) = 2 * SEC;
    P::reconnect_at(r.node()) = 2 * SEC;
    r.take();
    r.timeout(2 * SEC);
    EXPECT_EQ(count_kind(r.take(), Out::Connect), 0u);
    EXPECT_EQ(P::push_pull_at(r.node()), 32 * SEC);
    EXPECT_EQ(P::reconnect_at(r.node()), 32 * SEC);
}

// ------------------------------------------------------------------ order

std::string describe(const Out& o) {
    // Renders each output kind as a short string for the order test; End uses the stream's debug
    // text. The trailing return covers a kind outside the enumerators.
    switch (o.kind) {
        case Out::Datagram: return "datagram " + o.to.to_string();
        case Out::Connect: return "connect " + o.to.to_string();
        case Out::Frame: return "frame";
        case Out::End: return "end " + o.stream.debug();
    }
    return "";
}

// A relay timer and a probe round's direct deadline fall in the same step. The relay's Nack must
// be emitted first, on its own, before the indirect stage sends its IndirectPing requests.
TEST(TimerOrder, RelayTimersRunBeforeTheIndirectStage) {
    TimerRig r;
    r.admit(0, "r", at(2));
    r.admit(0, "s", at(3));
    r.admit(0, "t", at(4));
    r.tick(SEC);
    // A relay request about t arrives at 1.1 s. With the Nack due at 1.5 s, the relay timer
    // evidently runs 400 ms, the same gap the next test uses.
    r.datagram(SEC + 100 * MS, {msg::IndirectPing{42, "t", at(4), at(2), true}});
    r.take();
    // The relay's Nack and the round's direct deadline both fall at 1.5 s.
    r.timeout(SEC + 500 * MS);
    const auto out = r.take();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].to, at(2));
    ASSERT_EQ(out[0].packet.all<msg::Nack>().size(), 1u);
    EXPECT_EQ(out[0].packet.messages.size(), 1u);
    // The test expects two IndirectPing requests in total across the datagrams that follow the
    // Nack.
    std::size_t asked = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].kind == Out::Datagram) asked += out[i].packet.all<msg::IndirectPing>().size();
    EXPECT_EQ(asked, 2u);
}

// Every timer-driven action is made due at N. The expected head of the output fixes their order:
// relay Nack, probe tick, suspicion expiry, stream timeouts, join retry, push-pull, reconnect,
// then gossip.
TEST(TimerOrder, OneStepRunsEveryDueActionInItsFixedPlace) {
    constexpr std::uint64_t N = 100 * SEC;
    TimerRig r;
    r.admit(0, "r", at(2));
    r.admit(0, "s", at(3));
    r.admit(0, "d", at(4));
    for (const char* name : {"r", "s", "d"}) r.hear(name);

    // A push-pull stream whose deadline (opening + tcp_timeout) falls at N.
    P::push_pull_at(r.node()) = N - 10 * SEC;
    // Opens the push-pull stream whose deadline, with the 10 s stream timeout, lands on N.
    r.timeout(N - 10 * SEC);
    ASSERT_EQ(P::outbound(r.node()).size(), 1u);
    const StreamId timed_out = P::outbound(r.node()).begin()->first;

    // d dies at N minus 5 s and becomes a reconnect candidate.
    r.kill(N - 5 * SEC, "d", "zed");
    // A seed that failed one probe interval before N, so its retry is due.
    r.command(N - 1500 * MS, Command{Command::Join{{at(60)}}});
    StreamId seed{};
    for (const auto& [id, out] : P::outbound(r.node()))
        if (out.addr == at(60)) seed = id;
    // The seed's stream fails at N minus 1 s, so its retry falls at N. It is one of the two
    // push-pull failures counted at the end.
    r.stream_event(N - SEC, seed, StreamEvent{StreamEvent::Failed{}});
    // s is suspect, its suspicion expiring at N.
    r.datagram(N - 2 * SEC, {msg::Suspect{0, "s", "zed", EPOCH}});
    // The suspicion's deadline is forced to N so the expiry competes in the same step.
    P::suspicions(r.node()).set_deadline("s", N);
    // A relay for r whose Nack is due at N.
    r.datagram(N - 400 * MS, {msg::IndirectPing{42, "s", at(3), at(2), true}});
    // The tick probes s first.
    P::table(r.node()).order = {"s", "r"};
    // Clearing newcomers and setting the cursor to 0 make the tick probe s, the first name in the
    // order.
    P::table(r.node()).newcomers.clear();
    P::cursor(r.node()) = 0;
    P::probe_at(r.node()) = N;
    P::push_pull_at(r.node()) = N;
    P::reconnect_at(r.node()) = N;
    P::gossip_at(r.node()) = N;
    // Output and events from the setup are discarded so the step's output stands alone.
    r.take();
    r.take_events();

    r.timeout(N);
    const auto out = r.take();
    std::vector<std::string> seen;
    for (const auto& o : out) seen.push_back(describe(o));
    // At least nine head entries plus one gossip datagram after them.
    ASSERT_GE(out.size(), 10u);
    const std::vector<std::string> head(seen.begin(), seen.begin() + 9);
    const std::string reconnected = seen[7];
    EXPECT_TRUE(reconnected == "connect 10.0.0.3:7946" || reconnected == "connect 10.0.0.4:7946")
        << reconnected;
    const std::vector<std::string> want = {
        "datagram 10.0.0.2:7946",    // relay timers: the Nack
        "datagram 10.0.0.3:7946",    // probe tick: s is still suspect
        "end " + timed_out.debug(),  // stream timeouts, after the expiry
        "connect 10.0.0.60:7946",    // join retry
        "frame",
        "connect 10.0.0.2:7946",  // push-pull: only r is live now
        "frame",
        reconnected,  // reconnect: one of the dead
        "frame",
    };
    EXPECT_EQ(head, want);
    EXPECT_EQ(out[0].packet.all<msg::Nack>().size(), 1u);
    EXPECT_EQ(out[1].packet.all<msg::Ping>().size(), 1u);

    // The expiry came after the tick and before the gossip round, which
    // carries its Dead claim.
    bool dead_gossiped = false;
    // Everything after the head must be a datagram, and one of them carries the Dead claim about s
    // made by the local node.
    for (std::size_t i = 9; i < out.size(); ++i) {
        EXPECT_EQ(out[i].kind, Out::Datagram) << seen[i];
        for (const auto& d : out[i].packet.all<msg::Dead>())
            dead_gossiped = dead_gossiped || (d.name == "s" && d.accuser == "self");
    }
    EXPECT_TRUE(dead_gossiped);
    // No earlier datagram may carry a Dead about s; the expiry's claim is sent only by the gossip
    // round.
    for (std::size_t i = 0; i < 9; ++i) {
        if (out[i].kind != Out::Datagram) continue;
        for (const auto& d : out[i].packet.all<msg::Dead>()) EXPECT_NE(d.name, "s") << i;
    }
    EXPECT_EQ(r.node().table().find("s")->member.state, State::Dead);
    EXPECT_EQ(r.stats().push_pull_failures, 2u);  // the seed and the timed-out stream
}

// Leave's CommandDone fires in the step whose gossip round sends the fourth copy. The Leave
// command's own round sends the first copy, and each later gossip step adds one.
TEST(TimerOrder, LeaveCompletesInTheStepWhoseGossipSentTheLastCopy) {
    TimerRig r;
    r.admit(0, "a", at(2));
    r.command(SEC, Command{Command::Leave{}});  // its own gossip round sends copy 1 of 4
    ASSERT_TRUE(of_kind<Event::CommandDone>(r.take_events()).empty());
    P::gossip_at(r.node()) = 2 * SEC;
    for (int copy = 2; copy <= 4; ++copy) {
        // Each step runs at the current gossip deadline, so each runs exactly one gossip round.
        r.timeout(P::gossip_at(r.node()));
        EXPECT_EQ(of_kind<Event::CommandDone>(r.take_events()).size(), copy == 4 ? 1u : 0u) << copy;
    }
}

// ----------------------------------------------------------------- expiry

TEST(TimerExpiry, ExpiredSuspicionDeclaresTheMemberDeadByTheLocalNode) {
    // The suspicion carries the member's incarnation 3. At its deadline the member turns Dead and
    // the timer is removed. The queued Dead gossip names the local node as accuser and keeps
    // incarnation 3 and the epoch.
    TimerRig r;
    r.admit(0, "a", at(2), 3);
    r.datagram(SEC, {msg::Suspect{3, "a", "zed", EPOCH}});
    const std::uint64_t deadline = P::suspicions(r.node()).at("a").deadline;
    r.take_events();
    // One nanosecond before the deadline the member is still Suspect.
    r.timeout(deadline - 1);
    EXPECT_EQ(r.node().table().find("a")->member.state, State::Suspect);
    r.timeout(deadline);
    EXPECT_EQ(r.node().table().find("a")->member.state, State::Dead);
    EXPECT_FALSE(P::suspicions(r.node()).contains("a"));
    EXPECT_EQ(of_kind<Event::MemberDead>(r.take_events()).size(), 1u);
    const auto* g = queued_about(r.node(), "a");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, vostrel_core::broadcast::Gossip::Kind::Dead);
    EXPECT_EQ(g->accuser, "self");
    EXPECT_EQ(g->incarnation, 3u);
    EXPECT_EQ(g->epoch, EPOCH);
}

TEST(TimerExpiry, ExpiriesRunInNameOrderAndSpareMembersNoLongerSuspect) {
    // Several expiries in one step are handled in name order, not deadline order. b's deadline is
    // earlier, yet a's MemberDead comes first. A timer on a member that is not suspect is removed
    // without killing it.
    TimerRig r;
    r.admit(0, "a", at(2));
    r.admit(0, "b", at(3));
    r.admit(0, "c", at(4));
    r.datagram(SEC, {msg::Suspect{0, "b", "zed", EPOCH}});
    r.datagram(2 * SEC, {msg::Suspect{0, "a", "zed", EPOCH}});
    // A stray timer on a member that is alive.
    auto stray = vostrel_core::suspicion::Suspicion::unreported(test_config(false), 4, SEC);
    // Plants a suspicion timer on c, which is alive, without any Suspect message.
    P::suspicions(r.node()).insert_or_assign("c", stray);
    const auto& s = P::suspicions(r.node());
    const std::uint64_t last = std::max({s.at("a").deadline, s.at("b").deadline, s.at("c").deadline});
    ASSERT_LT(s.at("b").deadline, s.at("a").deadline);
    r.take_events();
    // A single step at the latest deadline makes all three timers due at once.
    r.timeout(last);
    const auto dead = of_kind<Event::MemberDead>(r.take_events());
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead[0].member.name, "a");
    EXPECT_EQ(dead[1].member.name, "b");
    EXPECT_TRUE(P::suspicions(r.node()).empty());
    // c stays Alive, and its queued gossip is still the Alive from admission.
    EXPECT_EQ(r.node().table().find("c")->member.state, State::Alive);
    EXPECT_EQ(queued_about(r.node(), "c")->kind, vostrel_core::broadcast::Gossip::Kind::Alive);
}

// ---------------------------------------------------------------- reclaim

TEST(TimerReclaim, DeadAndLeftGoAtTheFirstTickAfterTheReclaimAge) {
    // Each case gives the configured dead reclaim and TCP timeout, in seconds, and the age after
    // death at which the test expects both entries to be reclaimed. b is killed with itself as
    // accuser, so it stands for a left member.
    struct Case {
        std::uint64_t dead_reclaim_s;
        std::uint64_t tcp_timeout_s;
        std::uint64_t age_s;
    };
    for (const auto c : {Case{30, 20, 40}, Case{0, 10, 30}, Case{50, 10, 50}}) {
        auto cfg = test_config(false);
        cfg.dead_reclaim = Duration::from_secs(c.dead_reclaim_s);
        cfg.tcp_timeout = Duration::from_secs(c.tcp_timeout_s);
        TimerRig r(cfg);
        r.admit(0, "a", at(2));
        r.admit(0, "b", at(3));
        const std::uint64_t died = 100 * SEC, age = c.age_s * SEC;
        r.kill(died, "a", "zed");
        r.kill(died, "b", "b");
        // A tick 1 ms before the age keeps both entries.
        r.tick(died + age - MS);
        EXPECT_EQ(r.node().table().size(), 2u) << c.age_s;
        // Reclaim runs with the probe tick only.
        P::probe_at(r.node()) = died + age + 300 * MS;
        // A step exactly at the age that is not a probe tick reclaims nothing.
        r.timeout(died + age);
        EXPECT_EQ(r.node().table().size(), 2u) << c.age_s;
        // The probe tick 300 ms later removes both entries and their address index entries.
        r.timeout(died + age + 300 * MS);
        EXPECT_EQ(r.node().table().size(), 0u) << c.age_s;
        EXPECT_FALSE(r.node().table().knows_addr(at(2)));
        EXPECT_FALSE(r.node().table().knows_addr(at(3)));
    }
}

// A member that died and came back Alive, here with incarnation 1, is never reclaimed, not even
// hundreds of seconds later.
TEST(TimerReclaim, MemberBackAliveIsNeverReclaimed) {
    TimerRig r;
    r.admit(0, "a", at(2));
    r.kill(SEC, "a", "zed");
    r.datagram(11 * SEC, {msg::Alive{1, "a", at(2), {}, 1, 1, EPOCH}});
    for (const std::uint64_t t : {31 * SEC, 41 * SEC, 400 * SEC}) {
        r.tick(t);
        ASSERT_NE(r.node().table().find("a"), nullptr) << t;
    }
}

// Two entries share 10.0.0.2. Reclaiming one must leave the address indexed for the other. Only
// after both are gone is the address unknown.
TEST(TimerReclaim, SharedAddressStaysIndexedForTheOtherEntry) {
    TimerRig r;
    r.admit(0, "a", at(2));
    r.admit(0, "b", at(2));
    ASSERT_EQ(r.node().table().addr_count(at(2)), 2u);
    r.kill(SEC, "a", "zed");
    // 30 s after a's death at 1 s, a is reclaimed and the address count drops from 2 to 1.
    r.tick(31 * SEC);
    EXPECT_EQ(r.node().table().find("a"), nullptr);
    EXPECT_EQ(r.node().table().addr_count(at(2)), 1u);
    r.kill(32 * SEC, "b", "zed");
    r.tick(62 * SEC);
    EXPECT_EQ(r.node().table().size(), 0u);
    EXPECT_FALSE(r.node().table().knows_addr(at(2)));
}

// On a probe tick the engine drops a broadcast window whose origin is not in the table. ghost goes
// at once, while a's window lasts until a itself is reclaimed.
TEST(TimerReclaim, BroadcastWindowsOfOriginsNoLongerKnownAreDropped) {
    TimerRig r;
    r.admit(0, "a", at(2));
    r.admit(0, "b", at(3));
    r.kill(SEC, "a", "zed");
    auto& seen = P::users(r.node()).seen;
    for (const char* origin : {"a", "b", "ghost"}) seen[origin].reset(EPOCH, 1);
    // Nothing is reclaimed yet; the window of a name never in the table goes.
    r.tick(2 * SEC);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.contains("a"));
    // At 31 s, 30 s after its death, a is reclaimed and its window goes with it.
    r.tick(31 * SEC);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.contains("b"));
}

// ---------------------------------------------------------- stream timeouts

TEST(TimerStreams, OutboundStreamIsEndedAtItsDeadline) {
    // An outbound push-pull stream opened at 1 s is ended at 11 s, its deadline, and not a
    // nanosecond earlier. The ending counts as a push-pull failure.
    TimerRig r;
    r.admit(0, "a", at(2));
    P::push_pull_at(r.node()) = SEC;
    r.timeout(SEC);
    ASSERT_EQ(P::outbound(r.node()).size(), 1u);
    const StreamId s = P::outbound(r.node()).begin()->first;
    // Unsetting the push-pull deadline keeps another round from opening a second stream during the
    // wait.
    P::push_pull_at(r.node()).reset();
    r.take();
    r.timeout(11 * SEC - 1);
    EXPECT_TRUE(r.take().empty());
    r.timeout(11 * SEC);
    const auto out = r.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, Out::End);
    EXPECT_EQ(out[0].stream, s);
    EXPECT_EQ(r.stats().push_pull_failures, 1u);
    EXPECT_TRUE(P::outbound(r.node()).empty());
}

}  // namespace
