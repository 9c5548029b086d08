/*
 * Builds the shared test configuration: test_config sets every field explicitly to fixed values
 * and, when keyed, adds test_key as the only key, so all keyed test engines share one key. The
 * config tests edit single fields of this base and expect each failure to come from that edit
 * alone.
 */
#pragma once
// A valid engine configuration with the lan preset's values, for tests and
// the in-memory cluster.
#include <array>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "proto/packet.hpp"

namespace vostrel_core::config {

// One fixed key shared by every keyed test node, so they form one cluster.
inline vostrel_proto::packet::Key test_key() {
    std::array<std::uint8_t, 32> bytes;
    // The bytes come from a fixed formula, so every call returns the same key.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(0x5A ^ (i * 37));
    return vostrel_proto::packet::Key::from_bytes(bytes);
}

inline Config test_config(bool keyed) {
    Config c;
    c.cluster = "default";
    // Unkeyed configs leave keys unset; a set but empty list is a separate case that validate
    // refuses.
    if (keyed) c.keys = std::vector<vostrel_proto::packet::Key>{test_key()};
    c.probe_interval = Duration::from_secs(1);
    c.probe_timeout = Duration::from_millis(500);
    c.dead_reclaim = Duration::from_secs(30);
    c.gossip_interval = Duration::from_millis(200);
    c.gossip_to_the_dead = Duration::from_secs(30);
    c.push_pull_interval = Duration::from_secs(30);
    c.reconnect_interval = Duration::from_secs(30);
    c.rejoin_interval = Duration::from_secs(60);
    c.tcp_timeout = Duration::from_secs(10);
    c.udp_max_payload = 1400;
    c.max_stream_frame = 8388608;
    c.max_meta_bytes = 512;
    c.indirect_checks = 3;
    c.gossip_nodes = 3;
    c.max_members = 8192;
    c.max_new_members_per_packet = 1024;
    c.max_user_message = 65536;
    c.max_user_broadcast = 256;
    c.user_broadcast_queue = 256;
    c.suspicion_mult = 4;
    c.suspicion_max_mult = 6;
    c.expected_confirmations = 3;
    c.awareness_max = 8;
    c.retransmit_mult = 4;
    c.join_retries = 3;
    c.tcp_fallback_ping = true;
    c.local_health = true;
    c.nacks = true;
    c.dynamic_suspicion = true;
    c.buddy_system = true;
    return c;
}

}  // namespace vostrel_core::config
