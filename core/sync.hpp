#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/event.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_core::sync {

using vostrel_platform::SockAddr;

// Why an outbound stream is open.
struct Purpose {
    enum Tag : std::uint8_t { Join = 0, PushPull = 1, Ping = 2, User = 3 };
    Tag tag = PushPull;
    event::CommandId join_id = 0;  // Join
    std::size_t seed = 0;          // Join: index of the seed
    std::uint32_t seq = 0;         // Ping: the probe's sequence number

    static Purpose join(event::CommandId id, std::size_t seed) { return {Join, id, seed, 0}; }
    static Purpose push_pull() { return {PushPull, 0, 0, 0}; }
    static Purpose ping(std::uint32_t seq) { return {Ping, 0, 0, seq}; }
    static Purpose user() { return {User, 0, 0, 0}; }
};

struct Outbound {
    Purpose purpose;
    SockAddr addr;
    std::uint64_t deadline = 0;    // opening + tcp_timeout
    std::uint64_t sent_stamp = 0;  // packet stamp (ms) at opening
    bool retried = false;
};

struct SeedState {
    enum Status : std::uint8_t { InFlight = 0, RetryScheduled = 1, Answered = 2, GivenUp = 3 };
    Status status = InFlight;
    std::uint64_t retry_at = 0;
    SockAddr addr;
    std::uint32_t attempts = 1;
};

struct PendingJoin {
    std::vector<SeedState> seeds;
    std::uint64_t answered = 0;
};

}  // namespace vostrel_core::sync
