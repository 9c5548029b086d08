// Real nodes idle on loopback: what their wake-ups cost. A timer that fires,
// a probe and its ack make the loop allocate nothing, throw nothing and read
// no socket that has nothing for it.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <asio/post.hpp>

#include "net/actor.ipp"
#include "node_support.hpp"
#include "failed_calls.hpp"
#include "support/counting_alloc.hpp"
#include "throw_count.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_core::Duration;
using vostrel_net::actor::Request;
using vostrel_platform::SockAddr;

// The engine's own allocations are the engine's business: not counted.
struct EngineUncounted {
    using Scope = vostrel_test::AllocationPause;
};
using Loop = vostrel_net::actor::Actor<vostrel_net::transport::SocketTransport, EngineUncounted>;

// One node's loop over real sockets on 127.0.0.1.
class LoopNode {
public:
    LoopNode(vostrel_net::Runtime& rt, const std::string& name, std::uint64_t epoch) : rt_(rt) {
        auto cfg = vostrel_core::config::test_config(true);
        cfg.probe_interval = Duration::from_millis(500);
        cfg.probe_timeout = Duration::from_millis(300);
        // No push-pull in the windows: a stream exchange is no idle wake-up.
        cfg.push_pull_interval = Duration::from_secs(3600);
        auto bound = vostrel_net::transport::SocketTransport::bind(rt.executor(), loopback());
        if (!bound) throw std::system_error(bound.error());
        addr_ = bound->second;
        vostrel_net::actor::Clock clock;
        std::array<std::uint8_t, 32> random{};
        random[0] = std::uint8_t(epoch);
        auto engine = vostrel_core::Node::create(cfg, vostrel_core::Identity{name, {}, addr_, epoch},
                                                 clock.now(), epoch, random);
        if (!engine) throw std::runtime_error("engine");
        shared_ = std::make_shared<vostrel_net::actor::Shared>(
            16,
            std::make_shared<const vostrel_net::actor::Snapshot>(vostrel_net::actor::Snapshot::of(*engine)),
            std::make_shared<const std::vector<vostrel_proto::packet::KeyId>>(engine->key_ids()));
        auto header = std::make_shared<vostrel_net::conn::HeaderCell>(
            std::make_shared<const vostrel_proto::packet::HeaderCheck>(engine->header_check()));
        auto queue = vostrel_net::actor::Requests::create(vostrel_net::actor::REQUEST_QUEUE);
        requests_ = std::move(queue.first);
        vostrel_net::actor::Options options{{},
                                            cfg.rejoin_interval,
                                            cfg.max_stream_frame,
                                            cfg.tcp_timeout,
                                            Duration::from_secs(1),
                                            64,
                                            16,
                                            vostrel_net::actor::wake_slack(cfg)};
        auto loop = std::make_unique<Loop>(
            Loop::Parts{&rt, std::move(*engine), bound->first, shared_, std::move(queue.second),
                        vostrel_net::conn::Budget::for_frames(cfg.max_stream_frame, cfg.max_stream_frame + 4),
                        std::move(header), std::move(options), clock, std::nullopt});
        const auto strand = loop->strand();
        task_ = vostrel_net::spawn(strand, Loop::run(std::move(loop)));
    }
    ~LoopNode() {
        auto reply = vostrel_net::coro::Oneshot<std::monostate>::create();
        (void)requests_.try_send(Request{Request::Close{std::move(reply.first)}});
        EXPECT_TRUE(eventually([&] { return task_.finished(); }));
    }

    const SockAddr& addr() const { return addr_; }
    bool join(const SockAddr& seed) {
        auto reply = vostrel_net::actor::CountReply::create();
        if (requests_.try_send(Request{Request::Join{{seed}, std::move(reply.first)}})) return false;
        auto r = run(rt_, reply.second.recv());
        if (r && !*r) ADD_FAILURE() << r->error().text();
        return r && *r && **r == 1;
    }
    std::size_t live() const {
        std::size_t n = 0;
        for (const auto& m : *shared_->snapshot.load()) n += vostrel_proto::message::is_live(m.state);
        return n;
    }
    vostrel_core::Stats stats() const {
        std::lock_guard g(shared_->stats_mu);
        return shared_->stats;
    }

private:
    vostrel_net::Runtime& rt_;
    SockAddr addr_;
    std::shared_ptr<vostrel_net::actor::Shared> shared_;
    vostrel_net::actor::Requests::Sender requests_;
    vostrel_net::Task task_;
};

// Two nodes whose loops one worker runs, joined, the join's gossip gone out
// its few times: the counts watch that thread.
class NodeIdle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(b.join(a.addr()));
        ASSERT_TRUE(eventually([&] { return a.live() == 2 && b.live() == 2; }));
        std::this_thread::sleep_for(2s);
    }
    std::unique_ptr<vostrel_net::Runtime> rt_ = runtime(1);
    vostrel_net::Runtime& rt = *rt_;
    LoopNode a{rt, "a", 1}, b{rt, "b", 2};
};

TEST_F(NodeIdle, WakeUpsOfAnIdleClusterAllocateThrowAndFailNothing) {
    bool measured = false;
    for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
        const auto sa = a.stats(), sb = b.stats();
        auto* count = on_worker(rt, [] { return new vostrel_test::AllocationCount(); });
        const auto thrown = vostrel_test::exceptions_thrown();
        const auto blocked = vostrel_test::reads_would_block();
        std::this_thread::sleep_for(3s);
        const auto allocations = on_worker(rt, [count] {
            const auto n = count->count();
            delete count;
            return n;
        });
        const auto throws = vostrel_test::exceptions_thrown() - thrown;
        const auto failed = vostrel_test::reads_would_block() - blocked;
        const auto ea = a.stats(), eb = b.stats();
        // A machine busy enough to miss an ack makes the window no idle one.
        if (ea.suspicions != sa.suspicions || eb.suspicions != sb.suspicions ||
            ea.probes_failed != sa.probes_failed || eb.probes_failed != sb.probes_failed)
            continue;
        measured = true;
        EXPECT_GE(ea.probes_sent - sa.probes_sent, 2u);
        EXPECT_GE(eb.probes_sent - sb.probes_sent, 2u);
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(throws, 0u);
        EXPECT_EQ(failed, 0u);
    }
    EXPECT_TRUE(measured) << "no window without a missed probe";
}

// Both loops' probe rounds share one wake-up of the worker, and an ack that
// comes before its deadline leaves none behind at that deadline.
TEST_F(NodeIdle, AnIdleRoundWakesTheWorkerOnce) {
    // Wake-ups per round, the fewest of a few windows: a busy machine may
    // let an ack come only after the worker slept. A stale expiry makes two.
    std::optional<double> fewest;
    for (int window = 0; window < 5 && (!fewest || *fewest > 1.4); ++window) {
        const auto sa = a.stats(), sb = b.stats();
        const long before = on_worker(rt, sleeps_of_this_thread);
        std::this_thread::sleep_for(5s);
        // Less the wake-up for the count itself.
        const long wakes = on_worker(rt, sleeps_of_this_thread) - before - 1;
        const auto ea = a.stats(), eb = b.stats();
        const auto rounds = std::max(ea.probes_sent - sa.probes_sent, eb.probes_sent - sb.probes_sent);
        if (ea.suspicions != sa.suspicions || eb.suspicions != sb.suspicions || rounds < 8) continue;
        const double per_round = double(wakes) / double(rounds);
        fewest = std::min(per_round, fewest.value_or(per_round));
    }
    ASSERT_TRUE(fewest) << "no window of 8 rounds or more without a suspicion";
    EXPECT_LE(*fewest, 1.4);
}

}  // namespace
