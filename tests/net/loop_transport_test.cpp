// The event loop over a scripted transport: what it reads, when, and in
// which order, without sockets or a peer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include "net/actor.ipp"
#include "node_support.hpp"

namespace vostrel_net_loop_test {

using Clock = std::chrono::steady_clock;
using vostrel_platform::SockAddr;
using vostrel_platform::unexpected;
template <class T>
using Result = vostrel_net::transport::Result<T>;

// Datagrams, receive errors and accept errors handed to the loop in the
// order the test queued them; every call is logged with its time.
class Scripted {
public:
    using Datagram = std::pair<std::vector<std::uint8_t>, SockAddr>;
    using Step = std::variant<Datagram, std::error_code>;
    enum class Call { Recv, WaitReadable, Accept, WaitAcceptable };
    struct Logged {
        Call call;
        Clock::time_point at;
    };

    void push(Step s) {
        std::lock_guard g(mu_);
        steps_.push_back(std::move(s));
        wake(readable_);
    }
    // Queued without completing a readiness wait already armed: a datagram
    // that arrived after the reactor last looked.
    void push_unreported(Step s) {
        std::lock_guard g(mu_);
        steps_.push_back(std::move(s));
    }
    std::vector<Datagram> sent() const {
        std::lock_guard g(mu_);
        return sent_;
    }
    // n copies of d after whatever is queued.
    void flood(std::size_t n, Datagram d) {
        std::lock_guard g(mu_);
        flood_left_ = n;
        flood_ = std::move(d);
        wake(readable_);
    }
    void push_connection(asio::ip::tcp::socket c, SockAddr peer) {
        std::lock_guard g(mu_);
        connections_.emplace_back(std::move(c), peer);
        wake(acceptable_);
    }
    std::size_t connections_waiting() const {
        std::lock_guard g(mu_);
        return connections_.size();
    }
    void push_accept_error(std::error_code ec) {
        std::lock_guard g(mu_);
        accepts_.push_back(ec);
        wake(acceptable_);
    }
    std::vector<Logged> log() const {
        std::lock_guard g(mu_);
        return log_;
    }
    bool closed() const {
        std::lock_guard g(mu_);
        return closed_;
    }
    // Streams the engine opens stay open until aborted, then take a while
    // to end; otherwise they fail at once.
    bool hold_streams = false;
    std::atomic<int> streams_open{0};
    std::atomic<int> streams_ended{0};
    // Runs on the loop's strand at every receive with the call's number,
    // before the call takes anything.
    std::function<void(std::size_t)> on_recv;

    Result<std::pair<std::size_t, SockAddr>> try_recv_datagram(std::span<std::uint8_t> buf) {
        std::optional<Step> step;
        std::size_t index = 0;
        {
            std::lock_guard g(mu_);
            index = recv_calls_++;
            log_.push_back({Call::Recv, Clock::now()});
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            } else if (flood_left_ > 0) {
                --flood_left_;
                step = flood_;
            }
        }
        if (on_recv) on_recv(index);
        if (!step) return unexpected(std::make_error_code(std::errc::operation_would_block));
        if (auto* ec = std::get_if<std::error_code>(&*step)) return unexpected(*ec);
        auto& d = std::get<Datagram>(*step);
        std::copy(d.first.begin(), d.first.end(), buf.begin());
        return std::pair{d.first.size(), d.second};
    }
    // Only the loop's readiness waits are scripted; these take a while.
    asio::awaitable<Result<std::pair<std::size_t, SockAddr>>> recv_datagram(std::span<std::uint8_t> buf) {
        for (;;) {
            auto r = try_recv_datagram(buf);
            if (r || r.error() != std::errc::operation_would_block) co_return r;
            co_await pause();
        }
    }
    // Completes when a datagram or an error is queued, at once if one is.
    template <class Handler>
    void async_wait_readable(Handler h) {
        std::lock_guard g(mu_);
        log_.push_back({Call::WaitReadable, Clock::now()});
        readable_.push_back(std::make_unique<Waiter<Handler>>(std::move(h)));
        if (!steps_.empty() || flood_left_ > 0 || closed_) wake(readable_);
    }

    Result<std::pair<asio::ip::tcp::socket, SockAddr>> try_accept() {
        std::lock_guard g(mu_);
        log_.push_back({Call::Accept, Clock::now()});
        if (!connections_.empty()) {
            auto c = std::move(connections_.front());
            connections_.pop_front();
            return c;
        }
        if (accepts_.empty()) return unexpected(std::make_error_code(std::errc::operation_would_block));
        const auto ec = accepts_.front();
        accepts_.pop_front();
        return unexpected(ec);
    }
    asio::awaitable<Result<std::pair<asio::ip::tcp::socket, SockAddr>>> accept() {
        for (;;) {
            auto r = try_accept();
            if (r || r.error() != std::errc::operation_would_block) co_return std::move(r);
            co_await pause();
        }
    }
    template <class Handler>
    void async_wait_acceptable(Handler h) {
        std::lock_guard g(mu_);
        log_.push_back({Call::WaitAcceptable, Clock::now()});
        acceptable_.push_back(std::make_unique<Waiter<Handler>>(std::move(h)));
        if (!accepts_.empty() || !connections_.empty() || closed_) wake(acceptable_);
    }

    asio::awaitable<Result<asio::ip::tcp::socket>> connect(SockAddr) {
        co_return unexpected(std::make_error_code(std::errc::connection_refused));
    }
    Result<std::size_t> send_datagram(std::span<const std::uint8_t> bytes, const SockAddr& to) {
        std::lock_guard g(mu_);
        sent_.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), to);
        return bytes.size();
    }
    void close() {
        std::lock_guard g(mu_);
        closed_ = true;
        wake(readable_, asio::error::operation_aborted);
        wake(acceptable_, asio::error::operation_aborted);
    }

private:
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void complete(std::error_code ec) = 0;
    };
    template <class Handler>
    struct Waiter final : WaiterBase {
        explicit Waiter(Handler h) : handler(std::move(h)) {}
        void complete(std::error_code ec) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
        Handler handler;
    };
    using Waiters = std::vector<std::unique_ptr<WaiterBase>>;
    static void wake(Waiters& ws, std::error_code ec = {}) {
        for (auto& w : ws) w->complete(ec);
        ws.clear();
    }
    static asio::awaitable<void> pause() {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
    }

    mutable std::mutex mu_;
    std::deque<Step> steps_;
    std::size_t flood_left_ = 0;
    Datagram flood_;
    std::deque<std::error_code> accepts_;
    std::deque<std::pair<asio::ip::tcp::socket, SockAddr>> connections_;
    std::vector<Logged> log_;
    std::vector<Datagram> sent_;
    std::size_t recv_calls_ = 0;
    bool closed_ = false;
    Waiters readable_;
    Waiters acceptable_;
};

inline asio::awaitable<void> open_outbound(std::shared_ptr<Scripted> t,
                                           vostrel_net::conn::Reports::Sender reports,
                                           vostrel_net::conn::Writes::Receiver, SockAddr,
                                           vostrel_core::io::StreamId id, vostrel_net::conn::Limits) {
    using vostrel_net::conn::Report;
    if (t->hold_streams) {
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        std::error_code ec;
        t->streams_open.fetch_add(1);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::this_coro::reset_cancellation_state();
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        t->streams_ended.fetch_add(1);
        co_return;
    }
    reports.try_send({id, Report{Report::Failed{}}});
    reports.try_send({id, Report{Report::Closed{}}});
    co_return;
}

using Loop = vostrel_net::actor::Actor<Scripted>;

}  // namespace vostrel_net_loop_test

namespace vostrel_net {
template <>
struct Peek<struct LoopView> {
    using Loop = vostrel_net_loop_test::Loop;
    static const vostrel_core::Node& engine(const Loop& l) { return *l.engine_; }
    static conn::Reports::Sender reports(const Loop& l) { return l.reports_tx_; }
    static bool recv_paused(const Loop& l) { return l.recv_pause_.has_value(); }
    static std::optional<std::chrono::steady_clock::time_point> recv_pause(const Loop& l) {
        return l.recv_pause_;
    }
    static std::chrono::steady_clock::time_point timer_expiry(const Loop& l) { return l.timer_.expiry(); }
    static std::chrono::steady_clock::time_point start(const Loop& l) { return l.clock_.start; }
    static std::size_t tasks(const Loop& l) { return l.tasks_.size(); }
    // Waiting for its sources, with no turn running or queued.
    static bool asleep(const Loop& l) {
        return !l.in_turns_ && !l.armed_[Loop::Next] && l.armed_[Loop::Timer];
    }
};
}  // namespace vostrel_net

namespace vostrel_net_loop_test {
namespace {

using namespace vostrel_net_test;
using PeekLoop = vostrel_net::Peek<vostrel_net::LoopView>;
using vostrel_net::actor::Request;
using vostrel_proto::error::DecodeError;

constexpr std::size_t DRAIN = 16384;

// One loop over a scripted transport, with the handle-side ends kept here.
struct Harness {
    std::unique_ptr<vostrel_net::Runtime> rt;
    std::shared_ptr<Scripted> transport = std::make_shared<Scripted>();
    vostrel_core::config::Config cfg = vostrel_core::config::test_config(false);
    std::shared_ptr<vostrel_net::actor::Shared> shared;
    vostrel_net::actor::Requests::Sender requests;
    std::unique_ptr<Loop> owned;
    Loop* loop = nullptr;  // owned by the running loop once started
    vostrel_net::Task task;

    // `tune` changes the engine's config last.
    explicit Harness(vostrel_core::Duration header_timeout = vostrel_core::Duration::from_secs(1),
                     std::size_t threads = 2, std::chrono::nanoseconds wake_slack = {},
                     const std::function<void(vostrel_core::config::Config&)>& tune = {})
        : rt(runtime(threads)) {
        // With a slack, the probe tick is the only deadline of a lone engine.
        if (wake_slack.count() != 0)
            cfg.push_pull_interval = cfg.reconnect_interval = vostrel_core::Duration{};
        if (tune) tune(cfg);
        vostrel_net::actor::Clock clock;
        std::array<std::uint8_t, 32> random{};
        auto engine = vostrel_core::Node::create(
            cfg, vostrel_core::Identity{"self", {}, SockAddr::v4({127, 0, 0, 1}, 7946), 1}, clock.now(), 7,
            random);
        if (!engine) throw std::runtime_error("engine");
        shared = std::make_shared<vostrel_net::actor::Shared>(
            16,
            std::make_shared<const vostrel_net::actor::Snapshot>(vostrel_net::actor::Snapshot::of(*engine)),
            std::make_shared<const std::vector<vostrel_proto::packet::KeyId>>());
        auto queue = vostrel_net::actor::Requests::create(vostrel_net::actor::REQUEST_QUEUE);
        requests = std::move(queue.first);
        vostrel_net::actor::Options options{
            {}, cfg.rejoin_interval, cfg.max_stream_frame, cfg.tcp_timeout, header_timeout, 4, 4, wake_slack};
        owned = std::make_unique<Loop>(Loop::Parts{
            rt.get(), std::move(*engine), transport, shared, std::move(queue.second),
            vostrel_net::conn::Budget::for_frames(cfg.max_stream_frame, cfg.max_stream_frame + 4),
            std::make_shared<vostrel_net::conn::HeaderCell>(
                std::make_shared<const vostrel_proto::packet::HeaderCheck>(engine->header_check())),
            std::move(options), clock, std::nullopt});
        loop = owned.get();
    }
    ~Harness() { stop(); }

    void start() {
        const auto strand = owned->strand();
        task = vostrel_net::spawn(strand, Loop::run(std::move(owned)));
    }
    void stop() {
        if (!task.state()) return;
        auto reply = vostrel_net::coro::Oneshot<std::monostate>::create();
        (void)requests.try_send(Request{Request::Close{std::move(reply.first)}});
        EXPECT_TRUE(eventually([&] { return task.finished(); }));
        task = {};
    }
    // A SetMeta request; its reply end.
    vostrel_net::actor::UnitReply::Receiver set_meta(std::vector<std::uint8_t> meta) {
        auto reply = vostrel_net::actor::UnitReply::create();
        EXPECT_FALSE(requests.try_send(Request{Request::SetMeta{std::move(meta), std::move(reply.first)}}));
        return std::move(reply.second);
    }
    // Read on the loop's own strand, between two of its steps.
    template <class F>
    auto on_strand(F f) const {
        std::promise<decltype(f())> p;
        auto r = p.get_future();
        asio::dispatch(task.state()->strand, [&] { p.set_value(f()); });
        return r.get();
    }
    std::size_t tasks() const {
        return on_strand([&] { return PeekLoop::tasks(*loop); });
    }
    bool asleep() const {
        return on_strand([&] { return PeekLoop::asleep(*loop); });
    }
    std::uint64_t published_decode_errors() const {
        std::lock_guard g(shared->stats_mu);
        return shared->stats.decode_errors;
    }
    // Larger than any datagram the engine takes: counted, nothing else.
    Scripted::Datagram junk() const {
        return {std::vector<std::uint8_t>(cfg.udp_max_payload + 1, 0xAB), SockAddr::v4({127, 0, 0, 2}, 9)};
    }
};

std::vector<std::uint8_t> some_meta() { return {0x01, 0x02}; }

TEST(LoopDrain, BurstIsReadInBoundedDrainsWithTheTimerStepBetween) {
    Harness h;
    const std::size_t burst = DRAIN + 1 + 10;
    for (std::size_t i = 0; i < burst; ++i) h.transport->push(h.junk());
    // What the loop had published when each receive was made.
    std::vector<std::uint64_t> published;
    h.transport->on_recv = [&](std::size_t) { published.push_back(h.published_decode_errors()); };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == burst; }));
    h.stop();
    // The wait's datagram and a full drain in the first turn, the end of
    // that turn (its counters) before the next receive.
    ASSERT_GT(published.size(), DRAIN + 2);
    EXPECT_EQ(published[DRAIN], 0u);
    EXPECT_EQ(published[DRAIN + 1], DRAIN + 1);
}

TEST(LoopDrain, DatagramsAndReportsAlternate) {
    Harness h;
    constexpr std::size_t n = 5;
    auto reports = PeekLoop::reports(*h.loop);
    for (std::size_t i = 0; i < n; ++i) {
        h.transport->push(h.junk());
        using vostrel_net::conn::Report;
        reports.try_send(
            {vostrel_core::io::StreamId::inbound(i), Report{Report::Rejected{DecodeError::UnknownKeyId}}});
    }
    // (datagrams, reports) the engine had counted at each receive.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    h.transport->on_recv = [&](std::size_t) {
        const auto c = PeekLoop::engine(*h.loop).counters().stats;
        seen.emplace_back(c.decode_errors, c.decrypt_failures);
    };
    h.start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(h.shared->stats_mu);
        return h.shared->stats.decode_errors == n && h.shared->stats.decrypt_failures == n;
    }));
    h.stop();
    ASSERT_GT(seen.size(), n);
    EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    for (std::size_t k = 1; k <= n; ++k)
        EXPECT_EQ(seen[k], (std::pair<std::uint64_t, std::uint64_t>{k, k - 1})) << k;
}

TEST(LoopErrors, RefusedResetAndInterruptedAreRetriedUnloggedWithoutAPause) {
    auto& rec = recorder();
    Harness h;
    for (auto e : {std::errc::connection_refused, std::errc::connection_reset, std::errc::interrupted}) {
        h.transport->push(std::make_error_code(e));
        h.transport->push(h.junk());
    }
    std::vector<bool> paused;
    h.transport->on_recv = [&](std::size_t) { paused.push_back(PeekLoop::recv_paused(*h.loop)); };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == 3; }));
    h.stop();
    EXPECT_TRUE(rec.with("vostrel_net::actor", "receiving a datagram failed").empty());
    ASSERT_GE(paused.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE(paused[i]) << i;
}

TEST(LoopPause, ReceiveErrorPausesReadingTenMillisecondsWhileRequestsAreServed) {
    auto& rec = recorder();
    Harness h;
    h.transport->push(std::make_error_code(std::errc::io_error));
    h.transport->push(h.junk());
    // Whether the request had been served when each receive was made.
    std::vector<bool> served;
    std::optional<vostrel_net::actor::UnitReply::Receiver> reply;
    h.transport->on_recv = [&](std::size_t i) {
        served.push_back(PeekLoop::engine(*h.loop).local_member().meta == some_meta());
        if (i == 0) reply = h.set_meta(some_meta());  // queued while the loop is about to pause
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == 1; }));
    h.stop();
    ASSERT_TRUE(reply && reply->try_recv());

    const auto failed = rec.with("vostrel_net::actor", "receiving a datagram failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), std::make_error_code(std::errc::io_error).message());
    const auto log = h.transport->log();
    std::vector<Clock::time_point> recvs;
    for (const auto& l : log)
        if (l.call == Scripted::Call::Recv) recvs.push_back(l.at);
    ASSERT_GE(recvs.size(), 2u);
    EXPECT_GE(recvs[1] - recvs[0], std::chrono::milliseconds(10));
    for (const auto& l : log)
        if (l.call == Scripted::Call::WaitReadable) {
            EXPECT_FALSE(l.at > recvs[0] && l.at < recvs[0] + std::chrono::milliseconds(10));
        }
    ASSERT_GE(served.size(), 2u);
    EXPECT_FALSE(served[0]);
    EXPECT_TRUE(served[1]);
}

TEST(LoopPause, AcceptErrorPausesAcceptingAHundredMilliseconds) {
    auto& rec = recorder();
    Harness h;
    // The second is taken once the pause is over.
    h.transport->push_accept_error(std::make_error_code(std::errc::too_many_files_open));
    h.transport->push_accept_error(std::make_error_code(std::errc::too_many_files_open));
    h.start();
    auto accepts = [&] {
        std::vector<Clock::time_point> out;
        for (const auto& l : h.transport->log())
            if (l.call == Scripted::Call::Accept) out.push_back(l.at);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return accepts().size() >= 2; }));
    h.stop();
    const auto at = accepts();
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(100));
    for (const auto& l : h.transport->log())
        if (l.call == Scripted::Call::WaitAcceptable) {
            EXPECT_FALSE(l.at > at[0] && l.at < at[0] + std::chrono::milliseconds(100));
        }
    const auto failed = rec.with("vostrel_net::actor", "accepting a connection failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].field("error"), std::make_error_code(std::errc::too_many_files_open).message());
}

// Streams dropped for the connection limits are aborted and never report
// their end, so nothing but an accept can forget their tasks: a peer that
// keeps opening connections must not grow the task set without bound.
TEST(LoopAccept, StreamsDroppedForTheLimitsAreForgotten) {
    Harness h(vostrel_core::Duration::from_secs(60));
    h.start();
    RawListener listener;
    std::vector<RawTcp> clients;
    const SockAddr peer = SockAddr::v4({127, 0, 0, 2}, 5000);
    auto open_one = [&] {
        clients.push_back(RawTcp::connect(listener.addr()));
        auto accepted = listener.accept(5000ms);
        ASSERT_TRUE(accepted);
        asio::ip::tcp::socket s(h.rt->io());
        s.assign(asio::ip::tcp::v4(), accepted->release());
        h.transport->push_connection(std::move(s), peer);
        ASSERT_TRUE(eventually([&] { return h.transport->connections_waiting() == 0; }));
    };
    // Ten times the limit of 4 streams, all from one address and all idle.
    for (int i = 0; i < 40; ++i) open_one();
    ASSERT_FALSE(HasFailure());
    // Aborts land a moment after their accept; each later accept may forget
    // them. Four live streams and the one dropped last are what may remain.
    std::size_t tasks = h.tasks();
    for (int i = 0; i < 20 && tasks > 5; ++i) {
        std::this_thread::sleep_for(50ms);
        open_one();
        tasks = h.tasks();
    }
    EXPECT_LE(tasks, 5u);
}

TEST(LoopFairness, FloodOfDatagramsDoesNotStarveRequestsOrAccepts) {
    Harness h;
    const std::size_t flood = 4 * DRAIN;
    h.transport->flood(flood, h.junk());
    auto reply = h.set_meta(some_meta());
    std::optional<std::size_t> served_at;
    h.transport->on_recv = [&](std::size_t i) {
        if (!served_at && PeekLoop::engine(*h.loop).local_member().meta == some_meta()) served_at = i;
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == flood; }, 120000ms));
    h.stop();
    EXPECT_TRUE(reply.try_recv());
    // Served after the first bounded drain, not after the flood.
    ASSERT_TRUE(served_at);
    EXPECT_LE(*served_at, DRAIN + 1);
    // The listener was looked at while datagrams kept coming.
    std::size_t recvs_before_accept = 0;
    for (const auto& l : h.transport->log()) {
        if (l.call == Scripted::Call::Accept) break;
        if (l.call == Scripted::Call::Recv) ++recvs_before_accept;
    }
    EXPECT_LE(recvs_before_accept, DRAIN + 1);
}

// On one worker, a flood that never lets the socket run dry must still let
// the other tasks of that worker run between the loop's turns.
TEST(LoopFairness, FloodLeavesTheWorkerToOtherTasksBetweenTurns) {
    Harness h(vostrel_core::Duration::from_secs(1), 1);
    const std::size_t flood = 16 * DRAIN;
    h.transport->flood(flood, h.junk());
    std::promise<std::uint64_t> seen;
    // Queued behind the loop once its first turn is under way.
    h.transport->on_recv = [&](std::size_t i) {
        if (i == 100) asio::post(h.rt->io(), [&] { seen.set_value(h.published_decode_errors()); });
    };
    h.start();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_LT(f.get(), flood);
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == flood; }, 120000ms));
}

// The worker is given back within a drain too, not only between turns: a
// task queued on it while the loop drains a flood runs long before the drain
// has read its last pass, so a stream's steps never wait a whole drain each.
TEST(LoopFairness, FloodLeavesTheWorkerToOtherTasksWithinADrain) {
    Harness h(vostrel_core::Duration::from_secs(1), 1);
    const std::size_t flood = 4 * DRAIN;
    h.transport->flood(flood, h.junk());
    std::atomic<std::size_t> recvs{0};
    std::promise<std::size_t> ran_at;
    h.transport->on_recv = [&](std::size_t i) {
        recvs = i;
        if (i == 100) asio::post(h.rt->io(), [&] { ran_at.set_value(recvs.load()); });
    };
    h.start();
    auto f = ran_at.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_LT(f.get(), 100 + DRAIN / 4);
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == flood; }, 120000ms));
}

// A wake-up for the timer alone reads no socket: the sockets are read only
// once the reactor said they are ready.
TEST(LoopWait, TimerWakeUpsTryNeitherSocket) {
    Harness h;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.asleep(); }));
    auto calls = [&] {
        std::size_t n = 0;
        for (const auto& l : h.transport->log())
            n += l.call == Scripted::Call::Recv || l.call == Scripted::Call::Accept;
        return n;
    };
    const std::size_t at_start = calls();
    // A lone engine probes nobody but still keeps its probe deadline.
    const auto first = h.on_strand([&] { return PeekLoop::engine(*h.loop).poll_timeout(); });
    ASSERT_TRUE(eventually(
        [&] { return h.on_strand([&] { return PeekLoop::engine(*h.loop).poll_timeout(); }) > first; },
        10000ms));
    ASSERT_TRUE(eventually([&] { return h.asleep(); }));
    EXPECT_EQ(calls(), at_start);
    // Something to read is still read at once.
    h.transport->push(h.junk());
    EXPECT_TRUE(eventually([&] { return h.published_decode_errors() == 1; }));
}

// A member the loop learns of, which answers its Pings with Acks.
class AnsweringPeer {
public:
    explicit AnsweringPeer(Harness& h) : h_(h), codec_(peer_codec(h.cfg, {})) {}
    Scripted::Datagram alive() const {
        return sealed(vostrel_proto::message::Alive{1, "peer", addr_, {}, 1, 1, 5});
    }
    // Answers the Pings sent since the last call; `unreported` leaves the
    // reactor to learn of the Acks only when it looks again.
    void answer(bool unreported) {
        const auto sent = h_.transport->sent();
        for (; read_ < sent.size(); ++read_) {
            auto d = sent[read_];
            if (d.second != addr_) continue;
            auto payload = codec_.open(false, std::span<std::uint8_t>(d.first));
            if (!payload) continue;
            auto walk = payload->messages();
            while (auto m = walk.next())
                if (const auto* p = std::get_if<vostrel_proto::message::Ping>(&*m);
                    p && p->target == "peer") {
                    auto ack = sealed(vostrel_proto::message::Ack{p->seq});
                    unreported ? h_.transport->push_unreported(std::move(ack))
                               : h_.transport->push(std::move(ack));
                }
        }
    }

private:
    Scripted::Datagram sealed(const vostrel_proto::message::Message& m) const {
        std::vector<std::uint8_t> out;
        if (!codec_.seal(false, std::span(&m, 1), fresh_nonce(), out)) throw std::runtime_error("seal");
        return Scripted::Datagram{std::move(out), addr_};
    }
    Harness& h_;
    vostrel_proto::packet::Codec codec_;
    SockAddr addr_ = SockAddr::v4({127, 0, 0, 2}, 7946);
    std::size_t read_ = 0;
};

// A worker busy with other loops runs this loop's timer after an Ack came
// but before the reactor reported the socket ready: the Ack still counts,
// so the round is neither taken further (helpers, a TCP ping) nor failed.
TEST(LoopProbe, AnAckTheReactorHasNotReportedYetCountsForItsRound) {
    // Time enough for the test's answers on a loaded machine.
    Harness h(vostrel_core::Duration::from_secs(1), 2, {}, [](vostrel_core::config::Config& c) {
        c.probe_interval = vostrel_core::Duration::from_secs(2);
        c.probe_timeout = vostrel_core::Duration::from_millis(1500);
    });
    h.start();
    AnsweringPeer peer(h);
    h.transport->push(peer.alive());
    // Every Ping to the peer is answered, unreported.
    const auto answer = [&] { peer.answer(true); };
    const auto stats = [&] {
        std::lock_guard g(h.shared->stats_mu);
        return h.shared->stats;
    };
    // Two rounds judged.
    ASSERT_TRUE(eventually(
        [&] {
            answer();
            return stats().probes_sent >= 3;
        },
        20000ms, 1ms));
    const auto s = stats();
    EXPECT_EQ(s.probes_failed, 0u);
    EXPECT_EQ(s.suspicions, 0u);
    EXPECT_EQ(s.tcp_pings, 0u);
}

// An Ack before its round's deadline moves the loop's timer later, which
// the reactor is then told of: untold, the worker would still wake at the
// old expiry.
TEST(LoopWait, AnAckBeforeItsDeadlineResyncsTheReactor) {
    Harness h(vostrel_core::Duration::from_secs(1), 2, {}, [](vostrel_core::config::Config& c) {
        c.probe_interval = c.gossip_interval = vostrel_core::Duration::from_millis(100);
        c.probe_timeout = vostrel_core::Duration::from_millis(60);
        c.push_pull_interval = c.reconnect_interval = vostrel_core::Duration{};
    });
    auto& resync = h.rt->timer_resync();
    h.start();
    AnsweringPeer peer(h);
    h.transport->push(peer.alive());
    const std::size_t before = resync.requests();
    // An Ack too late for its round moves nothing: the next round tries again.
    EXPECT_TRUE(eventually(
        [&] {
            peer.answer(false);
            return resync.requests() > before;
        },
        20000ms, 1ms));
}

// Another loop's plan on the runtime's board: a probe tick, or a deadline
// kept exactly.
vostrel_net::wake::Deadlines tick(Clock::time_point at) { return {at, Clock::time_point::max(), at, true}; }
vostrel_net::wake::Deadlines exact(Clock::time_point at) { return {at, at, Clock::time_point::max(), false}; }

// Another loop of the runtime plans to wake well within the slack, past the
// deadlines that decide something: a receive pause ends on time, and the
// probe tick waits for the other loop no later than the next such deadline
// (a lone engine's gossip round, every 200 ms).
TEST(LoopWait, DeadlinesOtherThanTheProbeTickAreNotShared) {
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "receive pause" : "probe tick");
        Harness h(vostrel_core::Duration::from_secs(1), 2, std::chrono::seconds(30));
        auto& board = h.rt->wakes();
        const std::size_t other = board.join();
        board.plan(other, exact(Clock::now() + std::chrono::seconds(5)), {}, Clock::now(), {});
        // Many receive errors, so that one of their 10 ms pauses is seen.
        if (pause)
            for (int i = 0; i < 300; ++i) h.transport->push(std::make_error_code(std::errc::io_error));
        h.start();
        std::optional<Clock::time_point> expiry, limit;
        ASSERT_TRUE(eventually([&] {
            return h.on_strand([&] {
                const auto& e = PeekLoop::engine(*h.loop);
                if (!PeekLoop::asleep(*h.loop) || PeekLoop::recv_paused(*h.loop) != pause) return false;
                if (!pause && e.poll_timeout() != e.probe_at()) return false;
                expiry = PeekLoop::timer_expiry(*h.loop);
                limit = pause ? *PeekLoop::recv_pause(*h.loop)
                              : PeekLoop::start(*h.loop) +
                                    std::chrono::nanoseconds(e.poll_timeout_besides_rounds());
                return true;
            });
        }));
        EXPECT_LE(*expiry, *limit);
        board.leave(other);
    }
}

// A lone loop wakes for its gossip rounds anyway: a probe tick due within
// the slack before one waits for it instead of waking on its own.
TEST(LoopWait, ProbeTickJoinsTheLoopsOwnNextWakeUp) {
    Harness h(vostrel_core::Duration::from_secs(1), 2, std::chrono::seconds(30));
    h.start();
    std::optional<Clock::time_point> expiry, exact;
    ASSERT_TRUE(eventually([&] {
        return h.on_strand([&] {
            const auto& e = PeekLoop::engine(*h.loop);
            if (!PeekLoop::asleep(*h.loop) || e.poll_timeout() != e.probe_at()) return false;
            const auto start = PeekLoop::start(*h.loop);
            exact = start + std::chrono::nanoseconds(e.poll_timeout_besides_rounds());
            // Apart by more than the rounding of the tick to the millisecond.
            if (*exact - (start + std::chrono::nanoseconds(e.probe_at())) < std::chrono::milliseconds(2))
                return false;
            expiry = PeekLoop::timer_expiry(*h.loop);
            return true;
        });
    }));
    EXPECT_EQ(*expiry, *exact);
}

// A lone loop whose first deadline is a push-pull or reconnect round every
// `every` seconds, its probe tick and gossip round far off.
std::unique_ptr<Harness> round_first(bool push_pull, std::chrono::nanoseconds slack, std::uint64_t every) {
    return std::make_unique<Harness>(vostrel_core::Duration::from_secs(1), 2, slack, [&](auto& c) {
        c.probe_interval = c.gossip_interval = vostrel_core::Duration::from_secs(600);
        (push_pull ? c.push_pull_interval : c.reconnect_interval) = vostrel_core::Duration::from_secs(every);
    });
}

// A push-pull or reconnect round decides nothing by its moment either: due
// first, it waits within the slack for another loop's wake-up.
TEST(LoopWait, PushPullAndReconnectRoundsJoinAnotherLoopsWakeUp) {
    for (const bool push_pull : {true, false}) {
        SCOPED_TRACE(push_pull ? "push-pull" : "reconnect");
        // The probe tick comes beyond the slack.
        auto held = round_first(push_pull, std::chrono::seconds(30), 2);
        Harness& h = *held;
        auto& board = h.rt->wakes();
        const std::size_t other = board.join();
        const auto other_at =
            board.plan(other, exact(Clock::now() + std::chrono::seconds(20)), {}, Clock::now(), {}).at;
        h.start();
        std::optional<Clock::time_point> expiry, round;
        ASSERT_TRUE(eventually([&] {
            return h.on_strand([&] {
                const auto& e = PeekLoop::engine(*h.loop);
                if (!PeekLoop::asleep(*h.loop) || e.poll_timeout() == e.probe_at()) return false;
                round = PeekLoop::start(*h.loop) + std::chrono::nanoseconds(e.poll_timeout());
                expiry = PeekLoop::timer_expiry(*h.loop);
                return true;
            });
        }));
        ASSERT_LT(*round, other_at);
        EXPECT_EQ(*expiry, other_at);
        // Unlike a probe tick, the round is not taken to come again as far
        // after that wake-up as it was planned before it.
        const std::size_t third = board.join();
        const auto third_at = other_at + std::chrono::milliseconds(1);
        EXPECT_EQ(board.plan(third, tick(third_at), std::chrono::minutes(10), Clock::now(), {}).at,
                  vostrel_net::wake::ceil_ms(third_at));
        board.leave(third);
        board.leave(other);
    }
}

// A lone loop's push-pull or reconnect round due shortly before its own
// probe tick waits for that tick instead of waking on its own.
TEST(LoopWait, RoundsJoinTheLoopsOwnProbeTick) {
    for (const bool push_pull : {true, false}) {
        SCOPED_TRACE(push_pull ? "push-pull" : "reconnect");
        auto held = round_first(push_pull, std::chrono::minutes(10), 20);
        Harness& h = *held;
        h.start();
        std::optional<Clock::time_point> expiry, round, tick, exact;
        ASSERT_TRUE(eventually([&] {
            return h.on_strand([&] {
                const auto& e = PeekLoop::engine(*h.loop);
                if (!PeekLoop::asleep(*h.loop)) return false;
                const auto start = PeekLoop::start(*h.loop);
                round = start + std::chrono::nanoseconds(e.poll_timeout());
                tick = start + std::chrono::nanoseconds(e.probe_at());
                exact = start + std::chrono::nanoseconds(e.poll_timeout_besides_rounds());
                expiry = PeekLoop::timer_expiry(*h.loop);
                return true;
            });
        }));
        // The draw put the round first and the tick before every other
        // deadline (a lone engine's gossip round).
        ASSERT_LT(*round, *tick);
        ASSERT_LT(*tick, *exact);
        EXPECT_EQ(*expiry, vostrel_net::wake::ceil_ms(*tick));
    }
}

TEST(LoopStop, CloseIsAnsweredAfterTheStreamTasksEnded) {
    Harness h;
    h.transport->hold_streams = true;
    h.start();
    // A join opens a stream to its seed.
    auto joined = vostrel_net::actor::CountReply::create();
    ASSERT_FALSE(h.requests.try_send(
        Request{Request::Join{{SockAddr::v4({127, 0, 0, 3}, 7946)}, std::move(joined.first)}}));
    ASSERT_TRUE(eventually([&] { return h.transport->streams_open.load() == 1; }));
    auto reply = vostrel_net::coro::Oneshot<std::monostate>::create();
    ASSERT_FALSE(h.requests.try_send(Request{Request::Close{std::move(reply.first)}}));
    int ended_at_reply = -1;
    run(*h.rt, [&]() -> asio::awaitable<void> {
        auto r = co_await reply.second.recv();
        if (r) ended_at_reply = h.transport->streams_ended.load();
    }());
    EXPECT_EQ(ended_at_reply, 1);
}

TEST(LoopStop, CloseClosesTheTransportBeforeItIsAnswered) {
    Harness h;
    h.start();
    auto reply = vostrel_net::coro::Oneshot<std::monostate>::create();
    ASSERT_FALSE(h.requests.try_send(Request{Request::Close{std::move(reply.first)}}));
    bool closed_at_reply = false;
    run(*h.rt, [&]() -> asio::awaitable<void> {
        auto r = co_await reply.second.recv();
        closed_at_reply = r.has_value() && h.transport->closed();
    }());
    EXPECT_TRUE(closed_at_reply);
    EXPECT_TRUE(eventually([&] { return h.task.finished(); }));
}

// A waiting loop wakes for each source, one at a time.
TEST(LoopWait, WaitingLoopWakesForEverySource) {
    auto& rec = recorder();
    Harness h;
    h.start();
    // Each step waits for the loop to be back in its wait first.
    auto settle = [&] { return eventually([&] { return h.asleep(); }); };
    ASSERT_TRUE(settle());
    h.transport->push(h.junk());
    ASSERT_TRUE(eventually([&] { return h.published_decode_errors() == 1; }));
    ASSERT_TRUE(settle());
    using vostrel_net::conn::Report;
    PeekLoop::reports(*h.loop).try_send(
        {vostrel_core::io::StreamId::inbound(0), Report{Report::Rejected{DecodeError::UnknownKeyId}}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(h.shared->stats_mu);
        return h.shared->stats.decrypt_failures == 1;
    }));
    ASSERT_TRUE(settle());
    h.transport->push_accept_error(std::make_error_code(std::errc::too_many_files_open));
    ASSERT_TRUE(eventually(
        [&] { return rec.with("vostrel_net::actor", "accepting a connection failed").size() == 1; }));
    ASSERT_TRUE(settle());
    auto reply = h.set_meta(some_meta());
    EXPECT_TRUE(eventually([&] { return h.shared->snapshot.load()->front().meta == some_meta(); }));
    h.stop();
    EXPECT_TRUE(reply.try_recv());
}

TEST(LoopDeadline, IdleAndPausedDeadlines) {
    const auto start = Clock::now();
    const auto now = start + std::chrono::seconds(3);
    const auto soon = now + std::chrono::milliseconds(10);
    const auto later = now + std::chrono::seconds(100);
    struct Case {
        std::uint64_t at;
        std::optional<Clock::time_point> accept_pause, recv_pause;
        Clock::time_point want;
    };
    const Case cases[] = {
        // Past the clock's range: a year from now.
        {UINT64_MAX, std::nullopt, std::nullopt, now + std::chrono::seconds(31'536'000)},
        {5'000'000'000, std::nullopt, std::nullopt, start + std::chrono::seconds(5)},
        {5'000'000'000, std::nullopt, soon, soon},
        {5'000'000'000, soon, later, soon},
        {5'000'000'000, later, later, start + std::chrono::seconds(5)},
        {UINT64_MAX, later, std::nullopt, later},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(vostrel_net::actor::turn_deadline(start, c.at, c.accept_pause, c.recv_pause, now), c.want)
            << i;
    }
}

}  // namespace
}  // namespace vostrel_net_loop_test
