/*
 * Converts between the platform SockAddr and Asio addresses and endpoints in both directions, for
 * any endpoint type built from an address and a port, such as TCP or UDP.
 */
#pragma once
// Conversions between the system's SockAddr and Asio endpoints, used only at
// the socket.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/sockaddr.hpp"

namespace vostrel_net {

using vostrel_platform::SockAddr;

inline asio::ip::address to_ip(const SockAddr& a) {
    if (a.is_v4()) return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    return asio::ip::address_v6(a.ip, a.scope_id);
}

template <class Endpoint>
Endpoint to_endpoint(const SockAddr& a) {
    Endpoint e(to_ip(a), a.port);
    // Asio's address type carries no IPv6 flow info, so it is written into the endpoint's raw
    // sockaddr_in6 in network byte order; from_endpoint reads it back the same way.
    if (a.is_v6()) reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = htonl(a.flowinfo);
    return e;
}

template <class Endpoint>
SockAddr from_endpoint(const Endpoint& e) {
    const auto ip = e.address();
    if (ip.is_v4()) return SockAddr::v4(ip.to_v4().to_bytes(), e.port());
    const auto v6 = ip.to_v6();
    const auto* raw = reinterpret_cast<const sockaddr_in6*>(e.data());
    return SockAddr::v6(v6.to_bytes(), e.port(), ntohl(raw->sin6_flowinfo),
                        static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace vostrel_net
