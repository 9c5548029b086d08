// Engine configuration validation on arbitrary field values: it never
// allocates by a configured size, and whatever it accepts, the codec and the
// engine accept as well.
#include <cstddef>
#include <cstdint>

#include "core/node.hpp"
#include "fuzz/input.hpp"
#include "sodium.h"
#include "tests/core/config_support.hpp"

namespace {

using vostrel_core::Duration;
using vostrel_fuzz::check;

// Mostly near the preset, sometimes anywhere: both ends of every range.
std::uint64_t count(vostrel_fuzz::Input& in, std::uint64_t preset) {
    // 256 is a multiple of 4, so each case is equally likely for a uniform byte. In case 2, a
    // two-byte value minus 32768 spans preset−32768 to preset+32767; with preset 10 and a zero
    // value the unsigned sum wraps to 2^64−32758, reaching the top of the range.
    switch (in.byte() % 4) {
        case 0: return preset;
        case 1: return in.uint(1);
        case 2: return preset + in.uint(2) - 32768;
        default: return in.uint(8);
    }
}

// Milliseconds up to 65535, nanoseconds from four bytes, or eight- and four-byte parts given
// straight to Duration::create, whose extremes neither smaller choice reaches.
Duration duration(vostrel_fuzz::Input& in, Duration preset) {
    switch (in.byte() % 4) {
        case 0: return preset;
        case 1: return Duration::from_millis(in.uint(2));
        case 2: return Duration::from_nanos(in.uint(4));
        default: return Duration::create(in.uint(8), in.uint(4));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vostrel_fuzz::init_sodium();
    vostrel_fuzz::Input in(data, size);
    // Bit 0 picks the keyed or plaintext test config; bit 1 then empties its key ring.
    const std::uint8_t mode = in.byte();
    auto c = vostrel_core::config::test_config(mode & 1);
    if (mode & 2) c.keys = std::vector<vostrel_proto::packet::Key>{};  // an empty ring
    // Up to 300 label bytes, so empty and overlong cluster labels both reach validation.
    const auto label = in.bytes(300);
    c.cluster.assign(label.begin(), label.end());
    c.probe_interval = duration(in, c.probe_interval);
    c.probe_timeout = duration(in, c.probe_timeout);
    c.dead_reclaim = duration(in, c.dead_reclaim);
    c.gossip_interval = duration(in, c.gossip_interval);
    c.gossip_to_the_dead = duration(in, c.gossip_to_the_dead);
    c.push_pull_interval = duration(in, c.push_pull_interval);
    c.reconnect_interval = duration(in, c.reconnect_interval);
    c.rejoin_interval = duration(in, c.rejoin_interval);
    c.tcp_timeout = duration(in, c.tcp_timeout);
    c.udp_max_payload = count(in, c.udp_max_payload);
    c.max_stream_frame = count(in, c.max_stream_frame);
    c.max_meta_bytes = count(in, c.max_meta_bytes);
    c.indirect_checks = count(in, c.indirect_checks);
    c.gossip_nodes = count(in, c.gossip_nodes);
    c.max_members = count(in, c.max_members);
    c.max_new_members_per_packet = count(in, c.max_new_members_per_packet);
    c.max_user_message = count(in, c.max_user_message);
    c.max_user_broadcast = count(in, c.max_user_broadcast);
    c.user_broadcast_queue = count(in, c.user_broadcast_queue);
    // The narrowing keeps only the low 32 bits, so a wrapped or eight-byte count lands anywhere in
    // the 32-bit range.
    c.suspicion_mult = std::uint32_t(count(in, c.suspicion_mult));
    c.suspicion_max_mult = std::uint32_t(count(in, c.suspicion_max_mult));
    c.expected_confirmations = std::uint32_t(count(in, c.expected_confirmations));
    c.awareness_max = std::uint32_t(count(in, c.awareness_max));
    c.retransmit_mult = std::uint32_t(count(in, c.retransmit_mult));
    c.join_retries = std::uint32_t(count(in, c.join_retries));
    // Each of the low five bits sets one boolean option independently.
    const std::uint8_t flags = in.byte();
    c.tcp_fallback_ping = flags & 1;
    c.local_health = flags & 2;
    c.nacks = flags & 4;
    c.dynamic_suspicion = flags & 8;
    c.buddy_system = flags & 16;

    const auto valid = c.validate();
    if (!valid) {
        // A rejection must name both the field and its reason as non-empty strings.
        check(*valid.error().field != '\0' && *valid.error().reason != '\0');
        return 0;
    }
    // Whatever validation accepts must also yield a codec.
    check(c.measuring_codec().has_value());
    std::uint8_t random[32] = {};
    vostrel_core::Identity id{"fuzz", {}, vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 7946), 1};
    // A fixed identity, start time 0 and all-zero random bytes; creation must succeed for every
    // accepted config.
    auto node = vostrel_core::Node::create(c, id, 0, 1, std::span<const std::uint8_t, 32>(random, 32));
    check(node.has_value());
    // A fresh engine's first deadline and first timer step stand on the config alone.
    node->handle_timeout(node->poll_timeout());
    // Drains every queued transmit so the first timer step's output is built in full.
    while (node->poll_transmit()) {
    }
    return 0;
}
