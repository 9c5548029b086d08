// Inbound connections under pressure, through a real node: which stream the
// limits drop and how, what descriptors and memory the streams hold, and
// what incomplete frames take from the byte budget.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "node_support.hpp"
#include "support/counting_alloc.hpp"
#include "timing_support.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_core::Duration;

// Streams that stay open unless a limit or a check drops them.
vostrel_net::Settings patient(std::string name, std::size_t total, std::size_t per_ip) {
    auto s = local_settings(std::move(name));
    s.engine.tcp_timeout = Duration::from_secs(60);
    s.tcp_header_timeout = Duration::from_secs(60);
    s.max_inbound_streams = total;
    s.max_inbound_streams_per_ip = per_ip;
    return s;
}

// The node's accepted TCP sockets still held by a descriptor, from the
// kernel's table: local address 127.0.0.1:`port` (other loopback addresses
// may use the same port), not listening, with an inode. For each, the peer's
// port and the bytes it sent that nobody has read. A table that changes while
// it is read can list a socket twice: each peer counts once.
struct ServerSocket {
    std::uint16_t peer_port;
    std::size_t unread;
};
std::vector<ServerSocket> server_sockets(std::uint16_t port) {
    std::map<std::string, ServerSocket> by_peer;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        const auto local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        if (local.substr(0, local.find(':')) != "0100007F" || local_port != port || state == "0A" ||
            inode == "0")
            continue;
        by_peer.insert_or_assign(
            remote, ServerSocket{std::uint16_t(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16)),
                                 std::size_t(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16))});
    }
    std::vector<ServerSocket> out;
    for (const auto& [peer, s] : by_peer) out.push_back(s);
    return out;
}

// Whether the node has read everything the peer at `peer_port` sent.
bool all_read(std::uint16_t port, std::uint16_t peer_port) {
    for (const auto& s : server_sockets(port))
        if (s.peer_port == peer_port) return s.unread == 0;
    return false;
}

std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + std::ptrdiff_t(n)};
}

const std::string EVICTED = "evicted to make room for another address's frame";

// The loop resets a stream it drops for the limits itself, at once: the peer
// sees a reset, not the orderly end a task unwinding later would give.
TEST(InboundLimits, DroppedStreamIsResetByTheLoop) {
    auto rt = runtime();
    auto node = start(*rt, patient("n", 64, 2));
    auto c1 = RawTcp::connect(node->local_addr());
    auto c2 = RawTcp::connect(node->local_addr());
    auto c3 = RawTcp::connect(node->local_addr());
    EXPECT_EQ(c1.wait_end(10s), RawTcp::End::Reset);
    EXPECT_TRUE(c2.open_now());
    EXPECT_TRUE(c3.open_now());
    run(*rt, node->close());
}

// Connections opened by a few threads as fast as they can, from many
// addresses and never closed by their peers, far past the limits: the node
// never holds many more sockets than the limits allow, though its one worker
// is busy accepting all along.
TEST(InboundLimits, ChurnHoldsSocketsWithinTheLimits) {
    auto rt = runtime(1);
    const std::size_t total = 8;
    auto node = start(*rt, patient("n", total, 2));
    const auto port = node->local_addr().port;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most{0}, opened{0};
    std::thread watch([&] {
        while (!stop) {
            const std::size_t n = server_sockets(port).size();
            if (n > most) most = n;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::thread> churn;
    std::vector<std::vector<RawTcp>> kept(3);
    for (std::uint8_t t = 0; t < 3; ++t) {
        churn.emplace_back([&, t] {
            const auto until = std::chrono::steady_clock::now() + 1500ms;
            for (std::uint8_t a = 0; std::chrono::steady_clock::now() < until; a = (a + 1) % 40) {
                try {
                    kept[t].push_back(
                        RawTcp::connect(node->local_addr(), loopback(0, std::uint8_t(2 + 40 * t + a))));
                    ++opened;
                } catch (const std::system_error&) {
                    // A full backlog refuses a connect now and then.
                }
            }
        });
    }
    for (auto& t : churn) t.join();
    stop = true;
    watch.join();
    EXPECT_GT(opened.load(), 10 * total);
    // A sample of the kernel's table, read while sockets come and go, blurs
    // a few of them together; a node that held on to dropped streams shows
    // hundreds.
    EXPECT_LE(most.load(), total + 32) << opened.load() << " connections";
    run(*rt, node->close());
}

// A stream's read buffer (16 KiB) comes only with its first bytes: an idle
// connection costs the node less than that buffer alone.
TEST(InboundLimits, ConnectionThatSendsNothingHoldsNoReadBuffer) {
    auto rt = runtime();
    auto node = start(*rt, patient("n", 64, 64));
    const auto port = node->local_addr().port;
    const std::size_t n = 48;
    std::vector<RawTcp> idle;
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < n; ++i) idle.push_back(RawTcp::connect(node->local_addr()));
    ASSERT_TRUE(eventually([&] { return server_sockets(port).size() == n; }));
    std::this_thread::sleep_for(100ms);
    const std::size_t grown = heap_in_use() - before;
    EXPECT_LT(grown / n, 16384u) << grown << " bytes for " << n << " connections";
    run(*rt, node->close());
}

// Frames are charged as their bytes arrive: two addresses that sent one
// header each, announcing the largest frame, hold a few bytes of the budget
// rather than all of it, so a third address's frame evicts neither.
TEST(InboundBudget, HeadersAloneHoldAlmostNothing) {
    auto rt = runtime();
    auto& rec = recorder();
    const auto s = patient("n", 64, 16);
    auto node = start(*rt, s);
    const auto codec = peer_codec(s.engine, {});
    auto header = first(push_pull_frame(codec), 12);
    const std::uint32_t largest = std::uint32_t(s.engine.max_stream_frame);
    for (int i = 0; i < 4; ++i) header[std::size_t(i)] = std::uint8_t(largest >> (24 - 8 * i));
    auto a = RawTcp::connect(node->local_addr(), loopback(0, 2));
    auto b = RawTcp::connect(node->local_addr(), loopback(0, 3));
    a.send(header);
    b.send(header);
    ASSERT_TRUE(eventually([&] {
        return all_read(node->local_addr().port, a.local().port) &&
               all_read(node->local_addr().port, b.local().port);
    }));
    auto c = RawTcp::connect(node->local_addr(), loopback(0, 4));
    c.send(push_pull_frame(codec));
    auto reply = c.read_frame(10s);
    ASSERT_TRUE(reply && push_pull_in(codec, std::move(*reply)));
    EXPECT_TRUE(rec.with("vostrel_net::conn", EVICTED).empty());
    EXPECT_TRUE(a.open_now());
    EXPECT_TRUE(b.open_now());
    run(*rt, node->close());
}

// At the total limit with one stream per address, the stream to go is one
// that has not shown a header, not the oldest, which here is an exchange
// under way.
TEST(InboundLimits, ExchangeUnderWayOutlastsConnectionsWithoutAHeader) {
    auto rt = runtime();
    const auto s = patient("n", 4, 4);
    auto node = start(*rt, s);
    const auto port = node->local_addr().port;
    const auto codec = peer_codec(s.engine, {});
    const auto frame = push_pull_frame(codec);
    auto exchange = RawTcp::connect(node->local_addr(), loopback(0, 2));
    exchange.send(first(frame, 12));
    ASSERT_TRUE(eventually([&] { return all_read(port, exchange.local().port); }));
    std::vector<RawTcp> silent;
    for (std::uint8_t a = 3; a <= 5; ++a) {
        silent.push_back(RawTcp::connect(node->local_addr(), loopback(0, a)));
        const std::uint8_t some[3] = {0, 0, 0};
        silent.back().send(some);
    }
    ASSERT_TRUE(eventually([&] { return server_sockets(port).size() == 4; }));
    // The fifth stream: one of the four must go.
    auto late = RawTcp::connect(node->local_addr(), loopback(0, 6));
    EXPECT_EQ(silent[0].wait_end(10s), RawTcp::End::Reset);
    exchange.send(std::vector<std::uint8_t>(frame.begin() + 12, frame.end()));
    auto reply = exchange.read_frame(10s);
    EXPECT_TRUE(reply && push_pull_in(codec, std::move(*reply))) << "the exchange was dropped";
    EXPECT_TRUE(silent[1].open_now());
    EXPECT_TRUE(late.open_now());
    run(*rt, node->close());
}

// A slow-loris from a hundred addresses: connections that show a header that
// passes and then stall, opened as fast as a few threads can, far past the
// limits. Peers that send each frame whole on a new connection, two at a
// time from each of their addresses, have every one served, on one worker
// and on two: a new stream is not taken for a stalled one before the node
// has read it, nor does an address with two exchanges under way lose one
// because the stalled connections are spread one to an address.
TEST(InboundLimits, SlowLorisFromManyAddressesLosesNoPeerFrame) {
    for (std::size_t workers : {1, 2}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto rt = runtime(workers);
        const auto s = patient("n", 64, 16);
        auto node = start(*rt, s);
        const auto codec = peer_codec(s.engine, {});
        const auto header = first(push_pull_frame(codec), 12);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> opened{0};
        std::vector<std::thread> loris;
        for (std::uint8_t t = 0; t < 3; ++t) {
            loris.emplace_back([&, t] {
                // The node drops these long before the ring comes round.
                std::deque<RawTcp> held;
                for (std::size_t k = 0; !stop; ++k) {
                    try {
                        auto c = RawTcp::connect(node->local_addr(),
                                                 vostrel_platform::SockAddr::v4(
                                                     {127, 0, 1, std::uint8_t(1 + (3 * k + t) % 100)}, 0));
                        c.send(header);
                        held.push_back(std::move(c));
                        if (held.size() > 256) held.pop_front();
                        ++opened;
                    } catch (const std::system_error&) {
                        // A full backlog refuses a connect now and then; a
                        // send to a stream already dropped fails.
                    }
                }
            });
        }
        std::atomic<std::size_t> sent{0}, answered{0}, unanswered{0};
        std::vector<std::thread> peers;
        for (std::uint8_t p = 0; p < 4; ++p) {
            peers.emplace_back([&, p] {
                // At least three exchanges each however slow the build or the
                // machine, so that the count below says something; bounded.
                const auto began = std::chrono::steady_clock::now();
                std::size_t mine = 0;
                for (;;) {
                    const auto now = std::chrono::steady_clock::now();
                    if ((now - began >= 3s && mine >= 3) || now - began >= 60s) break;
                    std::optional<RawTcp> peer;
                    try {
                        peer.emplace(
                            RawTcp::connect(node->local_addr(), loopback(0, std::uint8_t(2 + p / 2))));
                    } catch (const std::system_error&) {
                        continue;  // refused by a full backlog: the peer knows it failed
                    }
                    ++sent;
                    ++mine;
                    try {
                        peer->send(push_pull_frame(codec));
                    } catch (const std::system_error&) {
                        continue;  // dropped before all of it was read
                    }
                    // A dropped frame ends its connection at once; only a
                    // stream left unread waits out the limit, which leaves
                    // a sanitizer build on a loaded machine its time.
                    const auto asked = std::chrono::steady_clock::now();
                    auto reply = peer->read_frame(60s);
                    if (reply && push_pull_in(codec, std::move(*reply))) ++answered;
                    else if (std::chrono::steady_clock::now() - asked >= 60s) ++unanswered;
                }
            });
        }
        for (auto& t : peers) t.join();
        stop = true;
        for (auto& t : loris) t.join();
        EXPECT_GT(opened.load(), 10 * 64u) << "the flood never filled the limits";
        EXPECT_GE(sent.load(), 12u);
        EXPECT_EQ(answered.load(), sent.load())
            << opened.load() << " stalled connections; " << unanswered.load()
            << " frames neither answered nor dropped";
        run(*rt, node->close());
    }
}

// A legal frame of the largest size holding two million empty states, sent
// again and again on new connections to a node whose one worker it shares
// with a member it is probed by: each is answered, the node never holds more
// than three times the frame's size above what it held before, and no probe
// of the co-located member fails meanwhile.
TEST(InboundBudget, FrameOfMillionsOfEmptyStatesCostsAFewTimesItsSize) {
    auto rt = runtime(1);
    auto settings = [](std::string name) {
        auto s = local_settings(std::move(name));
        s.engine.probe_interval = Duration::from_secs(2);
        s.engine.probe_timeout = Duration::from_secs(1);
        return s;
    };
    const auto s = settings("node");
    auto node = start(*rt, s);
    auto peer = start(*rt, settings("peer"));
    ASSERT_TRUE(run(*rt, peer->join_seeds({vostrel_net::seed::Seed::addr(node->local_addr())})));
    ASSERT_TRUE(eventually([&] { return node->members().size() == 2 && peer->members().size() == 2; }));
    const auto codec = peer_codec(s.engine, {});
    const std::size_t count = (s.engine.max_stream_frame - vostrel_proto::packet::PLAINTEXT_OVERHEAD - 3) / 4;
    std::vector<std::uint8_t> frame = {0, 0, 0, 0, 0x76, 0x6F, 1, vostrel_proto::packet::FLAG_STREAM};
    frame.insert(frame.end(), codec.label_hash().begin(), codec.label_hash().end());
    frame.insert(frame.end(), {std::uint8_t(0x80 | (count & 0x7F)),
                               std::uint8_t(0x80 | ((count >> 7) & 0x7F)), std::uint8_t(count >> 14)});
    frame.reserve(frame.size() + 4 * count);
    for (std::size_t i = 0; i < count; ++i) frame.insert(frame.end(), {8, 2, 0, 0});
    const std::uint32_t len = std::uint32_t(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[std::size_t(i)] = std::uint8_t(len >> (24 - 8 * i));
    ASSERT_LE(len, s.engine.max_stream_frame);

    const ThreadTimes worker(on_worker(*rt, [] { return ::gettid(); }));
    const auto before = peer->stats().stats;
    const auto worker_before = worker.now();
    std::size_t sent = 0, answered = 0, peak = 0;
    {
        const vostrel_test::HeapPeak scope;
        // Two probe rounds of the peer at least, however slow the build or
        // the machine; bounded.
        const auto began = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if ((now - began >= 5s && peer->stats().stats.probes_sent - before.probes_sent >= 2) ||
                now - began >= 60s)
                break;
            auto c = RawTcp::connect(node->local_addr(), loopback(0, 2));
            c.send(frame);
            ++sent;
            auto reply = c.read_frame(10s);
            if (reply && push_pull_in(codec, std::move(*reply))) ++answered;
        }
        peak = scope.above_start();
    }
    const auto after = peer->stats().stats;
    const auto held_off = (worker.now() - worker_before).waited;
    EXPECT_EQ(answered, sent);
    EXPECT_LE(peak, 3 * frame.size()) << sent << " frames of " << frame.size() << " bytes";
    EXPECT_GE(after.probes_sent - before.probes_sent, 2u);
    run(*rt, peer->close());
    run(*rt, node->close());
    // A frame that holds the shared worker past the probe timeout fails a
    // probe; so does a machine that kept the worker waiting for a core as
    // long, and then the window tells nothing.
    const bool missed = after.probes_failed != before.probes_failed || after.suspicions != before.suspicions;
    if (missed && held_off >= std::chrono::nanoseconds(std::int64_t(s.engine.probe_timeout.as_nanos())))
        GTEST_SKIP() << "a probe failed while the machine kept the worker waiting for a core for "
                     << held_off / 1ms << " ms in all";
    EXPECT_EQ(after.probes_failed, before.probes_failed);
    EXPECT_EQ(after.suspicions, before.suspicions);
}

}  // namespace
