/*
 * Checks Config::validate, the largest-record helpers and the measuring codec against values
 * written out by hand. EveryStepInOrder applies a table of edits to the test config, each
 * expecting success or one exact field and reason, including cases with two faults that pin which
 * step reports first. RecordSizesMatchTheLayout recomputes record sizes with local varint and
 * record helpers and compares them with the library functions. The codec test shows the 12 and 48
 * byte overheads behind the 36-byte gaps between plaintext and keyed thresholds.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config_support.hpp"

namespace {

using vostrel_core::Duration;
using vostrel_core::config::Config;
using vostrel_core::config::largest_broadcast;
using vostrel_core::config::largest_ping;
using vostrel_core::config::largest_probe_and_alive;
using vostrel_core::config::largest_user_message;
using vostrel_core::config::test_config;
using vostrel_core::config::test_key;

// Used where a field must be refused or a size must saturate rather than wrap.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Written from the record layout, not from the code: a varint takes one
// byte per started 7 bits, at most 5.
std::uint64_t v(std::uint64_t x) {
    // Counts started 7-bit groups: v(127) = 1, v(128) = 2, v(16384) = 3; the cap at 5 makes every
    // value from 2^28 up count as 5.
    std::uint64_t n = 1;
    while (x >= 128 && n < 5) {
        x >>= 7;
        ++n;
    }
    return n;
}
// A record is one leading byte, the varint length of its body, then the body: a 153-byte body
// takes 1 + 2 + 153 = 156.
std::uint64_t record(std::uint64_t body) { return 1 + v(body) + body; }

const char* const PLAIN = "plain";
const char* const KEYED = "keyed";

struct Case {
    const char* what;
    const char* mode;
    std::function<void(Config&)> edit;
    const char* field;  // nullptr: valid
    const char* reason;
};

const char* const POSITIVE = "must be positive";
const char* const META_FIELD_REASON =
    "must leave an Alive that fits a udp_max_payload datagram beside a Ping";
const char* const META_UDP_REASON = "must fit an Alive with max_meta_bytes of metadata beside a Ping";
const char* const BROADCAST_REASON = "must fit a udp_max_payload datagram beside the largest Ping";
const char* const MSG_FIELD_REASON = "must fit a max_stream_frame frame";
const char* const MSG_FRAME_REASON = "must fit a max_user_message message";
const char* const LIMITS_REASON = "too small to hold the packet overhead";
const char* const WIRE_REASON = "must be below 4294967296";

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ConfigValidate, EveryStepInOrder) {
    // 8 MiB is the preset max_stream_frame; the 1 MiB cases move the reported fault onto the frame
    // field.
    const std::uint64_t MiB8 = 8388608, MiB1 = 1048576;
    const std::vector<Case> cases = {
        {"lan preset", PLAIN, [](Config&) {}, nullptr, nullptr},
        {"lan preset", KEYED, [](Config&) {}, nullptr, nullptr},
        // 1
        {"255-byte cluster", KEYED, [](Config& c) { c.cluster = std::string(255, 'x'); }, nullptr, nullptr},
        {"256-byte cluster", KEYED, [](Config& c) { c.cluster = std::string(256, 'x'); }, "cluster",
         "must be at most 255 bytes"},
        {"85 three-byte characters", PLAIN, [](Config& c) { c.cluster = repeat("\xE2\x82\xAC", 85); },
         nullptr, nullptr},
        {"128 two-byte characters", PLAIN, [](Config& c) { c.cluster = repeat("\xC3\xA9", 128); }, "cluster",
         "must be at most 255 bytes"},
        // 2
        {"empty key list", PLAIN, [](Config& c) { c.keys.emplace(); }, "security", "needs at least one key"},
        // 3, 4, 5
        {"zero probe_interval", PLAIN, [](Config& c) { c.probe_interval = {}; }, "probe_interval", POSITIVE},
        {"zero probe_timeout", PLAIN, [](Config& c) { c.probe_timeout = {}; }, "probe_timeout",
         "must be positive and below probe_interval"},
        {"probe_timeout == probe_interval", PLAIN, [](Config& c) { c.probe_timeout = c.probe_interval; },
         "probe_timeout", "must be positive and below probe_interval"},
        {"probe_timeout 1 ns below", PLAIN,
         [](Config& c) {
             // Per the case name this timeout sits 1 ns under a 1 s interval and must pass.
             c.probe_interval = {1, 0};
             c.probe_timeout = {0, 999'999'999};
         },
         nullptr, nullptr},
        {"probe_timeout 1 ns above", PLAIN,
         [](Config& c) {
             c.probe_interval = {0, 999'999'999};
             c.probe_timeout = {1, 0};
             c.gossip_interval = {0, 1};
         },
         "probe_timeout", "must be positive and below probe_interval"},
        {"zero gossip_interval", PLAIN, [](Config& c) { c.gossip_interval = {}; }, "gossip_interval",
         "must be positive and at most probe_interval"},
        {"gossip_interval == probe_interval", PLAIN, [](Config& c) { c.gossip_interval = c.probe_interval; },
         nullptr, nullptr},
        {"gossip_interval 1 ns above", PLAIN,
         [](Config& c) {
             // One nanosecond over the preset 1 s probe_interval; exactly equal passes in the case
             // above.
             c.gossip_interval = {1, 1};
         },
         "gossip_interval", "must be positive and at most probe_interval"},
        // 6 to 14
        {"zero suspicion_mult", PLAIN, [](Config& c) { c.suspicion_mult = 0; }, "suspicion_mult", POSITIVE},
        {"zero suspicion_max_mult", PLAIN, [](Config& c) { c.suspicion_max_mult = 0; }, "suspicion_max_mult",
         "must be at least 1"},
        {"zero expected_confirmations", PLAIN, [](Config& c) { c.expected_confirmations = 0; },
         "expected_confirmations", POSITIVE},
        {"zero retransmit_mult", PLAIN, [](Config& c) { c.retransmit_mult = 0; }, "retransmit_mult",
         POSITIVE},
        {"zero tcp_timeout", PLAIN, [](Config& c) { c.tcp_timeout = {}; }, "tcp_timeout", POSITIVE},
        {"zero join_retries", PLAIN, [](Config& c) { c.join_retries = 0; }, "join_retries",
         "must be at least 1"},
        {"zero max_members", PLAIN, [](Config& c) { c.max_members = 0; }, "max_members", POSITIVE},
        {"zero max_new_members_per_packet", PLAIN, [](Config& c) { c.max_new_members_per_packet = 0; },
         "max_new_members_per_packet", POSITIVE},
        {"zero user_broadcast_queue", PLAIN, [](Config& c) { c.user_broadcast_queue = 0; },
         "user_broadcast_queue", "must be at least 1"},
        {"unchecked fields at zero", KEYED,
         [](Config& c) {
             // None of these fields has a validation step, so zero and false must all pass, keyed
             // too.
             c.dead_reclaim = c.gossip_to_the_dead = c.push_pull_interval = {};
             c.reconnect_interval = c.rejoin_interval = {};
             c.indirect_checks = c.gossip_nodes = 0;
             c.max_user_message = c.max_user_broadcast = 0;
             c.awareness_max = 0;
             c.tcp_fallback_ping = c.local_health = c.nacks = c.dynamic_suspicion = c.buddy_system = false;
         },
         nullptr, nullptr},
        // 15
        {"udp 50", KEYED, [](Config& c) { c.udp_max_payload = 50; }, "limits", LIMITS_REASON},
        {"udp 51", KEYED, [](Config& c) { c.udp_max_payload = 51; }, "udp_max_payload", META_UDP_REASON},
        {"udp 14", PLAIN, [](Config& c) { c.udp_max_payload = 14; }, "limits", LIMITS_REASON},
        {"udp 15", PLAIN, [](Config& c) { c.udp_max_payload = 15; }, "udp_max_payload", META_UDP_REASON},
        {"frame 50", KEYED, [](Config& c) { c.max_stream_frame = 50; }, "limits", LIMITS_REASON},
        {"frame 14", PLAIN, [](Config& c) { c.max_stream_frame = 14; }, "limits", LIMITS_REASON},
        // 16
        {"meta 1091", KEYED, [](Config& c) { c.max_meta_bytes = 1091; }, nullptr, nullptr},
        {"meta 1092", KEYED, [](Config& c) { c.max_meta_bytes = 1092; }, "max_meta_bytes", META_FIELD_REASON},
        {"meta 1127", PLAIN, [](Config& c) { c.max_meta_bytes = 1127; }, nullptr, nullptr},
        {"meta 1128", PLAIN, [](Config& c) { c.max_meta_bytes = 1128; }, "max_meta_bytes", META_FIELD_REASON},
        {"udp 512 meta 203, no broadcasts", KEYED,
         [](Config& c) {
             // With max_user_broadcast at 0 the broadcast step cannot fail, so 203 bytes of
             // metadata fits a 512-byte keyed datagram; one byte more fails on udp_max_payload.
             c.udp_max_payload = 512;
             c.max_meta_bytes = 203;
             c.max_user_broadcast = 0;
         },
         nullptr, nullptr},
        {"udp 512 meta 204", KEYED,
         [](Config& c) {
             c.udp_max_payload = 512;
             c.max_meta_bytes = 204;
         },
         "udp_max_payload", META_UDP_REASON},
        {"udp 1399 meta 1091", KEYED,
         [](Config& c) {
             // 1091 bytes of metadata fits the preset 1400 but not 1399, so the limit is exact to
             // the byte; with udp lowered the fault is named on udp_max_payload.
             c.udp_max_payload = 1399;
             c.max_meta_bytes = 1091;
         },
         "udp_max_payload", META_UDP_REASON},
        {"meta 2^40", KEYED, [](Config& c) { c.max_meta_bytes = std::size_t{1} << 40; }, "max_meta_bytes",
         META_FIELD_REASON},
        {"udp and meta 2^64-1", KEYED, [](Config& c) { c.udp_max_payload = c.max_meta_bytes = U64_MAX; },
         "max_meta_bytes", META_FIELD_REASON},
        // 17
        {"broadcast 1108", KEYED, [](Config& c) { c.max_user_broadcast = 1108; }, nullptr, nullptr},
        {"broadcast 1109", KEYED, [](Config& c) { c.max_user_broadcast = 1109; }, "max_user_broadcast",
         BROADCAST_REASON},
        {"broadcast 1144", PLAIN, [](Config& c) { c.max_user_broadcast = 1144; }, nullptr, nullptr},
        {"broadcast 1145", PLAIN, [](Config& c) { c.max_user_broadcast = 1145; }, "max_user_broadcast",
         BROADCAST_REASON},
        {"broadcast 2^64-1", PLAIN, [](Config& c) { c.max_user_broadcast = U64_MAX; }, "max_user_broadcast",
         BROADCAST_REASON},
        // 18
        {"8 MiB frame, message frame-205", KEYED, [=](Config& c) { c.max_user_message = MiB8 - 205; },
         nullptr, nullptr},
        {"8 MiB frame, message frame-204", KEYED, [=](Config& c) { c.max_user_message = MiB8 - 204; },
         "max_user_message", MSG_FIELD_REASON},
        {"1 MiB frame, message frame-203", KEYED,
         [=](Config& c) {
             // Under a 1 MiB frame the largest allowed message is 203 bytes short of it, against
             // 205 under 8 MiB (167 and 169 plaintext).
             c.max_stream_frame = MiB1;
             c.max_user_message = MiB1 - 203;
         },
         nullptr, nullptr},
        {"1 MiB frame, message frame-202", KEYED,
         [=](Config& c) {
             c.max_stream_frame = MiB1;
             c.max_user_message = MiB1 - 202;
         },
         "max_stream_frame", MSG_FRAME_REASON},
        {"8 MiB frame, message frame-169", PLAIN, [=](Config& c) { c.max_user_message = MiB8 - 169; },
         nullptr, nullptr},
        {"8 MiB frame, message frame-168", PLAIN, [=](Config& c) { c.max_user_message = MiB8 - 168; },
         "max_user_message", MSG_FIELD_REASON},
        {"1 MiB frame, message frame-167", PLAIN,
         [=](Config& c) {
             c.max_stream_frame = MiB1;
             c.max_user_message = MiB1 - 167;
         },
         nullptr, nullptr},
        {"1 MiB frame, message frame-166", PLAIN,
         [=](Config& c) {
             c.max_stream_frame = MiB1;
             c.max_user_message = MiB1 - 166;
         },
         "max_stream_frame", MSG_FRAME_REASON},
        {"message 2^64-1", KEYED, [](Config& c) { c.max_user_message = U64_MAX; }, "max_user_message",
         MSG_FIELD_REASON},
        // The first fault in step order is the one reported.
        {"zero tcp_timeout and 300-byte cluster", KEYED,
         [](Config& c) {
             c.tcp_timeout = {};
             c.cluster = std::string(300, 'c');
         },
         "cluster", "must be at most 255 bytes"},
        {"empty keys and zero probe_interval", PLAIN,
         [](Config& c) {
             c.keys.emplace();
             c.probe_interval = {};
         },
         "security", "needs at least one key"},
        {"zero probe_interval and suspicion_mult", PLAIN,
         [](Config& c) {
             c.probe_interval = {};
             c.suspicion_mult = 0;
         },
         "probe_interval", POSITIVE},
        {"zero join_retries and user queue", PLAIN,
         [](Config& c) {
             c.join_retries = 0;
             c.user_broadcast_queue = 0;
         },
         "join_retries", "must be at least 1"},
        {"zero queue and udp 50", KEYED,
         [](Config& c) {
             // The queue check of step 14 comes before the overhead check of step 15.
             c.user_broadcast_queue = 0;
             c.udp_max_payload = 50;
         },
         "user_broadcast_queue", "must be at least 1"},
        {"udp 50 and huge broadcast", KEYED,
         [](Config& c) {
             // The overhead fault ends validation before the broadcast step sees the huge
             // broadcast.
             c.udp_max_payload = 50;
             c.max_user_broadcast = U64_MAX;
         },
         "limits", LIMITS_REASON},
        {"meta and broadcast too large", KEYED,
         [](Config& c) {
             c.max_meta_bytes = 1092;
             c.max_user_broadcast = 1109;
             c.max_user_message = MiB8;
         },
         "max_meta_bytes", META_FIELD_REASON},
        {"broadcast and message too large", KEYED,
         [](Config& c) {
             c.max_user_broadcast = 1109;
             c.max_user_message = MiB8;
         },
         "max_user_broadcast", BROADCAST_REASON},
        // The rules after the ordered steps.
        {"udp 65507", PLAIN, [](Config& c) { c.udp_max_payload = 65507; }, nullptr, nullptr},
        {"udp 65508", PLAIN, [](Config& c) { c.udp_max_payload = 65508; }, "udp_max_payload",
         "must be at most 65507"},
        {"frame 2^32-1", KEYED, [](Config& c) { c.max_stream_frame = 4294967295u; }, nullptr, nullptr},
        {"frame 2^32", KEYED, [](Config& c) { c.max_stream_frame = std::size_t{1} << 32; },
         "max_stream_frame", WIRE_REASON},
        {"udp 65508 and frame 2^32", KEYED,
         [](Config& c) {
             // The 65507 cap is checked before the 2^32 rule on the frame.
             c.udp_max_payload = 65508;
             c.max_stream_frame = std::size_t{1} << 32;
         },
         "udp_max_payload", "must be at most 65507"},
        {"frame 2^40, message 2^32", KEYED,
         [](Config& c) {
             // A 2^32 message under a 2^40 frame passes step 18, leaving the frame's wire limit as
             // the only fault.
             c.max_stream_frame = std::size_t{1} << 40;
             c.max_user_message = std::size_t{1} << 32;
         },
         "max_stream_frame", WIRE_REASON},
        {"udp 2^33, meta and broadcast 2^32", KEYED,
         [](Config& c) {
             // A 2^33 datagram has room for 2^32 of metadata or broadcast, so steps 16 and 17 pass
             // and only the 65507 cap fails.
             c.udp_max_payload = std::size_t{1} << 33;
             c.max_meta_bytes = c.max_user_broadcast = std::size_t{1} << 32;
         },
         "udp_max_payload", "must be at most 65507"},
    };
    // c.mode == KEYED compares pointers, so a case's mode must be the PLAIN or KEYED constant
    // itself, not an equal string.
    for (const auto& c : cases) {
        Config cfg = test_config(c.mode == KEYED);
        c.edit(cfg);
        const auto r = cfg.validate();
        if (!c.field) {
            // The streamed message is built only when the expectation fails, so error() is read
            // only when r holds an error.
            EXPECT_TRUE(r.has_value()) << c.mode << " " << c.what << ": " << r.error().text();
            continue;
        }
        // ASSERT ends the whole test at the first case that wrongly passes, since the checks below
        // would read an error that is not there.
        ASSERT_FALSE(r.has_value()) << c.mode << " " << c.what << " passed";
        EXPECT_EQ(std::string(r.error().field), c.field) << c.mode << " " << c.what;
        EXPECT_EQ(std::string(r.error().reason), c.reason) << c.mode << " " << c.what;
    }
}

TEST(ConfigValidate, ErrorText) {
    Config c = test_config(false);
    c.tcp_timeout = {};
    // The text is the field and the reason joined by one space.
    EXPECT_EQ(c.validate().error().text(), "tcp_timeout must be positive");
}

TEST(ConfigLargest, RecordSizesMatchTheLayout) {
    // Ping: seq 4, two 64-byte names (1 + 64 each), an IPv6 address (19).
    EXPECT_EQ(largest_ping(), record(4 + 65 + 65 + 19));
    // The Ping body is 4 + 65 + 65 + 19 = 153, whose length takes 2 varint bytes: 1 + 2 + 153 =
    // 156.
    EXPECT_EQ(largest_ping(), 156u);

    struct Case {
        std::uint64_t limit, budget;
    };
    // Limits straddle the varint boundaries (127/128, 16383/16384, 2097151/2097152,
    // 268435455/268435456), and the budgets decide whether the cap below takes effect.
    const Case cases[] = {
        {0, 1350},
        {1, 1350},
        {126, 1350},
        {127, 1350},
        {128, 1350},
        {1091, 1350},
        {1092, 1350},
        {5000, 1350},
        {4095, 100000},
        {4096, 100000},
        {4097, 100000},
        {16383, 100000},
        {16384, 100000},
        {65536, 8388558},
        {8388403, 8388558},
        {2097151, U64_MAX / 2},
        {2097152, U64_MAX / 2},
        {268435455, U64_MAX / 2},
        {268435456, U64_MAX / 2},
        {std::uint64_t{1} << 40, 8388558},
        {U64_MAX, 1048526},
    };
    for (const auto& c : cases) {
        // The data length is capped at one over the budget: limit 5000 with budget 1350 gives n =
        // 1351 and v(n) = 2, so the Alive body is 98 + 2 + 1351 = 1451 and the total is 156 + 1454
        // = 1610.
        const std::uint64_t n = std::min(c.limit, c.budget + 1);
        // Alive: incarnation 4, name 65, address 19, meta v(n) + n, versions 2, epoch 8.
        EXPECT_EQ(largest_probe_and_alive(c.limit, c.budget), 156 + record(98 + v(n) + n)) << c.limit;
        // UserBroadcast: origin 65, epoch 8, sequence 8, data v(n) + n.
        EXPECT_EQ(largest_broadcast(c.limit, c.budget), record(81 + v(n) + n)) << c.limit;
        // UserDirect: target 65, epoch 8, sender 65, epoch 8, data v(n) + n.
        EXPECT_EQ(largest_user_message(c.limit, c.budget), record(146 + v(n) + n)) << c.limit;
    }
}

TEST(ConfigLargest, SaturatesInsteadOfWrapping) {
    // The true sum passes 2^64, so the helpers must clamp to U64_MAX rather than wrap to a small
    // value.
    EXPECT_EQ(largest_user_message(U64_MAX, U64_MAX), U64_MAX);
    EXPECT_EQ(largest_probe_and_alive(U64_MAX, U64_MAX - 10), U64_MAX);
}

TEST(ConfigMeasuringCodec, UsesOnlyTheFirstKey) {
    Config plain = test_config(false);
    auto pc = plain.measuring_codec();
    ASSERT_TRUE(pc.has_value());
    EXPECT_FALSE(pc->keyed());
    // 12 bytes plaintext against 48 keyed, a difference of 36 that matches the gaps between
    // thresholds in EveryStepInOrder: udp 15 and 51, meta 1127 and 1091, broadcast 1144 and 1108.
    EXPECT_EQ(pc->overhead(), 12u);
    EXPECT_EQ(pc->label(), "default");
    EXPECT_EQ(pc->limits().datagram, 1400u);
    EXPECT_EQ(pc->limits().stream, 8388608u);
    EXPECT_EQ(pc->limits().meta, 512u);

    Config keyed = test_config(true);
    std::array<std::uint8_t, 32> other{};
    other[0] = 1;
    // A second, different key is appended; the codec must still list only the first one's id.
    keyed.keys->push_back(vostrel_proto::packet::Key::from_bytes(other));
    auto kc = keyed.measuring_codec();
    ASSERT_TRUE(kc.has_value());
    EXPECT_TRUE(kc->keyed());
    EXPECT_EQ(kc->overhead(), 48u);
    ASSERT_EQ(kc->key_ids().size(), 1u);
    EXPECT_EQ(kc->key_ids()[0], test_key().id());

    Config empty = test_config(false);
    empty.keys.emplace();
    // A set but empty key list makes the codec fail with NoKeys, just as validate refuses it under
    // "security".
    EXPECT_EQ(empty.measuring_codec().error(), vostrel_proto::packet::CodecError::NoKeys);
}

}  // namespace
