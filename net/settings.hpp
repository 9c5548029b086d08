/*
 * Holds a node's engine config together with its networking options: name and metadata, seeds
 * split into literal addresses and host names, lookup and header timeouts, an optional advertised
 * address and inbound stream limits.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/duration.hpp"
#include "net/seed.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_net {

// The node's settings beyond the engine's.
struct Settings {
    vostrel_core::config::Config engine;
    std::string name;
    std::vector<std::uint8_t> meta;  // tag-encoded
    // Joined by all_seeds, addresses before host seeds.
    std::vector<vostrel_platform::SockAddr> seed_addrs;
    std::vector<seed::Seed> seed_hosts;
    vostrel_core::Duration resolve_timeout;
    vostrel_core::Duration tcp_header_timeout;
    std::optional<vostrel_platform::SockAddr> advertise;
    std::size_t max_inbound_streams = 0;
    std::size_t max_inbound_streams_per_ip = 0;
    std::optional<std::size_t> max_inbound_bytes_per_ip;
    std::size_t event_buffer = 0;
};

}  // namespace vostrel_net
