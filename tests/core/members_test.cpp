// How claims from other nodes change the member table and the local record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
using msg::State;
using vostrel_platform::SockAddr;
using vostrel_test::alive;
using vostrel_test::at;
using vostrel_test::member_text;
using vostrel_test::message_text;
using vostrel_test::SELF;
using vostrel_test::SELF_EPOCH;
using vostrel_test::state_text;
using vostrel_test::Strs;
using vostrel_test::text;
using Harness = vostrel_test::ClaimHarness;
using Peek = core::Peek<core::GossipView>;

// Compares every byte of the two Stats objects, so a change in any counter makes them differ. It
// backs the claim that an ignored message left all counters alone, apart from any the caller first
// copied across.
bool same_stats(const core::Stats& a, const core::Stats& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- Alive claims naming the local node ----

TEST(MemberChanges, AliveAboutSelfFromLocalAddress) {
    // Each row feeds one Alive claim naming the local node at its own address SELF. want_inc and
    // want_epoch are what the local record must hold afterwards, and refuted says whether a fresh
    // announcement was counted.
    struct Case {
        const char* what;
        std::uint32_t raise;  // SetMeta calls first, each + 1 to the local incarnation
        std::uint32_t inc;
        std::uint64_t epoch;
        std::uint32_t want_inc;
        std::uint64_t want_epoch;
        bool refuted;
    };
    // Worked rows with SELF_EPOCH 1000: a claim of life 5000 is newer, so the local epoch becomes
    // 5001. Its incarnation becomes the larger of the local and claimed values, plus 1 when the
    // claim's is not older (7 gives 8, 3 against 3 gives 4, 1 against 3 stays 3). A claim of life
    // 999 is ignored whatever its incarnation.
    const Case cases[] = {
        {"own announcement echoed", 0, 0, SELF_EPOCH, 0, SELF_EPOCH, false},
        {"echo without epoch", 0, 0, 0, 0, SELF_EPOCH, false},
        {"older incarnation", 2, 1, SELF_EPOCH, 2, SELF_EPOCH, false},
        {"newer incarnation", 0, 5, SELF_EPOCH, 6, SELF_EPOCH, true},
        {"newer incarnation, epoch unknown", 0, 5, 0, 6, SELF_EPOCH, true},
        {"older life", 0, 9, SELF_EPOCH - 1, 0, SELF_EPOCH, false},
        {"newer life takes its incarnation + 1", 0, 7, 5000, 8, 5001, true},
        {"newer life, local incarnation strictly newer is kept", 3, 1, 5000, 3, 5001, true},
        {"newer life, equal incarnation", 3, 3, 5000, 4, 5001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        for (std::uint32_t i = 0; i < c.raise; ++i)
            h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
        // drain discards the events and output so far, so the checks below see only what the claim
        // causes.
        h.drain();
        const auto before = h.stats();
        // The queued gossip item about self is captured, so an unrefuted claim can be shown to
        // leave it untouched.
        const std::string queued = h.item("self");
        h.feed({alive("self", SELF, c.inc, c.epoch)});
        EXPECT_EQ(h.n().local_member().incarnation, c.want_inc);
        EXPECT_EQ(h.n().local_member().epoch, c.want_epoch);
        EXPECT_EQ(h.stats().refutations, before.refutations + (c.refuted ? 1 : 0));
        // An Alive claim about the local node never adds to the local health score, whether or not
        // it is refuted.
        EXPECT_EQ(h.health(), 0u);
        EXPECT_EQ(h.events(), Strs{});
        if (c.refuted) {
            // A refutation queues a new announcement at the front with send count t0, carrying the
            // new incarnation and epoch.
            EXPECT_EQ(h.queue().front(), "alive self i" + std::to_string(c.want_inc) + " e" +
                                             std::to_string(c.want_epoch) + " 10.0.0.1:7946 t0");
        } else {
            auto after = h.stats();
            // The claim still arrives as a received packet, so that one counter is copied across
            // before every counter is compared.
            after.packets_received = before.packets_received;
            EXPECT_TRUE(same_stats(after, before));
            EXPECT_EQ(h.item("self"), queued);
        }
    }
}

// Incarnation arithmetic wraps like the comparisons in member_test: each step below compares the
// claim with the current local value.
TEST(MemberChanges, AliveAboutSelfWrapsIncarnationAndEpoch) {
    // 0 is newer than 4294967295; the local incarnation wraps to 1.
    {
        Harness h;
        h.feed({alive("self", SELF, 0xFFFFFFFFu, SELF_EPOCH)});
        EXPECT_EQ(h.n().local_member().incarnation, 0u);  // 4294967295 + 1
        h.feed({alive("self", SELF, 0, SELF_EPOCH)});
        EXPECT_EQ(h.n().local_member().incarnation, 0u) << "equal now: an echo";
        // 1 is newer than the local 0, so the refutation moves to 1 + 1 = 2.
        h.feed({alive("self", SELF, 1, SELF_EPOCH)});
        EXPECT_EQ(h.n().local_member().incarnation, 2u);
    }
    // The largest epoch, newer than the local one, gives epoch 1, not 0.
    {
        // The local epoch is 0xFFFFFFFFFFFFFF00, and the claim's 0xFFFFFFFFFFFFFFFF is 255 ahead
        // of it, so the claim is newer. The next epoch would wrap to 0, but 0 marks an unknown
        // life in same_life, hence 1. The claimed incarnation 4 is not older, so the local one
        // becomes 5.
        Harness h(core::config::test_config(false), 0xFFFFFFFFFFFFFF00ull);
        h.feed({alive("self", SELF, 4, 0xFFFFFFFFFFFFFFFFull)});
        EXPECT_EQ(h.n().local_member().epoch, 1u);
        EXPECT_EQ(h.n().local_member().incarnation, 5u);
        EXPECT_EQ(h.stats().refutations, 1u);
        EXPECT_EQ(h.queue().front(), "alive self i5 e1 10.0.0.1:7946 t0");
    }
}

TEST(MemberChanges, AliveWithLocalNameFromAnotherAddressConflicts) {
    // The other addresses differ from SELF in host, in port (7947), or in family (IPv6), and each
    // must count as another address.
    const SockAddr others[] = {at(9), at(1, 7947),
                               SockAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, 7946)};
    for (const auto& other : others) {
        for (bool left : {false, true}) {
            SCOPED_TRACE(other.to_string() + (left ? " after leave" : ""));
            Harness h;
            // Leaving first shows that a conflict is still reported for a local record in the left
            // state.
            if (left) h.n().command(h.now, core::Command{core::Command::Leave{}});
            h.drain();
            const std::string queued = h.item("self");
            const std::string self = h.self();
            // A newer incarnation and life from there still changes nothing here.
            h.feed({alive("self", other, 50, 9000)});
            // The event names the claimant's address and the local record as it stands, then the
            // local address.
            EXPECT_EQ(h.events(),
                      Strs{"name conflict " + other.to_string() + " held " + self + " at 10.0.0.1:7946"});
            EXPECT_EQ(h.stats().name_conflicts, 1u);
            EXPECT_EQ(h.stats().refutations, 0u);
            EXPECT_EQ(h.self(), self);
            EXPECT_EQ(h.item("self"), queued);
        }
    }
}

// After Leave, the local record is left with incarnation 0 and epoch 1000. Neither a same-life nor
// a newer-life claim from the local address brings it back or refutes it.
TEST(MemberChanges, LeftNodeNoLongerRefutesAlive) {
    Harness h;
    h.n().command(h.now, core::Command{core::Command::Leave{}});
    h.drain();
    const std::string queued = h.item("self");
    h.feed({alive("self", SELF, 9, SELF_EPOCH), alive("self", SELF, 9, 9000)});
    EXPECT_EQ(h.self(), "self i0 e1000 left");
    EXPECT_EQ(h.stats().refutations, 0u);
    EXPECT_EQ(h.item("self"), queued);
}

// ---- Suspect and Dead claims naming the local node ----

TEST(MemberChanges, ClaimsAboutSelf) {
    // Each row feeds one Suspect or Dead claim naming the local node, sent by b. refutations and
    // health are the totals expected afterwards, and the local record must stay Alive in every
    // row.
    struct Case {
        const char* what;
        bool dead;  // a Dead claim rather than a Suspect one
        bool health_switch;
        std::uint32_t inc;
        std::uint64_t epoch;
        std::uint32_t want_inc;
        std::uint64_t want_epoch;
        std::uint64_t refutations;
        std::uint32_t health;
    };
    // The local incarnation is 2 before each claim.
    const Case cases[] = {
        {"suspect, equal incarnation", false, true, 2, SELF_EPOCH, 3, SELF_EPOCH, 1, 1},
        {"suspect, equal incarnation, health off", false, false, 2, SELF_EPOCH, 3, SELF_EPOCH, 1, 0},
        {"suspect, newer incarnation, epoch unknown", false, true, 7, 0, 8, SELF_EPOCH, 1, 1},
        {"suspect, older incarnation", false, true, 1, SELF_EPOCH, 2, SELF_EPOCH, 0, 0},
        {"dead, equal incarnation", true, true, 2, SELF_EPOCH, 3, SELF_EPOCH, 1, 1},
        {"dead, older incarnation", true, true, 0, 0, 2, SELF_EPOCH, 0, 0},
        {"suspect, newer life, local incarnation strictly newer", false, true, 0, 4000, 2, 4001, 1, 0},
        {"suspect, newer life, equal incarnation", false, true, 2, 4000, 3, 4001, 1, 0},
        {"dead, newer life", true, true, 9, 4000, 10, 4001, 1, 0},
        {"suspect, older life", false, true, 9, 10, 2, SELF_EPOCH, 0, 0},
    };
    // The local incarnation is raised to 2 with two SetMeta commands, so rows can test older,
    // equal and newer claimed incarnations.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cfg = core::config::test_config(false);
        // local_health turns the local health score on or off. With it off, an equal-incarnation
        // suspicion is still refuted but counts nothing.
        cfg.local_health = c.health_switch;
        Harness h(cfg);
        // two_peers adds members b and c, so the accuser b is a known member.
        h.two_peers();
        h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
        h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
        h.drain();
        // Sent once, so a re-announcement shows as a fresh unsent item.
        Peek::round(h.n());
        h.drain();
        // The first 34 characters are the announcement up to the address and its trailing space.
        ASSERT_EQ(h.item("self").substr(0, 34), "alive self i2 e1000 10.0.0.1:7946 ");
        // No " t0 " in the item shows it has already gone out once, so a later " t0 " at the front
        // of the queue must be a fresh announcement.
        ASSERT_EQ(h.item("self").find(" t0 "), std::string::npos);
        if (c.dead) h.feed({msg::Dead{c.inc, "self", "b", c.epoch}});
        else h.feed({msg::Suspect{c.inc, "self", "b", c.epoch}});
        EXPECT_EQ(h.n().local_member().incarnation, c.want_inc);
        EXPECT_EQ(h.n().local_member().epoch, c.want_epoch);
        // Health rises only when the claim is about the current life at an incarnation not older
        // than the local one, and local_health is on. A newer-life claim is refuted but leaves
        // health at 0, and older claims are neither refuted nor counted.
        EXPECT_EQ(h.n().local_member().state, State::Alive);
        EXPECT_EQ(h.stats().refutations, c.refutations);
        EXPECT_EQ(h.health(), c.health);
        EXPECT_EQ(h.events(), Strs{});
        // Every claim about the local node is answered by a fresh announcement.
        EXPECT_EQ(h.queue().front(), "alive self i" + std::to_string(c.want_inc) + " e" +
                                         std::to_string(c.want_epoch) + " 10.0.0.1:7946 t0");
        // Nothing about the claim itself is passed on.
        for (const auto& q : h.queue()) EXPECT_EQ(q.find(" by "), std::string::npos) << q;
    }
}

// The local epoch is 0x8000000000000001. The claimed maximum is 2^63 - 2 ahead of it, which is
// less than half the range, so it is newer; its successor wraps to 0 and is bumped to 1. The equal
// incarnation 0 becomes 1.
TEST(MemberChanges, SuspectAboutSelfWithLargestEpoch) {
    Harness h(core::config::test_config(false), 0x8000000000000001ull);
    h.feed({msg::Suspect{0, "self", "b", 0xFFFFFFFFFFFFFFFFull}});
    EXPECT_EQ(h.n().local_member().epoch, 1u);
    EXPECT_EQ(h.n().local_member().incarnation, 1u);
    // Older than the local epoch (the wrapping difference is negative): only re-announced.
    Harness g(core::config::test_config(false), 5);
    // Against local epoch 5, the maximum is 6 steps behind when read modulo 2^64, so the claim is
    // an older life.
    g.feed({msg::Suspect{0, "self", "b", 0xFFFFFFFFFFFFFFFFull}});
    EXPECT_EQ(g.n().local_member().epoch, 5u);
    EXPECT_EQ(g.stats().refutations, 0u);
}

// Twelve suspicions, each at the current local incarnation, are all refuted, so the incarnation
// climbs to 12. The health score, however, is capped at awareness_max.
TEST(MemberChanges, HealthScoreStopsAtAwarenessMax) {
    Harness h;
    for (int i = 0; i < 12; ++i) {
        const std::uint32_t inc = h.n().local_member().incarnation;
        h.feed({msg::Suspect{inc, "self", "b", SELF_EPOCH}});
    }
    EXPECT_EQ(h.health(), h.cfg.awareness_max);
    EXPECT_EQ(h.stats().refutations, 12u);
    EXPECT_EQ(h.n().local_member().incarnation, 12u);
}

TEST(MemberChanges, LeftNodeCountsHealthButNeitherRefutesNorReannounces) {
    Harness h;
    h.n().command(h.now, core::Command{core::Command::Leave{}});
    h.drain();
    const std::string queued = h.item("self");
    // Of these four claims, only the first two reach the current life with an incarnation not
    // older than the local 0: Suspect at SELF_EPOCH, and Dead at 3 with an unknown epoch. Epoch 1
    // is an older life and 7000 a newer one, so only 2 is added to health.
    h.feed({msg::Suspect{0, "self", "b", SELF_EPOCH}, msg::Dead{3, "self", "b", 0},
            msg::Suspect{0, "self", "b", 1}, msg::Suspect{0, "self", "b", 7000}});
    EXPECT_EQ(h.health(), 2u);
    EXPECT_EQ(h.self(), "self i0 e1000 left");
    EXPECT_EQ(h.stats().refutations, 0u);
    EXPECT_EQ(h.item("self"), queued);
}

// ---- Admission ----

TEST(MemberChanges, AdmissionBudgetIsPerDatagram) {
    // Three new members may be admitted per received packet. Claims about known members do not
    // count against this budget.
    auto cfg = core::config::test_config(false);
    cfg.max_new_members_per_packet = 3;
    Harness h(cfg);
    // A known member's claim does not spend the budget.
    h.feed({alive("k", at(20), 0, 1)});
    h.drain();
    // k is already known, so its claim is free: m1, m2 and m3 use the budget of 3, and m4 and m5
    // are refused.
    h.feed({alive("m1", at(21), 0, 1), alive("k", at(20), 1, 1), alive("m2", at(22), 0, 1),
            alive("m3", at(23), 0, 1), alive("m4", at(24), 0, 1), alive("m5", at(25), 0, 1)});
    EXPECT_EQ(h.events(), (Strs{"joined m1 i0 e1 alive", "joined m2 i0 e1 alive", "joined m3 i0 e1 alive"}));
    EXPECT_EQ(h.stats().members_refused, 2u);
    EXPECT_EQ(h.member("m4"), "absent");
    // A refused member leaves no entry and no queued gossip.
    EXPECT_EQ(h.item("m4"), "none");
    // A new packet brings a new budget: m4, m5 and m6 are admitted, and m7 brings the refused
    // total to 3.
    h.feed({alive("m4", at(24), 0, 1), alive("m5", at(25), 0, 1), alive("m6", at(26), 0, 1),
            alive("m7", at(27), 0, 1)});
    EXPECT_EQ(h.events(), (Strs{"joined m4 i0 e1 alive", "joined m5 i0 e1 alive", "joined m6 i0 e1 alive"}));
    EXPECT_EQ(h.stats().members_refused, 3u);
    // A push-pull state shares one budget across its records.
    h.frame({msg::PushPull::from_records(false, std::vector<msg::Record>{
                                                    {alive("p1", at(31), 0, 1), State::Alive},
                                                    {alive("p2", at(32), 0, 1), State::Alive},
                                                    {alive("p3", at(33), 0, 1), State::Alive},
                                                    {alive("p4", at(34), 0, 1), State::Alive},
                                                })});
    EXPECT_EQ(h.events(), (Strs{"joined p1 i0 e1 alive", "joined p2 i0 e1 alive", "joined p3 i0 e1 alive"}));
    EXPECT_EQ(h.stats().members_refused, 4u);
}

TEST(MemberChanges, AdmittedMemberIsRecordedAndGossiped) {
    Harness h;
    // The claim also carries metadata and the lowest and highest fields, to show the new entry and
    // its gossip keep them.
    auto a = alive("b", at(2), 7, 100, "role=x");
    a.lowest = 1;
    a.highest = 3;
    h.feed({a});
    EXPECT_EQ(h.events(), Strs{"joined b i7 e100 alive m=role=x"});
    const auto* e = h.n().table().find("b");
    ASSERT_NE(e, nullptr);
    // changed is stamped with the harness clock at admission.
    EXPECT_EQ(e->changed, h.now);
    EXPECT_EQ(e->highest, 3);
    EXPECT_EQ(h.n().table().live(), 1u);
    EXPECT_TRUE(h.n().table().knows_addr(at(2)));
    EXPECT_EQ(h.queue().front(), "alive b i7 e100 10.0.0.2:7946 t0");
    // The first entry of the gossip queue holds the claim as it will be re-sent, with its metadata
    // and highest field, and it is not marked as a leave.
    const auto& q = Peek::gossip(h.n()).queue().begin()->second;
    EXPECT_EQ(text(q.gossip.meta), "role=x");
    EXPECT_EQ(q.gossip.highest, 3);
    EXPECT_FALSE(q.leave);
}

// max_members counts every table entry, and the local node takes one place. A limit of 1 therefore
// admits none of the three claims, and a limit of 3 admits two.
TEST(MemberChanges, MaxMembersCountsEveryEntry) {
    struct Case {
        std::size_t max_members;
        std::size_t admitted;
    };
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}}) {
        SCOPED_TRACE(c.max_members);
        auto cfg = core::config::test_config(false);
        cfg.max_members = c.max_members;
        Harness h(cfg);
        h.feed({alive("m1", at(21), 0, 1), alive("m2", at(22), 0, 1), alive("m3", at(23), 0, 1)});
        EXPECT_EQ(h.n().table().size(), c.admitted);
        EXPECT_EQ(h.stats().members_refused, 3 - c.admitted);
    }
    // A dead entry still takes its place.
    auto cfg = core::config::test_config(false);
    cfg.max_members = 2;
    Harness h(cfg);
    // m1 is admitted and then declared dead by x, so its entry remains in the table and fills the
    // second and last place.
    h.feed({alive("m1", at(21), 0, 1), msg::Dead{0, "m1", "x", 1}});
    ASSERT_EQ(h.member("m1"), "m1 i0 e1 dead 10.0.0.21:7946");
    h.feed({alive("m2", at(22), 0, 1)});
    EXPECT_EQ(h.member("m2"), "absent");
    EXPECT_EQ(h.stats().members_refused, 1u);
}

// ---- Alive claims about known members ----

TEST(MemberChanges, KnownNameFromAnotherAddress) {
    struct Case {
        const char* what;
        std::uint32_t inc;
        std::uint64_t epoch;
        bool conflict;
    };
    const Case cases[] = {
        {"newer incarnation", 1, 100, true},  {"newer life", 0, 200, true},
        {"equal incarnation", 0, 100, false}, {"older incarnation", 0xFFFFFFFFu, 100, false},
        {"older life", 5, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.two_peers();
        const std::string queued = h.item("b");
        h.feed({alive("b", at(9), c.inc, c.epoch, "new")});
        if (c.conflict) {
            EXPECT_EQ(h.events(), Strs{"name conflict 10.0.0.9:7946 held b i0 e100 alive at 10.0.0.2:7946"});
        } else {
            EXPECT_EQ(h.events(), Strs{});
        }
        EXPECT_EQ(h.stats().name_conflicts, c.conflict ? 1u : 0u);
        EXPECT_EQ(h.member("b"), "b i0 e100 alive 10.0.0.2:7946");
        EXPECT_FALSE(h.n().table().knows_addr(at(9)));
        EXPECT_EQ(h.item("b"), queued);
        EXPECT_EQ(h.stats().restarts, 0u);
    }
}

TEST(MemberChanges, SuspectRefutesWithNewMetadata) {
    Harness h;
    // Suspicion from c leaves b suspect with metadata v1 and an open suspicion timer.
    h.feed({alive("b", at(2), 0, 100, "v1"), msg::Suspect{0, "b", "c", 100}});
    ASSERT_EQ(h.member("b"), "b i0 e100 suspect m=v1 10.0.0.2:7946");
    ASSERT_EQ(Peek::suspicions(h.n()).count("b"), 1u);
    h.drain();
    h.feed({alive("b", at(2), 1, 100, "v2")});
    // A newer Alive claim ends the suspicion. When the metadata also changes, two events are
    // raised, recovered and then updated, which names the previous metadata.
    EXPECT_EQ(h.events(), (Strs{"recovered b i1 e100 alive m=v2", "updated b i1 e100 alive m=v2 prev=v1"}));
    EXPECT_EQ(Peek::suspicions(h.n()).count("b"), 0u);
    EXPECT_EQ(h.queue().front(), "alive b i1 e100 10.0.0.2:7946 t0");
    // Same metadata: recovery alone.
    h.feed({msg::Suspect{1, "b", "c", 100}});
    h.drain();
    // The claim carries epoch 0, so b keeps epoch 100.
    h.feed({alive("b", at(2), 2, 0, "v2")});
    EXPECT_EQ(h.events(), Strs{"recovered b i2 e100 alive m=v2"});
    EXPECT_EQ(h.member("b"), "b i2 e100 alive m=v2 10.0.0.2:7946");
}

TEST(MemberChanges, AliveMemberNewerIncarnation) {
    Harness h;
    h.feed({alive("b", at(2), 0, 0, "v1")});
    h.drain();
    // b was admitted with epoch 0. The newer claim at incarnation 3 supplies epoch 100 and highest
    // 2, with no event since the metadata is unchanged.
    auto a = alive("b", at(2), 3, 100, "v1");
    a.highest = 2;
    h.feed({a});
    EXPECT_EQ(h.events(), Strs{});
    // The epoch a record lacked is taken from a newer claim.
    EXPECT_EQ(h.member("b"), "b i3 e100 alive m=v1 10.0.0.2:7946");
    EXPECT_EQ(h.n().table().find("b")->highest, 2);
    EXPECT_EQ(h.queue().front(), "alive b i3 e100 10.0.0.2:7946 t0");
    h.feed({alive("b", at(2), 4, 0, "v2")});
    EXPECT_EQ(h.events(), Strs{"updated b i4 e100 alive m=v2 prev=v1"});
    EXPECT_EQ(h.member("b"), "b i4 e100 alive m=v2 10.0.0.2:7946") << "a claim without epoch keeps it";
}

TEST(MemberChanges, DeadOrLeftMemberBackInSameLife) {
    // Accuser c declares b dead, while b naming itself marks it left. In both cases a newer
    // incarnation in the same life brings b back as a join.
    for (const char* accuser : {"c", "b"}) {
        SCOPED_TRACE(accuser);
        Harness h;
        h.feed({alive("b", at(2), 0, 100, "v1"), alive("c", at(3), 0, 100)});
        h.feed({msg::Dead{1, "b", accuser, 100}});
        h.drain();
        ASSERT_EQ(h.n().table().live(), 1u);
        h.feed({alive("b", at(2), 2, 100, "v2")});
        EXPECT_EQ(h.events(), Strs{"joined b i2 e100 alive m=v2"});
        EXPECT_EQ(h.n().table().live(), 2u);
        // A returning member is appended to the table's newcomers like a first-time member.
        EXPECT_EQ(h.n().table().newcomers.back(), "b");
        EXPECT_EQ(h.queue().front(), "alive b i2 e100 10.0.0.2:7946 t0");
        // An equal incarnation does not bring it back.
        h.feed({msg::Dead{2, "b", accuser, 100}});
        h.drain();
        h.feed({alive("b", at(2), 2, 100, "v3")});
        EXPECT_EQ(h.events(), Strs{});
    }
}

// b restarts with epoch 200 after life 100 at incarnation 5. A restart is counted even though
// incarnation 0 is lower than 5.
TEST(MemberChanges, RestartedMember) {
    struct Case {
        const char* what;
        const char* before;  // claims applied before the restart
        Strs events;
    };
    const Case cases[] = {
        {"alive", "", {"left b i5 e100 left m=v1", "joined b i0 e200 alive m=v2"}},
        {"suspect", "suspect", {"left b i5 e100 left m=v1", "joined b i0 e200 alive m=v2"}},
        {"dead", "dead", {"joined b i0 e200 alive m=v2"}},
        {"left", "left", {"joined b i0 e200 alive m=v2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.feed({alive("b", at(2), 5, 100, "v1")});
        const std::string before = c.before;
        if (before == "suspect") h.feed({msg::Suspect{5, "b", "c", 100}});
        if (before == "dead") h.feed({msg::Dead{5, "b", "c", 100}});
        if (before == "left") h.feed({msg::Dead{5, "b", "b", 100}});
        h.drain();
        const std::uint64_t changed = h.n().table().find("b")->changed;
        auto a = alive("b", at(2), 0, 200, "v2");
        a.highest = 4;
        h.feed({a});
        EXPECT_EQ(h.events(), c.events);
        EXPECT_EQ(h.stats().restarts, 1u);
        EXPECT_EQ(h.member("b"), "b i0 e200 alive m=v2 10.0.0.2:7946");
        const auto* e = h.n().table().find("b");
        // changed is re-stamped even when the state stays alive, and the suspicion timer is
        // cleared.
        EXPECT_GT(e->changed, changed) << "stamped even when the state stays alive";
        EXPECT_EQ(e->highest, 4);
        EXPECT_EQ(Peek::suspicions(h.n()).count("b"), 0u);
        EXPECT_EQ(h.n().table().live(), 1u);
        EXPECT_EQ(h.queue().front(), "alive b i0 e200 10.0.0.2:7946 t0");
        // The old life cannot come back.
        h.feed({alive("b", at(2), 9, 100, "v1")});
        EXPECT_EQ(h.events(), Strs{});
        EXPECT_EQ(h.member("b"), "b i0 e200 alive m=v2 10.0.0.2:7946");
    }
}

// b is admitted with epoch 0 at incarnation 3, and each row offers epoch 500. The epoch is filled
// in only when the claim has the same incarnation and address and the entry is alive or suspect.
// This happens silently: no event, no new gossip, and neither changed nor the live count moves.
TEST(MemberChanges, MissingEpochFillIn) {
    struct Case {
        const char* what;
        msg::Alive claim;
        const char* before;  // a claim that changes b first
        const char* want;
    };
    const Case cases[] = {
        {"equal incarnation, same address", alive("b", at(2), 3, 500), "", "b i3 e500 alive 10.0.0.2:7946"},
        {"suspect entry", alive("b", at(2), 3, 500), "suspect", "b i3 e500 suspect 10.0.0.2:7946"},
        {"dead entry", alive("b", at(2), 3, 500), "dead", "b i3 e0 dead 10.0.0.2:7946"},
        {"older incarnation", alive("b", at(2), 2, 500), "", "b i3 e0 alive 10.0.0.2:7946"},
        {"another address", alive("b", at(9), 3, 500), "", "b i3 e0 alive 10.0.0.2:7946"},
        {"no epoch in the claim", alive("b", at(2), 3, 0), "", "b i3 e0 alive 10.0.0.2:7946"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.feed({alive("b", at(2), 3, 0)});
        const std::string before = c.before;
        if (before == "suspect") h.feed({msg::Suspect{3, "b", "c", 0}});
        if (before == "dead") h.feed({msg::Dead{3, "b", "c", 0}});
        h.drain();
        const std::string queued = h.item("b");
        const std::uint64_t changed = h.n().table().find("b")->changed;
        const std::size_t live = h.n().table().live();
        h.feed({c.claim});
        EXPECT_EQ(h.member("b"), c.want);
        EXPECT_EQ(h.events(), Strs{});
        EXPECT_EQ(h.item("b"), queued);
        EXPECT_EQ(h.n().table().find("b")->changed, changed);
        EXPECT_EQ(h.n().table().live(), live);
        EXPECT_EQ(h.stats().name_conflicts, 0u);
    }
}

// ---- Suspect claims ----

TEST(MemberChanges, SuspectAliveMember) {
    // The accuser c is a known peer. The suspicion raises an event, counts once, and queues the
    // claim's own text for gossip.
    Harness h;
    h.two_peers();
    h.feed({msg::Suspect{0, "b", "c", 100}});
    EXPECT_EQ(h.events(), Strs{"suspect b i0 e100 suspect"});
    EXPECT_EQ(h.stats().suspicions, 1u);
    EXPECT_EQ(h.queue().front(), "suspect b i0 e100 by c t0");
    // A suspect member still counts as live.
    EXPECT_EQ(h.n().table().live(), 2u);
    // The suspicion records c as the first accuser and starts its timer at the harness clock.
    const auto& s = Peek::suspicions(h.n()).at("b");
    EXPECT_EQ(s.confirmers, Strs{"c"});
    EXPECT_EQ(s.start, h.now);
    // Cluster size 3: k = 1, so the timer starts at max = 6 x min.
    EXPECT_EQ(s.deadline, h.now + 6 * 4'000'000'000ull);
}

TEST(MemberChanges, SuspectClaimsThatAreDropped) {
    struct Case {
        const char* what;
        msg::Suspect claim;
        const char* before;
    };
    // With b alive at incarnation 5 in epoch 100, each claim is dropped for the reason in its
    // label. An unknown name must not create an entry, and a suspicion that is already running
    // must keep its single confirmer.
    const Case cases[] = {
        {"unknown name", msg::Suspect{0, "zz", "c", 0}, ""},
        {"older incarnation about an alive member", msg::Suspect{4, "b", "c", 100}, ""},
        {"another life", msg::Suspect{5, "b", "c", 101}, ""},
        {"dead member", msg::Suspect{9, "b", "c", 100}, "dead"},
        {"left member", msg::Suspect{9, "b", "c", 100}, "left"},
        {"older incarnation about a suspect member", msg::Suspect{4, "b", "d", 100}, "suspect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.feed({alive("b", at(2), 5, 100)});
        const std::string before = c.before;
        if (before == "dead") h.feed({msg::Dead{5, "b", "c", 100}});
        if (before == "left") h.feed({msg::Dead{5, "b", "b", 100}});
        if (before == "suspect") h.feed({msg::Suspect{5, "b", "c", 100}});
        h.drain();
        const std::string member = h.member("b");
        const Strs queue = h.queue();
        const auto stats = h.stats();
        h.feed({c.claim});
        EXPECT_EQ(h.member("b"), member);
        EXPECT_EQ(h.events(), Strs{});
        EXPECT_EQ(h.queue(), queue);
        EXPECT_EQ(h.stats().suspicions, stats.suspicions);
        EXPECT_EQ(h.member("zz"), "absent");
        if (before == "suspect") {
            EXPECT_EQ(Peek::suspicions(h.n()).at("b").confirmers, Strs{"c"});
        }
    }
}

TEST(MemberChanges, SuspectConfirmationsAreGossipedOncePerAccuser) {
    Harness h;
    // With four peers plus the local node, a suspicion can take several confirmations before its
    // deadline stops moving.
    h.feed({alive("b", at(2), 0, 100), alive("c", at(3), 0, 100), alive("d", at(4), 0, 100),
            alive("e", at(5), 0, 100)});
    h.feed({msg::Suspect{0, "b", "c", 100}});
    h.drain();
    // One send, so a re-queued claim would show as a fresh item.
    Peek::round(h.n());
    h.drain();
    const std::string sent_once = h.item("b");
    ASSERT_EQ(sent_once.substr(0, 23), "suspect b i0 e100 by c ");
    ASSERT_EQ(sent_once.find(" t0 "), std::string::npos);
    const std::uint64_t first_deadline = Peek::suspicions(h.n()).at("b").deadline;

    // A repeat from the same accuser re-queues nothing and leaves the deadline where it was.
    h.feed({msg::Suspect{0, "b", "c", 100}});
    EXPECT_EQ(h.item("b"), sent_once);
    EXPECT_EQ(Peek::suspicions(h.n()).at("b").deadline, first_deadline);

    // A new accuser d is a confirmation: its claim is queued fresh with its own epoch 0, and the
    // deadline moves earlier. It raises no new event and no second suspicion count.
    h.feed({msg::Suspect{0, "b", "d", 0}});
    EXPECT_EQ(h.item("b").substr(0, 25), "suspect b i0 e0 by d t0 #");
    EXPECT_EQ(Peek::suspicions(h.n()).at("b").confirmers, (Strs{"c", "d"}));
    EXPECT_LT(Peek::suspicions(h.n()).at("b").deadline, first_deadline);
    EXPECT_EQ(h.events(), Strs{});
    EXPECT_EQ(h.stats().suspicions, 1u);
}

TEST(MemberChanges, SuspectConfirmationsStopAtTheMinimum) {
    Harness h;  // b, c, d, e and self: k = 3
    h.feed({alive("b", at(2), 0, 100), alive("c", at(3), 0, 100), alive("d", at(4), 0, 100),
            alive("e", at(5), 0, 100)});
    h.feed({msg::Suspect{0, "b", "c", 100}});
    // c's claim plus three confirmations from x1, x2 and x3 bring the deadline down to start +
    // min, as the assertion below checks.
    for (const char* accuser : {"x1", "x2", "x3"}) h.feed({msg::Suspect{0, "b", accuser, 100}});
    const auto& timer = Peek::suspicions(h.n()).at("b");
    ASSERT_EQ(timer.deadline, timer.start + timer.min.as_nanos()) << "three confirmations reach the minimum";
    const std::string last = h.item("b");
    ASSERT_EQ(last.substr(0, 24), "suspect b i0 e100 by x3 ");
    h.drain();

    // Invented accusers, a packet at a time: none is kept or gossiped again.
    for (int from = 0; from < 2000; from += 20) {
        std::vector<std::string> names;
        for (int i = from; i < from + 20; ++i) names.push_back("invented-" + std::to_string(i));
        std::vector<msg::Message> ms;
        for (const auto& n : names) ms.push_back(msg::Suspect{0, "b", n, 100});
        h.feed(ms);
    }
    EXPECT_EQ(h.item("b"), last);
    EXPECT_EQ(Peek::suspicions(h.n()).at("b").confirmers, (Strs{"c", "x1", "x2", "x3"}));
    EXPECT_EQ(h.n().table().find("b")->member.state, State::Suspect);
}

TEST(MemberChanges, NewerSuspectRestartsTheTimer) {
    Harness h;
    h.two_peers();
    // The local node's own suspicion joins c's as a second confirmer.
    h.feed({msg::Suspect{0, "b", "c", 100}, msg::Suspect{0, "b", "self", 100}});
    ASSERT_EQ(Peek::suspicions(h.n()).at("b").confirmers, (Strs{"c", "self"}));
    h.drain();
    // A newer incarnation restarts the suspicion: x becomes the only confirmer, and the start is
    // the current clock. No event or count is added, b keeps epoch 100 since the claim has 0, and
    // the gossip repeats the claim as received.
    h.feed({msg::Suspect{3, "b", "x", 0}});
    EXPECT_EQ(h.member("b"), "b i3 e100 suspect 10.0.0.2:7946");
    EXPECT_EQ(h.events(), Strs{});
    EXPECT_EQ(h.stats().suspicions, 1u);
    const auto& s = Peek::suspicions(h.n()).at("b");
    EXPECT_EQ(s.confirmers, Strs{"x"});
    EXPECT_EQ(s.start, h.now);
    EXPECT_EQ(h.queue().front(), "suspect b i3 e0 by x t0");
}

// ---- Dead claims ----

TEST(MemberChanges, DeadClaims) {
    struct Case {
        const char* what;
        msg::Dead claim;
        const char* before;
        Strs events;
        const char* want;
    };
    // b is alive at incarnation 5 in epoch 100 beside peers b and c. A Dead claim by another
    // member marks b dead, while one naming b as its own accuser marks it left. Claims about an
    // entry already dead or left, about an older incarnation, or about another life change
    // nothing.
    const Case cases[] = {
        {"another accuser", msg::Dead{5, "b", "c", 100}, "", {"dead b i5 e100 dead"}, "b i5 e100 dead"},
        {"self-accused", msg::Dead{5, "b", "b", 100}, "", {"left b i5 e100 left"}, "b i5 e100 left"},
        {"suspect, newer incarnation",
         msg::Dead{7, "b", "c", 0},
         "suspect",
         {"dead b i7 e100 dead"},
         "b i7 e100 dead"},
        {"already dead", msg::Dead{6, "b", "b", 100}, "dead", {}, "b i5 e100 dead"},
        {"already left", msg::Dead{6, "b", "c", 100}, "left", {}, "b i5 e100 left"},
        {"older incarnation", msg::Dead{4, "b", "c", 100}, "", {}, "b i5 e100 alive"},
        {"another life", msg::Dead{5, "b", "c", 99}, "", {}, "b i5 e100 alive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.two_peers();
        h.feed({alive("b", at(2), 5, 100)});
        const std::string before = c.before;
        if (before == "suspect") h.feed({msg::Suspect{5, "b", "c", 100}});
        if (before == "dead") h.feed({msg::Dead{5, "b", "c", 100}});
        if (before == "left") h.feed({msg::Dead{5, "b", "b", 100}});
        h.drain();
        const Strs queue = h.queue();
        const std::size_t live = h.n().table().live();
        h.feed({c.claim});
        EXPECT_EQ(h.events(), c.events);
        EXPECT_EQ(member_text(h.n().table().find("b")->member), c.want);
        EXPECT_EQ(Peek::suspicions(h.n()).count("b"), 0u);
        // An ignored claim leaves the queue and the live count alone. An applied one queues its
        // own text first, and only c stays live.
        if (c.events.empty()) {
            EXPECT_EQ(h.queue(), queue);
            EXPECT_EQ(h.n().table().live(), live);
        } else {
            EXPECT_EQ(h.queue().front(), message_text(msg::Message{c.claim}) + " t0");
            EXPECT_EQ(h.n().table().live(), 1u);
        }
    }
}

// ---- Push-pull records ----

TEST(MemberChanges, SuspectRecordWarnsTheMemberDirectly) {
    // A push-pull record saying b is suspect or dead is not taken as given. Instead b becomes
    // suspect with no confirmer, and the local node warns b directly.
    for (State record_state : {State::Suspect, State::Dead}) {
        SCOPED_TRACE(state_text(record_state));
        Harness h;
        h.two_peers();
        const Strs queue = h.queue();
        h.frame({msg::PushPull::from_records(
            false, std::vector<msg::Record>{{alive("b", at(2), 0, 100), record_state}})});
        EXPECT_EQ(h.events(), Strs{"suspect b i0 e100 suspect"});
        EXPECT_EQ(h.member("b"), "b i0 e100 suspect 10.0.0.2:7946");
        EXPECT_EQ(h.stats().suspicions, 1u);
        EXPECT_TRUE(Peek::suspicions(h.n()).at("b").confirmers.empty());
        const auto sent = h.datagrams();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, at(2));
        ASSERT_FALSE(sent[0].messages.empty());
        // The direct datagram goes to b's address and leads with the local node's own suspicion of
        // b.
        EXPECT_EQ(sent[0].messages[0], "suspect b i0 e100 by self");
        // The queued gossip went along; none of it is about the record.
        EXPECT_EQ(sent[0].messages.size(), 1 + queue.size());
        for (const auto& q : h.queue()) EXPECT_EQ(q.find("suspect"), std::string::npos) << q;
        EXPECT_EQ(h.item("b").substr(0, 30), "alive b i0 e100 10.0.0.2:7946 ");
    }
}

// A Suspect record repeating b's current incarnation is not newer, so it sends nothing and leaves
// c as the only confirmer.
TEST(MemberChanges, SuspectRecordAboutASuspectMember) {
    Harness h;
    h.two_peers();
    h.feed({msg::Suspect{0, "b", "c", 100}});
    h.drain();
    const Strs queue = h.queue();
    // Not newer: nothing at all.
    h.frame({msg::PushPull::from_records(
        false, std::vector<msg::Record>{{alive("b", at(2), 0, 100), State::Suspect}})});
    EXPECT_EQ(h.datagrams().size(), 0u);
    EXPECT_EQ(Peek::suspicions(h.n()).at("b").confirmers, Strs{"c"});
    // Newer: the timer restarts without accuser, no event, no count.
    h.frame({msg::PushPull::from_records(false,
                                         std::vector<msg::Record>{{alive("b", at(2), 2, 0), State::Dead}})});
    EXPECT_EQ(h.events(), Strs{});
    EXPECT_EQ(h.member("b"), "b i2 e100 suspect 10.0.0.2:7946");
    EXPECT_EQ(h.stats().suspicions, 1u);
    EXPECT_TRUE(Peek::suspicions(h.n()).at("b").confirmers.empty());
    const auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages[0], "suspect b i2 e0 by self");
    EXPECT_EQ(h.queue().size(), queue.size());
}

TEST(MemberChanges, RecordsThatChangeNothing) {
    struct Case {
        const char* what;
        msg::Record record;
    };
    // Each record is ignored because its name is unknown, its life differs, or its incarnation is
    // older than b's 5. Nothing is sent or queued for any of them.
    const Case cases[] = {
        {"unknown name", {alive("zz", at(40), 0, 1), State::Suspect}},
        {"another life", {alive("b", at(2), 0, 101), State::Dead}},
        {"older incarnation", {alive("b", at(2), 4, 100), State::Suspect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.feed({alive("b", at(2), 5, 100)});
        h.drain();
        const Strs queue = h.queue();
        h.frame({msg::PushPull::from_records(false, std::vector<msg::Record>{c.record})});
        EXPECT_EQ(h.member("b"), "b i5 e100 alive 10.0.0.2:7946");
        EXPECT_EQ(h.member("zz"), "absent");
        EXPECT_EQ(h.events(), Strs{});
        EXPECT_EQ(h.datagrams().size(), 0u);
        EXPECT_EQ(h.queue(), queue);
    }
}

TEST(MemberChanges, LeftRecordAndRecordsAboutSelf) {
    Harness h;
    h.two_peers();
    // A Left record marks b left and queues it as a Dead claim made by b itself. The Suspect
    // record about the local node is refuted like a claim, moving to incarnation 1 with one health
    // point.
    h.frame({msg::PushPull::from_records(false, std::vector<msg::Record>{
                                                    {alive("b", at(2), 0, 100), State::Left},
                                                    {alive("self", SELF, 0, SELF_EPOCH), State::Suspect},
                                                })});
    EXPECT_EQ(h.events(), Strs{"left b i0 e100 left"});
    EXPECT_EQ(h.member("b"), "b i0 e100 left 10.0.0.2:7946");
    EXPECT_EQ(h.item("b").substr(0, 22), "dead b i0 e100 by b t0");
    EXPECT_EQ(h.n().local_member().incarnation, 1u);
    EXPECT_EQ(h.stats().refutations, 1u);
    EXPECT_EQ(h.health(), 1u);
    // A left record naming the local node is refuted too, never applied.
    h.frame({msg::PushPull::from_records(
        false, std::vector<msg::Record>{{alive("self", SELF, 1, 0), State::Left}})});
    EXPECT_EQ(h.self(), "self i2 e1000 alive");
    EXPECT_EQ(h.stats().refutations, 2u);
}

}  // namespace
