// The node's TCP connection tasks: driven through a real node by plain
// sockets that send and read the bytes themselves, and run directly, with the
// test holding the stream's write queue and reading its reports.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cstddef>

#include <atomic>
#include <mutex>

#include "net/conn.hpp"
#include "node_support.hpp"
#include "proto/error.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_core::Duration;
using vostrel_net::Error;
using vostrel_net::seed::Seed;
using vostrel_proto::error::DecodeError;
using vostrel_proto::packet::Key;

// Stream timers far beyond every wait of these tests, so a drop comes from
// the check under test and not from a timer.
vostrel_net::Settings patient(std::string name, bool keyed) {
    auto s = local_settings(std::move(name), keyed);
    // The stream timer, set to 60 s so that it cannot end a connection during these tests.
    s.engine.tcp_timeout = Duration::from_secs(60);
    // The timer for the first frame header, set to 60 s for the same reason.
    s.tcp_header_timeout = Duration::from_secs(60);
    return s;
}

// A key with one non-zero byte. The tests below expect its key id to be unknown to the node they
// talk to.
Key other_key() {
    std::array<std::uint8_t, 32> raw{};
    raw[0] = 1;
    return Key::from_bytes(raw);
}

// Overwrites the first four bytes with len, most significant byte first, so 1000 becomes 00 00 03
// E8. The frame must already hold at least four bytes.
void set_length(std::vector<std::uint8_t>& frame, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) frame[std::size_t(i)] = std::uint8_t(len >> (24 - 8 * i));
}

// A copy of the first n bytes; n may not exceed bytes.size().
std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + std::ptrdiff_t(n)};
}

// Sums both counters, so a test can wait for a rejection without knowing which kind it will be.
std::uint64_t rejected(const vostrel_core::Stats& s) { return s.decode_errors + s.decrypt_failures; }

TEST(ConnInbound, ForeignFirstFrameHeaderIsRejectedAfterTwelveBytes) {
    auto rt = runtime();
    const auto keyed_settings = patient("k", true);
    const auto plain_settings = patient("p", false);
    auto keyed = start(*rt, keyed_settings);
    auto plain = start(*rt, plain_settings);
    const auto& cfg = keyed_settings.engine;
    const auto ours = peer_codec(cfg, {vostrel_core::config::test_key()});

    auto bad_magic = push_pull_frame(ours);
    // Changes the first byte after the length prefix; the case expects BadMagic.
    bad_magic[4] = 'x';
    auto huge_foreign = bad_magic;
    // The same corrupted header with a length beyond max_stream_frame. The header is checked
    // before the length, so the error is still BadMagic, not PacketTooLarge.
    set_length(huge_foreign, std::uint32_t(cfg.max_stream_frame + 1));
    auto other_cluster_cfg = cfg;
    other_cluster_cfg.cluster = "elsewhere";

    struct Case {
        const char* what;
        bool to_keyed;
        std::vector<std::uint8_t> frame;
        DecodeError error;
        bool decrypt_failure;
    };
    // Only the key-id case counts as a decrypt failure; each other case counts one decode error.
    const Case cases[] = {
        {"key id not installed", true, push_pull_frame(peer_codec(cfg, {other_key()})),
         DecodeError::unknown_key_id(other_key().id().value), true},
        {"bad magic", true, bad_magic, DecodeError::BadMagic, false},
        {"plaintext frame to a keyed node", true, push_pull_frame(peer_codec(cfg, {})),
         DecodeError::EncryptionMismatch, false},
        {"longer than max_stream_frame but foreign: the header goes first", true, huge_foreign,
         DecodeError::BadMagic, false},
        {"another cluster's label", false, push_pull_frame(peer_codec(other_cluster_cfg, {})),
         DecodeError::LabelHashMismatch, false},
        {"keyed frame to a plaintext node", false, push_pull_frame(ours), DecodeError::EncryptionMismatch,
         false},
    };
    for (const auto& c : cases) {
        auto& node = c.to_keyed ? *keyed : *plain;
        auto& rec = recorder();
        const auto before = node.stats().stats;
        auto conn = RawTcp::connect(node.local_addr());
        // Only the header: the rest of the frame never comes.
        conn.send(first(c.frame, 12));
        EXPECT_TRUE(conn.closed_within(20s)) << c.what;
        // The close and the counter update reach the test in no fixed order, so it waits until one
        // of the counters has moved.
        ASSERT_TRUE(eventually([&] { return rejected(node.stats().stats) > rejected(before); })) << c.what;
        const auto after = node.stats().stats;
        EXPECT_EQ(after.decrypt_failures - before.decrypt_failures, c.decrypt_failure ? 1u : 0u) << c.what;
        EXPECT_EQ(after.decode_errors - before.decode_errors, c.decrypt_failure ? 0u : 1u) << c.what;
        const auto lines = rec.with("vostrel_net::conn", "not a frame for this node; dropping connection");
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, vostrel_platform::log::Level::Debug);
        EXPECT_EQ(lines[0].field("error"), c.error.text()) << c.what;
        // The conn field names the stream, and it must be an inbound one.
        EXPECT_EQ(lines[0].field("conn").rfind("StreamId(in ", 0), 0u) << lines[0].field("conn");
        // A foreign header is logged only under its own message, never also as a bad stream frame.
        EXPECT_TRUE(rec.with("vostrel_net::conn", "bad stream frame").empty()) << c.what;
    }
    run(*rt, keyed->close());
    run(*rt, plain->close());
}

// Length prefixes are judged on their own as well. Lengths 4 to 7 cannot hold a header and count
// as a decode error. A length of 2, or any length above max_stream_frame, ends the stream as a bad
// stream frame without touching the counters.
TEST(ConnInbound, BadFrameLengthsEndTheStream) {
    auto rt = runtime();
    const auto s = patient("n", false);
    auto node = start(*rt, s);
    const auto max = std::uint32_t(s.engine.max_stream_frame);

    auto prefix_only = [](std::uint32_t len, std::size_t body) {
        std::vector<std::uint8_t> f(4 + body, 0);
        set_length(f, len);
        return f;
    };
    // A real header that passes its checks, followed by a declared length over the maximum: this
    // time the length is what fails, as PacketTooLarge.
    auto valid_header_too_long = first(push_pull_frame(peer_codec(s.engine, {})), 12);
    set_length(valid_header_too_long, max + 1);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
        std::optional<DecodeError> error;  // the "bad stream frame" field
        std::uint64_t decode_errors;       // counted through the rejected report
    };
    const Case cases[] = {
        {"length 4", prefix_only(4, 4), "frame too short to hold a header; dropping connection", {}, 1},
        {"length 5", prefix_only(5, 5), "frame too short to hold a header; dropping connection", {}, 1},
        {"length 7", prefix_only(7, 7), "frame too short to hold a header; dropping connection", {}, 1},
        {"length 2", prefix_only(2, 2), "bad stream frame", DecodeError::EndOfInput, 0},
        {"longer than max_stream_frame, prefix alone", prefix_only(max + 1, 0), "bad stream frame",
         DecodeError::PacketTooLarge, 0},
        {"longer than max_stream_frame after a valid header", valid_header_too_long, "bad stream frame",
         DecodeError::PacketTooLarge, 0},
    };
    for (const auto& c : cases) {
        auto& rec = recorder();
        const auto before = node->stats().stats;
        auto conn = RawTcp::connect(node->local_addr());
        conn.send(c.bytes);
        EXPECT_TRUE(conn.closed_within(20s)) << c.what;
        ASSERT_TRUE(eventually([&] { return !rec.with("vostrel_net::conn", c.message).empty(); })) << c.what;
        const auto lines = rec.with("vostrel_net::conn", c.message);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        if (c.error) {
            EXPECT_EQ(lines[0].field("error"), c.error->text()) << c.what;
        }
        EXPECT_TRUE(rec.with("vostrel_net::conn", "not a frame for this node; dropping connection").empty())
            << c.what;
        // Only the counted cases wait for the counter; for the others the check below expects no
        // change.
        if (c.decode_errors) {
            EXPECT_TRUE(eventually([&] { return node->stats().stats.decode_errors > before.decode_errors; }))
                << c.what;
        }
        const auto after = node->stats().stats;
        EXPECT_EQ(after.decode_errors - before.decode_errors, c.decode_errors) << c.what;
        EXPECT_EQ(after.decrypt_failures, before.decrypt_failures) << c.what;
    }
    run(*rt, node->close());
}

// The header timer runs only until 12 bytes have arrived. Zero or 11 bytes end at the 300 ms
// header timeout, while a complete header switches the stream to the 2 s stream timeout.
TEST(ConnInbound, HeaderTimeoutUntilTheHeaderPassesThenTheStreamTimeout) {
    auto rt = runtime();
    auto s = local_settings("n", false);
    s.tcp_header_timeout = Duration::from_millis(300);
    s.engine.tcp_timeout = Duration::from_secs(2);
    auto node = start(*rt, s);
    const auto frame = push_pull_frame(peer_codec(s.engine, {}));

    struct Case {
        const char* what;
        std::size_t sent;  // leading bytes of a valid frame
        const char* message;
    };
    const Case cases[] = {
        {"nothing", 0, "no frame header in time; dropping connection"},
        {"one byte short of the header", 11, "no frame header in time; dropping connection"},
        {"a valid header and no more", 12, "stream timed out"},
    };
    for (const auto& c : cases) {
        auto& rec = recorder();
        const auto before = node->stats().stats;
        auto conn = RawTcp::connect(node->local_addr());
        if (c.sent) conn.send(first(frame, c.sent));
        EXPECT_TRUE(conn.closed_within(20s)) << c.what;
        ASSERT_TRUE(eventually([&] { return !rec.with("vostrel_net::conn", c.message).empty(); })) << c.what;
        const auto all = rec.of("vostrel_net::conn");
        // Exactly one log line from the connection code, so the header timeout cannot also have
        // fired after the header passed.
        ASSERT_EQ(all.size(), 1u) << c.what << ": " << all.back().message;
        EXPECT_EQ(all[0].message, c.message) << c.what;
        // A timeout is not a rejection and moves neither counter.
        EXPECT_EQ(rejected(node->stats().stats), rejected(before)) << c.what;
    }
    run(*rt, node->close());
}

// Runs once plain and once keyed, each on its own node. Within a node the served counter
// accumulates across the cases.
TEST(ConnInbound, PushPullRequestGetsOneReplyFrameThenTheEnd) {
    for (bool keyed : {false, true}) {
        auto rt = runtime();
        const auto s = local_settings("n", keyed);
        const auto codec = peer_codec(
            s.engine, keyed ? std::vector<Key>{vostrel_core::config::test_key()} : std::vector<Key>{});
        auto node = start(*rt, s);
        struct Case {
            const char* what;
            std::size_t frames;  // sent back to back: only the first counts
        };
        std::uint64_t served = 0;
        for (const auto& c : {Case{"one frame", 1}, Case{"two frames back to back", 2}}) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i < c.frames; ++i) {
                const auto f = push_pull_frame(codec);
                bytes.insert(bytes.end(), f.begin(), f.end());
            }
            auto conn = RawTcp::connect(node->local_addr());
            conn.send(bytes);
            // read_frame returns the reply's bytes without the length prefix, which is the form
            // push_pull_in decodes.
            auto reply = conn.read_frame(10s);
            ASSERT_TRUE(reply) << keyed << " " << c.what;
            const auto seen = push_pull_in(codec, *reply);
            ASSERT_TRUE(seen) << keyed << " " << c.what;
            // An answer, not a joining request, listing only the node itself.
            EXPECT_FALSE(seen->joining);
            EXPECT_EQ(seen->names, std::vector<std::string>{"n"});
            // After its one reply the node ends the stream cleanly, even when a second frame was
            // sent; the second is never answered.
            EXPECT_EQ(conn.wait_end(10s), RawTcp::End::Eof) << keyed << " " << c.what;
            ++served;
            EXPECT_TRUE(eventually([&] { return node->stats().stats.push_pulls_served == served; }))
                << keyed << " " << c.what;
        }
        EXPECT_EQ(rejected(node->stats().stats), 0u);
        run(*rt, node->close());
    }
}

// A listener that reads each request and closes without answering. Every join attempt must count
// as a push-pull failure, and the join fails once join_retries attempts are used up.
TEST(ConnOutbound, PeerThatClosesWithoutReplyFailsThePushPull) {
    auto rt = runtime();
    const auto s = local_settings("n", true);
    const auto codec = peer_codec(s.engine, {vostrel_core::config::test_key()});
    auto node = start(*rt, s);
    auto& rec = recorder();

    RawListener peer;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::optional<PushPullSeen>> requests;
    std::thread t([&] {
        while (!stop) {
            // The 50 ms accept timeout lets the loop notice stop.
            auto c = peer.accept(50ms);
            if (!c) continue;
            auto f = c->read_frame(10s);
            std::lock_guard g(mu);
            // A request that could not be read or decoded is stored as nullopt, which the
            // assertions below reject.
            requests.push_back(f ? push_pull_in(codec, *f) : std::nullopt);
            // Everything sent was read, so closing ends the stream cleanly.
        }
    });
    auto joined = run(*rt, node->join_seeds({Seed::addr(peer.addr())}));
    stop = true;
    t.join();

    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), Error::JoinFailed);
    const std::size_t attempts = s.engine.join_retries;
    EXPECT_TRUE(eventually([&] { return node->stats().stats.push_pull_failures == attempts; }));
    ASSERT_EQ(requests.size(), attempts);
    for (const auto& r : requests) {
        ASSERT_TRUE(r);
        // Each request is a joining one from n.
        EXPECT_TRUE(r->joining);
        EXPECT_EQ(r->names, std::vector<std::string>{"n"});
    }
    // The connections themselves succeeded, so no connect error may be logged.
    EXPECT_TRUE(rec.with("vostrel_net::conn", "connect failed").empty());
    EXPECT_TRUE(rec.with("vostrel_net::conn", "connect timed out").empty());
    run(*rt, node->close());
}

// free_addr is expected to give an address nobody listens on. Each of the join_retries attempts
// must then log a connect failure naming that address and a non-empty error.
TEST(ConnOutbound, ConnectToAClosedPortFails) {
    auto rt = runtime();
    const auto s = local_settings("n");
    auto node = start(*rt, s);
    const auto nobody = free_addr(*rt);
    auto& rec = recorder();
    auto joined = run(*rt, node->join_seeds({Seed::addr(nobody)}));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), Error::JoinFailed);
    const std::size_t attempts = s.engine.join_retries;
    EXPECT_TRUE(eventually([&] { return node->stats().stats.push_pull_failures == attempts; }));
    const auto failed = rec.with("vostrel_net::conn", "connect failed");
    ASSERT_EQ(failed.size(), attempts);
    for (const auto& l : failed) {
        EXPECT_EQ(l.field("to"), nobody.to_string());
        EXPECT_NE(l.field("error"), "<missing>");
        EXPECT_FALSE(l.field("error").empty());
    }
    run(*rt, node->close());
}

// ---- The tasks run directly ----

namespace conn = vostrel_net::conn;
using vostrel_core::io::StreamId;
using vostrel_net::transport::SocketTransport;
using vostrel_platform::SockAddr;

// Everything one task reported, in order, up to and including Closed.
struct Reported {
    // The index of each report's alternative in the Report variant; the constants below name them.
    std::vector<std::size_t> kinds;  // the Report variant indices
    std::vector<DecodeError> rejected;
    std::vector<conn::Report::Frame> frames;
    // Closed is the last report a task sends, so it ends collection.
    bool closed() const { return !kinds.empty() && kinds.back() == 4; }
};
// Named indices of the Report alternatives, in variant order.
constexpr std::size_t FRAME = 0, REJECTED = 1, END = 2, FAILED = 3, CLOSED = 4;

// Polls the receiver every 2 ms until Closed arrives or the limit passes. On a timeout it returns
// what came so far, and the callers' comparisons of kinds then fail.
Reported collect(conn::Reports::Receiver& rx, std::chrono::milliseconds limit = 10s) {
    Reported out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!out.closed() && std::chrono::steady_clock::now() < until) {
        auto r = rx.try_recv();
        if (!r) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        // first is the stream id the report came from; second is the report itself.
        auto& report = r->second;
        out.kinds.push_back(report.v.index());
        if (auto* f = std::get_if<conn::Report::Frame>(&report.v)) out.frames.push_back(std::move(*f));
        if (auto* j = std::get_if<conn::Report::Rejected>(&report.v)) out.rejected.push_back(j->kind);
    }
    return out;
}

conn::Limits limits(std::size_t max_frame, Duration header = Duration::from_secs(60),
                    Duration stream = Duration::from_secs(60)) {
    // Limits is built as max frame, stream timeout, header timeout, but the parameters take the
    // header timeout first, so limits(max, 300 ms) shortens only the header timer.
    return {max_frame, stream, header};
}

vostrel_proto::packet::HeaderCheck header_check(const vostrel_core::config::Config& cfg,
                                                std::vector<Key> ring) {
    // The codec's header checker for the given key ring.
    return peer_codec(cfg, std::move(ring)).header_check();
}

// An inbound task on a connection a plain socket opened; the test keeps the
// peer's end, the write queue and the reports.
struct InboundRun {
    RawTcp peer;
    int server_fd;  // still the task's; only for counting unread bytes
    conn::IpAddr ip;
    conn::Writes::Sender writes;
    conn::Reports::Receiver reports;
    vostrel_net::Task task;
};

InboundRun start_inbound(vostrel_net::Runtime& rt, conn::Limits lim, std::shared_ptr<conn::Budget> budget,
                         vostrel_proto::packet::HeaderCheck check, std::uint64_t n = 1) {
    // Binds a listener on loopback, connects a plain socket to it and polls try_accept for up to
    // about a second (500 × 2 ms), throwing if nothing arrives.
    auto bound = SocketTransport::bind(rt.executor(), loopback());
    if (!bound) throw std::system_error(bound.error());
    auto listener = bound->first;
    auto peer = RawTcp::connect(bound->second);
    auto accepted = listener->try_accept();
    for (int i = 0; i < 500 && !accepted; ++i) {
        std::this_thread::sleep_for(2ms);
        accepted = listener->try_accept();
    }
    if (!accepted) throw std::system_error(accepted.error());
    asio::ip::tcp::socket socket = std::move(accepted->first);
    // Read before the socket is moved into the task; the test later uses it for FIONREAD.
    const int fd = socket.native_handle();
    const auto ip = conn::canonical_ip(accepted->second);
    auto writes = conn::Writes::create();
    auto reports = conn::Reports::create();
    const StreamId id = StreamId::inbound(n);
    // The header check reaches the task through a shared HeaderCell.
    auto cell = std::make_shared<conn::HeaderCell>(
        std::make_shared<const vostrel_proto::packet::HeaderCheck>(std::move(check)));
    // The task's claim is opened on the given budget under id n and the peer's canonical address,
    // so budget queries by r.ip see it.
    conn::Inbound in{budget->open(id, ip), std::move(cell)};
    auto task = vostrel_net::spawn(
        rt.executor(), conn::inbound(std::make_shared<conn::Accepted>(std::move(socket)), id,
                                     std::move(writes.second), std::move(reports.first), lim, std::move(in)));
    // The test keeps the peer's end, the write sender and the report receiver; the other halves
    // went to the task.
    return {std::move(peer), fd, ip, std::move(writes.first), std::move(reports.second), std::move(task)};
}

// Writes the declared length into a copy of a frame's first bytes and cuts it to the 12 header
// bytes, so the result announces len bytes it does not carry.
std::vector<std::uint8_t> frame_of_length(std::vector<std::uint8_t> header12, std::uint32_t len) {
    set_length(header12, len);
    header12.resize(12);
    return header12;
}

// Appends n zero bytes as a body.
std::vector<std::uint8_t> with_body(std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(bytes.size() + n, 0);
    return bytes;
}

// The first frame checks: whatever refuses a frame ends the connection with
// a reset, also when every byte of it was read, so the sender learns that
// its frame was lost; the task reports only a rejection (when the header
// was foreign) and then Closed, and the claim goes back to the budget.
TEST(ConnTask, RefusedInboundFramesEndWithAResetAndOnlyTheirReports) {
    auto rt = runtime();
    const auto cfg = patient("n", true).engine;
    const std::size_t max = 4096;
    const auto ours = peer_codec(cfg, {vostrel_core::config::test_key()});
    const auto valid = push_pull_frame(ours);
    auto bad_magic = first(valid, 12);
    bad_magic[4] = 'x';
    auto prefix_only = [](std::uint32_t len, std::size_t body) {
        std::vector<std::uint8_t> f(4 + body, 0);
        set_length(f, len);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t per_ip;  // the budget's per-address limit
        const char* message;
        std::optional<DecodeError> rejected;
        bool full = false;  // other addresses hold the whole budget
    };
    // A length below 4 or above max ends the stream with no rejection report, while a too-short
    // length or a foreign header reports one. With a full budget, a foreign header is still
    // refused as foreign, not for lack of room. In the room case the header announces 1000 bytes
    // and 600 follow, more than the 500 the address may hold.
    const Case cases[] = {
        {"length below 4", prefix_only(2, 2), 8192, "bad stream frame", {}},
        {"longer than the largest frame",
         prefix_only(std::uint32_t(max + 1), 0),
         8192,
         "bad stream frame",
         {}},
        {"too short for a header", prefix_only(5, 5), 8192,
         "frame too short to hold a header; dropping connection", DecodeError::EndOfInput},
        {"foreign header", bad_magic, 8192, "not a frame for this node; dropping connection",
         DecodeError::BadMagic},
        {"foreign header while the budget is full", bad_magic, 8192,
         "not a frame for this node; dropping connection", DecodeError::BadMagic, true},
        {"key id not installed", first(push_pull_frame(peer_codec(cfg, {other_key()})), 12), 8192,
         "not a frame for this node; dropping connection",
         DecodeError::unknown_key_id(other_key().id().value)},
        {"plaintext to a keyed node", first(push_pull_frame(peer_codec(cfg, {})), 12), 8192,
         "not a frame for this node; dropping connection", DecodeError::EncryptionMismatch},
        {"more arriving than the address may hold",
         with_body(frame_of_length(valid, 1000), 600),
         500,
         "no room in the inbound buffer for this address; dropping connection",
         {}},
        {"nothing sent before the header timeout",
         {},
         8192,
         "no frame header in time; dropping connection",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& rec = recorder();
        auto budget = conn::Budget::for_frames(max, c.per_ip);
        std::vector<conn::Held> others;
        if (c.full) {
            // Fills the budget with claims of other addresses, each kept so that it cannot be
            // evicted. With capacity 2 × (4096 + 4) = 8200 and limit 8192, the first claim takes
            // 8192 and the second the last 8 bytes.
            for (std::uint8_t k = 1; budget->free() > 0; ++k) {
                others.push_back(budget->open(StreamId::inbound(100 + k), conn::IpAddr::v4({10, 0, 0, k})));
                ASSERT_EQ(others.back().take(std::min(budget->free(), c.per_ip)),
                          conn::Take{conn::Take::Taken{}});
                others.back().keep(budget->share(others.back().id())->held);
            }
        }
        // The 300 ms header timeout serves the case that sends nothing.
        auto run_ = start_inbound(*rt, limits(max, Duration::from_millis(300)), budget,
                                  header_check(cfg, {vostrel_core::config::test_key()}));
        if (!c.bytes.empty()) run_.peer.send(c.bytes);
        EXPECT_EQ(run_.peer.wait_end(10s), RawTcp::End::Reset);
        const auto got = collect(run_.reports);
        // Only cases with a decode error report a rejection; every other case reports Closed
        // alone.
        const std::vector<std::size_t> want =
            c.rejected ? std::vector<std::size_t>{REJECTED, CLOSED} : std::vector<std::size_t>{CLOSED};
        EXPECT_EQ(got.kinds, want);
        if (c.rejected) {
            ASSERT_EQ(got.rejected.size(), 1u);
            EXPECT_EQ(got.rejected[0], *c.rejected) << got.rejected[0].text();
        }
        const auto lines = rec.of("vostrel_net::conn");
        // Each refusal is logged exactly once, under the message of the check that refused it.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.message);
        // The task finishes on its own after Closed.
        EXPECT_TRUE(eventually([&] { return run_.task.finished(); }));
        // Dropping the other addresses' claims must leave the budget empty, which shows the task's
        // claim came back too.
        others.clear();
        EXPECT_EQ(budget->streams(), 0u);
        EXPECT_EQ(budget->free(), budget->capacity());
    }
}

// A frame that passes is reported once with its claim, which keeps exactly
// the frame's bytes; a second frame behind it is discarded; the replies the
// loop queues go out, and its end marker half-closes the connection.
TEST(ConnTask, InboundFrameIsReportedWithItsClaimThenRepliesAndTheEnd) {
    auto rt = runtime();
    const auto cfg = patient("n", false).engine;
    const auto codec = peer_codec(cfg, {});
    auto budget =
        conn::Budget::for_frames(cfg.max_stream_frame, conn::default_per_ip_limit(cfg.max_stream_frame));
    auto r = start_inbound(*rt, limits(cfg.max_stream_frame), budget, header_check(cfg, {}));
    const auto one = push_pull_frame(codec), two = push_pull_frame(codec);
    std::vector<std::uint8_t> both = one;
    both.insert(both.end(), two.begin(), two.end());
    // Both frames go in one send, so the second is already buffered behind the first.
    r.peer.send(both);

    std::optional<std::pair<StreamId, conn::Report>> first_report;
    // Polls until the first report arrives; it must be the frame, not a rejection.
    ASSERT_TRUE(eventually([&] { return (first_report = r.reports.try_recv()).has_value(); }));
    auto* frame = std::get_if<conn::Report::Frame>(&first_report->second.v);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(first_report->first, StreamId::inbound(1));
    // The reported data is the frame without its four-byte length prefix.
    EXPECT_EQ(frame->data, std::vector<std::uint8_t>(one.begin() + 4, one.end()));
    ASSERT_TRUE(frame->held.has_value());
    const auto share = budget->share(StreamId::inbound(1));
    ASSERT_TRUE(share.has_value());
    // The claim is marked complete and holds exactly the frame's bytes, with nothing left over
    // from reading.
    EXPECT_TRUE(share->completed);
    EXPECT_EQ(share->held, one.size() - 4);
    EXPECT_EQ(budget->held_by(r.ip), one.size() - 4);

    const std::vector<std::uint8_t> reply = push_pull_frame(codec);
    // The asserts expect try_send to yield nothing, meaning the write was queued. The End write
    // asks the task to finish after the reply.
    ASSERT_FALSE(r.writes.try_send(conn::Write{conn::Write::Bytes{reply}}));
    ASSERT_FALSE(r.writes.try_send(conn::Write{conn::Write::End{}}));
    const auto got = r.peer.read_frame(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::uint8_t>(reply.begin() + 4, reply.end()));
    // End half-closes, so the peer sees an orderly end of stream, not a reset.
    EXPECT_EQ(r.peer.wait_end(10s), RawTcp::End::Eof);
    const auto rest = collect(r.reports);
    EXPECT_EQ(rest.kinds, std::vector<std::size_t>{CLOSED});  // the second frame was never reported
    // frame points into first_report, which still owns the claim; resetting it is what returns the
    // bytes.
    frame->held.reset();  // the loop drops the claim once the engine has the frame
    EXPECT_EQ(budget->free(), budget->capacity());
}

// A peer that announces a large frame and stops halfway pins no more memory
// than its claim on the budget (the reader once grew its buffer by doubling,
// to twice what the stream had claimed).
TEST(ConnTask, IncompleteFramePinsNoMoreThanItsClaim) {
    auto rt = runtime();
    const auto cfg = patient("n", false).engine;
    // Frames of up to 4 MiB. The prefix announces 3 MiB but only a little over 2 MiB of body
    // follows, so the frame stays incomplete.
    const std::size_t max = 4 << 20;
    const std::uint32_t declared = 3 << 20;
    auto budget = conn::Budget::for_frames(max, conn::default_per_ip_limit(max));
    const auto header = first(push_pull_frame(peer_codec(cfg, {})), 12);
    const auto prefix = frame_of_length(header, declared);
    // Past 2 MiB: a buffer that doubles is then at 4 MiB, beyond the whole
    // frame, and twice what reads claimed one by one.
    const std::vector<std::uint8_t> body((2 << 20) + 64 * 1024, 0);
    // Heap use before the task starts; the growth measured later covers the task and its buffers.
    const std::size_t before = heap_in_use();
    auto r = start_inbound(*rt, limits(max), budget, header_check(cfg, {}));
    r.peer.send(prefix);
    r.peer.send(body);
    // Everything sent has been read by the task.
    ASSERT_TRUE(eventually([&] {
        int unread = -1;
        return ::ioctl(r.server_fd, FIONREAD, &unread) == 0 && unread == 0;
    }));
    // A short pause so that work after the last read is done before heap use is measured.
    std::this_thread::sleep_for(100ms);
    const std::size_t grown = heap_in_use() - before;
    const std::size_t held = budget->held_by(r.ip);
    // The claim covers at least the 12 header bytes and the whole body sent.
    EXPECT_GE(held, 12 + body.size());
    // The read buffer and the task's own state are outside the budget.
    EXPECT_LE(grown, held + 256 * 1024) << "held " << held;
    // The incomplete frame keeps the connection open; the task is aborted because the rest never
    // comes.
    EXPECT_TRUE(r.peer.open_now());
    r.task.abort();
    EXPECT_TRUE(eventually([&] { return r.task.finished(); }));
}

// An outbound task against a plain listener.
struct OutboundRun {
    conn::Writes::Sender writes;
    conn::Reports::Receiver reports;
    vostrel_net::Task task;
};

OutboundRun start_outbound(vostrel_net::Runtime& rt, std::shared_ptr<SocketTransport> transport, SockAddr to,
                           conn::Limits lim, std::vector<conn::Write> queued = {}) {
    // The writes are queued before the task exists, so they are waiting when it connects. The task
    // gets the transport, the report sender, the write receiver, the target and outbound stream id
    // 1.
    auto writes = conn::Writes::create();
    auto reports = conn::Reports::create();
    for (auto& w : queued) writes.first.try_send(std::move(w));
    auto task = vostrel_net::spawn(rt.executor(),
                                   conn::outbound(std::move(transport), std::move(reports.first),
                                                  std::move(writes.second), to, StreamId::outbound(1), lim));
    return {std::move(writes.first), std::move(reports.second), std::move(task)};
}

std::shared_ptr<SocketTransport> own_transport(vostrel_net::Runtime& rt) {
    // A separate transport for the outgoing side, bound on loopback; its address is not used.
    auto bound = SocketTransport::bind(rt.executor(), loopback());
    if (!bound) throw std::system_error(bound.error());
    return bound->first;
}

// Frames queued while connecting go out in order once connected; how the
// peer then ends the stream decides the report: an orderly close is the end
// of the stream, a reset is a failure.
TEST(ConnTask, OutboundWritesQueuedFramesAndReportsHowThePeerEnded) {
    auto rt = runtime();
    const auto cfg = patient("n", false).engine;
    const auto codec = peer_codec(cfg, {});
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        RawListener listener;
        const auto a = push_pull_frame(codec), b = push_pull_frame(codec);
        std::vector<conn::Write> queued;
        queued.push_back({conn::Write::Bytes{a}});
        queued.push_back({conn::Write::Bytes{b}});
        auto r = start_outbound(*rt, own_transport(*rt), listener.addr(), limits(cfg.max_stream_frame),
                                std::move(queued));
        auto peer = listener.accept(10000ms);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(peer->read_frame(10s), std::vector<std::uint8_t>(a.begin() + 4, a.end()));
        EXPECT_EQ(peer->read_frame(10s), std::vector<std::uint8_t>(b.begin() + 4, b.end()));
        // peer->reset() resets the connection, while peer.reset() destroys the RawTcp and so
        // closes it normally; that one-character difference chooses the case.
        if (reset) peer->reset();
        else peer.reset();
        const auto got = collect(r.reports);
        // An orderly close reports End and a reset reports Failed; Closed follows either.
        EXPECT_EQ(got.kinds, (std::vector<std::size_t>{reset ? FAILED : END, CLOSED}));
    }
}

// A frame the receiving node refuses is a failure for its sender, not a
// delivered stream, even though every byte of it was read.
TEST(ConnTask, RefusedFrameFailsTheSendingStream) {
    // A real inbound task receives what the outbound task sends and rejects the frame. The sender
    // must then report Failed, not End.
    auto rt = runtime();
    const auto cfg = patient("n", true).engine;
    const std::size_t max = cfg.max_stream_frame;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    auto foreign = push_pull_frame(peer_codec(cfg, {other_key()}));
    // Four prefix bytes and a five-byte body match the declared length, so the whole frame arrives
    // and still has no room for a header.
    std::vector<std::uint8_t> short_frame(9, 0);
    set_length(short_frame, 5);
    const Case cases[] = {{"key id not installed", foreign}, {"too short for a header", short_frame}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto budget = conn::Budget::for_frames(max, conn::default_per_ip_limit(max));
        auto server = SocketTransport::bind(rt->executor(), loopback());
        ASSERT_TRUE(server.has_value());
        std::vector<conn::Write> queued;
        queued.push_back({conn::Write::Bytes{c.frame}});
        auto out = start_outbound(*rt, own_transport(*rt), server->second, limits(max), std::move(queued));
        // Polls for up to about a second for the outbound connect to arrive; the inbound task is
        // then built by hand on the accepted socket.
        auto accepted = server->first->try_accept();
        for (int i = 0; i < 500 && !accepted; ++i) {
            std::this_thread::sleep_for(2ms);
            accepted = server->first->try_accept();
        }
        ASSERT_TRUE(accepted.has_value());
        auto writes = conn::Writes::create();
        auto reports = conn::Reports::create();
        const auto ip = conn::canonical_ip(accepted->second);
        auto cell =
            std::make_shared<conn::HeaderCell>(std::make_shared<const vostrel_proto::packet::HeaderCheck>(
                header_check(cfg, {vostrel_core::config::test_key()})));
        conn::Inbound in{budget->open(StreamId::inbound(1), ip), std::move(cell)};
        auto task = vostrel_net::spawn(
            rt->executor(),
            conn::inbound(std::make_shared<conn::Accepted>(std::move(accepted->first)), StreamId::inbound(1),
                          std::move(writes.second), std::move(reports.first), limits(max), std::move(in)));
        const auto inbound = collect(reports.second);
        // The receiver rejects and closes, and the sender's stream fails.
        EXPECT_EQ(inbound.kinds, (std::vector<std::size_t>{REJECTED, CLOSED}));
        const auto sender = collect(out.reports);
        EXPECT_EQ(sender.kinds, (std::vector<std::size_t>{FAILED, CLOSED}));
    }
}

// A connect that gets no answer in tcp_timeout: a listener whose accept
// queue is full drops further SYNs, so the handshake never completes.
TEST(ConnTask, OutboundConnectThatHangsTimesOut) {
    auto rt = runtime();
    auto& rec = recorder();
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_storage ss{};
    socklen_t len = vostrel_net::transport::to_native(loopback(), ss);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // Backlog 0 lets the accept queue fill after very few connections.
    ASSERT_EQ(::listen(lfd, 0), 0);
    len = sizeof ss;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
    const SockAddr full = *vostrel_net::transport::from_native(reinterpret_cast<sockaddr*>(&ss), len);
    // Fill the queue: connects that complete, never accepted, until one hangs.
    std::vector<int> fillers;
    // Up to eight non-blocking connects, none ever accepted. The first one that does not become
    // writable within 200 ms shows the queue is full.
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage to{};
        const socklen_t n = vostrel_net::transport::to_native(full, to);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&to), n);
        fillers.push_back(c);
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
    }
    // The third argument of limits is the stream timeout, 300 ms here, and it is what bounds the
    // connect; the header timeout stays at 60 s.
    auto r = start_outbound(*rt, own_transport(*rt), full,
                            limits(4096, Duration::from_secs(60), Duration::from_millis(300)));
    // A timed-out connect fails the stream and is logged once with the target address.
    EXPECT_EQ(collect(r.reports).kinds, (std::vector<std::size_t>{FAILED, CLOSED}));
    const auto lines = rec.with("vostrel_net::conn", "connect timed out");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("to"), full.to_string());
    // The fillers and the listener are closed only after the checks, so the queue stays full
    // throughout.
    for (int c : fillers) ::close(c);
    ::close(lfd);
}

// Connect errors: a refused connect, and an end marker before the connection
// was made (nothing is written and only Closed is reported).
TEST(ConnTask, OutboundConnectRefusedAndEndBeforeConnect) {
    auto rt = runtime();
    auto& rec = recorder();
    // free_addr is expected to give a port nothing listens on, so the connect is refused.
    const auto nobody = free_addr(*rt);
    auto refused = start_outbound(*rt, own_transport(*rt), nobody, limits(4096));
    EXPECT_EQ(collect(refused.reports).kinds, (std::vector<std::size_t>{FAILED, CLOSED}));
    const auto lines = rec.with("vostrel_net::conn", "connect failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("to"), nobody.to_string());
    // The error field carries the system's text for a refused connection.
    EXPECT_EQ(lines[0].field("error"), std::make_error_code(std::errc::connection_refused).message());

    RawListener listener;
    std::vector<conn::Write> queued;
    // An 8-byte frame whose prefix declares 4 bytes, followed at once by End. End before the
    // connection exists means nothing is written and only Closed is reported.
    queued.push_back({conn::Write::Bytes{std::vector<std::uint8_t>{0, 0, 0, 4, 1, 2, 3, 4}}});
    queued.push_back({conn::Write::End{}});
    auto ended = start_outbound(*rt, own_transport(*rt), listener.addr(), limits(4096), std::move(queued));
    EXPECT_EQ(collect(ended.reports).kinds, std::vector<std::size_t>{CLOSED});
    // The connection may or may not have reached the listener; if it did, not one byte may arrive
    // within 2 s.
    if (auto peer = listener.accept(200ms)) {
        EXPECT_FALSE(peer->read_exact(1, 2000ms).has_value());  // nothing was written
    }
}

}  // namespace
