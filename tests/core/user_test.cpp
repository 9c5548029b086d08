// User messages: the datagram-or-stream decision for Send, the per-member
// waiting queue and its batches, the broadcast queue, and the receiving
// side's addressing checks, duplicate windows and delivery order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_support.hpp"
#include "engine_support.hpp"
#include "sim.hpp"

namespace vostrel_core {
// Exercises the engine's user-message paths through a hand-driven Harness, and finally through a
// two-node simulated cluster. Send uses one datagram when the record fits the datagram budget and
// a stream otherwise. While a member's stream is open, later large Sends wait in a byte-capped
// per-member queue and leave in batches once that stream settles. Broadcasts enter a bounded
// ranked queue. Received user messages pass addressing checks and a per-origin duplicate window
// before delivery and forwarding. The Peek specialisation hands the tests the engine's private
// user state, queues and stream opener.
struct UserView;
}

// Each accessor returns a reference into the node itself, so whatever a test changes through it
// changes the live engine.
template <>
struct vostrel_core::Peek<vostrel_core::UserView> {
    static user::Users& users(Node& n) { return n.users_; }
    static user::UserQueue& user_queue(Node& n) { return n.user_queue_; }
    static broadcast::Broadcasts& gossip(Node& n) { return n.gossip_; }
    static void open_user_stream(Node& n, const std::string& name, const SockAddr& addr,
                                 std::vector<user::Waiting> batch) {
        // Hands the engine's stream opener a batch built by hand, so a test can pass records that
        // the Send path would never group together.
        n.open_user_stream(name, addr, std::move(batch));
    }
};

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
namespace packet = vostrel_proto::packet;
using core::Command;
using core::event::Event;
using core::io::StreamId;
using vostrel_platform::SockAddr;
using vostrel_test::alive;
using vostrel_test::at;
using vostrel_test::Bytes;
using vostrel_test::join_strs;
using vostrel_test::MS;
using vostrel_test::Out;
using vostrel_test::SEC;
using vostrel_test::SELF;
using vostrel_test::SELF_EPOCH;
using vostrel_test::stream_text;
using vostrel_test::Strs;
using Peek = core::Peek<core::UserView>;

// n bytes all set to fill, so lengths are easy to read in the rendered output.
Bytes data(std::size_t n, char fill = 'd') { return Bytes(n, std::uint8_t(fill)); }
msg::Bytes view(const Bytes& b) { return msg::Bytes(b.data(), b.size()); }

// Field order is target, target epoch, sender, sender epoch, then the data.
msg::UserDirect direct(std::string_view target, std::uint64_t target_epoch, std::string_view sender,
                       std::uint64_t sender_epoch, const Bytes& d) {
    return msg::UserDirect{target, target_epoch, sender, sender_epoch, view(d)};
}

msg::UserBroadcast ubcast(std::string_view origin, std::uint64_t epoch, std::uint64_t seq, const Bytes& d) {
    return msg::UserBroadcast{origin, epoch, seq, view(d)};
}

// Renders a message as a line of text. A direct shows sender@epoch>target@epoch and its data
// length, a broadcast shows origin#sequence, and any kind not listed renders as "other".
std::string message_text(const msg::Message& m) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Alive>) return "alive " + std::string(v.name);
            else if constexpr (std::is_same_v<T, msg::UserDirect>)
                return "direct " + std::string(v.sender) + "@" + std::to_string(v.sender_epoch) + ">" +
                       std::string(v.target) + "@" + std::to_string(v.target_epoch) + " " +
                       std::to_string(v.data.size());
            else if constexpr (std::is_same_v<T, msg::UserBroadcast>)
                return "bcast " + std::string(v.origin) + "#" + std::to_string(v.sequence);
            else if constexpr (std::is_same_v<T, msg::Ping>) return "ping";
            else if constexpr (std::is_same_v<T, msg::Suspect>) return "suspect " + std::string(v.name);
            else if constexpr (std::is_same_v<T, msg::Dead>) return "dead " + std::string(v.name);
            else return "other";
        },
        static_cast<const msg::MessageVariant&>(m));
}

// A frame with many messages is summarised as "N x <first kind>" runs.
std::string runs(const Strs& m) {
    // Merges only adjacent equal strings, so ["a", "a", "b", "a"] becomes "2 x a, b, a".
    Strs out;
    for (std::size_t i = 0; i < m.size();) {
        std::size_t j = i;
        while (j < m.size() && m[j] == m[i]) ++j;
        out.push_back(j - i == 1 ? m[i] : std::to_string(j - i) + " x " + m[i]);
        i = j;
    }
    return join_strs(out);
}

// Without keys, and without periodic exchanges that would open streams of
// their own.
core::config::Config plain() {
    // Zero intervals leave the periodic exchange deadlines unset, so the only streams in these
    // tests are user streams and the stream numbers stay predictable.
    auto c = core::config::test_config(false);
    c.push_pull_interval = core::Duration{};
    c.reconnect_interval = core::Duration{};
    return c;
}

// Avoids reading the front of an empty list when nothing was sent.
std::string first(const Strs& s) { return s.empty() ? "(nothing)" : s.front(); }

// The engine (epoch 1000) without keys, driven by hand with inputs 1 ms
// apart; members are admitted by datagrams.
struct Harness : vostrel_test::Driver {
    // The Driver advances the clock by 1 ms per input, as the comment above says.
    explicit Harness(core::config::Config c = plain()) : Driver(std::move(c), MS) {}

    core::user::Users& users() { return Peek::users(node); }

    // All the messages go in one sealed packet, delivered as one datagram, so they are handled
    // together in the given order.
    void feed(const std::vector<msg::Message>& ms) { datagram(vostrel_test::seal(codec, false, ms)); }
    // The same messages sealed as a stream frame and delivered on a new inbound stream, whose id
    // is returned.
    StreamId inbound(const std::vector<msg::Message>& ms) {
        return open_inbound(vostrel_test::seal(codec, true, ms));
    }
    // An epoch of 0 accepts any life of the target, as the "any life" case shows.
    void send(std::string name, Bytes d, std::uint64_t epoch = 0) {
        command(Command{Command::Send{std::move(name), std::move(d), epoch}});
    }
    void broadcast(Bytes d) { command(Command{Command::Broadcast{std::move(d)}}); }

    // Admits b at 10.0.0.2 and c at 10.0.0.3, epoch 100, and drops the
    // gossip and output this caused.
    void peers() {
        feed({alive("b", at(2)), alive("c", at(3))});
        out();
        events();
    }

    // Transmits as text; datagrams only when asked for.
    Strs out(bool with_datagrams = false) {
        // Datagrams are left out by default so gossip traffic does not clutter stream checks; each
        // message list is rendered with runs.
        return vostrel_test::transmit_lines(
            vostrel_test::take_sent(node, codec), with_datagrams,
            [](const Out& o) { return "[" + runs(vostrel_test::texts(o.packet, message_text)) + "]"; });
    }

    // Takes the pending events and renders each one: CommandDone as "ok" or the error text, a user
    // message with its kind, sender@epoch and data, a join with the name, and anything else as
    // "other". Tests also call it just to discard events.
    Strs events() {
        Strs s;
        for (const auto& e : vostrel_test::events(node)) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, Event::CommandDone>) {
                        s.push_back(v.result ? "ok" : core::event::text(v.result.error()));
                    } else if constexpr (std::is_same_v<T, Event::UserMessage>) {
                        s.push_back(std::string(v.broadcast ? "broadcast" : "direct") + " from " +
                                    v.from.name + "@" + std::to_string(v.from.epoch) + " '" +
                                    std::string(v.data.begin(), v.data.end()) + "'");
                    } else if constexpr (std::is_same_v<T, Event::MemberJoined>) {
                        s.push_back("member joined " + v.member.name);
                    } else {
                        s.push_back("other");
                    }
                },
                e.v);
        }
        return s;
    }

    // The member-gossip queue as subjects with transmission counts.
    Strs gossip() {
        Strs s;
        // Each entry is the gossip subject and how many times it has been transmitted, in queue
        // rank order.
        for (const auto& [rank, q] : Peek::gossip(node).queue())
            s.push_back(q.gossip.name + " t" + std::to_string(rank.transmits));
        return s;
    }

    // The user broadcast queue in rank order.
    Strs queue() {
        Strs s;
        for (const auto& [rank, q] : Peek::user_queue(node).queue)
            s.push_back(q.broadcast.origin + "#" + std::to_string(q.broadcast.sequence) + " t" +
                        std::to_string(rank.transmits));
        return s;
    }
};

// The error texts come from the engine's own text function, so the comparisons follow its wording.
const std::string NOT_A_MEMBER = core::event::text(core::event::CommandError::NotAMember);
const std::string TOO_LARGE = core::event::text(core::event::CommandError::MessageTooLarge);
const std::string LEFT = core::event::text(core::event::CommandError::Left);

// Encoded length of one message record, the measure the budgets below are compared against.
std::uint64_t record_size(const msg::Message& m) { return m.encoded_len(); }

// ---- Send ----

TEST(UserSend, DatagramOrStreamByTheBudget) {
    // For each data length the test checks whether the local Alive rides along, whether the direct
    // message alone fits one datagram, or whether a stream is needed.
    const std::uint64_t budget = 1400 - 12 - 2;  // plaintext overhead and the message count
    const std::uint64_t alive_size = record_size(alive("self", SELF, 0, SELF_EPOCH));
    // The data lengths whose records fill the budget exactly.
    const auto filling = [](std::uint64_t room) {
        // Grows n while a record of n + 1 bytes still fits, returning the largest data length
        // whose record fits the room.
        std::size_t n = 0;
        while (record_size(direct("b", 100, "self", SELF_EPOCH, data(n + 1))) <= room) ++n;
        return n;
    };
    // both is the largest length that still fits beside the local Alive; alone is the largest
    // length that fits with nothing else.
    const std::size_t both = filling(budget - alive_size);
    const std::size_t alone = filling(budget);
    ASSERT_EQ(alive_size + record_size(direct("b", 100, "self", SELF_EPOCH, data(both))), budget);
    ASSERT_EQ(record_size(direct("b", 100, "self", SELF_EPOCH, data(alone))), budget);

    struct Case {
        std::size_t len;
        std::string want;
    };
    // At both + 1 the Alive is dropped rather than the message sent by stream. Only at alone + 1
    // does the Send open a stream.
    const Case cases[] = {
        {3, "datagram 10.0.0.2:7946 [alive self, direct self@1000>b@100 3]"},
        {both, "datagram 10.0.0.2:7946 [alive self, direct self@1000>b@100 " + std::to_string(both) + "]"},
        {both + 1, "datagram 10.0.0.2:7946 [direct self@1000>b@100 " + std::to_string(both + 1) + "]"},
        {alone, "datagram 10.0.0.2:7946 [direct self@1000>b@100 " + std::to_string(alone) + "]"},
        {alone + 1, "connect out0 10.0.0.2:7946"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Harness h;
        h.peers();
        // b's Alive gossip is queued at this point, and the expected datagrams show it never joins
        // a user datagram.
        ASSERT_TRUE(Peek::gossip(h.n()).has("b")) << "other gossip is queued but never rides along";
        const Strs gossip_before = h.gossip();
        h.send("b", data(c.len));
        const Strs out = h.out(true);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), c.want);
        EXPECT_EQ(h.events(), Strs{"ok"});
        EXPECT_EQ(h.stats().user_messages_sent, 1u);
        // A datagram Send charges no gossip transmissions: the gossip queue and its counts are
        // unchanged.
        if (c.want.starts_with("datagram")) {
            EXPECT_EQ(out.size(), 1u);
            EXPECT_EQ(h.gossip(), gossip_before) << "nothing charged";
        }
    }
}

TEST(UserSend, LocalAliveRidesAlongOnlyWhileItIsGossiped) {
    Harness h;
    h.peers();
    h.send("b", Bytes{'h', 'i'});
    EXPECT_EQ(h.out(true), Strs{"datagram 10.0.0.2:7946 [alive self, direct self@1000>b@100 2]"});
    // Two members take the local Alive four times within two gossip rounds.
    for (int i = 0; i < 10 && Peek::gossip(h.n()).has("self"); ++i) h.timeout(h.now + 200 * MS);
    // The loop steps 200 ms gossip rounds, at most ten, until the local Alive has left the queue;
    // after that a direct datagram carries only the message.
    ASSERT_FALSE(Peek::gossip(h.n()).has("self"));
    h.out();
    h.send("c", Bytes{'h', 'i'});
    EXPECT_EQ(h.out(true), Strs{"datagram 10.0.0.3:7946 [direct self@1000>c@100 2]"});
    EXPECT_EQ(h.stats().user_messages_sent, 2u);
}

// Only a live member (Alive or Suspect) of the matching life can be sent to. Target epoch 0
// matches any life. A nonzero epoch is also accepted when the table records that member with epoch
// 0.
TEST(UserSend, TargetMustBeALiveMemberOfThatLife) {
    struct Case {
        const char* what;
        std::string name;
        std::uint64_t epoch;
        std::string want;
    };
    const Case cases[] = {
        {"unknown", "nobody", 0, NOT_A_MEMBER}, {"dead", "d", 0, NOT_A_MEMBER},
        {"left", "l", 0, NOT_A_MEMBER},         {"another life", "b", 99, NOT_A_MEMBER},
        {"this life", "b", 100, "ok"},          {"any life", "b", 0, "ok"},
        {"suspect is live", "s", 0, "ok"},      {"life not known in the table", "u", 77, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // u is admitted with epoch 0, so its life is unknown to the table.
        h.feed({alive("b", at(2)), alive("d", at(4)), alive("l", at(5)), alive("s", at(6)),
                alive("u", at(7), 0, 0)});
        // d is made Dead by b, l is made Dead by itself (left), and s is made Suspect.
        h.feed({msg::Dead{0, "d", "b", 100}, msg::Dead{0, "l", "l", 100}, msg::Suspect{0, "s", "b", 100}});
        h.out();
        h.events();
        h.send(c.name, Bytes{'x'}, c.epoch);
        EXPECT_EQ(h.events(), Strs{c.want});
        const Strs out = h.out(true);
        // A refused Send produces no output and no sent count; an accepted one produces exactly
        // one datagram.
        EXPECT_EQ(out.size(), c.want == "ok" ? 1u : 0u);
        EXPECT_EQ(h.stats().user_messages_sent, c.want == "ok" ? 1u : 0u);
    }
}

// Size is checked before the target, so an unknown target with oversized data still reports
// MessageTooLarge. After Leave, every Send and Broadcast reports Left.
TEST(UserSend, SizeLimitsAndLeftNode) {
    Harness h;
    h.peers();
    const std::size_t max_direct = h.cfg.max_user_message;
    const std::size_t max_bcast = h.cfg.max_user_broadcast;
    h.send("b", data(max_direct + 1));
    h.send("nobody", data(max_direct + 1));  // the size is checked before the target
    h.broadcast(data(max_bcast + 1));
    EXPECT_EQ(h.events(), (Strs{TOO_LARGE, TOO_LARGE, TOO_LARGE}));
    EXPECT_EQ(h.stats().user_messages_too_large, 3u);
    EXPECT_EQ(h.stats().user_messages_sent, 0u);
    EXPECT_EQ(h.out(true), Strs{});
    EXPECT_EQ(h.queue(), Strs{});

    h.send("b", data(max_direct));
    h.broadcast(data(max_bcast));
    EXPECT_EQ(h.events(), (Strs{"ok", "ok"}));
    EXPECT_EQ(h.stats().user_messages_sent, 2u);
    // A broadcast of exactly the maximum size is accepted and queued as the node's sequence 1, not
    // yet transmitted.
    EXPECT_EQ(h.queue(), Strs{"self#1 t0"});

    h.command(Command{Command::Leave{}});
    h.events();
    h.send("b", Bytes{'x'});
    h.broadcast(Bytes{'x'});
    h.send("b", data(max_direct + 1));
    EXPECT_EQ(h.events(), (Strs{LEFT, LEFT, LEFT}));
    // The oversized Send after Leave still reports Left and the too-large counter stays at 3, so
    // the leave check comes before the size check.
    EXPECT_EQ(h.stats().user_messages_too_large, 3u);
}

// ---- Streams for large messages ----

TEST(UserStream, SecondLargeSendWaitsForTheFirstStream) {
    enum class Settle { Delivered, Failed, Deadline, Replied };
    // The first large Send opens out0 and the second waits. Each of the four ways out0 can settle
    // must open out1 for the waiting message. Every way except a clean end counts the first
    // message as dropped.
    for (const Settle how : {Settle::Delivered, Settle::Failed, Settle::Deadline, Settle::Replied}) {
        SCOPED_TRACE(int(how));
        Harness h;
        h.peers();
        h.send("b", data(2000, 'a'));
        EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946",
                                 "frame out0 [alive self, direct self@1000>b@100 2000]"}));
        h.send("b", data(3000, 'b'));
        EXPECT_EQ(h.out(), Strs{});
        EXPECT_EQ(h.events(), (Strs{"ok", "ok"}));
        // The waiting message's 3000 bytes count against the waiting budget; it is not counted as
        // sent until its stream opens.
        EXPECT_EQ(h.users().waiting_bytes, 3000u);
        EXPECT_EQ(h.stats().user_messages_sent, 1u);

        const Strs next = {"connect out1 10.0.0.2:7946",
                           "frame out1 [alive self, direct self@1000>b@100 3000]"};
        switch (how) {
            case Settle::Delivered:
                h.end(StreamId::outbound(0));
                EXPECT_EQ(h.out(), next);
                break;
            case Settle::Failed:
                h.fail(StreamId::outbound(0));
                EXPECT_EQ(h.out(), next);
                break;
            case Settle::Deadline: {
                // Ten seconds on reaches out0's deadline. The expected output opens out1 before
                // the End for out0.
                h.timeout(h.now + 10 * SEC);
                Strs want = next;
                want.push_back("end out0");
                EXPECT_EQ(h.out(), want);
                break;
            }
            case Settle::Replied: {
                // The peer never answers a user stream; a frame back ends it as failed.
                std::vector<std::uint8_t> bytes;
                const msg::Message ack = msg::Ack{1};
                ASSERT_TRUE(h.codec.seal(true, std::span(&ack, 1), packet::Nonce{}, bytes));
                // Any data coming back on a user stream ends that stream as failed.
                h.data(StreamId::outbound(0), bytes);
                Strs want = next;
                want.push_back("end out0");
                EXPECT_EQ(h.out(), want);
                break;
            }
        }
        EXPECT_EQ(h.stats().user_messages_dropped, how == Settle::Delivered ? 0u : 1u);
        EXPECT_EQ(h.stats().user_messages_sent, 2u);
        EXPECT_EQ(h.users().waiting_bytes, 0u);
        h.end(StreamId::outbound(1));
        EXPECT_EQ(h.out(), Strs{});
        // Once out1 ends with nothing waiting, the per-member target and stream records are gone.
        EXPECT_TRUE(h.users().targets.empty());
        EXPECT_TRUE(h.users().streams.empty());
        // With nothing open, the next large Send opens a stream at once.
        h.send("b", data(2000));
        EXPECT_EQ(first(h.out()), "connect out2 10.0.0.2:7946");
    }
}

// A waiting message keeps the target epoch it was sent under. After b restarts with epoch 200, the
// batch drops the message for epoch 100 and sends only the one for 200.
TEST(UserStream, WaitingMessageOfAnEarlierLifeIsDropped) {
    Harness h;
    h.peers();
    h.send("b", data(2000));
    h.send("b", data(2001));  // recorded under epoch 100
    EXPECT_EQ(h.events(), (Strs{"ok", "ok"}));
    h.feed({alive("b", at(2), 0, 200)});  // b restarted
    h.events();
    h.send("b", data(2002));  // recorded under epoch 200
    h.send("b", data(2003), 100);
    h.out();
    EXPECT_EQ(h.events(), (Strs{"ok", NOT_A_MEMBER}));
    // 2001 + 2002 bytes wait. The Send pinned to epoch 100 is refused once the table holds epoch
    // 200.
    EXPECT_EQ(h.users().waiting_bytes, 4003u);
    h.end(StreamId::outbound(0));
    EXPECT_EQ(h.out(),
              (Strs{"connect out1 10.0.0.2:7946", "frame out1 [alive self, direct self@1000>b@200 2002]"}));
    EXPECT_EQ(h.stats().user_messages_dropped, 1u);
    EXPECT_EQ(h.users().waiting_bytes, 0u);
}

// When the target dies, a clean end of out0 drops the two waiting messages, while a failure also
// loses the one out0 carried: 2 or 3 drops.
TEST(UserStream, WaitingMessagesForAGoneMemberAreDropped) {
    for (bool delivered : {true, false}) {
        SCOPED_TRACE(delivered);
        Harness h;
        h.peers();
        h.send("b", data(2000));
        h.send("b", data(2001));
        h.send("b", data(2002));
        h.feed({msg::Dead{0, "b", "c", 100}});
        h.out();
        if (delivered) h.end(StreamId::outbound(0));
        else h.fail(StreamId::outbound(0));
        EXPECT_EQ(h.out(), Strs{});
        EXPECT_EQ(h.stats().user_messages_dropped, delivered ? 2u : 3u);
        EXPECT_EQ(h.users().waiting_bytes, 0u);
        EXPECT_TRUE(h.users().targets.empty());
    }
}

// Waiting space for 7520 bytes of data, and frames of 7506 bytes of records.
core::config::Config small_frames() {
    // max_stream_frame 7520 also sets the waiting cap, and 7520 minus 14 bytes of overhead leaves
    // 7506 bytes of records per frame.
    auto c = plain();
    c.max_user_message = 2000;
    c.max_stream_frame = 7520;
    return c;
}

TEST(UserStream, WaitingBytesAreCappedAndASendWaitsForRoom) {
    Harness h(small_frames());
    // r and last are chosen so that four 1500-byte records plus the 1520 one overflow a frame,
    // while four plus the local Alive fit.
    const std::uint64_t frame = 7520 - 12 - 2;
    const std::uint64_t r = record_size(direct("b", 100, "self", SELF_EPOCH, data(1500)));
    const std::uint64_t last = record_size(direct("b", 100, "self", SELF_EPOCH, data(1520)));
    const std::uint64_t a = record_size(alive("self", SELF, 0, SELF_EPOCH));
    ASSERT_GT(4 * r + last, frame);
    ASSERT_LE(4 * r + a, frame);

    h.peers();
    h.send("b", data(1500));
    for (int i = 0; i < 4; ++i) h.send("b", data(1500));
    h.send("b", data(1520));  // 7520: exactly the limit still waits
    // The first Send opens out0, and 4 × 1500 + 1520 = 7520 bytes wait, exactly the cap.
    EXPECT_EQ(h.users().waiting_bytes, 7520u);
    EXPECT_EQ(h.events(), Strs(6, "ok"));
    // 8920 > 7520: not dropped, and not done either until it is queued.
    h.send("b", data(1400));
    h.send("c", data(1400));  // another member's stream is not held up
    EXPECT_EQ(h.events(), Strs{"ok"});
    // send_waits reports whether a Send of this data would wait for room: true for b, whose queue
    // is full, and false for c.
    EXPECT_TRUE(h.node.send_waits("b", data(1400)));
    EXPECT_FALSE(h.node.send_waits("c", data(100)));
    EXPECT_EQ(h.users().waiting_bytes, 7520u);
    EXPECT_EQ(h.stats().user_queue_overflow, 0u);
    h.out();

    // The next batch leaves room, so the waiting Send is queued and done.
    h.end(StreamId::outbound(0));
    // The batch takes the four 1500-byte records with the Alive, since the 1520 one does not fit.
    // The freed room lets the blocked 1400-byte Send queue and report "ok".
    EXPECT_EQ(h.out(), (Strs{"connect out2 10.0.0.2:7946",
                             "frame out2 [alive self, 4 x direct self@1000>b@100 1500]"}));
    EXPECT_EQ(h.events(), Strs{"ok"});
    EXPECT_EQ(h.users().waiting_bytes, 1520u + 1400u);
    h.end(StreamId::outbound(2));
    EXPECT_EQ(h.out(),
              (Strs{"connect out3 10.0.0.2:7946",
                    "frame out3 [alive self, direct self@1000>b@100 1520, direct self@1000>b@100 1400]"}));
    h.end(StreamId::outbound(3));
    EXPECT_EQ(h.out(), Strs{});
    // Eight sends: the first, five waiting, the blocked one and c's, with nothing dropped or
    // overflowed.
    EXPECT_EQ(h.stats().user_messages_sent, 8u);
    EXPECT_EQ(h.stats().user_messages_dropped, 0u);
    EXPECT_EQ(h.stats().user_queue_overflow, 0u);
}

TEST(UserStream, WaitingSendFailsWhenItsMemberIsGoneOrTheNodeLeft) {
    struct Case {
        const char* what;
        bool leave;
        const char* error;
    };
    for (const auto& k : {Case{"member gone", false, "not a live member at that epoch"},
                          Case{"node left", true, "this node has left the cluster"}}) {
        Harness h(small_frames());
        h.peers();
        // The first Send opens out0 and five more fill 7500 bytes; the seventh would pass 7520 and
        // blocks without an event.
        for (int i = 0; i < 6; ++i) h.send("b", data(1500));
        h.events();
        h.send("b", data(1500));
        EXPECT_EQ(h.events(), Strs{}) << k.what;
        if (k.leave) h.command(Command{Command::Leave{}});
        else h.feed({msg::Dead{0, "b", "c", 100}});
        h.events();
        // When out0 ends, the blocked Send completes with the error for its cause, found anywhere
        // among the events.
        h.end(StreamId::outbound(0));
        const auto ev = h.events();
        EXPECT_NE(std::find(ev.begin(), ev.end(), k.error), ev.end()) << k.what;
    }
}

// The local Alive joins a batch only when every record in it fits; here the records alone fill the
// frame exactly, so the Alive is left out and all five go.
TEST(UserStream, LocalAliveLeadsTheFrameOnlyWhenEverythingFits) {
    Harness h(small_frames());
    const std::uint64_t frame = 7520 - 12 - 2;
    const std::uint64_t r = record_size(direct("b", 100, "self", SELF_EPOCH, data(1500)));
    // The fifth message fills the frame exactly with the other four.
    std::size_t fifth = 0;
    while (4 * r + record_size(direct("b", 100, "self", SELF_EPOCH, data(fifth + 1))) <= frame) ++fifth;
    ASSERT_EQ(4 * r + record_size(direct("b", 100, "self", SELF_EPOCH, data(fifth))), frame);
    // The five waiting messages must also fit under the waiting cap, so none of them waits for
    // room.
    ASSERT_LE(6000 + fifth, h.cfg.max_stream_frame);

    h.peers();
    h.send("b", data(1500));
    for (int i = 0; i < 4; ++i) h.send("b", data(1500));
    h.send("b", data(fifth));
    h.out();
    h.end(StreamId::outbound(0));
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946",
                             "frame out1 [4 x direct self@1000>b@100 1500, direct self@1000>b@100 " +
                                 std::to_string(fifth) + "]"}));
    EXPECT_EQ(h.users().waiting_bytes, 0u);
}

// A message waiting for a member whose life was unknown, epoch 0, is sent under the life learnt
// later, here epoch 300, and is not dropped.
TEST(UserStream, WaitingMessageOfAnUnknownLifeTakesTheLifeKnownLater) {
    Harness h;
    h.feed({alive("u", at(7), 0, 0)});
    h.send("u", data(2000));
    h.send("u", data(2001));
    h.feed({alive("u", at(7), 1, 300)});
    ASSERT_EQ(h.n().table().find("u")->member.epoch, 300u);
    h.out();
    h.end(StreamId::outbound(0));
    EXPECT_EQ(h.out(),
              (Strs{"connect out1 10.0.0.7:7946", "frame out1 [alive self, direct self@1000>u@300 2001]"}));
    EXPECT_EQ(h.stats().user_messages_dropped, 0u);
}

// With 320-byte datagrams even 300-byte messages need a stream.
TEST(UserStream, BatchHoldsAtMost16000Messages) {
    // Small datagrams, so that 300-byte messages already need a stream.
    auto cfg = plain();
    cfg.udp_max_payload = 320;
    cfg.max_meta_bytes = 0;
    cfg.max_user_broadcast = 0;
    Harness h(cfg);
    h.peers();
    h.send("b", data(300));
    ASSERT_EQ(first(h.out()), "connect out0 10.0.0.2:7946");
    // The first Send opened out0; 16001 more wait without overflow.
    for (int i = 0; i < 16001; ++i) h.send("b", data(300));
    h.events();
    EXPECT_EQ(h.stats().user_queue_overflow, 0u);
    h.end(StreamId::outbound(0));
    // One batch takes at most 16000 messages, and the remaining one goes in the next stream: 16002
    // sent in all.
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946",
                             "frame out1 [alive self, 16000 x direct self@1000>b@100 300]"}));
    h.end(StreamId::outbound(1));
    EXPECT_EQ(h.out(),
              (Strs{"connect out2 10.0.0.2:7946", "frame out2 [alive self, direct self@1000>b@100 300]"}));
    EXPECT_EQ(h.stats().user_messages_sent, 16002u);
}

// A batch that cannot be framed ends its stream at once. The engine drops the batch and everything
// waiting, and frees the waiting budget and the target.
TEST(UserStream, RefusedFrameReleasesTheWaitingBudget) {
    Harness h(small_frames());
    h.peers();
    h.send("b", data(1500));
    h.send("b", data(1400));
    h.send("b", data(1400));
    h.out();
    ASSERT_EQ(h.users().waiting_bytes, 2800u);
    // Two records of 4000 bytes cannot share one 7520-byte frame.
    std::vector<core::user::Waiting> batch{{data(4000), 100}, {data(4000), 100}};
    // Each 4000-byte record alone fits a 7520-byte frame, but the two together do not.
    Peek::open_user_stream(h.n(), "b", at(2), std::move(batch));
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946", "end out1"}));
    EXPECT_EQ(h.stats().user_messages_dropped, 4u) << "the batch and both waiting messages are lost";
    EXPECT_EQ(h.users().waiting_bytes, 0u);
    EXPECT_TRUE(h.users().targets.empty());
    // A later report about the refused stream finds nothing.
    h.fail(StreamId::outbound(1));
    EXPECT_EQ(h.stats().user_messages_dropped, 4u);
    // The first stream ends with no Target left: nothing follows it.
    h.end(StreamId::outbound(0));
    EXPECT_EQ(h.out(), Strs{});
    // Six full messages fit the waiting budget again.
    h.send("b", data(1500));
    // With the budget freed, the first of these Sends opens a new stream and five wait: 5 × 1500 =
    // 7500 bytes, under the cap.
    for (int i = 0; i < 5; ++i) h.send("b", data(1500));
    EXPECT_EQ(h.stats().user_queue_overflow, 0u);
    EXPECT_EQ(h.users().waiting_bytes, 7500u);
}

// ---- Broadcasts ----

TEST(UserBroadcast, FullQueueDropsTheLastRanked) {
    auto cfg = plain();
    cfg.user_broadcast_queue = 3;
    Harness h(cfg);
    for (int i = 0; i < 5; ++i) h.broadcast(Bytes{'m'});
    EXPECT_EQ(h.events(), (Strs{"ok", "ok", "ok", "ok", "ok"}));
    EXPECT_EQ(h.queue(), (Strs{"self#1 t0", "self#2 t0", "self#3 t0"})) << "the new ones went at once";
    EXPECT_EQ(h.stats().user_queue_overflow, 2u);
    EXPECT_EQ(h.stats().user_messages_sent, 5u);
}

// Once every queued broadcast has been transmitted, a new one ranks first with no transmissions.
// The one dropped is the last-ranked, the newest among those sent most.
TEST(UserBroadcast, FullQueueOfSentItemsDropsTheMostSentNewest) {
    auto cfg = plain();
    cfg.user_broadcast_queue = 3;
    Harness h(cfg);
    h.peers();
    for (int i = 0; i < 3; ++i) h.broadcast(Bytes{'m'});
    h.send("b", Bytes{'x'});  // a direct datagram carries no broadcast
    EXPECT_EQ(h.queue(), (Strs{"self#1 t0", "self#2 t0", "self#3 t0"}));
    // True once no queued broadcast has a transmission count of zero.
    const auto sent = [&] {
        for (const auto& [rank, q] : Peek::user_queue(h.n()).queue)
            if (rank.transmits == 0) return false;
        return true;
    };
    // Steps to each next deadline, at most 20 times, until every queued broadcast has been sent at
    // least once.
    for (int i = 0; i < 20 && !sent(); ++i) h.timeout(h.n().poll_timeout());
    ASSERT_TRUE(sent());
    const Strs before = h.queue();
    ASSERT_EQ(before.size(), 3u);
    h.broadcast(Bytes{'m'});
    EXPECT_EQ(h.queue(), (Strs{"self#4 t0", before[0], before[1]}));
    EXPECT_EQ(before[2].substr(0, 6), "self#3") << "equally sent: the newest is last";
    EXPECT_EQ(h.stats().user_queue_overflow, 1u);
}

TEST(UserBroadcast, DuplicateWindowPerOrigin) {
    struct Step {
        std::uint64_t seq;
        const char* outcome;  // "new", "dup" (silent) or "old" (counted)
    };
    // The window covers the top sequence and the 255 below it. With top 300 it accepts 45 to 300,
    // so 44 is old. A seen number is a silent duplicate, and anything below the window is old and
    // counted as dropped. After 301 the window starts at 46, so 45 becomes old.
    const std::vector<std::vector<Step>> runs_of_steps = {
        // A jump of 256 or more clears the whole window: 266 shares 10's bit.
        {{10, "new"},
         {300, "new"},
         {266, "new"},
         {5, "old"},
         {44, "old"},
         {45, "new"},
         {299, "new"},
         {299, "dup"},
         {300, "dup"},
         {45, "dup"},
         {301, "new"},
         {45, "old"}},
        // A short jump clears only the sequences it skips.
        {{1, "new"},
         {3, "new"},
         {2, "new"},
         {2, "dup"},
         {258, "new"},
         {3, "dup"},
         {257, "new"},
         {4, "new"},
         {1, "old"},
         {2, "old"}},
        // Far jumps, up to the largest sequence.
        {{7, "new"},
         {std::uint64_t{1} << 62, "new"},
         {7, "old"},
         {~std::uint64_t{0}, "new"},
         {~std::uint64_t{0} - 255, "new"},
         {~std::uint64_t{0} - 256, "old"},
         {~std::uint64_t{0}, "dup"}},
    };
    // Each run starts from a fresh engine, so each origin window starts empty.
    for (const auto& steps : runs_of_steps) {
        Harness h;
        h.peers();
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(std::to_string(s.seq) + " " + s.outcome);
            const Bytes d{'p'};
            h.feed({ubcast("b", 100, s.seq, d)});
            const std::string outcome = s.outcome;
            if (outcome == "new") ++received;
            if (outcome == "old") ++dropped;
            // Only a new sequence delivers an event; the received and dropped counters move in
            // step with the outcomes.
            EXPECT_EQ(h.events(), outcome == "new" ? Strs{"broadcast from b@100 'p'"} : Strs{});
            EXPECT_EQ(h.stats().user_messages_received, received);
            EXPECT_EQ(h.stats().user_messages_dropped, dropped);
        }
    }
}

// An accepted broadcast is queued for forwarding with no transmissions, and a duplicate is not
// queued again. The forwarded copy goes out within ten 200 ms gossip steps without counting as
// sent.
TEST(UserBroadcast, AcceptedBroadcastIsForwarded) {
    Harness h;
    h.peers();
    const Bytes d{'h', 'i'};
    h.feed({ubcast("b", 100, 7, d)});
    EXPECT_EQ(h.events(), Strs{"broadcast from b@100 'hi'"});
    EXPECT_EQ(h.queue(), Strs{"b#7 t0"});
    h.feed({ubcast("b", 100, 7, d)});
    EXPECT_EQ(h.queue(), Strs{"b#7 t0"}) << "a duplicate is not queued again";
    EXPECT_EQ(h.stats().user_messages_sent, 0u) << "forwarding is not sending";
    bool carried = false;
    // Checks each round's output, datagrams included, for the forwarded broadcast.
    for (int i = 0; i < 10 && !carried; ++i) {
        h.timeout(h.now + 200 * MS);
        for (const auto& s : h.out(true)) carried = carried || s.find("bcast b#7") != std::string::npos;
    }
    EXPECT_TRUE(carried);

    // The node's own broadcast coming back is ignored and not counted.
    h.feed({ubcast("self", SELF_EPOCH, 1, d)});
    EXPECT_EQ(h.events(), Strs{});
    EXPECT_EQ(h.stats().user_messages_dropped, 0u);
}

// The window belongs to one life of the origin. A broadcast from a life the table does not yet
// know is dropped. Once the table learns epoch 200 the window restarts there, and broadcasts from
// the old life count as dropped.
TEST(UserBroadcast, RestartedOriginStartsANewWindow) {
    Harness h;
    h.peers();
    const Bytes d{'r'};
    h.feed({ubcast("b", 100, 50, d)});
    h.events();
    h.feed({ubcast("b", 200, 1, d)});
    EXPECT_EQ(h.events(), Strs{}) << "the table does not know that life yet";
    EXPECT_EQ(h.stats().user_messages_dropped, 1u);
    h.feed({alive("b", at(2), 0, 200)});
    h.events();
    h.feed({ubcast("b", 200, 1, d)});
    EXPECT_EQ(h.events(), Strs{"broadcast from b@200 'r'"});
    // The window now records epoch 200 with top 1.
    const auto& seen = h.users().seen.at("b");
    EXPECT_EQ(seen.epoch, 200u);
    EXPECT_EQ(seen.top, 1u);
    h.feed({ubcast("b", 200, 1, d)});
    h.feed({ubcast("b", 100, 51, d)});
    EXPECT_EQ(h.events(), Strs{});
    // The repeat of 200#1 is a silent duplicate, and only 100#51 adds a drop.
    EXPECT_EQ(h.stats().user_messages_dropped, 2u) << "the old life's sender is no longer known";
    h.feed({ubcast("b", 200, 2, d)});
    EXPECT_EQ(h.events(), Strs{"broadcast from b@200 'r'"});
}

// ---- Receiving ----

TEST(UserReceive, DirectMessageChecks) {
    struct Case {
        const char* what;
        std::string target;
        std::uint64_t target_epoch;
        std::string sender;
        std::uint64_t sender_epoch;
        bool accepted;
    };
    // The local epoch moved from 1000 to 5001 by refuting a newer life.
    const Case cases[] = {
        {"current epoch", "self", 5001, "b", 100, true},
        {"start epoch", "self", 1000, "b", 100, true},
        {"no epoch", "self", 0, "b", 0, true},
        {"other epoch", "self", 4000, "b", 100, false},
        {"other target", "c", 100, "b", 100, false},
        {"unknown sender", "self", 0, "zed", 100, false},
        {"sender of another life", "self", 0, "b", 101, false},
        {"dead sender still known", "self", 0, "c", 100, true},
    };
    // The local node refutes an Alive of itself at epoch 5000 and moves to 5001. A direct message
    // may name the current epoch, the start epoch 1000 or 0. The sender must be known in the table
    // with a matching or zero epoch, even if Dead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.peers();
        h.feed({alive("self", SELF, 0, 5000), msg::Dead{0, "c", "b", 100}});
        ASSERT_EQ(h.n().local_member().epoch, 5001u);
        h.events();
        const Bytes d{'y', 'o'};
        h.feed({direct(c.target, c.target_epoch, c.sender, c.sender_epoch, d)});
        // The event reports the sender's epoch from the table, 100, even when the message carried
        // 0.
        EXPECT_EQ(h.events(), c.accepted ? Strs{"direct from " + c.sender + "@100 'yo'"} : Strs{});
        EXPECT_EQ(h.stats().user_messages_received, c.accepted ? 1u : 0u);
        EXPECT_EQ(h.stats().user_messages_dropped, c.accepted ? 0u : 1u);
    }
}

// Oversized broadcasts and directs are counted as too large. Such a broadcast is not queued and
// does not mark its sequence seen. An oversized direct on an inbound stream ends that stream.
TEST(UserReceive, MessagesOverTheLimitAreCounted) {
    Harness h;
    h.peers();
    const Bytes big_bcast = data(h.cfg.max_user_broadcast + 1);
    const Bytes max_bcast = data(h.cfg.max_user_broadcast, 'm');
    h.feed({ubcast("b", 100, 1, big_bcast)});
    EXPECT_EQ(h.stats().user_messages_too_large, 1u);
    EXPECT_EQ(h.queue(), Strs{});
    h.feed({ubcast("b", 100, 1, max_bcast)});
    // The refused copy left sequence 1 unseen, so the one at the maximum size is accepted and
    // queued.
    EXPECT_EQ(h.queue(), Strs{"b#1 t0"}) << "sequence 1 was not marked seen by the refused copy";

    const Bytes big_direct = data(h.cfg.max_user_message + 1);
    const Bytes max_direct = data(h.cfg.max_user_message, 'm');
    const auto in = h.inbound({direct("self", 0, "b", 100, big_direct)});
    EXPECT_EQ(h.out(), Strs{"end " + stream_text(in)});
    EXPECT_EQ(h.stats().user_messages_too_large, 2u);
    h.inbound({direct("self", 0, "b", 100, max_direct)});
    const Strs ev = h.events();
    // The first event is the accepted broadcast from above, which was never drained; the second is
    // the direct, so two messages were received.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].substr(0, 22), "direct from b@100 'mmm");
    EXPECT_EQ(h.stats().user_messages_received, 2u);
    EXPECT_EQ(h.stats().user_messages_dropped, 0u);
}

TEST(UserReceive, AliveLaterInTheSamePacketMakesTheSenderKnown) {
    const Bytes d{'h', 'i'};
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream frame" : "datagram");
        Harness h;
        const std::vector<msg::Message> ms = {direct("self", 0, "x", 300, d), ubcast("x", 300, 1, d),
                                              alive("x", at(9), 0, 300)};
        if (stream) h.inbound(ms);
        else h.feed(ms);
        // A direct and a broadcast placed before the sender's Alive in the same packet are still
        // accepted. The join is reported first, then the two messages in packet order.
        EXPECT_EQ(h.events(),
                  (Strs{"member joined x", "direct from x@300 'hi'", "broadcast from x@300 'hi'"}));
        EXPECT_EQ(h.stats().user_messages_dropped, 0u);
    }
}

// Many 64 KiB Sends at once, more than the waiting room holds: every one
// that succeeded is received or counted as lost, none is dropped unsaid.
TEST(UserStream, EverySendThatSucceededArrivesOrIsCountedLost) {
    for (const bool cut : {false, true}) {
        auto cfg = vostrel_core::config::test_config(true);
        vostrel_sim::Cluster c(7);
        c.add(cfg, "a");
        c.add(cfg, "b");
        c.join(1, {0});
        // Runs until both nodes have converged, within at most 10 simulated seconds.
        ASSERT_TRUE(c.run_until([&] { return c.converged(); }, 10 * vostrel_sim::SEC));
        c.clear_events(0);
        c.clear_events(1);
        constexpr std::size_t SENDS = 400;  // 25 MiB, three times the room
        for (std::size_t i = 0; i < SENDS; ++i)
            c.command(0, Command{Command::Send{"b", Bytes(65536, std::uint8_t(i)), 0}});
        // Cut while streams are under way: what they carried is lost, and said so.
        if (cut) {
            c.set_stream_loss(true);
            c.set_loss(0.3);
        }
        c.run_for(5 * vostrel_sim::SEC);
        c.set_loss(0);
        c.run_for(60 * vostrel_sim::SEC);
        std::size_t ok = 0, failed = 0, received = 0;
        for (const auto& e : c.events(0))
            if (const auto* d = std::get_if<Event::CommandDone>(&e.event.v)) (d->result ? ok : failed)++;
        for (const auto& e : c.events(1))
            if (const auto* m = std::get_if<Event::UserMessage>(&e.event.v); m && !m->broadcast) ++received;
        const auto st = c.node(0).counters().stats;
        EXPECT_EQ(ok + failed, SENDS) << cut;
        EXPECT_EQ(failed, 0u) << cut;
        // Every successful Send is either received by b as a direct message or counted in a's
        // dropped counter; none disappears unreported.
        EXPECT_EQ(received + st.user_messages_dropped, ok) << cut;
        EXPECT_EQ(st.user_queue_overflow, 0u) << cut;
        if (!cut) {
            EXPECT_EQ(received, SENDS);
        } else {
            EXPECT_GT(st.user_messages_dropped, 0u);
        }
    }
}

}  // namespace
