// The node's TCP connection tasks, driven through a real node by plain
// sockets that send and read the bytes themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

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
    s.engine.tcp_timeout = Duration::from_secs(60);
    s.tcp_header_timeout = Duration::from_secs(60);
    return s;
}

Key other_key() {
    std::array<std::uint8_t, 32> raw{};
    raw[0] = 1;
    return Key::from_bytes(raw);
}

void set_length(std::vector<std::uint8_t>& frame, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) frame[std::size_t(i)] = std::uint8_t(len >> (24 - 8 * i));
}

std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + std::ptrdiff_t(n)};
}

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
    bad_magic[4] = 'x';
    auto huge_foreign = bad_magic;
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
        {"keyed frame to a plaintext node", false, push_pull_frame(ours), DecodeError::EncryptionMismatch, false},
    };
    for (const auto& c : cases) {
        auto& node = c.to_keyed ? *keyed : *plain;
        auto& rec = recorder();
        const auto before = node.stats().stats;
        auto conn = RawTcp::connect(node.local_addr());
        // Only the header: the rest of the frame never comes.
        conn.send(first(c.frame, 12));
        EXPECT_TRUE(conn.closed_within(20s)) << c.what;
        ASSERT_TRUE(eventually([&] { return rejected(node.stats().stats) > rejected(before); })) << c.what;
        const auto after = node.stats().stats;
        EXPECT_EQ(after.decrypt_failures - before.decrypt_failures, c.decrypt_failure ? 1u : 0u) << c.what;
        EXPECT_EQ(after.decode_errors - before.decode_errors, c.decrypt_failure ? 0u : 1u) << c.what;
        const auto lines = rec.with("vostrel_net::conn", "not a frame for this node; dropping connection");
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, vostrel_platform::log::Level::Debug);
        EXPECT_EQ(lines[0].field("error"), c.error.text()) << c.what;
        EXPECT_EQ(lines[0].field("conn").rfind("StreamId(in ", 0), 0u) << lines[0].field("conn");
        EXPECT_TRUE(rec.with("vostrel_net::conn", "bad stream frame").empty()) << c.what;
    }
    run(*rt, keyed->close());
    run(*rt, plain->close());
}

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
        ASSERT_EQ(all.size(), 1u) << c.what << ": " << all.back().message;
        EXPECT_EQ(all[0].message, c.message) << c.what;
        EXPECT_EQ(rejected(node->stats().stats), rejected(before)) << c.what;
    }
    run(*rt, node->close());
}

TEST(ConnInbound, PushPullRequestGetsOneReplyFrameThenTheEnd) {
    for (bool keyed : {false, true}) {
        auto rt = runtime();
        const auto s = local_settings("n", keyed);
        const auto codec =
            peer_codec(s.engine, keyed ? std::vector<Key>{vostrel_core::config::test_key()} : std::vector<Key>{});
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
            auto reply = conn.read_frame(10s);
            ASSERT_TRUE(reply) << keyed << " " << c.what;
            const auto seen = push_pull_in(codec, *reply);
            ASSERT_TRUE(seen) << keyed << " " << c.what;
            EXPECT_FALSE(seen->joining);
            EXPECT_EQ(seen->names, std::vector<std::string>{"n"});
            EXPECT_EQ(conn.wait_end(10s), RawTcp::End::Eof) << keyed << " " << c.what;
            ++served;
            EXPECT_TRUE(eventually([&] { return node->stats().stats.push_pulls_served == served; }))
                << keyed << " " << c.what;
        }
        EXPECT_EQ(rejected(node->stats().stats), 0u);
        run(*rt, node->close());
    }
}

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
            auto c = peer.accept(50ms);
            if (!c) continue;
            auto f = c->read_frame(10s);
            std::lock_guard g(mu);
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
        EXPECT_TRUE(r->joining);
        EXPECT_EQ(r->names, std::vector<std::string>{"n"});
    }
    EXPECT_TRUE(rec.with("vostrel_net::conn", "connect failed").empty());
    EXPECT_TRUE(rec.with("vostrel_net::conn", "connect timed out").empty());
    run(*rt, node->close());
}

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

}  // namespace
