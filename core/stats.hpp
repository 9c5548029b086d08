/*
 * Holds the engine's counters as plain 64-bit fields with a matching list of names. values()
 * copies them out as one array, and the static_assert below guarantees the struct is nothing but
 * those fields.
 */
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vostrel_core {

// The engine's counters; each only ever grows. The order is the one the
// driver and Python report them in.
struct Stats {
    std::uint64_t packets_received = 0;
    std::uint64_t decode_errors = 0;
    std::uint64_t decrypt_failures = 0;
    // Counts Stale and TooFarAhead checks as well as duplicates refused by accept().
    std::uint64_t replays_dropped = 0;
    std::uint64_t probes_sent = 0;
    std::uint64_t probes_failed = 0;
    std::uint64_t indirect_probes = 0;
    std::uint64_t missed_nacks = 0;
    std::uint64_t suspicions = 0;
    std::uint64_t refutations = 0;
    std::uint64_t misdirected = 0;
    std::uint64_t name_conflicts = 0;
    std::uint64_t restarts = 0;
    std::uint64_t members_refused = 0;
    std::uint64_t push_pulls = 0;
    std::uint64_t push_pull_failures = 0;
    std::uint64_t push_pulls_served = 0;
    std::uint64_t state_too_large = 0;
    std::uint64_t gossip_too_large = 0;
    std::uint64_t tcp_pings = 0;
    std::uint64_t tcp_ping_acks = 0;
    std::uint64_t user_messages_sent = 0;
    std::uint64_t user_messages_received = 0;
    std::uint64_t user_messages_dropped = 0;
    std::uint64_t user_messages_too_large = 0;
    std::uint64_t user_queue_overflow = 0;

    // Must equal the number of fields; the size check catches a mismatch, though not a misordered
    // NAMES.
    static constexpr std::size_t COUNT = 26;
    // Entry i names the field at index i of values(), so the two lists have to change together.
    static constexpr std::array<const char*, COUNT> NAMES = {
        "packets_received",
        "decode_errors",
        "decrypt_failures",
        "replays_dropped",
        "probes_sent",
        "probes_failed",
        "indirect_probes",
        "missed_nacks",
        "suspicions",
        "refutations",
        "misdirected",
        "name_conflicts",
        "restarts",
        "members_refused",
        "push_pulls",
        "push_pull_failures",
        "push_pulls_served",
        "state_too_large",
        "gossip_too_large",
        "tcp_pings",
        "tcp_ping_acks",
        "user_messages_sent",
        "user_messages_received",
        "user_messages_dropped",
        "user_messages_too_large",
        "user_queue_overflow",
    };

    // The counters in order.
    std::array<std::uint64_t, COUNT> values() const;

    // Compares every counter.
    friend bool operator==(const Stats&, const Stats&) = default;
};

// Guarantees there is no padding and no extra member, which is what lets values() copy the struct
// byte for byte.
static_assert(sizeof(Stats) == Stats::COUNT * sizeof(std::uint64_t));

}  // namespace vostrel_core
