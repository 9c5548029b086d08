// The invariants that random schedules are checked against: each one fails
// on the fault it is there for, and stays quiet when the fault was one the
// protocol is allowed to suffer (reported loss, a member that left).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_support.hpp"
#include "engine_support.hpp"
#include "invariants.hpp"
#include "sim.hpp"

namespace vostrel_core {

template <>
struct Peek<struct InvariantsTestView> {
    static table::Table& table(Node& n) { return n.table_; }
};

}  // namespace vostrel_core

namespace {

namespace core = vostrel_core;
using core::Command;
using core::event::Event;
using core::member::Member;
using vostrel_proto::message::State;
using vostrel_sim::Bounds;
using vostrel_sim::Cluster;
using vostrel_sim::Invariants;
using vostrel_sim::MS;
using vostrel_sim::SEC;

std::vector<std::string> names(const Invariants& inv) {
    std::vector<std::string> out;
    for (const auto& f : inv.failures()) out.push_back(f.invariant);
    return out;
}

bool has(const Invariants& inv, const std::string& name) {
    const auto v = names(inv);
    return std::find(v.begin(), v.end(), name) != v.end();
}

// A small cluster whose every event and call the invariants see; `tamper`
// may hand an event over twice.
struct Watched {
    core::config::Config cfg = core::config::test_config(true);
    Cluster cl;
    Invariants inv;
    bool duplicate_messages = false;

    explicit Watched(std::size_t n, std::uint64_t seed = 3) : cl(seed), inv(Bounds::of(cfg, n + 1)) {
        cl.set_event_sink([this](std::size_t i, Event&& e) {
            inv.event(i, cl.now(), e);
            if (duplicate_messages && std::holds_alternative<Event::UserMessage>(e.v))
                inv.event(i, cl.now(), e);
        });
        cl.set_after_call([this](std::size_t i) { inv.after_call(i, cl.node(i), cl.now()); });
        for (std::size_t i = 0; i < n; ++i) {
            cl.add(cfg, "n" + std::to_string(i));
            inv.started(i, cl.node(i), cl.now(), 0);
        }
        for (std::size_t i = 1; i < n; ++i) cl.join(i, {0});
    }
    std::vector<const core::Node*> engines() const {
        std::vector<const core::Node*> v;
        for (std::size_t i = 0; i < cl.size(); ++i) v.push_back(&cl.node(i));
        return v;
    }
    bool settle() {
        return cl.run_until([&] { return inv.divergence(engines()).empty(); }, 60 * SEC, SIZE_MAX);
    }
    void scan() {
        for (std::size_t i = 0; i < cl.size(); ++i) inv.scan(i, cl.node(i), cl.local_now(i), cl.now());
    }
    void send(std::size_t from, std::size_t to, std::uint64_t id, std::size_t size) {
        std::vector<std::uint8_t> data(size, 0);
        for (std::size_t k = 0; k < 8; ++k) data[k] = std::uint8_t(id >> (56 - 8 * k));
        const auto epoch = cl.node(to).local_member().epoch;
        inv.sent(id, from, to, epoch, cl.now(), true);
        cl.command(from, Command{Command::Send{cl.node(to).local_member().name, std::move(data), 0}});
    }
};

TEST(Invariants, ASettledClusterBreaksNone) {
    Watched w(5);
    ASSERT_TRUE(w.settle()) << w.inv.divergence(w.engines());
    w.cl.run_for(w.inv.bounds().death_window);
    w.send(1, 2, 7, 100);
    w.send(3, 4, 8, 20000);  // by stream
    w.cl.command(2, Command{Command::SetMeta{{4, 'z', 'o', 'n', 'e', 1, 'b'}}});
    w.inv.leaving(4, w.cl.node(4), w.cl.now());
    w.cl.command(4, Command{Command::Leave{}});
    w.cl.run_for(w.inv.bounds().delivery + SEC);
    w.inv.deadlines(w.cl.now());
    w.scan();
    for (const auto& f : w.inv.failures()) ADD_FAILURE() << f.invariant << ": " << f.what;
}

TEST(Invariants, UserMessagesAreDeliveredOnceBetweenCleanMembers) {
    struct Case {
        const char* what;
        bool duplicate;
        bool drop;
        bool drop_reported;
        bool fails;
    };
    for (const auto& k : {Case{"delivered once", false, false, false, false},
                          Case{"delivered twice", true, false, false, true},
                          Case{"lost without a fault", false, true, false, true},
                          Case{"lost under a reported fault", false, true, true, false}}) {
        Watched w(4);
        ASSERT_TRUE(w.settle()) << k.what;
        w.cl.run_for(w.inv.bounds().death_window);
        w.duplicate_messages = k.duplicate;
        if (k.drop) w.cl.link(1, 2).loss = 1.0;
        if (k.drop_reported) w.inv.fault_began({1, 2}, w.cl.now());
        w.send(1, 2, 11, 64);
        w.cl.link(1, 2).loss = 0.0;
        if (k.drop_reported) w.inv.fault_ended({1, 2}, w.cl.now());
        w.cl.run_for(w.inv.bounds().delivery + SEC);
        w.inv.deadlines(w.cl.now());
        EXPECT_EQ(has(w.inv, "user messages"), k.fails) << k.what;
    }
}

TEST(Invariants, DeathOfAMemberWithCleanLinksIsFalse) {
    // A member whose datagrams all vanish is declared dead; only the fault
    // report tells the invariant that this was loss, not a wrong verdict.
    for (bool reported : {false, true}) {
        Watched w(5);
        ASSERT_TRUE(w.settle());
        w.cl.run_for(w.inv.bounds().death_window);
        // Every link of node 3 is lossy, and each of them is a link of its peer too.
        if (reported) w.inv.fault_began({0, 1, 2, 3, 4}, w.cl.now());
        w.cl.set_stream_loss(true);  // or the fallback ping over TCP gets through
        for (std::size_t j = 0; j < 5; ++j)
            if (j != 3) w.cl.link(3, j).loss = w.cl.link(j, 3).loss = 1.0;
        bool dead = false;
        w.cl.set_event_sink([&](std::size_t i, Event&& e) {
            dead = dead || std::holds_alternative<Event::MemberDead>(e.v);
            w.inv.event(i, w.cl.now(), e);
        });
        ASSERT_TRUE(w.cl.run_until([&] { return dead; }, 120 * SEC, SIZE_MAX)) << reported;
        EXPECT_EQ(has(w.inv, "no false death"), !reported) << reported;
    }
}

// Without keys a member answers only the addresses its table holds, so one
// that forgot the others cannot answer their probes however clean its
// links: its death then is no false one.
TEST(Invariants, APlaintextMemberThatForgotTheOthersMayDie) {
    for (bool knows : {true, false}) {
        const auto cfg = core::config::test_config(false);
        Cluster cl(2);
        for (const char* n : {"obs", "m"}) cl.add(cfg, n);
        if (knows) {
            core::table::Entry e;
            e.member = cl.node(0).local_member();
            core::Peek<core::InvariantsTestView>::table(cl.node(1)).insert(e);
        }
        Invariants inv(Bounds::of(cfg, 3));
        const std::uint64_t t0 = 10 * inv.bounds().death_window;
        inv.started(0, cl.node(0), 0, 0);
        inv.started(1, cl.node(1), 0, 0);
        inv.after_call(1, cl.node(1), MS);
        Member m = cl.node(1).local_member();
        inv.event(0, MS, Event{Event::MemberJoined{m}});
        m.state = State::Dead;
        inv.event(0, t0, Event{Event::MemberDead{m}});
        EXPECT_EQ(has(inv, "no false death"), knows) << knows;
    }
}

// A sealed Ping from `from` to the engine named `to`, stamped `ms`.
std::vector<std::uint8_t> stamped_ping(const core::config::Config& cfg, const std::string& to,
                                       const Member& from, std::uint64_t ms, std::uint8_t salt) {
    const vostrel_proto::message::Message ping = vostrel_proto::message::Ping{salt, to, from.name, from.addr};
    return vostrel_test::seal(vostrel_test::peer_codec(cfg), false, std::span(&ping, 1),
                              vostrel_test::stamped_nonce(ms, salt));
}

// Members whose clocks are more than a replay window apart may drop each
// other's packets as stale with every link clean: that counts as a fault
// until the clocks come together again.
TEST(Invariants, ClocksAWindowApartAreAFault) {
    struct Case {
        const char* what;
        std::uint64_t ahead_ms;  // m takes a stamp this far ahead
        bool follow;             // and then the observer takes it too
        bool caught;
    };
    constexpr std::uint64_t window = 30'000;
    for (const auto& k :
         {Case{"clocks together", 0, false, true}, Case{"half a window apart", window / 2, false, true},
          Case{"two windows apart", 2 * window, false, false},
          Case{"twenty windows apart", 20 * window, false, false},
          Case{"the other clock followed", 20 * window, true, true}}) {
        const auto cfg = core::config::test_config(true);
        Cluster cl(2);
        for (const char* n : {"obs", "m"}) cl.add(cfg, n);
        Invariants inv(Bounds::of(cfg, 3));
        const std::uint64_t t0 = 10 * inv.bounds().death_window;
        inv.started(0, cl.node(0), 0, 0);
        inv.started(1, cl.node(1), 0, 0);
        Member m = cl.node(1).local_member();
        inv.event(0, MS, Event{Event::MemberJoined{m}});
        const Member obs = cl.node(0).local_member();
        const auto take = [&](std::size_t i, const Member& from, std::uint64_t ms, std::uint8_t salt) {
            cl.inject(i, from.addr, stamped_ping(cfg, cl.node(i).local_member().name, from, ms, salt));
            cl.run_for(MS);
            inv.after_call(i, cl.node(i), t0 - 3 * MS + salt * MS);
        };
        take(1, obs, 1, 0);
        if (k.ahead_ms) take(1, obs, k.ahead_ms, 1);
        if (k.follow) take(0, m, k.ahead_ms, 2);
        m.state = State::Dead;
        // With the clocks together again, a whole death window later.
        inv.event(0, k.follow ? t0 + inv.bounds().death_window : t0, Event{Event::MemberDead{m}});
        EXPECT_EQ(has(inv, "no false death"), k.caught) << k.what;
    }
}

TEST(Invariants, AnEntryKeptPastItsReclaimIsOverTheBound) {
    Watched w(3);
    ASSERT_TRUE(w.settle());
    w.cl.run_for(w.inv.bounds().reclaimed_by + SEC);
    w.scan();
    ASSERT_TRUE(w.inv.failures().empty());
    // A dead entry whose death lies further back than reclaim allows.
    core::table::Entry e;
    e.member.name = "gone";
    e.member.addr = Cluster::addr_of(99);
    e.member.epoch = 5;
    e.member.state = State::Dead;
    e.changed = 0;
    core::Peek<core::InvariantsTestView>::table(w.cl.node(1)).insert(e);
    w.scan();
    EXPECT_TRUE(has(w.inv, "memory within bounds"));
}

TEST(Invariants, CountersThatGoBackAreCaught) {
    Watched w(3);
    ASSERT_TRUE(w.settle());
    ASSERT_GT(w.cl.node(1).counters().stats.packets_received, 0u);
    // The same identity, with its counters at zero again.
    const auto& m = w.cl.node(1).local_member();
    std::array<std::uint8_t, 32> random{};
    auto fresh = core::Node::create(w.cfg, core::Identity{m.name, m.meta, m.addr, m.epoch}, 0, 1, random);
    ASSERT_TRUE(fresh);
    w.inv.after_call(1, *fresh, w.cl.now());
    EXPECT_EQ(names(w.inv), std::vector<std::string>{"counters never go back"});
}

TEST(Invariants, AClusterThatNeverJoinedHasNotConverged) {
    Watched w(3);
    EXPECT_FALSE(w.inv.divergence(w.engines()).empty());
    EXPECT_TRUE(w.settle());
    EXPECT_EQ(w.inv.divergence(w.engines()), "");
}

// Events handed to the invariants by hand: an observer's story of one
// member must be one that member's lives allow.
TEST(Invariants, EventsMustFollowTheLives) {
    const auto cfg = core::config::test_config(true);
    Cluster cl(2);
    for (const char* n : {"obs", "m", "other"}) cl.add(cfg, n);
    const Member m = cl.node(1).local_member();
    const auto as = [&](State s, std::uint32_t inc = 0, std::vector<std::uint8_t> meta = {}) {
        Member r = m;
        r.state = s;
        r.incarnation = inc;
        if (!meta.empty()) r.meta = meta;
        return r;
    };
    const auto joined = Event{Event::MemberJoined{as(State::Alive)}};
    const auto suspect = Event{Event::MemberSuspect{as(State::Suspect)}};
    const auto dead = Event{Event::MemberDead{as(State::Dead)}};
    const auto left = Event{Event::MemberLeft{as(State::Left)}};
    Member stranger = m;
    stranger.epoch += 1000;
    struct Case {
        const char* what;
        std::vector<Event> events;
        bool m_left;         // m issued a leave before the events
        unsigned m_cluster;  // 1: m is of a cluster that shares no key
        const char* broken;  // "" for none
    };
    const std::vector<Case> cases = {
        {"joined, suspect, dead", {joined, suspect, dead}, false, 0, ""},
        {"joined, left after a leave", {joined, left}, true, 0, ""},
        {"dead before joined", {dead}, false, 0, "events agree with lives"},
        {"joined twice", {joined, joined}, false, 0, "events agree with lives"},
        {"left without leaving", {joined, left}, false, 0, "events agree with lives"},
        {"dead twice", {joined, dead, dead}, false, 0, "events agree with lives"},
        {"back in the same life at once", {joined, dead, joined}, false, 0, "events agree with lives"},
        {"a life that never ran",
         {Event{Event::MemberJoined{stranger}}},
         false,
         0,
         "events agree with lives"},
        {"updated to metadata it never had",
         {joined, Event{Event::MemberUpdated{as(State::Alive, 1, {9, 9}), m.meta}}},
         false,
         0,
         "events agree with lives"},
        {"a member without a common key",
         {joined},
         false,
         1,
         "no member from a cluster without a common key"},
    };
    for (const auto& k : cases) {
        Invariants inv(Bounds::of(cfg, 4));
        const std::uint64_t t0 = 10 * inv.bounds().death_window;
        inv.started(0, cl.node(0), 0, 0);
        inv.started(1, cl.node(1), 0, k.m_cluster);
        inv.started(2, cl.node(2), 0, 0);
        inv.fault_began({1}, 0);  // so that a death is no false one
        if (k.m_left) inv.leaving(1, cl.node(1), t0);
        for (std::size_t e = 0; e < k.events.size(); ++e) inv.event(0, t0 + (e + 1) * MS, k.events[e]);
        EXPECT_EQ(inv.failures().empty() ? std::string() : inv.failures().front().invariant, k.broken)
            << k.what;
    }
}

// A broadcast comes once to each member, unless the origin's entry, and
// its duplicate window with it, could have been reclaimed in between.
TEST(Invariants, ABroadcastComesOnceWhileItsOriginIsHeld) {
    const auto cfg = core::config::test_config(true);
    Cluster cl(2);
    for (const char* n : {"obs", "o"}) cl.add(cfg, n);
    Member o = cl.node(1).local_member();
    const auto as = [&](State s) {
        Member r = o;
        r.state = s;
        return r;
    };
    const Event message{Event::UserMessage{o, {0, 0, 0, 0, 0, 0, 0, 5, 'x'}, true}};
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, Event>> events;  // at, in seconds
        bool caught;
    };
    const std::vector<Case> cases = {
        {"once", {{1, message}}, false},
        {"twice", {{1, message}, {2, message}}, true},
        {"again after a death too short for reclaim",
         {{1, message},
          {2, Event{Event::MemberDead{as(State::Dead)}}},
          {10, Event{Event::MemberJoined{o}}},
          {11, message}},
         true},
        {"again once the origin could have been reclaimed",
         {{1, message},
          {2, Event{Event::MemberDead{as(State::Dead)}}},
          {40, Event{Event::MemberJoined{o}}},
          {41, message}},
         false},
        {"first while the origin was dead, again after it could have been reclaimed",
         {{2, Event{Event::MemberDead{as(State::Dead)}}},
          {3, message},
          {40, Event{Event::MemberJoined{o}}},
          {41, message}},
         false},
    };
    for (const auto& k : cases) {
        Invariants inv(Bounds::of(cfg, 3));
        inv.started(0, cl.node(0), 0, 0);
        inv.started(1, cl.node(1), 0, 0);
        inv.fault_began({1}, 0);  // so that its death is no false one
        inv.broadcast_sent(5, 1);
        inv.event(0, MS, Event{Event::MemberJoined{o}});
        for (const auto& [at, e] : k.events) inv.event(0, at * SEC, e);
        EXPECT_EQ(has(inv, "user messages"), k.caught) << k.what;
        EXPECT_TRUE(k.caught || inv.failures().empty()) << k.what;
    }
}

TEST(Invariants, ALeaveToldToAllIsALeaveToAll) {
    struct Case {
        const char* what;
        bool faulty;         // something was faulty before the leave
        bool knew_observer;  // the leaver held the observer alive
        bool caught;
    };
    for (const auto& k :
         {Case{"told to all, nothing faulty", false, true, true}, Case{"after a fault", true, true, false},
          Case{"the leaver did not know the observer", false, false, false}}) {
        const auto cfg = core::config::test_config(true);
        Cluster cl(2);
        for (const char* n : {"obs", "m"}) cl.add(cfg, n);
        if (k.knew_observer) {
            core::table::Entry e;
            e.member = cl.node(0).local_member();
            core::Peek<core::InvariantsTestView>::table(cl.node(1)).insert(e);
        }
        Member m = cl.node(1).local_member();
        Invariants inv(Bounds::of(cfg, 3));
        const std::uint64_t t0 = 10 * inv.bounds().death_window;
        inv.started(0, cl.node(0), 0, 0);
        inv.started(1, cl.node(1), 0, 0);
        inv.event(0, MS, Event{Event::MemberJoined{m}});
        if (k.faulty) inv.fault_began({}, t0 - SEC);
        inv.leaving(1, cl.node(1), t0);
        inv.left(1, t0 + SEC);
        inv.stopped(1, t0 + SEC);
        m.state = State::Dead;
        inv.event(0, t0 + 10 * SEC, Event{Event::MemberDead{m}});
        EXPECT_EQ(has(inv, "a leave is reported as a leave"), k.caught) << k.what;
        EXPECT_EQ(inv.failures().size(), k.caught ? 1u : 0u) << k.what;
    }
}

}  // namespace
