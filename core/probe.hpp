#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/io.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_core::probe {

using vostrel_platform::SockAddr;

// The probe round in flight.
struct Probe {
    std::string target;
    SockAddr addr;
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
    std::uint32_t seq = 0;
    std::uint64_t deadline = 0;          // end of the direct wait
    std::optional<io::StreamId> stream;  // the TCP fallback, once opened
    std::uint32_t expected_nacks = 0;
    std::uint32_t heard_helpers = 0;  // of the expected_nacks, those heard from
    std::uint32_t nacks = 0;
    bool indirect_sent = false;
    bool acked = false;
};

// A first, direct Ping to a member admitted on others' word, judged at the
// next probe tick; one lost datagram does not accuse, a second silence does.
struct Probation {
    std::string name;
    SockAddr addr;
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
    bool retried = false;  // a second Ping after the first went unanswered
};

// An indirect probe run on behalf of another node.
struct Relay {
    std::optional<std::uint64_t> nack_at;  // none: no Nack asked, or already sent
    SockAddr requester;
    std::uint64_t deadline = 0;
    std::uint32_t requester_seq = 0;
};

}  // namespace vostrel_core::probe
