/*
 * Drives whole NodeHandle instances on loopback through one runtime per test. Each test starts
 * nodes, awaits their coroutines with run, and polls shared state with eventually, because
 * membership changes spread asynchronously. The tests cover joining and leaving, user messages on
 * the datagram and stream paths, the order in which settings are checked, close and leave
 * timeouts, keyring changes and their log lines, a record change that raises no event, port
 * release on close, and the end of subscriptions when a handle is dropped.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <asio/use_future.hpp>

#include "node_support.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_net::Error;
using vostrel_net::seed::Seed;

// Sorted so member lists compare as sets whatever order members() returns them in; duplicate names
// are kept.
std::vector<std::string> names(const std::vector<vostrel_core::member::Member>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NodeHandle, ThreeNodesJoinSeeEachOtherAndLeave) {
    // The same scenario runs unencrypted and then keyed; keyed goes to local_settings and is
    // printed if membership never converges.
    for (bool keyed : {false, true}) {
        auto rt = runtime();
        auto a = start(*rt, local_settings("a", keyed));
        auto b = start(*rt, local_settings("b", keyed));
        auto c = start(*rt, local_settings("c", keyed));
        // Subscribed before any join, so the MemberJoined events for b and c are queued on a's
        // subscription.
        auto events = a->events();
        for (auto* n : {b.get(), c.get()}) {
            // Only a is given as a seed, and the join is expected to return 1.
            auto joined = run(*rt, n->join_seeds({Seed::addr(a->local_addr())}));
            ASSERT_TRUE(joined) << joined.error().text();
            EXPECT_EQ(*joined, 1u);
        }
        const std::vector<std::string> all = {"a", "b", "c"};
        EXPECT_TRUE(eventually([&] {
            return names(a->members()) == all && names(b->members()) == all && names(c->members()) == all;
        })) << keyed;
        // a saw both arrive as events, after the snapshot had them.
        int joins = 0;
        // Drains the queue, stopping at the first next() that carries no event; events other than
        // MemberJoined are skipped.
        for (;;) {
            auto n = events.next();
            auto* e = n.event();
            if (!e) break;
            if (std::holds_alternative<vostrel_net::events::Event::MemberJoined>(e->v)) ++joins;
        }
        // Two joins, for b and c; a does not report itself.
        EXPECT_EQ(joins, 2);
        EXPECT_GT(a->stats().stats.packets_received, 0u);

        auto left = run(*rt, c->leave(vostrel_core::Duration::from_secs(5)));
        EXPECT_TRUE(left) << left.error().text();
        // a keeps c's record in state Left after the leave, so member("c") still finds it.
        EXPECT_TRUE(eventually([&] {
            auto m = a->member("c");
            return m && m->state == vostrel_proto::message::State::Left;
        }));
        run(*rt, c->close());
        EXPECT_TRUE(c->is_closed());
        // A send on a closed node fails with Closed instead of being queued.
        auto after = run(*rt, c->send("a", {1}, 0));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().kind(), Error::Closed);
        run(*rt, a->close());
        run(*rt, b->close());
    }
}

TEST(NodeHandle, UserMessageArrivesAsEvent) {
    auto rt = runtime();
    auto a = start(*rt, local_settings("a"));
    auto b = start(*rt, local_settings("b"));
    auto events = b->events();
    // Here b is the seed and a joins through it.
    ASSERT_TRUE(run(*rt, a->join_seeds({Seed::addr(b->local_addr())})));
    ASSERT_TRUE(eventually([&] { return b->members().size() == 2 && a->members().size() == 2; }));
    auto sent = run(*rt, a->send("b", {'h', 'i'}, 0));
    ASSERT_TRUE(sent) << sent.error().text();
    // A large message travels over a stream instead of a datagram.
    std::vector<std::uint8_t> big(20000, 7);
    ASSERT_TRUE(run(*rt, a->send("b", big, 0)));
    // got collects across polls, since eventually calls the lambda again until two messages have
    // arrived.
    std::vector<std::vector<std::uint8_t>> got;
    ASSERT_TRUE(eventually([&] {
        for (;;) {
            auto n = events.next();
            auto* e = n.event();
            if (!e) break;
            if (auto* u = std::get_if<vostrel_net::events::Event::UserMessage>(&e->v)) got.push_back(u->data);
        }
        return got.size() == 2;
    }));
    // The datagram and the stream are separate paths: either may be read first.
    std::ranges::sort(got, {}, &std::vector<std::uint8_t>::size);
    EXPECT_EQ(got[0], (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(got[1], big);
    // A name that is not in the membership is refused with NotAMember.
    auto unknown = run(*rt, a->send("nobody", {1}, 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Error::NotAMember);
    run(*rt, a->close());
    run(*rt, b->close());
}

TEST(NodeHandle, SettingChecksInOrder) {
    auto rt = runtime();
    // edit breaks a fresh Settings; field is the name the resulting config error must report.
    struct Case {
        const char* what;
        void (*edit)(vostrel_net::Settings&);
        const char* field;
    };
    const Case cases[] = {
        {"two faults: the first listed wins",
         [](vostrel_net::Settings& s) {
             s.max_inbound_streams = 0;
             s.event_buffer = 0;
         },
         "max_inbound_streams"},
        {"per ip", [](vostrel_net::Settings& s) { s.max_inbound_streams_per_ip = 0; },
         "max_inbound_streams_per_ip"},
        {"bytes per ip one short",
         [](vostrel_net::Settings& s) { s.max_inbound_bytes_per_ip = s.engine.max_stream_frame + 3; },
         "max_inbound_bytes_per_ip"},
        {"header timeout", [](vostrel_net::Settings& s) { s.tcp_header_timeout = {}; }, "tcp_header_timeout"},
        {"event buffer", [](vostrel_net::Settings& s) { s.event_buffer = 0; }, "event_buffer"},
        {"name too long", [](vostrel_net::Settings& s) { s.name = std::string(65, 'x'); }, "name"},
        {"engine config", [](vostrel_net::Settings& s) { s.engine.probe_interval = {}; }, "probe_interval"},
    };
    // Each case binds its own loopback socket on port 0 and must fail with the expected field.
    for (const auto& c : cases) {
        auto s = local_settings("n");
        c.edit(s);
        auto bound = vostrel_net::transport::SocketTransport::bind(
            rt->executor(), vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 0));
        ASSERT_TRUE(bound);
        auto h = run(*rt, vostrel_net::NodeHandle::start(*rt, bound->first, bound->second, s));
        ASSERT_FALSE(h) << c.what;
        EXPECT_EQ(h.error().kind(), Error::Config) << c.what;
        EXPECT_STREQ(h.error().config_error().field, c.field) << c.what;
    }
    // max_stream_frame + 4 is accepted, one above the + 3 that the earlier case shows being
    // refused.
    auto ok = local_settings("n");
    ok.max_inbound_bytes_per_ip = ok.engine.max_stream_frame + 4;
    auto h = start(*rt, ok);
    run(*rt, h->close());
}

TEST(NodeHandle, CloseTwiceAndLeaveAfterClose) {
    auto rt = runtime();
    auto a = start(*rt, local_settings("a"));
    run(*rt, a->close());
    // A second close on a closed handle is expected to return without error or hang.
    run(*rt, a->close());
    // At once: a wait for the limit would outlast run's own.
    auto left = run(*rt, a->leave(vostrel_core::Duration::from_secs(3600)));
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().kind(), Error::Closed);
}

TEST(NodeHandle, ShortLeaveTimeoutTimesOutAndTheLeaveGoesOn) {
    auto rt = runtime();
    auto a = start(*rt, local_settings("a"));
    auto b = start(*rt, local_settings("b"));
    ASSERT_TRUE(run(*rt, b->join_seeds({Seed::addr(a->local_addr())})));
    ASSERT_TRUE(eventually([&] { return a->members().size() == 2 && b->members().size() == 2; }));
    // With a live peer the leave waits for its gossip to go out, far longer
    // than a millisecond.
    auto left = run(*rt, b->leave(vostrel_core::Duration::from_millis(1)));
    // The call reports Timeout while the leave itself is still under way.
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().kind(), Error::Timeout);
    // The request was queued before the limit started; the loop still serves it.
    EXPECT_TRUE(eventually([&] { return b->local().state == vostrel_proto::message::State::Left; }));
    EXPECT_TRUE(eventually([&] {
        auto m = a->member("b");
        return m && m->state == vostrel_proto::message::State::Left;
    }));
    // members() leaves out b's Left record, even though member("b") still returns it.
    EXPECT_EQ(names(a->members()), std::vector<std::string>{"a"});
    run(*rt, a->close());
    run(*rt, b->close());
}

TEST(NodeHandle, KeyringPublishesIdsBeforeAnswering) {
    using vostrel_platform::log::Level;
    auto rt = runtime();
    auto a = start(*rt, local_settings("a", true));
    auto ring = a->keyring();
    const auto k1 = vostrel_core::config::test_key();
    // A keyed node starts with only the test key.
    ASSERT_EQ(ring.key_ids(), std::vector<vostrel_proto::packet::KeyId>{k1.id()});
    // Two keys that differ only in their first byte; never is not installed at any point.
    std::array<std::uint8_t, 32> raw{};
    raw[0] = 9;
    const auto k2 = vostrel_proto::packet::Key::from_bytes(raw);
    raw[0] = 10;
    const auto never = vostrel_proto::packet::Key::from_bytes(raw);
    auto& rec = recorder();
    const std::string target = "vostrel_net::actor";

    ASSERT_TRUE(run(*rt, ring.install(k2)));
    // install appends k2 after the key in use.
    EXPECT_EQ(ring.key_ids(), (std::vector<vostrel_proto::packet::KeyId>{k1.id(), k2.id()}));
    ASSERT_TRUE(run(*rt, ring.use_key(k2)));
    // The key in use is listed first, so use_key moves k2 ahead of k1.
    EXPECT_EQ(ring.key_ids(), (std::vector<vostrel_proto::packet::KeyId>{k2.id(), k1.id()}));
    // Removing the key in use is refused with KeyInUse, and the ring is unchanged.
    auto in_use = run(*rt, ring.remove(k2));
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().kind(), Error::KeyInUse);
    // Removing a key that was never there changes nothing and succeeds.
    auto absent = run(*rt, ring.remove(never));
    EXPECT_TRUE(absent) << absent.error().text();
    EXPECT_EQ(ring.key_ids(), (std::vector<vostrel_proto::packet::KeyId>{k2.id(), k1.id()}));
    // k1 can be removed once it is no longer the one in use.
    ASSERT_TRUE(run(*rt, ring.remove(k1)));
    EXPECT_EQ(ring.key_ids(), std::vector<vostrel_proto::packet::KeyId>{k2.id()});

    // One expected log record: its message, its level, and the key whose id must appear in the
    // "key" field.
    struct Line {
        const char* message;
        Level level;
        const vostrel_proto::packet::Key* key;
    };
    for (const auto& l : {Line{"keyring: installed key", Level::Info, &k2},
                          Line{"keyring: now encrypting with key", Level::Info, &k2},
                          Line{"keyring: change refused", Level::Warn, &k2}}) {
        // with() filters recorded lines by target and message; each of these three is logged
        // exactly once.
        const auto found = rec.with(target, l.message);
        ASSERT_EQ(found.size(), 1u) << l.message;
        EXPECT_EQ(found[0].level, l.level) << l.message;
        EXPECT_EQ(found[0].field("key"), l.key->id().text()) << l.message;
    }
    EXPECT_EQ(rec.with(target, "keyring: change refused")[0].field("error"), "key is the one in use");
    const auto removed = rec.with(target, "keyring: removed key");
    // Two removals are logged: the absent key first, then k1. The refused removal of k2 is logged
    // as "change refused", not as "removed".
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].field("key"), never.id().text());
    EXPECT_EQ(removed[1].field("key"), k1.id().text());
    run(*rt, a->close());

    // On an unencrypted node the keyring refuses install with NotEncrypted and holds no ids.
    auto p = start(*rt, local_settings("p", false));
    auto plain = run(*rt, p->keyring().install(k2));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), Error::NotEncrypted);
    EXPECT_TRUE(p->keyring().key_ids().empty());
    run(*rt, p->close());
}

// A record that changes without an event (here a newer incarnation with the
// same metadata) still reaches the readers.
TEST(NodeHandle, NewerIncarnationWithoutAnEventIsPublished) {
    auto rt = runtime();
    auto a = start(*rt, local_settings("a"));
    auto b = start(*rt, local_settings("b"));
    ASSERT_TRUE(run(*rt, b->join_seeds({Seed::addr(a->local_addr())})));
    ASSERT_TRUE(eventually([&] { return a->members().size() == 2; }));
    // b's record starts at incarnation 0.
    ASSERT_EQ(a->member("b")->incarnation, 0u);
    auto events = a->events();
    const auto meta = b->local().meta;
    // set_meta with unchanged metadata still raises b's incarnation, from 0 to 1.
    ASSERT_TRUE(run(*rt, b->set_meta(meta)));
    ASSERT_EQ(b->local().incarnation, 1u);
    // Spreading the change is given 3000 ms instead of eventually's default limit.
    EXPECT_TRUE(eventually([&] { return a->member("b")->incarnation == 1u; }, 3000ms));
    // The case is the one without an event.
    EXPECT_EQ(events.next().event(), nullptr);
    run(*rt, a->close());
    run(*rt, b->close());
}

// With a stream of its own still open, a closed node has let go of its
// port by the time close returns, so a restart can bind it at once.
TEST(NodeHandle, CloseReleasesThePortWithAnOutboundStreamOpen) {
    auto rt = runtime();
    RawListener silent;  // takes the push-pull stream and never answers
    // Twenty rounds, each with a fresh node on a fresh port.
    for (int i = 0; i < 20; ++i) {
        auto a = start(*rt, local_settings("a"));
        const auto addr = a->local_addr();
        // Spawned with a future instead of run, because the join stays stuck on the silent
        // listener until close and run would wait for it.
        auto joined = asio::co_spawn(asio::make_strand(rt->io()), a->join_seeds({Seed::addr(silent.addr())}),
                                     asio::use_future);
        auto stream = silent.accept(5000ms);
        ASSERT_TRUE(stream) << i;
        run(*rt, a->close());
        // Checked straight after close returns, while the join may still be pending.
        EXPECT_TRUE(released(*rt, addr)) << "run " << i;
        // The pending join ends after close, with Closed.
        ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
        auto r = joined.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Closed);
    }
}

TEST(NodeHandle, DroppedHandleStopsTheLoopAndEndsSubscriptions) {
    auto rt = runtime();
    auto a = start(*rt, local_settings("a"));
    auto events = a->events();
    // Drops the handle without calling close.
    a.reset();
    EXPECT_TRUE(eventually([&] { return events.next().closed(); }));
    // The subscription is closed, not failed: it ended without an error.
    EXPECT_FALSE(events.failed());
}

}  // namespace
