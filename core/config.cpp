/*
 * Measures the largest records the engine must send and checks a configuration against them. Each
 * measurement builds a message with every field at its widest and takes the codec's encoded size,
 * counting long variable fields arithmetically instead of encoding them. validate checks simple
 * ranges, derives the datagram and stream-frame budgets from a codec built on the configuration,
 * checks each largest record against its budget, then the socket and wire bounds, returning the
 * first failure.
 */
#include "core/config.hpp"

#include <algorithm>
#include <array>

#include "proto/message.hpp"

namespace vostrel_core::config {

namespace {

namespace message = vostrel_proto::message;
namespace packet = vostrel_proto::packet;
using message::Bytes;
using message::Message;
using vostrel_platform::SockAddr;

// All-ones integers make each integer field encode at its largest.
constexpr std::uint32_t ONES32 = 0xFFFFFFFF;
constexpr std::uint64_t ONES64 = ~std::uint64_t{0};
// A name at the 64-byte maximum that outgoing gossip accepts.
constexpr std::string_view NAME = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";
static_assert(NAME.size() == 64);

// Backs the variable field when it is short; longer ones are counted
// without a buffer, since a limit may be far larger than memory.
constexpr std::size_t ZEROS = 4096;
const std::uint8_t zeros[ZEROS] = {};

// Every address byte and the remaining fields at their largest values, for measuring the widest
// record.
SockAddr widest_addr() {
    std::array<std::uint8_t, 16> ip;
    ip.fill(0xFF);
    return SockAddr::v6(ip, 0xFFFF, ONES32, ONES32);
}

// The record of the message `build` makes around a variable field of n bytes.
template <class Build>
std::uint64_t record_with(std::uint64_t n, Build build) {
    if (n <= ZEROS) return build(Bytes(zeros, std::size_t(n))).encoded_len();
    // The field is written as a varint length and its bytes; count those in
    // place of the empty field's one length byte.
    // Saturating: a limit near 2^64 must not wrap into a size that fits.
    const std::uint64_t fixed = build(Bytes()).body_len() - vostrel_proto::wire::varint_size(0);
    // Example: n = 10000 takes a 2-byte length, so the body is fixed + 2 + 10000, and the record
    // adds 1 type byte and the varint of that body size.
    const std::uint64_t body = sat_add(fixed + vostrel_proto::wire::varint_size(n), n);
    return sat_add(1 + vostrel_proto::wire::varint_size(body), body);
}

}  // namespace

std::uint64_t largest_ping() {
    return Message(message::Ping{ONES32, NAME, NAME, widest_addr()}).encoded_len();
}

std::uint64_t largest_probe_and_alive(std::uint64_t meta_limit, std::uint64_t budget) {
    const std::uint64_t n = std::min(meta_limit, sat_add(budget, 1));
    // The Alive is measured beside the largest Ping, since both must share one datagram.
    return sat_add(largest_ping(), record_with(n, [](Bytes meta) {
                       return Message(message::Alive{ONES32, NAME, widest_addr(), meta, 255, 255, ONES64});
                   }));
}

std::uint64_t largest_broadcast(std::uint64_t data_limit, std::uint64_t budget) {
    const std::uint64_t n = std::min(data_limit, sat_add(budget, 1));
    return record_with(n, [](Bytes data) {
        return Message(message::UserBroadcast{NAME, ONES64, ONES64, data});
    });
}

std::uint64_t largest_user_message(std::uint64_t data_limit, std::uint64_t budget) {
    const std::uint64_t n = std::min(data_limit, sat_add(budget, 1));
    return record_with(n, [](Bytes data) {
        return Message(message::UserDirect{NAME, ONES64, NAME, ONES64, data});
    });
}

// Only the first key is used, since this codec only sets the packet overhead; an empty key list
// yields NoKeys, no key list plaintext.
expected<packet::Codec, packet::CodecError> Config::measuring_codec() const {
    packet::Security security;
    if (keys) {
        if (keys->empty()) return unexpected(packet::CodecError::NoKeys);
        security = packet::Security::keyed({keys->front()});
    }
    return packet::Codec::create(cluster, limits(), std::move(security));
}

expected<void, ConfigError> Config::validate() const {
    auto fail = [](const char* field, const char* reason) { return unexpected(ConfigError{field, reason}); };
    if (cluster.size() > 255) return fail("cluster", "must be at most 255 bytes");
    if (keys && keys->empty()) return fail("security", "needs at least one key");
    if (probe_interval.is_zero()) return fail("probe_interval", "must be positive");
    // Equal timeout and interval fail: the timeout must be strictly below.
    if (probe_timeout.is_zero() || !(probe_timeout < probe_interval))
        return fail("probe_timeout", "must be positive and below probe_interval");
    if (gossip_interval.is_zero() || gossip_interval > probe_interval)
        return fail("gossip_interval", "must be positive and at most probe_interval");
    if (suspicion_mult == 0) return fail("suspicion_mult", "must be positive");
    if (suspicion_max_mult == 0) return fail("suspicion_max_mult", "must be at least 1");
    if (expected_confirmations == 0) return fail("expected_confirmations", "must be positive");
    if (retransmit_mult == 0) return fail("retransmit_mult", "must be positive");
    if (tcp_timeout.is_zero()) return fail("tcp_timeout", "must be positive");
    if (join_retries == 0) return fail("join_retries", "must be at least 1");
    if (max_members == 0) return fail("max_members", "must be positive");
    if (max_new_members_per_packet == 0) return fail("max_new_members_per_packet", "must be positive");
    if (user_broadcast_queue == 0) return fail("user_broadcast_queue", "must be at least 1");

    const auto codec = measuring_codec();
    // Any codec error is reported as the limits being too small.
    if (!codec) return fail("limits", "too small to hold the packet overhead");
    // Example: a 1400-byte limit with an overhead of 48 leaves 1400 - 48 - 2 = 1350; a limit at or
    // below overhead + 2 leaves 0, so every fit check below fails.
    const std::uint64_t datagram = payload_budget(udp_max_payload, codec->overhead());
    const std::uint64_t frame = payload_budget(max_stream_frame, codec->overhead());

    // The datagram size picks the field named: at 1400 or more the metadata limit, below it
    // udp_max_payload.
    if (largest_probe_and_alive(max_meta_bytes, datagram) > datagram) {
        if (udp_max_payload >= 1400)
            return fail("max_meta_bytes",
                        "must leave an Alive that fits a udp_max_payload datagram beside a Ping");
        return fail("udp_max_payload", "must fit an Alive with max_meta_bytes of metadata beside a Ping");
    }
    if (sat_add(largest_ping(), largest_broadcast(max_user_broadcast, datagram)) > datagram)
        return fail("max_user_broadcast", "must fit a udp_max_payload datagram beside the largest Ping");
    // User messages are measured against a stream frame; at 8388608 or more max_user_message is
    // named, otherwise max_stream_frame.
    if (largest_user_message(max_user_message, frame) > frame) {
        if (max_stream_frame >= 8388608) return fail("max_user_message", "must fit a max_stream_frame frame");
        return fail("max_stream_frame", "must fit a max_user_message message");
    }

    // Beyond the checks above: what a UDP socket can send, and what the
    // 32-bit lengths on the wire can express.
    if (udp_max_payload > MAX_UDP_PAYLOAD) return fail("udp_max_payload", "must be at most 65507");
    // These bounds come after the fit checks, so a value failing both reports the fit failure.
    if (max_stream_frame >= WIRE_SIZE_BOUND) return fail("max_stream_frame", "must be below 4294967296");
    if (max_meta_bytes >= WIRE_SIZE_BOUND) return fail("max_meta_bytes", "must be below 4294967296");
    if (max_user_message >= WIRE_SIZE_BOUND) return fail("max_user_message", "must be below 4294967296");
    if (max_user_broadcast >= WIRE_SIZE_BOUND) return fail("max_user_broadcast", "must be below 4294967296");
    return {};
}

}  // namespace vostrel_core::config
