// Dissemination: the gossip queue, what each datagram carries, the send rule
// and the gossip round.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "engine_support.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
using vostrel_platform::SockAddr;
using vostrel_test::alive;
using vostrel_test::at;
using vostrel_test::SELF_EPOCH;
using vostrel_test::Strs;
using Harness = vostrel_test::ClaimHarness;
using Peek = core::Peek<core::GossipView>;

// Room for message records in one unkeyed datagram, 1386 bytes. The size test expects an Alive
// record of exactly this size to be queued, and Lead(BUDGET) leaves nothing for gossip.
constexpr std::uint64_t BUDGET = 1400 - 12 - 2;

// Admits `count` members m0, m1, ... in datagrams of 40 claims.
void admit(Harness& h, std::size_t count, std::size_t from = 0) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < from + count; ++i) names.push_back("m" + std::to_string(i));
    // Names go out 40 per datagram, so admitting 999 members takes 25 datagrams.
    for (std::size_t i = 0; i < names.size(); i += 40) {
        std::vector<msg::Message> ms;
        for (std::size_t j = i; j < std::min(names.size(), i + 40); ++j) {
            // n is the member's global index, so a batch starting at `from` keeps addresses
            // distinct from earlier batches. Member 300, for example, lands at 10.1.1.44.
            const std::size_t n = from + j;
            // Incarnation 0 and epoch 1. The address mirrors the index, so a test can pick out a
            // member's datagrams by address, such as m0 at 10.1.0.0.
            ms.push_back(alive(
                names[j], SockAddr::v4({10, 1, std::uint8_t(n / 256), std::uint8_t(n % 256)}, 7946), 0, 1));
        }
        h.feed(ms);
    }
    h.drain();
}

// A lead message whose record takes `size` bytes (at least 156).
struct Lead {
    // The message's data views this vector, so the Lead must outlive every send of its message.
    std::vector<std::uint8_t> data;
    msg::Message message;
    explicit Lead(std::uint64_t size)
        : data(size - 28, 0x41), message(msg::UserDirect{"b", 0, "self", 0, {}}) {
        // The view is set here, after the vector has been filled, so it points at storage this
        // Lead owns.
        std::get<msg::UserDirect>(message).data = msg::Bytes(data.data(), data.size());
    }
};

// A Suspect item with only a subject and an accuser. Incarnation and epoch keep their defaults,
// which render as "i0 e0" in queue text.
core::broadcast::Gossip suspect_item(std::string name, std::string accuser) {
    core::broadcast::Gossip g;
    g.kind = core::broadcast::Gossip::Kind::Suspect;
    g.name = std::move(name);
    g.accuser = std::move(accuser);
    return g;
}

core::broadcast::Gossip alive_item(std::string name, std::size_t meta) {
    core::broadcast::Gossip g;
    g.kind = core::broadcast::Gossip::Kind::Alive;
    g.name = std::move(name);
    g.meta.assign(meta, 0x42);
    g.addr = at(77);
    g.epoch = 5;
    return g;
}

// rfind from position 0 can only match at the start, so this counts the strings that begin with
// `prefix`.
std::size_t count_with(const Strs& ms, const std::string& prefix) {
    return std::size_t(
        std::count_if(ms.begin(), ms.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// Gossip rounds until the member-gossip queue is empty; false if it never is.
bool drain_gossip(Harness& h) {
    // The cap of 100 rounds turns a queue that never empties into a false result instead of a
    // hang.
    for (int i = 0; i < 100 && !Peek::gossip(h.n()).empty(); ++i) Peek::round(h.n());
    return Peek::gossip(h.n()).empty();
}

// ---- The queue itself ----

TEST(GossipQueue, RankOrderReplacementAndPruning) {
    core::broadcast::Broadcasts q;
    // Renders the queue as name:transmits in its iteration order, which is rank order.
    auto names = [&] {
        Strs s;
        for (const auto& [rank, item] : q.queue())
            s.push_back(item.gossip.name + ":" + std::to_string(rank.transmits));
        return s;
    };
    // The third argument is the leave flag; only c is pushed as a leave item here.
    q.push_with(suspect_item("a", "z"), 10, false);
    q.push_with(suspect_item("b", "z"), 10, false);
    q.push_with(suspect_item("c", "z"), 10, true);
    EXPECT_EQ(names(), (Strs{"c:0", "b:0", "a:0"})) << "newest first among equals";
    // Charging the head (c) raises its transmit count, which moves it behind every unsent item.
    q.charge(q.queue().begin()->first);
    EXPECT_EQ(names(), (Strs{"b:0", "a:0", "c:1"})) << "least sent first";
    // The leave flag stays with the item through charging.
    EXPECT_TRUE(q.queue().rbegin()->second.leave);
    // A new claim about a subject replaces the old one and starts unsent.
    q.push_with(suspect_item("c", "y"), 12, false);
    // The replacement takes a fresh id, 3, the newest, so it now leads the unsent items.
    EXPECT_EQ(names(), (Strs{"c:0", "b:0", "a:0"}));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.queue().begin()->second.gossip.accuser, "y");
    EXPECT_EQ(q.queue().begin()->second.size, 12u);
    EXPECT_FALSE(q.queue().begin()->second.leave);
    EXPECT_EQ(q.queue().begin()->first.id, 3u);
    // Charging a to 2 and b to 1: pruning takes the tail only while at the limit.
    auto rank_of = [&](const std::string& n) {
        for (const auto& [rank, item] : q.queue())
            if (item.gossip.name == n) return rank;
        throw std::runtime_error("absent");
    };
    // charge returns the item's new rank, so nesting the calls charges a twice.
    q.charge(q.charge(rank_of("a")));
    q.charge(rank_of("b"));
    EXPECT_EQ(names(), (Strs{"c:0", "b:1", "a:2"}));
    // prune(3) removes nothing because no item has reached 3 transmits. prune(1) then removes b:1
    // and a:2, which sit at the tail because the most-sent items sort last.
    q.prune(3);
    EXPECT_EQ(q.size(), 3u);
    q.prune(1);
    EXPECT_EQ(names(), Strs{"c:0"});
    EXPECT_FALSE(q.has("a"));
    EXPECT_FALSE(q.has("b"));
    // Removing an absent subject changes nothing, so the second remove leaves the queue as empty
    // as the first did.
    q.remove("c");
    q.remove("c");
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.has("c"));
    // A re-pushed subject that was pruned is queued afresh.
    q.push_with(suspect_item("a", "z"), 10, false);
    EXPECT_EQ(names(), Strs{"a:0"});
}

// The smallest queued size lets a send stop walking once nothing can fit,
// so it must follow every push, replacement, removal and prune.
TEST(GossipQueue, SmallestSizeFollowsTheQueue) {
    core::broadcast::Broadcasts q;
    // The fixed seed makes every run replay the same 20000 operations.
    std::mt19937_64 g(77);
    EXPECT_EQ(q.smallest(), 0u);
    for (int op = 0; op < 20000; ++op) {
        // There are only 12 subject names, so pushes often replace an existing item, and the
        // minimum must be recomputed when the smallest item goes.
        const std::string name(1, char('a' + g() % 12));
        switch (g() % 5) {
            case 0:
            // Sizes run from 10 to 15, so several items often share the smallest size.
            case 1: q.push_with(suspect_item(name, "z"), 10 + g() % 6, false); break;
            case 2: q.remove(name); break;
            case 3:
                // Charges a random item, chosen by its position in queue order.
                if (!q.empty()) q.charge(std::next(q.queue().begin(), std::ptrdiff_t(g() % q.size()))->first);
                break;
            // Limits from 1 to 4 give prunes that remove none, some or all of the items.
            case 4: q.prune(std::uint32_t(1 + g() % 4)); break;
        }
        std::uint64_t want = 0;
        // The reference value is the minimum size over the queue, or 0 when the queue is empty,
        // which matches smallest() on a fresh queue.
        for (const auto& [rank, item] : q.queue()) want = want == 0 ? item.size : std::min(want, item.size);
        ASSERT_EQ(q.smallest(), want) << "op " << op;
    }
}

// What a payload takes from the queue is what a walk in queue order takes
// when it skips every item that no longer fits, whatever the mix of sizes
// and sends: the send reads only its own items and one per size.
TEST(GossipQueue, FillTakesWhatAWalkThatSkipsTakes) {
    core::broadcast::Broadcasts q;
    std::mt19937_64 g(91);
    std::size_t taken = 0, skipped = 0;
    for (int op = 0; op < 20000; ++op) {
        // 300 names with sizes from 10 to 49 let the queue grow large, so most rooms below 400 run
        // out before the walk ends.
        const std::string name = "m" + std::to_string(g() % 300);
        switch (g() % 4) {
            case 0:
            case 1: q.push_with(suspect_item(name, "z"), 10 + g() % 40, false); break;
            case 2: q.remove(name); break;
            case 3:
                if (!q.empty()) q.charge(std::next(q.queue().begin(), std::ptrdiff_t(g() % q.size()))->first);
                break;
        }
        const std::uint64_t room = g() % 400;
        // The reference walk takes every item, in queue order, that still fits in the room left,
        // skips the rest and carries on.
        std::vector<core::broadcast::Rank> walk;
        std::uint64_t left = room;
        for (const auto& [rank, item] : q.queue()) {
            if (item.size > left) {
                ++skipped;
                continue;
            }
            walk.push_back(rank);
            left -= item.size;
        }
        std::vector<core::broadcast::Broadcasts::Taken> filled;
        // fill appends to `filled` pairs of a rank and a pointer into the queue.
        q.fill(room, filled);
        std::vector<core::broadcast::Rank> got;
        for (const auto& [rank, item] : filled) {
            got.push_back(rank);
            // The pointer must be the item stored in the queue, not a copy of it.
            ASSERT_EQ(item, &q.queue().at(rank)) << "op " << op;
        }
        ASSERT_EQ(got, walk) << "op " << op << " room " << room;
        taken += got.size();
    }
    // Both kinds of step happened often.
    EXPECT_GT(taken, 20000u);
    EXPECT_GT(skipped, 20000u);
}

TEST(GossipQueue, ItemNamesAreCheckedWhenBuilt) {
    // Returns true only when message() throws InternalFault with text starting "invalid name"; any
    // other outcome, including no throw, gives false.
    auto fault = [](const core::broadcast::Gossip& g) {
        try {
            (void)g.message();
        } catch (const core::InternalFault& e) {
            return std::string(e.what()).rfind("invalid name", 0) == 0;
        }
        return false;
    };
    // A 64-character name is accepted; a 65-character name and the empty string are refused, both
    // as a subject and as a Suspect's accuser.
    const std::string longest(64, 'n');
    EXPECT_FALSE(fault(suspect_item(longest, longest)));
    EXPECT_FALSE(fault(alive_item(longest, 0))) << "an Alive has no accuser";
    EXPECT_TRUE(fault(suspect_item(longest + "n", "y")));
    EXPECT_TRUE(fault(suspect_item("", "y")));
    EXPECT_TRUE(fault(suspect_item("x", "")));
    EXPECT_TRUE(fault(alive_item("", 0)));
    EXPECT_TRUE(fault(core::broadcast::Gossip::dead("x", std::string(65, 'a'), 0, 0)));
    // Queueing measures the message, so a bad name never enters the queue.
    Harness h;
    // The throw escapes queue_gossip, and the queue keeps only the self Alive that a fresh harness
    // starts with.
    EXPECT_THROW(Peek::queue(h.n(), suspect_item("", "y"), false), core::InternalFault);
    EXPECT_EQ(h.queue().size(), 1u);
}

// ---- Retransmit limit ----

TEST(Gossip, RetransmitLimitGrowsWithDigitsOfClusterSize) {
    Harness h;
    // The limit is 4 per decimal digit of the cluster size, counting this node, so a cluster of 1
    // gives 4.
    EXPECT_EQ(Peek::limit(h.n()), 4u) << "empty table: k = 1";
    struct Step {
        std::size_t live;
        std::uint32_t limit;
    };
    std::size_t admitted = 0;
    // Each step reaches or crosses a digit boundary. 8 live plus self is 9 (one digit, 4); 9 live
    // makes 10 (two digits, 8); 99 live makes 100 (12); 999 live makes 1000 (16).
    for (const Step s : {Step{8, 4}, Step{9, 8}, Step{98, 8}, Step{99, 12}, Step{998, 12}, Step{999, 16}}) {
        // admit adds only the difference, naming members from where the previous step stopped.
        admit(h, s.live - admitted, admitted);
        admitted = s.live;
        ASSERT_EQ(h.n().table().live(), s.live);
        EXPECT_EQ(Peek::limit(h.n()), s.limit) << "cluster of " << s.live + 1;
    }
    // Dead members do not count.
    h.feed({msg::Dead{0, "m0", "x", 1}});
    EXPECT_EQ(Peek::limit(h.n()), 12u);
}

TEST(Gossip, RetransmitLimitSaturates) {
    auto cfg = core::config::test_config(false);
    // With the largest multiplier, one digit already gives the maximum. Two digits would overflow
    // 32 bits, and the limit must stay at the maximum.
    cfg.retransmit_mult = 0xFFFFFFFFu;
    Harness h(cfg);
    EXPECT_EQ(Peek::limit(h.n()), 0xFFFFFFFFu);
    admit(h, 9);
    EXPECT_EQ(Peek::limit(h.n()), 0xFFFFFFFFu);
    // 0x80000000 times 2 is exactly 2^32, one past the 32-bit range, so the product is capped
    // rather than wrapping to 0.
    cfg.retransmit_mult = 0x80000000u;
    Harness g(cfg);
    admit(g, 9);
    EXPECT_EQ(Peek::limit(g.n()), 0xFFFFFFFFu);
}

// ---- Queueing ----

TEST(Gossip, NewClaimReplacesQueuedOneAndGoesFirst) {
    Harness h;
    h.two_peers();
    // Fresh Alives are unsent and ordered newest first: c, then b, then this node's own.
    EXPECT_EQ(h.queue(), (Strs{"alive c i0 e100 10.0.0.3:7946 t0", "alive b i0 e100 10.0.0.2:7946 t0",
                               "alive self i0 e1000 10.0.0.1:7946 t0"}));
    // A Suspect about b replaces b's Alive and, being the newest item, leads the queue.
    h.feed({msg::Suspect{0, "b", "c", 100}});
    EXPECT_EQ(h.queue(), (Strs{"suspect b i0 e100 by c t0", "alive c i0 e100 10.0.0.3:7946 t0",
                               "alive self i0 e1000 10.0.0.1:7946 t0"}));
    // The arguments are the target, whether it is live, no lead messages, piggyback on and a
    // retransmit limit of 4. Every queued item is carried and charged once.
    ASSERT_TRUE(Peek::send_to(h.n(), at(3), true, {}, true, 4));
    const auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, (Strs{"suspect b i0 e100 by c", "alive c i0 e100 10.0.0.3:7946",
                                      "alive self i0 e1000 10.0.0.1:7946"}));
    // A newer claim overtakes items already sent once, and starts at 0.
    h.feed({msg::Dead{0, "c", "b", 100}});
    // Dead c replaces the Alive for c at t0, so it goes ahead of the items now at t1.
    EXPECT_EQ(h.queue(), (Strs{"dead c i0 e100 by b t0", "suspect b i0 e100 by c t1",
                               "alive self i0 e1000 10.0.0.1:7946 t1"}));
}

TEST(Gossip, ItemLargerThanTheBudgetIsRefused) {
    struct Case {
        bool keyed;
        std::size_t fits;  // metadata bytes of an Alive for "big" whose record is exactly the budget
    };
    // Unkeyed, 1356 bytes of metadata make a 1386-byte record, which is BUDGET. Keyed, 1320 bytes
    // make 1350, the smaller keyed budget.
    for (const Case c : {Case{false, 1356}, Case{true, 1320}}) {
        SCOPED_TRACE(c.keyed);
        Harness h(core::config::test_config(c.keyed));
        Peek::queue(h.n(), alive_item("big", c.fits), false);
        ASSERT_TRUE(Peek::gossip(h.n()).has("big"));
        EXPECT_EQ(Peek::gossip(h.n()).queue().begin()->second.size, c.keyed ? 1350u : BUDGET);
        EXPECT_EQ(h.stats().gossip_too_large, 0u);
        // One byte more: refused, and the queued item about "big" goes too.
        Peek::queue(h.n(), suspect_item("big", "x"), false);
        ASSERT_TRUE(Peek::gossip(h.n()).has("big"));
        Peek::queue(h.n(), alive_item("big", c.fits + 1), false);
        EXPECT_FALSE(Peek::gossip(h.n()).has("big"));
        // The refusal is counted once in gossip_too_large.
        EXPECT_EQ(h.stats().gossip_too_large, 1u);
        EXPECT_EQ(h.queue().size(), 1u) << "other subjects stay";
        EXPECT_TRUE(Peek::gossip(h.n()).has("self"));
    }
}

// ---- What one datagram carries ----

TEST(Gossip, LeadThatFillsTheBudgetCarriesNoGossipButStillPrunes) {
    Harness h;
    h.feed({alive("b", at(2), 0, 100)});
    h.drain();
    // This one send charges both items to t1.
    ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, {}, true, 4));
    h.drain();
    ASSERT_EQ(h.queue(), (Strs{"alive b i0 e100 10.0.0.2:7946 t1", "alive self i0 e1000 10.0.0.1:7946 t1"}));
    // A lead of exactly BUDGET leaves no room for any gossip record.
    const Lead full(BUDGET);
    // Under the limit: nothing carried, nothing charged.
    ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, std::span(&full.message, 1), true, 2));
    auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, Strs{"udirect"});
    EXPECT_EQ(h.queue(), (Strs{"alive b i0 e100 10.0.0.2:7946 t1", "alive self i0 e1000 10.0.0.1:7946 t1"}));
    // A limit now reached prunes even though nothing was carried.
    ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, std::span(&full.message, 1), true, 1));
    sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, Strs{"udirect"});
    EXPECT_EQ(h.queue(), Strs{});
}

TEST(Gossip, WithoutPiggybackNothingIsChargedOrPruned) {
    Harness h;
    h.feed({alive("b", at(2), 0, 100)});
    h.drain();
    ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, {}, true, 4));
    h.drain();
    const Strs queue = h.queue();
    // With no lead and no piggyback there is nothing to put in a datagram, so send_to returns
    // false.
    EXPECT_FALSE(Peek::send_to(h.n(), at(2), true, {}, false, 1)) << "nothing to send";
    EXPECT_EQ(h.datagrams().size(), 0u);
    const msg::Message ack = msg::Ack{9};
    // An Ack lead goes out alone, and the queue keeps its counts.
    ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, std::span(&ack, 1), false, 1));
    const auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, Strs{"ack 9"});
    EXPECT_EQ(h.queue(), queue);
}

TEST(Gossip, FailedSealChangesNoCount) {
    Harness h;
    h.feed({alive("b", at(2), 0, 100)});
    h.drain();
    const Strs queue = h.queue();
    // Two bytes over the budget: one more than the count's reserve allows.
    const Lead over(BUDGET + 2);
    // The seal fails, send_to returns false, and the queue text afterwards shows the same transmit
    // counts as before.
    EXPECT_FALSE(Peek::send_to(h.n(), at(2), true, std::span(&over.message, 1), true, 1));
    EXPECT_EQ(h.datagrams().size(), 0u);
    EXPECT_EQ(h.queue(), queue);
}

TEST(Gossip, RoomForGossipIsFilledFirstFit) {
    struct Case {
        const char* what;
        std::uint64_t room;  // budget left after the lead
        bool small_carried;
    };
    // Rooms of 100, 10 and 9 bytes, tested against a 230-byte item and a 10-byte one.
    for (const Case c : {Case{"room for the small item only", 100, true}, Case{"exactly its size", 10, true},
                         Case{"one byte short", 9, false}}) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.feed({alive("b", at(2), 0, 100)});
        h.drain();
        // Empty the queue, then an older 10-byte item and a newer 230-byte one.
        for (int i = 0; i < 4; ++i) Peek::send_to(h.n(), at(2), true, {}, true, 4);
        h.drain();
        ASSERT_EQ(h.queue(), Strs{});
        Peek::queue(h.n(), suspect_item("x", "y"), false);
        // The big item is pushed last, so it is the newest and sits first. The fill must skip it
        // and go on to the small item rather than stop.
        Peek::queue(h.n(), alive_item("big", 200), false);
        ASSERT_EQ(Peek::gossip(h.n()).queue().begin()->second.size, 230u);
        ASSERT_EQ(h.queue().front().substr(0, 9), "alive big");
        // Lead(BUDGET - room) leaves exactly `room` bytes. With room 9, the 10-byte Suspect does
        // not fit.
        const Lead lead(BUDGET - c.room);
        ASSERT_TRUE(Peek::send_to(h.n(), at(2), true, std::span(&lead.message, 1), true, 4));
        const auto sent = h.datagrams();
        ASSERT_EQ(sent.size(), 1u);
        if (c.small_carried) {
            EXPECT_EQ(sent[0].messages, (Strs{"udirect", "suspect x i0 e0 by y"}));
            // Once carried, the small item moves to t1, behind the unsent big item.
            EXPECT_EQ(h.queue(), (Strs{"alive big i0 e5 10.0.0.77:7946 t0", "suspect x i0 e0 by y t1"}));
        } else {
            EXPECT_EQ(sent[0].messages, Strs{"udirect"});
            EXPECT_EQ(h.queue(), (Strs{"alive big i0 e5 10.0.0.77:7946 t0", "suspect x i0 e0 by y t0"}));
        }
    }
}

TEST(Gossip, EveryPiggybackedSendPrunes) {
    Harness h;
    h.feed({alive("b", at(2), 0, 100)});
    h.drain();
    // Cluster of 2: each item goes out 4 times, then is forgotten at once.
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        // Each round targets b, the only other member, and carries b's Alive and this node's.
        Peek::round(h.n());
        const auto sent = h.datagrams();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, at(2));
        EXPECT_EQ(sent[0].messages.size(), 2u);
        if (round < 4) {
            EXPECT_EQ(h.queue(), (Strs{"alive b i0 e100 10.0.0.2:7946 t" + std::to_string(round),
                                       "alive self i0 e1000 10.0.0.1:7946 t" + std::to_string(round)}));
        } else {
            EXPECT_EQ(h.queue(), Strs{});
        }
    }
    // The queue is now empty, so the fifth round sends nothing.
    Peek::round(h.n());
    EXPECT_EQ(h.datagrams().size(), 0u);
}

TEST(Gossip, RoundWithEmptyQueuesSendsNothingAndDrawsNothing) {
    Harness h;
    h.two_peers();
    ASSERT_TRUE(drain_gossip(h));
    h.drain();
    // The rng state is captured to show that an idle round makes no random draw, so later target
    // choices are unchanged.
    const auto before = Peek::rng(h.n()).state();
    Peek::round(h.n());
    EXPECT_EQ(h.datagrams().size(), 0u);
    EXPECT_EQ(Peek::rng(h.n()).state(), before);
    // With something queued the same round draws its targets.
    h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
    h.drain();
    Peek::round(h.n());
    EXPECT_EQ(h.datagrams().size(), 2u);
    EXPECT_NE(Peek::rng(h.n()).state(), before);
    // A user broadcast alone is enough to start a round.
    ASSERT_TRUE(drain_gossip(h));
    h.drain();
    // A broadcast of "hi". The member queue is empty, so the datagram carries only the user
    // broadcast.
    h.n().command(h.now, core::Command{core::Command::Broadcast{{'h', 'i'}}});
    h.drain();
    Peek::round(h.n());
    const auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].messages, Strs{"ubcast self"});
}

TEST(Gossip, RoundTargetsLiveAndRecentlyDeadMembers) {
    auto cfg = core::config::test_config(false);
    // Up to 3 targets per round are drawn from the four eligible members, so the choice varies
    // between rounds.
    cfg.gossip_nodes = 3;
    Harness h(cfg);
    admit(h, 5);
    // m0 dies accused by x. m1's accuser is itself, which the test treats as leaving.
    h.feed({msg::Dead{0, "m0", "x", 1}, msg::Dead{0, "m1", "m1", 1}});
    h.drain();
    h.n().command(h.now, core::Command{core::Command::Broadcast{{'h', 'i'}}});
    h.drain();
    // Among m0 (dead), m2, m3 and m4 (alive); m1 has left.
    std::map<std::string, int> got;
    for (int i = 0; i < 20; ++i) {
        // SetMeta re-queues member gossip on each pass, so every round has something for the dead
        // target too.
        h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
        h.drain();
        Peek::round(h.n());
        const auto sent = h.datagrams();
        std::set<std::string> to;
        for (const auto& d : sent) to.insert(d.to.to_string());
        EXPECT_EQ(to.size(), sent.size()) << "distinct targets";
        EXPECT_LE(sent.size(), 3u);
        for (const auto& d : sent) {
            ++got[d.to.to_string()];
            if (d.to == SockAddr::v4({10, 1, 0, 0}, 7946)) {
                EXPECT_EQ(count_with(d.messages, "ubcast"), 0u) << "no user broadcast to the dead";
            }
        }
    }
    EXPECT_EQ(got.count("10.1.0.1:7946"), 0u) << "left members get nothing";
    EXPECT_GT(got["10.1.0.0:7946"], 0) << "the dead still get member gossip";
    EXPECT_GT(got["10.1.0.2:7946"], 0);
    // Once the death is older than gossip_to_the_dead it is no longer a target.
    h.now += cfg.gossip_to_the_dead.as_nanos();
    h.feed({msg::Ack{12345}});
    h.n().command(h.now, core::Command{core::Command::SetMeta{{}}});
    h.drain();
    for (int i = 0; i < 10; ++i) {
        Peek::round(h.n());
        for (const auto& d : h.datagrams()) EXPECT_NE(d.to, SockAddr::v4({10, 1, 0, 0}, 7946));
    }
}

TEST(Gossip, UserBroadcastsGoOnlyToLiveTargets) {
    Harness h;
    // b is admitted and declared dead in the same datagram, which leaves this node with only a
    // dead target.
    h.feed({alive("b", at(2), 0, 100), msg::Dead{0, "b", "c", 100}});
    h.drain();
    h.n().command(h.now, core::Command{core::Command::Broadcast{{'h', 'i'}}});
    h.drain();
    Peek::round(h.n());
    auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, at(2));
    // b gets the member gossip but not the broadcast.
    EXPECT_EQ(sent[0].messages, (Strs{"dead b i0 e100 by c", "alive self i0 e1000 10.0.0.1:7946"}));
    // A live member then gets it, after the member gossip.
    h.feed({alive("c", at(3), 0, 100)});
    h.drain();
    // Sending to c, which is live, with piggyback on carries the waiting broadcast last.
    ASSERT_TRUE(Peek::send_to(h.n(), at(3), true, {}, true, 4));
    sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_FALSE(sent[0].messages.empty());
    EXPECT_EQ(sent[0].messages.back(), "ubcast self");
    EXPECT_EQ(count_with(sent[0].messages, "ubcast"), 1u);
}

TEST(Gossip, RoundGoesOnPastADeadTargetWhileABroadcastWaits) {
    // Only a user broadcast queued: a dead target gets nothing, which must not
    // end the round before the live one.
    bool dead_first_seen = false;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        Harness h(core::config::test_config(false), SELF_EPOCH, seed);
        // c is live and b dead. drain_gossip empties the member gossip, so only the broadcast is
        // waiting.
        h.feed({alive("b", at(2), 0, 100), alive("c", at(3), 0, 100), msg::Dead{0, "b", "c", 100}});
        ASSERT_TRUE(drain_gossip(h));
        h.drain();
        h.n().command(h.now, core::Command{core::Command::Broadcast{{'h', 'i'}}});
        h.drain();
        // A copy of the node's rng replays the round's draw without advancing the node's own rng,
        // which predicts which target comes first.
        auto copy = Peek::rng(h.n());
        const auto order = h.n().table().random(
            [&](const core::table::Entry& e) {
                return core::table::gossip_target(e, h.n().now(), h.cfg.gossip_to_the_dead);
            },
            h.cfg.gossip_nodes, copy);
        // Both b, recently dead, and c are eligible targets.
        ASSERT_EQ(order.size(), 2u);
        dead_first_seen = dead_first_seen || order[0]->member.name == "b";
        Peek::round(h.n());
        const auto sent = h.datagrams();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, at(3));
        EXPECT_EQ(sent[0].messages, Strs{"ubcast self"});
    }
    EXPECT_TRUE(dead_first_seen) << "no seed put the dead target first";
}

TEST(Gossip, LeaveItemIsChargedOnlyForLiveTargets) {
    struct Case {
        const char* what;
        bool live_b;
        bool dead_c;
        bool suspect_b;
        std::uint32_t transmits;
        std::size_t datagrams;
    };
    // Each case gives which peers exist, the expected transmit count of this node's leave item,
    // and the number of datagrams.
    for (const Case c : {Case{"dead target only", false, true, false, 0, 1},
                         Case{"live target only", true, false, false, 1, 1},
                         Case{"suspect target counts as live", true, false, true, 1, 1},
                         Case{"both", true, true, false, 1, 2}}) {
        SCOPED_TRACE(c.what);
        Harness h;
        if (c.live_b) h.feed({alive("b", at(2), 0, 100)});
        // The Suspect keeps b a target. It is fed after b's Alive, because every case with a
        // suspect b also admits b.
        if (c.suspect_b) h.feed({msg::Suspect{0, "b", "x", 100}});
        if (c.dead_c) h.feed({alive("c", at(3), 0, 100), msg::Dead{0, "c", "x", 100}});
        h.drain();
        // Leave sends this node's Dead at once to every target, with no gossip round run.
        h.n().command(h.now, core::Command{core::Command::Leave{}});
        const auto sent = h.datagrams();
        ASSERT_EQ(sent.size(), c.datagrams);
        for (const auto& d : sent) {
            ASSERT_FALSE(d.messages.empty());
            EXPECT_EQ(d.messages[0], "dead self i0 e1000 by self");
        }
        const auto& queue = Peek::gossip(h.n()).queue();
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [](const auto& kv) { return kv.second.gossip.name == "self"; });
        ASSERT_NE(it, queue.end());
        EXPECT_TRUE(it->second.leave);
        // The leave item counts only sends to live or suspect targets: 1 when b is a target, and 0
        // when dead c was the only one.
        EXPECT_EQ(it->first.transmits, c.transmits);
        // Other items are charged for every send, dead target or not.
        for (const auto& [rank, q] : queue) {
            if (q.gossip.name != "self") {
                EXPECT_EQ(rank.transmits, c.datagrams) << q.gossip.name;
            }
        }
    }
}

// ---- The plaintext send rule ----

TEST(Gossip, PlaintextRepliesOnlyToKnownOrAnnouncedAddresses) {
    const SockAddr x = at(50);
    const msg::Message ping5 = msg::Ping{5, "self", "x", x};
    // Two pings naming x's address, told apart by their sequence numbers, 5 and 6.
    const msg::Message ping6 = msg::Ping{6, "self", "x", x};
    // The Alive is not admitted (it claims the local name), yet it announces
    // the address for this datagram only.
    Harness h;
    // Sent from at(200), the default sender, yet the reply goes to the Ping's address, x.
    h.feed({ping5, alive("self", x, 0, 7)});
    auto sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, x);
    EXPECT_EQ(sent[0].messages.front(), "ack 5");
    EXPECT_EQ(h.member("x"), "absent");
    // This comes from x, but with no announcing Alive, and x is not in the table, so no Ack goes
    // out.
    h.feed({ping6}, x);
    EXPECT_EQ(h.datagrams().size(), 0u) << "not from the next datagram";
    EXPECT_FALSE(Peek::may_send(h.n(), x));
    // An Alive after the Ping in the same datagram also lets the Ack through.
    h.feed({msg::Ping{7, "self", "x", x}, alive("x", x, 0, 7)});
    sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages.front(), "ack 7");
    // Sent from at(200), yet x is now a table address, so the reply goes out.
    h.feed({ping6});
    sent = h.datagrams();
    ASSERT_EQ(sent.size(), 1u) << "a table address is always allowed";
    EXPECT_EQ(sent[0].messages.front(), "ack 6");
    EXPECT_TRUE(Peek::may_send(h.n(), x));

    Harness keyed(core::config::test_config(true));
    EXPECT_TRUE(Peek::may_send(keyed.n(), at(99)));
    EXPECT_TRUE(Peek::send_to(keyed.n(), at(99), false, {}, true, 4)) << "keyed: every address";
}

}  // namespace
