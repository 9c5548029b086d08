// A node on the default one-worker runtime under a loopback datagram flood:
// the calls, streams and probes that share its worker are still served.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "node_support.hpp"
#include "timing_support.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_core::Duration;
using vostrel_net::seed::Seed;

// Senders of one datagram over and over, in batches, until stopped.
class Flood {
public:
    Flood(const vostrel_platform::SockAddr& to, std::vector<std::uint8_t> datagram, int senders)
        : datagram_(std::move(datagram)) {
        for (int i = 0; i < senders; ++i) threads_.emplace_back([this, to] { send(to); });
    }
    ~Flood() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::uint64_t sent() const { return sent_.load(); }

private:
    void send(const vostrel_platform::SockAddr& to) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        const socklen_t len = vostrel_net::transport::to_native(to, ss);
        constexpr unsigned BATCH = 64;
        std::array<iovec, BATCH> iov;
        std::array<mmsghdr, BATCH> msgs{};
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = {const_cast<std::uint8_t*>(datagram_.data()), datagram_.size()};
            msgs[i].msg_hdr.msg_name = &ss;
            msgs[i].msg_hdr.msg_namelen = len;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            const int n = ::sendmmsg(fd, msgs.data(), BATCH, 0);
            if (n > 0) sent_ += std::uint64_t(n);
        }
        ::close(fd);
    }
    const std::vector<std::uint8_t> datagram_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::vector<std::thread> threads_;
};

// A probe whose datagrams drown in the flood is answered over TCP; the
// interval leaves that answer seconds, for machines busy or slowed by a
// sanitizer, while a node that starves its worker never gives it.
vostrel_net::Settings probing(std::string name) {
    auto s = local_settings(std::move(name), true);
    s.engine.probe_interval = Duration::from_secs(4);
    s.engine.probe_timeout = Duration::from_secs(1);
    s.engine.tcp_fallback_ping = true;
    return s;
}

// A stall of the flooded worker this long must fail the test whenever the
// machine leaves it room to show.
constexpr auto STALL = 2s;
// What the flooded worker may sleep while a call or an exchange is under
// way, beyond the control's time for it, in a plain build: a flooded loop
// that serves what it is asked sleeps only when there is nothing to do.
// Lateness adds to this three times what was measured.
constexpr auto TURNS = 20ms;
// The most CPU time the flooded worker may spend before it answers a call or
// an exchange, in a plain build: a few drains of a full socket buffer of
// forgeries. A loop that never gives the worker back spends all of it.
constexpr auto CPU_BEFORE_ANSWER = 300ms;
// How long any wait lasts at most; the flood goes on until every wait ended.
constexpr auto GIVE_UP = 20s;

using Clock = std::chrono::steady_clock;
using Times = ThreadTimes::Times;

// One answer: how long it took on the wall clock, how the worker that gave
// it spent that time, and how long the thread that asked waited for a core.
struct Took {
    std::chrono::nanoseconds wall{};
    Times worker{};
    std::chrono::nanoseconds asker_waited{};
    // What neither the worker's own work nor the machine's load explains.
    std::chrono::nanoseconds slept() const { return wall - worker.ran - worker.waited - asker_waited; }
};

std::string ms(std::chrono::nanoseconds d) { return std::to_string(d / 1ms) + " ms"; }

std::string text(const Took& t) {
    return ms(t.wall) + ": the worker ran " + ms(t.worker.ran) + ", waited for a core " +
           ms(t.worker.waited) + " and slept " + ms(t.slept());
}

// A set_meta run on the node's runtime, or nullopt when it failed or took
// longer than GIVE_UP.
std::optional<Took> timed_set_meta(vostrel_net::Runtime& rt, vostrel_net::NodeHandle& node,
                                   ThreadTimes worker) {
    struct Done {
        Clock::time_point at;
        Times times;
        bool ok;
    };
    auto done = std::make_shared<std::promise<Done>>();
    auto answer = done->get_future();
    const auto t0 = Clock::now();
    const auto w0 = worker.now();
    asio::co_spawn(asio::make_strand(rt.io()), node.set_meta({0x01, 0x61, 0x01, 0x62}),
                   [done, worker](std::exception_ptr e, vostrel_net::UnitResult r) {
                       done->set_value({Clock::now(), worker.now(), !e && r.has_value()});
                   });
    if (answer.wait_for(GIVE_UP) != std::future_status::ready) return std::nullopt;
    const auto d = answer.get();
    if (!d.ok) return std::nullopt;
    return Took{d.at - t0, d.times - w0, {}};
}

// A push-pull exchange with the node over a new connection, or nullopt when
// no reply came within GIVE_UP.
std::optional<Took> timed_push_pull(const vostrel_platform::SockAddr& to,
                                    const vostrel_proto::packet::Codec& codec, ThreadTimes worker) {
    const ThreadTimes asker;
    const auto t0 = Clock::now();
    const auto w0 = worker.now();
    const auto a0 = asker.now();
    auto conn = RawTcp::connect(to);
    conn.send(push_pull_frame(codec));
    auto reply = conn.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP));
    const Took took{Clock::now() - t0, worker.now() - w0, (asker.now() - a0).waited};
    if (!reply || !push_pull_in(codec, std::move(*reply))) return std::nullopt;
    return took;
}

// The suspicions a watcher raised or heard of, per member.
class Suspicions {
public:
    explicit Suspicions(vostrel_net::events::Events events) : events_(std::move(events)) {}
    void take() {
        for (;;) {
            auto n = events_.next();
            auto* e = n.event();
            if (!e) return;
            if (auto* s = std::get_if<vostrel_net::events::Event::MemberSuspect>(&e->v))
                ++of_[s->member.name];
            if (auto* l = std::get_if<vostrel_net::events::Event::EventsLost>(&e->v)) lost_ += l->count;
        }
    }
    int of(const std::string& name) const {
        auto it = of_.find(name);
        return it == of_.end() ? 0 : it->second;
    }
    std::uint64_t lost() const { return lost_; }

private:
    vostrel_net::events::Events events_;
    std::map<std::string, int> of_;
    std::uint64_t lost_ = 0;
};

TEST(NodeFlood, OneWorkerNodeServesCallsStreamsAndProbesWhileFlooded) {
    // The flooded node has the one worker the default gives. The control,
    // alike but never flooded, and the watching peer have runtimes of their
    // own, as other processes would. The flooded worker's time on the way to
    // an answer is its work, the machine's load (waiting for a core), or
    // sleep; only the control's time and the measured lateness excuse sleep.
    auto rt = runtime(1);
    auto control_rt = runtime(1);
    auto peer_rt = runtime(1);
    auto node = start(*rt, probing("node"));
    auto control = start(*control_rt, probing("control"));
    auto peer = start(*peer_rt, probing("peer"));
    Suspicions suspicions(peer->events());
    ASSERT_TRUE(run(*peer_rt, peer->join_seeds({Seed::addr(node->local_addr())})));
    ASSERT_TRUE(run(*control_rt, control->join_seeds({Seed::addr(node->local_addr())})));
    ASSERT_TRUE(eventually([&] {
        return node->members().size() == 3 && peer->members().size() == 3 && control->members().size() == 3;
    }));
    const ThreadTimes node_worker(on_worker(*rt, [] { return ::gettid(); }));
    const ThreadTimes control_worker(on_worker(*control_rt, [] { return ::gettid(); }));
    const auto codec = peer_codec(probing("x").engine, {vostrel_core::config::test_key()});
    // A forgery of a full datagram under the cluster's key id with a fresh
    // stamp: each copy costs the node a failed authentication of all its
    // bytes, so a few senders outrun it.
    const std::vector<vostrel_proto::message::Message> pings(
        30,
        vostrel_proto::message::Ping{1, "node", "nobody", vostrel_platform::SockAddr::v4({127, 0, 0, 9}, 9)});
    std::vector<std::uint8_t> forged;
    ASSERT_TRUE(codec.seal(false, pings, fresh_nonce(), forged));
    forged.back() ^= 1;

    suspicions.take();
    const auto before = peer->stats().stats;
    Lateness late;
    Flood flood(node->local_addr(), forged, 3);
    ASSERT_TRUE(eventually([&] { return node->stats().stats.decrypt_failures > 10000; }));

    // A call whose task runs on the flooded worker, and the same call to the
    // control meanwhile.
    auto control_set =
        std::async(std::launch::async, [&] { return timed_set_meta(*control_rt, *control, control_worker); });
    const auto set = timed_set_meta(*rt, *node, node_worker);
    const auto control_set_took = control_set.get();
    // A push-pull whose connection task runs there too, after the control's.
    const auto control_exchange = timed_push_pull(control->local_addr(), codec, control_worker);
    const auto exchange = timed_push_pull(node->local_addr(), codec, node_worker);

    // Probe rounds of the peer under the flood: three probes of two members
    // take in each one at least once.
    const bool probed = eventually([&] { return peer->stats().stats.probes_sent - before.probes_sent >= 3; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP));
    const auto flooded = node->stats().stats.decrypt_failures;
    flood.stop();
    const auto lateness = late.stop();
    suspicions.take();

    ASSERT_TRUE(set) << "set_meta failed or took more than " << ms(GIVE_UP);
    ASSERT_TRUE(exchange) << "no push-pull reply within " << ms(GIVE_UP);
    ASSERT_TRUE(control_set_took && control_exchange) << "the control did not answer";
    EXPECT_GT(flood.sent(), flooded) << "the flood never outran the node";
    EXPECT_TRUE(probed) << "the peer sent fewer than 3 probes in " << ms(GIVE_UP);
    EXPECT_EQ(suspicions.lost(), 0u);

    // Whatever the load, the flooded worker must get to the answer within
    // a few drains of its own CPU time.
    const auto cpu_budget = std::chrono::nanoseconds(
        std::int64_t(double(std::chrono::nanoseconds(CPU_BEFORE_ANSWER).count()) * slowdown()));
    EXPECT_LT(set->worker.ran, cpu_budget) << "set_meta took " << text(*set);
    EXPECT_LT(exchange->worker.ran, cpu_budget) << "the exchange took " << text(*exchange);

    // Nor may it sleep on the way longer than the control took for the same.
    const auto set_allowed = control_set_took->wall + margin(TURNS, lateness);
    const auto exchange_allowed = control_exchange->wall + margin(TURNS, lateness);
    const std::string seen = "sleeps up to " + ms(lateness) + " late";
    std::printf("set_meta %s (allowed %s); exchange %s (allowed %s); %s\n", text(*set).c_str(),
                ms(set_allowed).c_str(), text(*exchange).c_str(), ms(exchange_allowed).c_str(), seen.c_str());
    EXPECT_LE(set->slept(), set_allowed)
        << "set_meta took " << text(*set) << "; the control's " << ms(control_set_took->wall) << ", " << seen;
    EXPECT_LE(exchange->slept(), exchange_allowed)
        << "the exchange took " << text(*exchange) << "; the control's " << ms(control_exchange->wall) << ", "
        << seen;

    // A probe of the node that found it starved leaves it suspected; the
    // control's suspicions are the machine's.
    const int noise = suspicions.of("control");
    if (noise == 0) {
        EXPECT_EQ(suspicions.of("node"), 0) << seen;
    }
    run(*peer_rt, peer->close());
    run(*control_rt, control->close());
    run(*rt, node->close());
    if (noise > 0 || std::max(set_allowed, exchange_allowed) >= STALL)
        GTEST_SKIP() << "the machine is too busy to tell a stall of " << ms(STALL)
                     << ": the control was suspected " << noise << " times, answers allowed "
                     << ms(set_allowed) << " and " << ms(exchange_allowed) << "; " << seen;
}

}  // namespace
