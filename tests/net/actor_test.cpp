// The node's event loop through real nodes on loopback: the accept path and
// its limits, what the loop publishes and when, its stop, and the seeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>

#include "node_support.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_core::Duration;
using vostrel_net::Error;
using vostrel_net::actor::Request;
using vostrel_net::actor::UnitReply;
using vostrel_net::seed::Seed;
using vostrel_platform::log::Level;
using vostrel_proto::message::State;
using vostrel_proto::packet::Key;

Key second_key() {
    std::array<std::uint8_t, 32> raw{};
    raw[0] = 9;
    return Key::from_bytes(raw);
}

// Probe timing loose enough that a live peer stays live on a loaded machine.
vostrel_net::Settings steady(std::string name) {
    auto s = local_settings(std::move(name));
    s.engine.probe_interval = Duration::from_secs(1);
    s.engine.probe_timeout = Duration::from_millis(500);
    return s;
}

TEST(ActorAccept, PerAddressLimitDropsThatAddressesOldestStream) {
    auto rt = runtime();
    auto s = local_settings("n");
    s.max_inbound_streams_per_ip = 2;
    s.tcp_header_timeout = Duration::from_secs(60);
    s.engine.tcp_timeout = Duration::from_secs(60);
    auto node = start(*rt, s);
    auto& rec = recorder();
    const auto to = node->local_addr();
    const std::string dropped = "too many inbound connections; dropped one";

    auto c1 = RawTcp::connect(to);
    auto c2 = RawTcp::connect(to);
    auto c3 = RawTcp::connect(to);
    EXPECT_TRUE(c1.closed_within(10s));
    ASSERT_TRUE(eventually([&] { return rec.with("vostrel_net::actor", dropped).size() == 1; }));
    auto lines = rec.with("vostrel_net::actor", dropped);
    EXPECT_EQ(lines[0].level, Level::Debug);
    // The stream dropped is named, not the new peer.
    EXPECT_EQ(lines[0].field("from"), c1.local().to_string());

    // Another address has a count of its own; the next from the first
    // address drops its oldest left, c2.
    auto d1 = RawTcp::connect(to, loopback(0, 2));
    auto c4 = RawTcp::connect(to);
    EXPECT_TRUE(c2.closed_within(10s));
    ASSERT_TRUE(eventually([&] { return rec.with("vostrel_net::actor", dropped).size() == 2; }));
    lines = rec.with("vostrel_net::actor", dropped);
    EXPECT_EQ(lines[1].field("from"), c2.local().to_string());
    EXPECT_TRUE(c3.open_now());
    EXPECT_TRUE(d1.open_now());
    EXPECT_TRUE(c4.open_now());
    run(*rt, node->close());
}

TEST(ActorKeys, InstalledKeyOpensTheFirstFrameCheckBeforeTheReply) {
    auto rt = runtime();
    const auto s = local_settings("n", true);
    auto node = start(*rt, s);
    // Seals with the new key; opens the node's replies with the old one.
    const auto peer = peer_codec(s.engine, {second_key(), vostrel_core::config::test_key()});

    auto early = RawTcp::connect(node->local_addr());
    early.send(push_pull_frame(peer));
    EXPECT_FALSE(early.read_frame(10s));
    ASSERT_TRUE(eventually([&] { return node->stats().stats.decrypt_failures == 1; }));

    auto installed = run(*rt, node->keyring().install(second_key()));
    ASSERT_TRUE(installed) << installed.error().text();
    auto conn = RawTcp::connect(node->local_addr());
    conn.send(push_pull_frame(peer));
    auto reply = conn.read_frame(10s);
    ASSERT_TRUE(reply);
    const auto seen = push_pull_in(peer, *reply);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->names, std::vector<std::string>{"n"});
    EXPECT_EQ(node->stats().stats.decrypt_failures, 1u);
    run(*rt, node->close());
}

TEST(ActorFlush, SnapshotStaysWithoutChangeAndRepliesComeAfterIt) {
    auto rt = runtime();
    auto node = start(*rt, local_settings("n"));
    const auto first = PeekHandle::snapshot(*node);

    // Flushes after a request, a datagram and timer steps, none of which
    // changes the membership or the local record.
    ASSERT_TRUE(run(*rt, node->broadcast({1, 2, 3})));
    const std::vector<std::uint8_t> garbage = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    send_datagram(node->local_addr(), garbage);
    ASSERT_TRUE(eventually([&] { return node->stats().stats.decode_errors == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(PeekHandle::snapshot(*node), first);

    // The reply to a metadata change comes after the snapshot that has it.
    for (std::uint8_t i = 0; i < 20; ++i) {
        const std::vector<std::uint8_t> meta = {i, 7};
        auto set = run(*rt, node->set_meta(meta));
        ASSERT_TRUE(set) << set.error().text();
        ASSERT_EQ(node->local().meta, meta) << int(i);
    }
    EXPECT_NE(PeekHandle::snapshot(*node), first);
    EXPECT_EQ(first->front().meta, std::vector<std::uint8_t>{});
    run(*rt, node->close());
}

TEST(ActorCounters, CopiedAtTheEndOfEveryTurn) {
    auto rt = runtime();
    auto node = start(*rt, local_settings("n"));
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p',
                                               'a', 'c', 'k', 'e', 't', '!'};
    for (std::uint64_t i = 1; i <= 5; ++i) {
        send_datagram(node->local_addr(), garbage);
        ASSERT_TRUE(eventually([&] { return node->stats().stats.decode_errors == i; })) << i;
    }
    const auto s = node->stats().stats;
    EXPECT_EQ(s.packets_received, 0u);
    EXPECT_EQ(s.decrypt_failures, 0u);
    run(*rt, node->close());
}

TEST(ActorStop, CloseFailsTheRequestsQueuedBehindIt) {
    // The one worker is held while the requests go in, so that all of them
    // are queued behind the Close before the loop can take any.
    auto rt = runtime(1);
    auto node = start(*rt, local_settings("n"));
    auto requests = PeekHandle::requests(*node);
    std::promise<void> holding;
    std::promise<void> release;
    asio::post(rt->io(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto close = vostrel_net::coro::Oneshot<std::monostate>::create();
    Request stop{Request::Close{std::move(close.first)}};
    const bool close_refused = bool(requests.try_send(std::move(stop)));
    std::vector<UnitReply::Receiver> replies;
    for (std::uint8_t i = 0; i < 8; ++i) {
        auto reply = UnitReply::create();
        Request b{Request::Broadcast{{i}, std::move(reply.first)}};
        if (!requests.try_send(std::move(b))) replies.push_back(std::move(reply.second));
    }
    release.set_value();
    ASSERT_FALSE(close_refused);
    ASSERT_EQ(replies.size(), 8u);
    std::size_t closed = 0;
    run(*rt, [&]() -> asio::awaitable<void> {
        auto done = co_await close.second.recv();
        EXPECT_TRUE(done);
        // By the Close reply every queued request has lost its reply:
        // none of these waits.
        for (auto& r : replies) {
            auto got = co_await r.recv();
            if (!got) ++closed;
        }
    }());
    EXPECT_EQ(closed, replies.size());
    EXPECT_TRUE(node->is_closed());
    auto after = run(*rt, node->broadcast({1}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Error::Closed);
    run(*rt, node->close());
}

TEST(ActorStop, DroppingTheHandleAbortsTheLoop) {
    auto rt = runtime();
    auto node = start(*rt, local_settings("n", true));
    const auto addr = node->local_addr();
    auto events = node->events();
    auto ring = node->keyring();  // also holds the request queue open
    auto& rec = recorder();
    node.reset();
    EXPECT_TRUE(eventually([&] { return events.next().closed(); }));
    EXPECT_FALSE(events.failed());
    EXPECT_TRUE(eventually([&] { return released(*rt, addr); }));
    const auto warned =
        rec.with("vostrel_net", "node dropped without leave() or close(); peers will see a crash");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, Level::Warn);
    auto later = run(*rt, ring.install(second_key()));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), Error::Closed);
}

TEST(ActorStop, DroppingANodeThatLeftLogsNothing) {
    auto rt = runtime();
    auto node = start(*rt, local_settings("n"));
    const auto addr = node->local_addr();
    auto events = node->events();
    auto left = run(*rt, node->leave(Duration::from_secs(5)));
    ASSERT_TRUE(left) << left.error().text();
    ASSERT_EQ(node->local().state, State::Left);
    auto& rec = recorder();
    node.reset();
    EXPECT_TRUE(eventually([&] { return events.next().closed(); }));
    EXPECT_TRUE(eventually([&] { return released(*rt, addr); }));
    EXPECT_TRUE(rec.of("vostrel_net").empty());
}

// ---------------------------------------------------------------------------
// Seeds

// A child in a network namespace of its own resolves no host names, and no
// lookup leaves the machine.
bool network_namespaces() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        ::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    ::close(fd);
}

// The death test's child: exit code 0 when everything held, else 1 with the
// reasons on stderr.
[[noreturn]] void start_with_an_unresolvable_seed() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare failed: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
    loopback_up();
    std::string failures;
    {
        auto& rec = recorder();
        auto rt = runtime();
        auto s = local_settings("n");
        s.seed_hosts = {Seed::host("seed.invalid", 7946)};
        s.resolve_timeout = Duration::from_secs(1);
        auto bound = vostrel_net::transport::SocketTransport::bind(rt->executor(), loopback());
        if (!bound) {
            std::fprintf(stderr, "bind failed\n");
            std::_Exit(2);
        }
        const auto addr = bound->second;
        auto started =
            run(*rt, vostrel_net::NodeHandle::start(*rt, std::move(bound->first), addr, std::move(s)));
        if (started) failures += "the start succeeded; ";
        else if (started.error().kind() != Error::Unresolved)
            failures += "the start failed with \"" + started.error().text() + "\"; ";
        if (rec.with("vostrel_net", "node started").size() != 1) failures += "no \"node started\"; ";
        const auto stopping = rec.with("vostrel_net", "no seed resolved; stopping");
        if (stopping.size() != 1 || stopping[0].level != Level::Error)
            failures += "no error \"stopping\" line; ";
        // More than one try before the deadline.
        if (rec.with("vostrel_net::seed", "seed did not resolve").size() < 2)
            failures += "fewer than two tries; ";
        if (!eventually([&] { return released(*rt, addr); }))
            failures += "the node's sockets are still bound; ";
    }
    std::fprintf(stderr, "%s", failures.c_str());
    std::_Exit(failures.empty() ? 0 : 1);
}

TEST(ActorSeedsDeathTest, UnresolvableHostSeedStopsTheNodeAndFailsTheStart) {
    if (!network_namespaces()) GTEST_SKIP() << "no network namespaces here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_with_an_unresolvable_seed(), ::testing::ExitedWithCode(0), "");
}

TEST(ActorSeeds, RefusingSeedStartsAnywayAndTheNodeRejoinsLater) {
    auto rt = runtime();
    const auto a_addr = free_addr(*rt);
    auto sb = steady("b");
    sb.seed_addrs = {a_addr};
    sb.engine.rejoin_interval = Duration::from_millis(300);
    sb.engine.join_retries = 1;  // each join gives up on its first refusal
    auto& rec = recorder();
    auto b = start(*rt, sb);
    const auto warned = rec.with("vostrel_net", "startup join failed; retrying in the background");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, Level::Warn);
    EXPECT_EQ(warned[0].field("error"), "no seed answered");
    EXPECT_TRUE(rec.with("vostrel_net", "joined").empty());
    EXPECT_EQ(b->members().size(), 1u);

    // The seed comes up where b expects it; b finds it by itself.
    auto a = start(*rt, steady("a"), a_addr);
    EXPECT_TRUE(eventually([&] { return a->members().size() == 2 && b->members().size() == 2; }, 20000ms));
    ASSERT_TRUE(eventually(
        [&] { return !rec.with("vostrel_net::actor", "rejoined the cluster through the seeds").empty(); }));
    EXPECT_EQ(rec.with("vostrel_net::actor", "rejoined the cluster through the seeds")[0].level, Level::Info);
    const auto rejoining = rec.with("vostrel_net::actor", "rejoining seeds that are not live members");
    ASSERT_FALSE(rejoining.empty());
    EXPECT_EQ(rejoining.back().field("seeds"), "1");
    EXPECT_EQ(rejoining.back().field("alone"), "true");
    run(*rt, a->close());
    run(*rt, b->close());
}

TEST(ActorSeeds, NoRejoinWhileTheSeedsAreLiveMembers) {
    auto rt = runtime();
    auto a = start(*rt, steady("a"));
    auto sb = steady("b");
    sb.seed_addrs = {a->local_addr()};
    sb.engine.rejoin_interval = Duration::from_millis(200);
    // b's own periodic push-pull, due at a random point of its interval,
    // would count like a rejoin's.
    sb.engine.push_pull_interval = Duration::from_secs(0);
    auto& rec = recorder();
    auto b = start(*rt, sb);
    ASSERT_TRUE(eventually([&] { return a->members().size() == 2 && b->members().size() == 2; }));
    // A tick that came before b had a's record may have started a rejoin;
    // let it finish before counting.
    const std::string rejoining = "rejoining seeds that are not live members";
    ASSERT_TRUE(eventually([&] {
        const auto done =
            rec.with("vostrel_net::actor", "rejoined the cluster through the seeds").size() +
            rec.with("vostrel_net::actor", "push-pulled with seeds that were not live members").size() +
            rec.with("vostrel_net::actor", "rejoin failed; trying again later").size();
        return rec.with("vostrel_net::actor", rejoining).size() == done;
    }));
    recorder();
    const auto push_pulls = b->stats().stats.push_pulls;
    std::this_thread::sleep_for(1500ms);  // several rejoin ticks
    EXPECT_TRUE(rec.with("vostrel_net::actor", rejoining).empty());
    EXPECT_EQ(b->stats().stats.push_pulls, push_pulls);

    // Once the seed is no longer a live member, the ticks do try it.
    ASSERT_TRUE(run(*rt, a->leave(Duration::from_secs(10))));
    run(*rt, a->close());
    EXPECT_TRUE(eventually([&] { return !rec.with("vostrel_net::actor", rejoining).empty(); }));
    run(*rt, b->close());
}

TEST(ActorSeeds, NoRejoinAfterLeave) {
    auto rt = runtime();
    auto sb = local_settings("b");
    sb.seed_addrs = {free_addr(*rt)};
    sb.engine.rejoin_interval = Duration::from_millis(200);
    sb.engine.join_retries = 1;
    auto& rec = recorder();
    auto b = start(*rt, sb);
    ASSERT_TRUE(eventually([&] {
        return !rec.with("vostrel_net::actor", "rejoining seeds that are not live members").empty();
    }));
    auto left = run(*rt, b->leave(Duration::from_secs(5)));
    ASSERT_TRUE(left) << left.error().text();
    // Let the connects already under way fail, then watch several ticks.
    std::this_thread::sleep_for(300ms);
    recorder();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(rec.with("vostrel_net::actor", "rejoining seeds that are not live members").empty());
    EXPECT_TRUE(rec.with("vostrel_net::conn", "connect failed").empty());
    run(*rt, b->close());
}

}  // namespace
