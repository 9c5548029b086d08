#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "platform/expected.hpp"
#include "proto/packet.hpp"

namespace vostrel_core::config {

using vostrel_platform::expected;
using vostrel_platform::unexpected;

// The first problem found in a configuration: the setting's name (or a group
// word) and the reason, both fixed texts. Users see "field reason".
struct ConfigError {
    const char* field = "";
    const char* reason = "";
    std::string text() const { return std::string(field) + " " + reason; }
    friend bool operator==(const ConfigError& a, const ConfigError& b) {
        return std::string_view(a.field) == b.field && std::string_view(a.reason) == b.reason;
    }
};

// The engine's whole configuration. Plain data, copied as a whole.
struct Config {
    std::string cluster;
    std::optional<std::vector<vostrel_proto::packet::Key>> keys;  // none: plaintext
    Duration probe_interval;
    Duration probe_timeout;
    Duration dead_reclaim;
    Duration gossip_interval;
    Duration gossip_to_the_dead;
    Duration push_pull_interval;
    Duration reconnect_interval;
    Duration rejoin_interval;
    Duration tcp_timeout;
    std::size_t udp_max_payload = 0;
    std::size_t max_stream_frame = 0;
    std::size_t max_meta_bytes = 0;
    std::size_t indirect_checks = 0;
    std::size_t gossip_nodes = 0;
    std::size_t max_members = 0;
    std::size_t max_new_members_per_packet = 0;
    std::size_t max_user_message = 0;
    std::size_t max_user_broadcast = 0;
    std::size_t user_broadcast_queue = 0;
    std::uint32_t suspicion_mult = 0;
    std::uint32_t suspicion_max_mult = 0;
    std::uint32_t expected_confirmations = 0;
    std::uint32_t awareness_max = 0;
    std::uint32_t retransmit_mult = 0;
    std::uint32_t join_retries = 0;
    bool tcp_fallback_ping = false;
    bool local_health = false;
    bool nacks = false;
    bool dynamic_suspicion = false;
    bool buddy_system = false;

    expected<void, ConfigError> validate() const;
    expected<vostrel_proto::packet::Codec, vostrel_proto::packet::CodecError> measuring_codec() const;
    vostrel_proto::message::Limits limits() const {
        return {udp_max_payload, max_stream_frame, max_meta_bytes};
    }
};

// Sizes of the largest records the engine must send (type byte, varint of the
// body size, body), measured with the codec's own counting on messages built
// for the purpose: 64-byte names, IPv6 addresses, all-ones integers, and a
// variable field of min(limit, budget + 1) bytes, since one byte beyond the
// budget already decides whether it fits.
std::uint64_t largest_ping();
std::uint64_t largest_probe_and_alive(std::uint64_t meta_limit, std::uint64_t budget);
std::uint64_t largest_broadcast(std::uint64_t data_limit, std::uint64_t budget);
std::uint64_t largest_user_message(std::uint64_t data_limit, std::uint64_t budget);

// A packet limit less the codec overhead and the 2 bytes of the message
// count, floored at 0.
constexpr std::uint64_t payload_budget(std::uint64_t limit, std::uint64_t overhead) {
    return limit > overhead + 2 ? limit - overhead - 2 : 0;
}

// The largest datagram a UDP socket can send over IPv4.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
// Lengths and counts on the wire are 32-bit.
inline constexpr std::uint64_t WIRE_SIZE_BOUND = std::uint64_t{1} << 32;

}  // namespace vostrel_core::config
