// Push-pull exchanges over streams, joining through seeds with retries, and
// leaving: what goes out on which stream, how replies, reports and deadlines
// settle each exchange, and when Join and Leave complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "event_words.hpp"
#include "sim.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
using core::Command;
using core::event::Event;
using core::io::StreamId;
using msg::State;
using vostrel_platform::SockAddr;
using vostrel_test::alive;
using vostrel_test::at;
using vostrel_test::join_strs;
using vostrel_test::MS;
using vostrel_test::Out;
using vostrel_test::SEC;
using vostrel_test::SELF;
using vostrel_test::state_text;
using vostrel_test::stream_text;
using vostrel_test::Strs;

// In the tests below, a reply stamped exactly this far after the request is accepted; one
// millisecond more makes the node ask again.
constexpr std::uint64_t WINDOW_MS = 30'000;  // tcp_timeout 10 s: max(30 s, 2 x 10 s)

// Records default to alive, incarnation 0 and epoch 100.
msg::Record record(std::string_view name, SockAddr addr, State state = State::Alive, std::uint32_t inc = 0,
                   std::uint64_t epoch = 100) {
    return msg::Record{alive(name, addr, inc, epoch), state};
}

// Renders name, state, incarnation, epoch and the lowest-highest pair, for example "zed alive i3
// e100 v2-3", so whole frames can be compared as text.
std::string record_text(const msg::Record& r) {
    return std::string(r.alive.name) + " " + state_text(r.state) + " i" +
           std::to_string(r.alive.incarnation) + " e" + std::to_string(r.alive.epoch) + " v" +
           std::to_string(r.alive.lowest) + "-" + std::to_string(r.alive.highest);
}

// A short line per message kind. Push-pull lists its record names in frame order, and any other
// kind is shown as "other".
std::string message_text(const msg::Message& m) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Alive>) return "alive " + std::string(v.name);
            else if constexpr (std::is_same_v<T, msg::Dead>)
                return "dead " + std::string(v.name) + " by " + std::string(v.accuser);
            else if constexpr (std::is_same_v<T, msg::Suspect>) return "suspect " + std::string(v.name);
            else if constexpr (std::is_same_v<T, msg::Ping>) return "ping " + std::string(v.target);
            else if constexpr (std::is_same_v<T, msg::Ack>) return "ack";
            else if constexpr (std::is_same_v<T, msg::PushPull>) {
                std::string s = v.joining ? "pushpull joining [" : "pushpull [";
                auto it = v.records();
                bool first = true;
                while (auto r = it.next()) {
                    s += (first ? "" : ",") + std::string(r->alive.name);
                    first = false;
                }
                return s + "]";
            } else return "other";
        },
        static_cast<const msg::MessageVariant&>(m));
}

// The engine driven by hand with inputs 1 ms apart. With keys, every packet
// to it gets a distinct nonce stamped at the harness's view of the node's
// clock.
struct Harness : vostrel_test::Driver {
    // Pre-incremented before each seal, so every packet gets a distinct nonce starting at 1.
    std::uint64_t nonce_counter = 0;
    std::uint64_t ahead_ms = 0;  // how far stamps fed so far pushed the node's clock

    // What the node's last push-pull frame carried.
    Strs last_state_records;  // as text: the records view the frame's bytes
    bool last_state_joining = false;
    std::uint64_t last_frame_stamp = 0;

    explicit Harness(core::config::Config c = core::config::test_config(false)) : Driver(std::move(c), MS) {
        out();
        events();
    }

    // The clock used for stamps is the driver's time in milliseconds plus any advance forced by
    // earlier late stamps.
    std::uint64_t clock_ms() const { return now / MS + ahead_ms; }

    std::vector<std::uint8_t> seal(bool stream, const std::vector<msg::Message>& ms,
                                   std::optional<std::uint64_t> stamp = {}) {
        // A stamp later than the current clock raises ahead_ms by the difference. For example, at
        // 5000 ms a stamp of 35001 adds 30001, so later default stamps are not older than that
        // one.
        const std::uint64_t st = stamp ? *stamp : clock_ms();
        if (st > clock_ms()) ahead_ms += st - clock_ms();
        return vostrel_test::seal(codec, stream, ms, vostrel_test::stamped_nonce(st, ++nonce_counter));
    }

    // Sends the messages as one sealed datagram.
    void feed(const std::vector<msg::Message>& ms) { datagram(seal(false, ms)); }

    // Writes the messages as one sealed frame on an existing stream.
    void reply(StreamId s, const std::vector<msg::Message>& ms, std::optional<std::uint64_t> stamp = {}) {
        data(s, seal(true, ms, stamp));
    }
    // Opens a new inbound stream carrying the sealed frame and returns its id.
    StreamId inbound(const std::vector<msg::Message>& ms, std::optional<std::uint64_t> stamp = {}) {
        return open_inbound(seal(true, ms, stamp));
    }
    core::event::CommandId join(std::vector<SockAddr> seeds) {
        return command(Command{Command::Join{std::move(seeds)}});
    }
    core::event::CommandId leave() { return command(Command{Command::Leave{}}); }

    // Admits members at 10.0.0.2, 10.0.0.3, ... in the order given.
    void admit(const std::vector<std::string>& names, int first = 2) {
        // Messages go out in datagrams of at most 16. Name i still gets address at(first + i)
        // whatever its batch.
        for (std::size_t from = 0; from < names.size(); from += 16) {
            std::vector<msg::Message> ms;
            for (std::size_t i = from; i < std::min(names.size(), from + 16); ++i)
                ms.push_back(alive(names[i], at(first + int(i))));
            feed(ms);
        }
        // Drains transmits and events, so a test starts from a quiet node.
        out();
        events();
    }

    // Drains transmits as text. Datagrams are left out unless asked for.
    Strs out(bool with_datagrams = false) {
        const auto sent = vostrel_test::take_sent(node, codec);
        // Datagrams are wrapped in brackets. Stream frames are also passed to note_frame, so the
        // last push-pull content and stamp can be checked.
        return vostrel_test::transmit_lines(sent, with_datagrams, [&](const Out& o) {
            const std::string messages = join_strs(vostrel_test::texts(o.packet, message_text));
            if (o.kind == Out::Datagram) return "[" + messages + "]";
            note_frame(o.packet);
            return messages;
        });
    }
    // Keeps the frame's stamp and what its push-pull state carried.
    void note_frame(const vostrel_test::Opened& packet) {
        // With keys the stamp is the big-endian 64-bit value in bytes 8 to 15 of the packet, and
        // replies can be stamped relative to it.
        if (cfg.keys) {
            last_frame_stamp = 0;
            for (int i = 0; i < 8; ++i) last_frame_stamp = last_frame_stamp << 8 | (*packet.bytes)[8 + i];
        }
        for (const auto& x : packet.messages) {
            // If a packet holds several push-pull messages, the last one overwrites the saved
            // state.
            if (auto* pp = std::get_if<msg::PushPull>(&x)) {
                last_state_records.clear();
                last_state_joining = pp->joining;
                auto it = pp->records();
                while (auto r = it.next()) last_state_records.push_back(record_text(*r));
            }
        }
    }

    Strs events() {
        Strs s;
        for (const auto& e : vostrel_test::events(node)) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // A command result becomes the error text, "joined N" for a join, or "ok".
                    if constexpr (std::is_same_v<T, Event::CommandDone>) {
                        std::string r;
                        if (!v.result) r = core::event::text(v.result.error());
                        else if (auto* j = std::get_if<core::event::CommandOutput::Joined>(&v.result->v))
                            r = "joined " + std::to_string(j->count);
                        else r = "ok";
                        s.push_back("done #" + std::to_string(v.id) + " " + r);
                    } else if constexpr (std::is_same_v<T, Event::MemberJoined> ||
                                         std::is_same_v<T, Event::MemberLeft> ||
                                         std::is_same_v<T, Event::MemberDead> ||
                                         std::is_same_v<T, Event::MemberSuspect>) {
                        s.push_back("member " + std::string(vostrel_test::event_kind(e)) + " " +
                                    v.member.name);
                    } else {
                        s.push_back("other");
                    }
                },
                e.v);
        }
        return s;
    }

    Strs state_records() const { return last_state_records; }
};

// Error texts for a join with no answering seed and for a command refused after leaving.
const std::string NO_SEED = core::event::text(core::event::CommandError::JoinFailed);
const std::string LEFT = core::event::text(core::event::CommandError::Left);

core::config::Config retries(std::uint32_t n, bool keyed = false) {
    auto c = core::config::test_config(keyed);
    // The number of attempts per seed: with 3, the third failure ends the join.
    c.join_retries = n;
    // No periodic exchange may open streams of its own in these tests.
    c.push_pull_interval = core::Duration{};
    c.reconnect_interval = core::Duration{};
    return c;
}

// ---- Join ----

TEST(Join, WithNoSeedButItselfCompletesAtOnce) {
    // An empty seed list, or seeds that are only the node's own address, completes the join at
    // once with count 0. Nothing is sent, and the node is not marked joined.
    const std::vector<std::vector<SockAddr>> cases = {{}, {SELF}, {SELF, SELF}};
    for (const auto& seeds : cases) {
        SCOPED_TRACE(seeds.size());
        Harness h;
        h.join(seeds);
        EXPECT_EQ(h.events(), Strs{"done #0 joined 0"});
        EXPECT_EQ(h.out(true), Strs{});
        EXPECT_EQ(h.n().pending_joins(), 0u);
        EXPECT_FALSE(h.n().joined());
    }
}

TEST(Join, RepeatedSeedsOpenOneStreamEach) {
    Harness h;
    // Duplicates and the node's own address are dropped: one stream per distinct address, in order
    // of first appearance.
    h.join({at(2), SELF, at(2), at(3), at(2)});
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "frame out0 pushpull joining [self]",
                             "connect out1 10.0.0.3:7946", "frame out1 pushpull joining [self]"}));
    EXPECT_TRUE(h.last_state_joining);
    h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})});
    // A settled exchange ends its stream. The first answer marks the node joined, but the Join
    // completes only once every seed has settled.
    EXPECT_EQ(h.out(), Strs{"end out0"});
    EXPECT_EQ(h.events(), Strs{"member joined b"}) << "the other seed is still in flight";
    EXPECT_TRUE(h.n().joined());
    h.reply(StreamId::outbound(1), {msg::PushPull::from_records(false, std::vector{record("c", at(3))})});
    // The count is the number of seeds that answered, here both.
    EXPECT_EQ(h.events(), (Strs{"member joined c", "done #0 joined 2"}));
    EXPECT_EQ(h.stats().push_pulls, 2u);
    EXPECT_EQ(h.n().pending_joins(), 0u);
}

TEST(Join, FailedSeedIsRetriedWithDoublingBackoffThenGivenUp) {
    Harness h(retries(3));
    h.join({at(2)});
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "frame out0 pushpull joining [self]"}));

    // Attempt 1 is refused: the retry waits one probe interval.
    h.fail(StreamId::outbound(0));
    EXPECT_EQ(h.out(), Strs{}) << "no end for a stream the driver closed";
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
    const std::uint64_t f1 = h.now;
    // The next poll must come no later than the retry, or the driver could oversleep it.
    EXPECT_LE(h.n().poll_timeout(), f1 + SEC);
    h.timeout(f1 + SEC - 1);
    EXPECT_EQ(h.out(), Strs{});
    // The retry after the first failure waits exactly one probe interval (1 s).
    h.timeout(f1 + SEC);
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946", "frame out1 pushpull joining [self]"}));

    // Attempt 2 ends unanswered: two probe intervals.
    h.end(StreamId::outbound(1));
    EXPECT_EQ(h.stats().push_pull_failures, 2u);
    const std::uint64_t f2 = h.now;
    // After the second failure the wait doubles to 2 s.
    h.timeout(f2 + 2 * SEC - 1);
    EXPECT_EQ(h.out(), Strs{});
    EXPECT_EQ(h.events(), Strs{});
    h.timeout(f2 + 2 * SEC);
    EXPECT_EQ(h.out(), (Strs{"connect out2 10.0.0.2:7946", "frame out2 pushpull joining [self]"}));

    // Attempt 3 runs into its deadline: the last one, so the join fails.
    const std::uint64_t opened = h.now;
    // An unanswered attempt is cut off at 10 s. Being the last attempt, its timeout fails the Join
    // instead of scheduling a retry.
    h.timeout(opened + 10 * SEC - 1);
    EXPECT_EQ(h.out(), Strs{});
    h.timeout(opened + 10 * SEC);
    EXPECT_EQ(h.out(), Strs{"end out2"});
    EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
    EXPECT_EQ(h.stats().push_pull_failures, 3u);
    EXPECT_EQ(h.n().pending_joins(), 0u);
    // Nothing is left to retry or time out once the Join has failed.
    h.timeout(h.now + 100 * SEC);
    EXPECT_EQ(h.out(), Strs{});
}

TEST(Join, BackoffIsCappedAt65536Intervals) {
    Harness h(retries(20));
    h.join({at(2)});
    h.out();
    for (std::uint32_t attempt = 1; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        h.fail(StreamId::outbound(attempt - 1));
        // The wait before attempt n + 1 is 2^(n - 1) intervals, capped at 2^16. For example,
        // attempt 17 and every later one waits 65536 s.
        const std::uint64_t wait = (std::uint64_t{1} << std::min<std::uint32_t>(attempt - 1, 16)) * SEC;
        const std::uint64_t failed = h.now;
        h.timeout(failed + wait - 1);
        ASSERT_EQ(h.out(), Strs{});
        h.timeout(failed + wait);
        ASSERT_EQ(h.out(), (Strs{"connect out" + std::to_string(attempt) + " 10.0.0.2:7946",
                                 "frame out" + std::to_string(attempt) + " pushpull joining [self]"}));
    }
    EXPECT_EQ(h.events(), Strs{});
    // The twentieth failure uses up the retries and fails the Join.
    h.fail(StreamId::outbound(19));
    EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
}

TEST(Join, OneAnsweringSeedIsEnoughAndDropsPendingRetries) {
    for (bool answer_first : {true, false}) {
        SCOPED_TRACE(answer_first ? "answer, then failure" : "failure, then answer");
        Harness h(retries(3));
        h.join({at(2), at(3)});
        h.out();
        // The answer always comes on the first seed's stream, and the second seed always fails, in
        // either order.
        const auto answer = [&] {
            h.reply(StreamId::outbound(0),
                    {msg::PushPull::from_records(false, std::vector{record("b", at(2))})});
        };
        if (answer_first) {
            answer();
            EXPECT_EQ(h.events(), Strs{"member joined b"});
            h.fail(StreamId::outbound(1));
            EXPECT_EQ(h.events(), Strs{"done #0 joined 1"});
        } else {
            h.fail(StreamId::outbound(1));
            EXPECT_EQ(h.events(), Strs{}) << "a retry is scheduled; nothing answered yet";
            answer();
            EXPECT_EQ(h.events(), (Strs{"member joined b", "done #0 joined 1"}));
        }
        EXPECT_EQ(h.n().pending_joins(), 0u);
        // The retry that was scheduled for the failed seed never runs.
        h.timeout(h.now + SEC);
        h.timeout(h.now + 10 * SEC);
        for (const auto& s : h.out()) EXPECT_EQ(s.find("connect"), std::string::npos) << s;
        EXPECT_EQ(h.stats().push_pulls, 1u);
        EXPECT_EQ(h.stats().push_pull_failures, 1u);
    }
}

TEST(Join, NoRetryOnceASeedAnswered) {
    Harness h(retries(3));
    h.join({at(2), at(3), at(4)});
    h.out();
    // The first seed fails and gets a retry scheduled, then the second answers.
    h.fail(StreamId::outbound(0));
    h.reply(StreamId::outbound(1), {msg::PushPull::from_records(false, std::vector{record("c", at(3))})});
    h.out();
    EXPECT_EQ(h.events(), Strs{"member joined c"}) << "the third seed is still in flight";
    // The first seed's retry comes due while the third is still out.
    h.timeout(h.now + 2 * SEC);
    EXPECT_EQ(h.out(), Strs{});
    // The third seed settling without an answer completes the Join, counting only the one seed
    // that answered.
    h.end(StreamId::outbound(2));
    EXPECT_EQ(h.events(), Strs{"done #0 joined 1"});
}

TEST(Join, StateThatDoesNotFitCountsAsAFailedAttempt) {
    // A frame limit that holds the largest user message but not 40 members.
    auto cfg = retries(2);
    cfg.max_user_message = 100;
    cfg.max_stream_frame = 600;
    Harness h(cfg);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("member-" + std::to_string(100 + i));
    h.admit(names, 10);
    h.join({at(2)});
    // The node connects, cannot fit its state in a frame, and ends the stream unsent. That attempt
    // counts as failed and is retried.
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "end out0"}));
    EXPECT_EQ(h.stats().state_too_large, 1u);
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
    EXPECT_EQ(h.events(), Strs{});
    // One probe interval later the retry fails the same way, using up the two attempts.
    h.timeout(h.now + SEC);
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946", "end out1"}));
    EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
    EXPECT_EQ(h.stats().state_too_large, 2u);
}

TEST(Join, ReplyAfterTheDeadlineIsIgnored) {
    Harness h(retries(1));
    h.join({at(2)});
    h.out();
    const std::uint64_t opened = h.now;
    // At the 10 s deadline the stream ends, and with one attempt the Join fails.
    h.timeout(opened + 10 * SEC);
    EXPECT_EQ(h.out(), Strs{"end out0"});
    EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
    const auto before = h.stats();
    h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})});
    EXPECT_EQ(h.out(), Strs{}) << "not even an end: the stream is forgotten";
    EXPECT_EQ(h.events(), Strs{});
    EXPECT_EQ(h.n().table().find("b"), nullptr);
    EXPECT_EQ(h.stats().push_pulls, 0u);
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
    // Even the packet count is unchanged, so the late data is dropped before it is read.
    EXPECT_EQ(h.stats().packets_received, before.packets_received);
    EXPECT_FALSE(h.n().joined());
}

TEST(Join, ReplyStampedMoreThanAWindowLateIsAskedAgainOnce) {
    struct Case {
        std::uint64_t late_ms;
        bool retried;
    };
    for (const Case c : {Case{WINDOW_MS, false}, Case{WINDOW_MS + 1, true}}) {
        SCOPED_TRACE(c.late_ms);
        Harness h(retries(1, true));
        h.join({at(2)});
        h.out();
        const std::uint64_t sent = h.last_frame_stamp;
        // The reply stamp is the request stamp plus the delay, which also advances the harness
        // clock.
        h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})},
                sent + c.late_ms);
        const Strs ev = h.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front(), "member joined b") << "the reply is merged either way";
        if (!c.retried) {
            EXPECT_EQ(h.out(), Strs{"end out0"});
            EXPECT_EQ(ev, (Strs{"member joined b", "done #0 joined 1"}));
            EXPECT_EQ(h.stats().push_pulls, 1u);
            continue;
        }
        EXPECT_EQ(h.out(),
                  (Strs{"connect out1 10.0.0.2:7946", "frame out1 pushpull joining [self,b]", "end out0"}));
        EXPECT_EQ(ev.size(), 1u);
        // The late reply counts neither as an exchange nor as a failure.
        EXPECT_EQ(h.stats().push_pulls, 0u);
        EXPECT_EQ(h.stats().push_pull_failures, 0u);
        // The second reply counts whatever its stamp.
        const std::uint64_t resent = h.last_frame_stamp;
        EXPECT_GE(resent, sent + c.late_ms) << "the clock moved to the late stamp";
        h.reply(StreamId::outbound(1), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})},
                resent + 3 * WINDOW_MS);
        EXPECT_EQ(h.out(), Strs{"end out1"});
        EXPECT_EQ(h.events(), Strs{"done #0 joined 1"});
        EXPECT_EQ(h.stats().push_pulls, 1u);
    }
}

TEST(Join, StaleReplyEndsTheExchangeAsFailed) {
    Harness h(retries(1, true));
    h.timeout(400 * SEC);  // the floor is now at least 11 windows behind 400 s
    h.out();
    h.join({at(2)});
    h.out();
    const auto before = h.stats();
    // A stamp of 1 ms is far below the replay floor, so the reply is dropped unmerged and the only
    // attempt fails.
    h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})}, 1);
    EXPECT_EQ(h.out(), Strs{"end out0"});
    EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
    EXPECT_EQ(h.stats().replays_dropped, before.replays_dropped + 1);
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
    EXPECT_EQ(h.n().table().find("b"), nullptr);
}

// What the engine wrote on one stream, without the length prefix, as the
// driver would hand it to the other end; every other transmit is dropped.
std::vector<std::uint8_t> frame_on(core::Node& n, StreamId s) {
    // If several frames were written on the stream, the last one wins; an empty result means none
    // was written.
    std::vector<std::uint8_t> frame;
    for (auto& t : vostrel_test::transmits(n)) {
        const auto* f = std::get_if<core::io::Transmit::StreamFrame>(&t.v);
        // The first four bytes are the length prefix.
        if (f && f->stream == s) frame.assign(f->bytes.begin() + 4, f->bytes.end());
    }
    return frame;
}

// A seed that is another address of the node itself (10.0.0.9 standing for
// 127.0.0.1 beside a 0.0.0.0 bind): its own request reaches its own inbound
// side and its own answer comes back. Neither side may count that as joined.
TEST(Join, SeedThatIsTheNodeItselfIsAFailedAttempt) {
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        Harness h(retries(2, keyed));
        h.join({at(9)});
        for (std::uint64_t attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const StreamId out = StreamId::outbound(attempt);
            // The node's own request, taken from its outbound stream, is fed back to it as an
            // inbound stream.
            const auto request = frame_on(h.n(), out);
            ASSERT_FALSE(request.empty());
            const StreamId in = h.open_inbound(request);
            EXPECT_FALSE(h.n().joined()) << "its own joining request";
            // The answer it wrote on that inbound stream returns on the outbound stream, as if
            // from a peer.
            const auto answer = frame_on(h.n(), in);
            ASSERT_FALSE(answer.empty()) << "the request is answered like any other";
            h.data(out, answer);
            EXPECT_FALSE(h.n().joined()) << "its own answer";
            // Each such attempt is a failure, never a completed exchange.
            EXPECT_EQ(h.stats().push_pull_failures, attempt + 1);
            EXPECT_EQ(h.stats().push_pulls, 0u);
            if (attempt == 0) {
                EXPECT_EQ(h.events(), Strs{}) << "a retry is due";
                // The retry opens outbound stream 1 for the next round.
                h.timeout(h.now + SEC);
            }
        }
        EXPECT_EQ(h.events(), Strs{"done #0 " + NO_SEED});
        EXPECT_EQ(h.n().pending_joins(), 0u);
        EXPECT_EQ(h.n().table().size(), 0u) << "the node never lists itself";
    }
}

// The same seed list with a real peer in it: that one answer is the join.
TEST(Join, OwnAddressAmongSeedsLeavesTheRealAnswerCounted) {
    Harness h(retries(1));
    h.join({at(9), at(2)});
    const StreamId to_self = StreamId::outbound(0);
    const auto request = frame_on(h.n(), to_self);
    const StreamId in = h.open_inbound(request);
    // The node answers itself on the first seed, which fails without completing the Join, while
    // the real seed is still pending.
    h.data(to_self, frame_on(h.n(), in));
    EXPECT_EQ(h.events(), Strs{}) << "the other seed is still in flight";
    h.reply(StreamId::outbound(1), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})});
    EXPECT_EQ(h.events(), (Strs{"member joined b", "done #0 joined 1"}));
    EXPECT_TRUE(h.n().joined());
    EXPECT_EQ(h.stats().push_pulls, 1u);
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
}

// ---- Inbound requests and the state sent ----

TEST(PushPull, InboundJoiningRequestMarksTheNodeJoined) {
    struct Case {
        bool joining;
        bool fits;
    };
    for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.joining ? "joining" : "not joining") +
                     (c.fits ? "" : ", reply too large"));
        auto cfg = core::config::test_config(false);
        cfg.max_user_message = 100;
        cfg.max_stream_frame = 600;
        Harness h(cfg);
        std::vector<std::string> names;
        // Two members fit the 600-byte frame; forty do not.
        for (int i = 0; i < (c.fits ? 2 : 40); ++i) names.push_back("member-" + std::to_string(100 + i));
        h.admit(names, 10);
        const auto in = h.inbound({msg::PushPull::from_records(c.joining, std::vector{record("x", at(9))})});
        const std::string end = "end " + stream_text(in);
        if (c.fits) {
            // The reply lists self, the admitted members and x, which was merged from the request
            // before the reply was built.
            EXPECT_EQ(h.out(),
                      (Strs{"frame " + stream_text(in) + " pushpull [self,member-100,member-101,x]", end}));
        } else {
            // A reply too large to send is replaced by just ending the stream.
            EXPECT_EQ(h.out(), Strs{end});
        }
        // Only a request marked joining sets joined, even when no reply could be sent.
        EXPECT_EQ(h.n().joined(), c.joining);
        EXPECT_EQ(h.stats().push_pulls_served, c.fits ? 1u : 0u);
        EXPECT_EQ(h.stats().state_too_large, c.fits ? 0u : 1u);
        EXPECT_NE(h.n().table().find("x"), nullptr) << "merged before the reply is built";
    }
}

TEST(PushPull, FullStateListsSelfThenEveryEntryByName) {
    Harness h;
    msg::Alive zed = alive("zed", at(2), 3, 100);
    zed.lowest = 2;
    zed.highest = 3;
    // zed carries lowest 2 and highest 3, and the others keep 1-1, so the version pair must pass
    // through the frame.
    h.feed({zed, alive("amy", at(3), 1, 200), alive("kim", at(4), 2, 300), alive("bob", at(5), 0, 400)});
    // A Dead whose accuser is the member itself makes it left, as bob shows; one by another member
    // makes it dead.
    h.feed({msg::Suspect{1, "amy", "zed", 200}, msg::Dead{2, "kim", "zed", 300},
            msg::Dead{0, "bob", "bob", 400}});
    h.out();
    h.events();
    const Strs table = {"amy suspect i1 e200 v1-1", "bob left i0 e400 v1-1", "kim dead i2 e300 v1-1",
                        "zed alive i3 e100 v2-3"};
    auto with_self = [&](const std::string& self) {
        Strs s{self};
        s.insert(s.end(), table.begin(), table.end());
        return s;
    };

    h.inbound({msg::PushPull::from_records(false, std::vector{record("zed", at(2), State::Alive, 3)})});
    h.out();
    EXPECT_FALSE(h.last_state_joining);
    EXPECT_EQ(h.state_records(), with_self("self alive i0 e1000 v1-1"));

    // After Leave the local record is sent as left, with the same incarnation and epoch.
    h.leave();
    h.out();
    h.inbound({msg::PushPull::from_records(false, std::vector{record("zed", at(2), State::Alive, 3)})});
    h.out();
    EXPECT_EQ(h.state_records(), with_self("self left i0 e1000 v1-1"));
}

TEST(PushPull, StaleInboundFrameGetsTheLocalRecordOnly) {
    struct Case {
        const char* what;
        bool with_state;
    };
    for (const Case c : {Case{"push-pull request", true}, Case{"alive only", false}}) {
        SCOPED_TRACE(c.what);
        Harness h(core::config::test_config(true));
        h.admit({"b"});
        // Moving the clock to 400 s raises the replay floor, so a frame stamped at 1 ms is stale.
        h.timeout(400 * SEC);
        h.out();
        const auto before = h.stats();
        const std::vector<msg::Record> state = {record("x", at(9))};
        std::vector<msg::Message> ms;
        if (c.with_state) ms.push_back(msg::PushPull::from_records(true, state));
        else ms.push_back(alive("x", at(9)));
        const auto in = h.inbound(ms, 1);
        if (c.with_state) {
            // A stale push-pull request still gets a reply, but it holds only the local record,
            // and the request's state is not merged.
            EXPECT_EQ(h.out(),
                      (Strs{"frame " + stream_text(in) + " pushpull [self]", "end " + stream_text(in)}));
            EXPECT_EQ(h.state_records(), Strs{"self alive i0 e1000 v1-1"});
        } else {
            EXPECT_EQ(h.out(), Strs{"end " + stream_text(in)});
        }
        // Only the replay counter moves. The stale frame does not count as a received packet or a
        // served exchange, and it does not join.
        EXPECT_EQ(h.stats().replays_dropped, before.replays_dropped + 1);
        EXPECT_EQ(h.stats().packets_received, before.packets_received);
        EXPECT_EQ(h.stats().push_pulls_served, 0u);
        EXPECT_EQ(h.n().table().find("x"), nullptr);
        EXPECT_FALSE(h.n().joined());
    }
}

TEST(PushPull, EveryFrameIsFollowedByOneEnd) {
    Harness h;
    h.admit({"b"});
    const auto in1 = h.inbound({msg::PushPull::from_records(false, std::vector{record("b", at(2))})});
    EXPECT_EQ(h.out(), (Strs{"frame " + stream_text(in1) + " pushpull [self,b]", "end " + stream_text(in1)}));
    // A frame with no push-pull gets no reply frame, but its alive is merged and the stream is
    // ended.
    const auto in2 = h.inbound({alive("c", at(3))});
    EXPECT_EQ(h.out(), Strs{"end " + stream_text(in2)});
    EXPECT_NE(h.n().table().find("c"), nullptr);
    const auto in3 = StreamId::inbound(77);
    const auto errors = h.stats().decode_errors;
    // Bytes that do not decode count as a decode error and end the stream.
    h.data(in3, std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(h.out(), Strs{"end in77"});
    EXPECT_EQ(h.stats().decode_errors, errors + 1);
    // Data on an outbound id the node never opened: nothing at all.
    h.reply(StreamId::outbound(40), {msg::PushPull::from_records(false, std::vector{record("d", at(4))})});
    EXPECT_EQ(h.out(), Strs{});
    EXPECT_EQ(h.n().table().find("d"), nullptr);
}

// ---- Periodic exchanges and stream reports ----

TEST(PushPull, PeriodicRoundsPickALiveAndADeadMember) {
    auto cfg = core::config::test_config(false);
    // Dead members are kept for 120 s, long enough for the dead-member round to pick c.
    cfg.dead_reclaim = core::Duration::from_secs(120);  // kept past the first rounds
    Harness h(cfg);
    h.admit({"b", "c", "d"});
    // c is declared dead by b and d leaves, so b is the only live member and c the only dead one.
    h.feed({msg::Dead{0, "c", "b", 100}, msg::Dead{0, "d", "d", 100}});
    h.out();
    h.events();
    h.timeout(h.now + 30 * SEC);  // both rounds are due within one interval
    // out0 goes to the live b and out1 to the dead c, both carrying the full table, not marked
    // joining.
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "frame out0 pushpull [self,b,c,d]",
                             "connect out1 10.0.0.3:7946", "frame out1 pushpull [self,b,c,d]"}));
    EXPECT_FALSE(h.last_state_joining);
    h.reply(StreamId::outbound(0),
            {msg::PushPull::from_records(false, std::vector{record("b", at(2)), record("x", at(9))})});
    EXPECT_EQ(h.out(), Strs{"end out0"});
    EXPECT_EQ(h.events(), Strs{"member joined x"});
    EXPECT_EQ(h.stats().push_pulls, 1u);
    EXPECT_FALSE(h.n().joined()) << "only joins and joining requests mark the node joined";

    // Reports settle once: the second report about the same id finds nothing.
    h.end(StreamId::outbound(1));
    h.fail(StreamId::outbound(1));
    h.fail(StreamId::outbound(33));
    h.end(StreamId::inbound(5));
    EXPECT_EQ(h.out(), Strs{});
    EXPECT_EQ(h.stats().push_pull_failures, 1u);

    h.leave();
    h.out();
    // A minute without output shows that leaving stops the periodic rounds.
    h.timeout(h.now + 60 * SEC);
    EXPECT_EQ(h.out(), Strs{}) << "no exchange after leaving";
}

TEST(PushPull, LateStampOnAPeriodicReplyRetriesWithoutJoining) {
    Harness h(core::config::test_config(true));
    h.admit({"b"});
    h.timeout(h.now + 30 * SEC);
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "frame out0 pushpull [self,b]"}));
    const std::uint64_t sent = h.last_frame_stamp;
    h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("b", at(2))})},
            sent + WINDOW_MS + 1);
    // A late periodic reply also reopens the exchange to the same peer, without the joining flag
    // and without counting the first attempt.
    EXPECT_EQ(h.out(), (Strs{"connect out1 10.0.0.2:7946", "frame out1 pushpull [self,b]", "end out0"}));
    EXPECT_FALSE(h.last_state_joining);
    EXPECT_EQ(h.stats().push_pulls, 0u);
    // The retried exchange failing counts as one failure, and nothing retries it.
    h.fail(StreamId::outbound(1));
    EXPECT_EQ(h.stats().push_pull_failures, 1u);
    EXPECT_EQ(h.out(), Strs{});
}

// ---- Leave ----

TEST(Leave, WithoutLiveMembersCompletesAtOnce) {
    for (bool with_gone : {false, true}) {
        SCOPED_TRACE(with_gone ? "dead and left members only" : "empty table");
        Harness h;
        if (with_gone) {
            h.admit({"b", "c"});
            // b is declared dead and c leaves, so the table holds no live member.
            h.feed({msg::Dead{0, "b", "c", 100}, msg::Dead{0, "c", "c", 100}});
            h.events();
        }
        h.leave();
        EXPECT_EQ(h.events(), Strs{"done #0 ok"});
        EXPECT_EQ(h.n().local_member().state, State::Left);
        // A second Leave also completes at once, and a later Join is refused with the left error.
        h.leave();
        EXPECT_EQ(h.events(), Strs{"done #1 ok"});
        h.join({at(2)});
        EXPECT_EQ(h.events(), Strs{"done #2 " + LEFT});
    }
}

TEST(Leave, CompletesOnceItsDeadItemReachedLiveMembersLimitTimes) {
    struct Case {
        int live;
        int limit;  // retransmit_mult 4 x digits of (live + 1)
    };
    // Two live members make 3 nodes, one digit, so the limit is 4 x 1 = 4. Nine live members make
    // 10, two digits, so the limit is 8.
    for (const Case c : {Case{2, 4}, Case{9, 8}}) {
        SCOPED_TRACE(c.live);
        Harness h;
        std::vector<std::string> names;
        for (int i = 0; i < c.live; ++i) names.push_back("m" + std::to_string(i));
        // The dead member is admitted last, at address 2 + live, so sends to it can be told apart.
        names.push_back("zz-dead");
        h.admit(names);
        h.feed({msg::Dead{0, "zz-dead", "m0", 100}});
        h.events();
        const SockAddr dead_addr = at(2 + c.live);

        const std::string item = "dead self by self";
        int to_live = 0;
        int to_dead = 0;
        // Sorts each send of the node's leave item by destination: to the dead member's address or
        // to anyone else.
        const auto count = [&] {
            for (const auto& s : h.out(true)) {
                if (s.find(item) == std::string::npos) continue;
                if (s.find(dead_addr.to_string()) != std::string::npos) ++to_dead;
                else ++to_live;
            }
        };
        h.leave();
        count();
        if (c.live == 2) {
            EXPECT_EQ(to_live, 2) << "the Leave runs a gossip round at once";
        }
        bool done = false;
        // Each round jumps to the node's own next wakeup. The 100-round bound keeps a Leave that
        // never completes from looping.
        for (int round = 0; round < 100 && !done; ++round) {
            const Strs ev = h.events();
            if (!ev.empty()) {
                EXPECT_EQ(ev, Strs{"done #0 ok"});
                done = true;
                break;
            }
            // The Leave must complete by the time live sends reach the limit, never later.
            ASSERT_LT(to_live, c.limit) << "the Leave should have completed";
            h.timeout(h.n().poll_timeout());
            count();
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(to_live, c.limit);
        // With three targets a round and three members, every round reaches
        // the dead one too, and those sends are not charged.
        if (c.live == 2) {
            EXPECT_GT(to_dead, 0);
        }
    }
}

TEST(Leave, CompletesWhenNoMemberIsLiveAnyMore) {
    Harness h;
    h.admit({"b", "c"});
    h.leave();
    // A Leave with live members stays pending until they stop being live.
    EXPECT_EQ(h.events(), Strs{});
    h.feed({msg::Dead{0, "b", "c", 100}});
    EXPECT_EQ(h.events(), Strs{"member dead b"});
    h.feed({msg::Dead{0, "c", "c", 100}});
    // c leaving makes no member live, so the Leave completes right after that event.
    EXPECT_EQ(h.events(), (Strs{"member left c", "done #0 ok"}));
}

TEST(Leave, FailsRunningJoinsFirst) {
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "with a live member" : "alone");
        Harness h;
        if (live) h.admit({"b"});
        h.join({at(3)});
        h.join({at(4)});
        h.out();
        h.leave();
        // Running joins fail with the left error first, in order. Alone, the Leave then completes
        // at once.
        Strs want = {"done #0 " + LEFT, "done #1 " + LEFT};
        if (!live) want.push_back("done #2 ok");
        EXPECT_EQ(h.events(), want);
        EXPECT_EQ(h.n().pending_joins(), 0u);
        // A reply for a failed join is merged but completes nothing.
        h.reply(StreamId::outbound(0), {msg::PushPull::from_records(false, std::vector{record("c", at(3))})});
        EXPECT_EQ(h.events(), Strs{"member joined c"});
        EXPECT_EQ(h.stats().push_pulls, 1u);
        // A failure on the other join stream schedules no retry, as the absence of connects below
        // shows.
        h.fail(StreamId::outbound(1));
        EXPECT_EQ(h.events(), Strs{});
        h.timeout(h.now + 5 * SEC);
        for (const auto& s : h.out()) EXPECT_EQ(s.find("connect"), std::string::npos) << s;
    }
}

TEST(Leave, EndsTheFallbackProbeStream) {
    Harness h;
    h.admit({"b"});
    // The probe tick pings b; half a second later the fallback opens a stream.
    h.timeout(h.now + SEC);
    // The ping goes out by datagram first; half a second later the node opens a stream and repeats
    // it there.
    h.timeout(h.now + 500 * MS);
    EXPECT_EQ(h.out(), (Strs{"connect out0 10.0.0.2:7946", "frame out0 ping b"}));
    h.leave();
    EXPECT_EQ(h.out(), Strs{"end out0"});
    // An ack on the ended stream is ignored and does not count as a stream ping ack.
    h.reply(StreamId::outbound(0), {msg::Ack{0}});
    EXPECT_EQ(h.out(), Strs{});
    EXPECT_EQ(h.stats().tcp_ping_acks, 0u);
}

// ---- In the simulated cluster ----

TEST(JoinCluster, NodesJoinThroughOneSeedAndConverge) {
    vostrel_sim::Cluster cl(3);
    for (const char* name : {"a", "b", "c", "d"}) cl.add(core::config::test_config(true), name);
    // Nodes 1 to 3 each join through node 0 alone.
    for (std::size_t i = 1; i < 4; ++i) cl.join(i, {0});
    // Fails if the cluster has not converged within 30 simulated seconds.
    ASSERT_TRUE(cl.run_until([&] { return cl.converged(); }, 30 * SEC));
    for (std::size_t i = 1; i < 4; ++i) {
        bool joined = false;
        for (const auto& e : cl.events(i)) {
            const auto* d = std::get_if<Event::CommandDone>(&e.event.v);
            if (!d) continue;
            ASSERT_TRUE(d->result.has_value());
            const auto* j = std::get_if<core::event::CommandOutput::Joined>(&d->result->v);
            ASSERT_NE(j, nullptr);
            // Each Join lists one seed, so its count can only be 1.
            EXPECT_EQ(j->count, 1u);
            joined = true;
        }
        EXPECT_TRUE(joined) << i;
        EXPECT_TRUE(cl.node(i).joined());
    }
    EXPECT_TRUE(cl.node(0).joined()) << "the seed served joining requests";
}

}  // namespace
