// A node on the default one-worker runtime under a loopback datagram flood:
// the calls, streams and probes that share its worker are still served.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "node_support.hpp"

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

// How long a call or an exchange may take under the flood: a drain of a
// full burst of forgeries takes a good part of a second under a sanitizer,
// and an exchange needs a few turns. The flood goes on until both waits
// ended, so a node that starves its worker answers neither in time.
constexpr std::chrono::milliseconds ANSWER = 8s;

TEST(NodeFlood, OneWorkerNodeServesCallsStreamsAndProbesWhileFlooded) {
    // The node has the one worker the default gives; its peer a runtime of
    // its own, as another process would.
    auto rt = runtime(1);
    auto peer_rt = runtime(1);
    auto node = start(*rt, probing("node"));
    auto peer = start(*peer_rt, probing("peer"));
    ASSERT_TRUE(run(*peer_rt, peer->join_seeds({Seed::addr(node->local_addr())})));
    ASSERT_TRUE(eventually([&] { return node->members().size() == 2 && peer->members().size() == 2; }));
    const auto before = peer->stats().stats;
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

    const auto began = std::chrono::steady_clock::now();
    Flood flood(node->local_addr(), forged, 3);
    ASSERT_TRUE(eventually([&] { return node->stats().stats.decrypt_failures > 10000; }));

    // A call whose task runs on the flooded worker.
    std::promise<vostrel_net::UnitResult> set;
    asio::co_spawn(asio::make_strand(rt->io()), node->set_meta({0x01, 0x61, 0x01, 0x62}),
                   [&](std::exception_ptr, vostrel_net::UnitResult r) { set.set_value(std::move(r)); });
    auto set_done = set.get_future();
    EXPECT_EQ(set_done.wait_for(ANSWER), std::future_status::ready) << "set_meta took more than 8 s";

    // A push-pull whose connection task runs there too.
    const auto exchange = std::chrono::steady_clock::now();
    auto conn = RawTcp::connect(node->local_addr());
    conn.send(push_pull_frame(codec));
    auto reply = conn.read_frame(ANSWER);
    EXPECT_TRUE(reply && push_pull_in(codec, std::move(*reply))) << "no push-pull reply within 8 s";
    EXPECT_LT(std::chrono::steady_clock::now() - exchange, ANSWER);

    // A whole probe round of the peer under the flood, and its end.
    while (std::chrono::steady_clock::now() - began < 9s) std::this_thread::sleep_for(50ms);
    const auto flooded = node->stats().stats.decrypt_failures;
    flood.stop();
    auto set_result = set_done.get();
    EXPECT_TRUE(set_result) << set_result.error().text();
    EXPECT_GT(flood.sent(), flooded) << "the flood never outran the node";
    const auto after = peer->stats().stats;
    EXPECT_GE(after.probes_sent - before.probes_sent, 2u);
    EXPECT_EQ(after.suspicions, before.suspicions);
    run(*peer_rt, peer->close());
    run(*rt, node->close());
}

}  // namespace
