/*
 * Builds SockAddr values for each family and renders them as text with inet_ntop, in the forms the
 * header shows.
 */
#include "platform/sockaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vostrel_platform {

SockAddr SockAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SockAddr s;
    s.family = Family::V4;
    // Only the first 4 bytes are written; the other 12 stay zero from ip's initializer, which the
    // ordering relies on.
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
}

SockAddr SockAddr::v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port, std::uint32_t flowinfo,
                      std::uint32_t scope_id) {
    SockAddr s;
    s.family = Family::V6;
    s.ip = a;
    s.port = port;
    s.flowinfo = flowinfo;
    s.scope_id = scope_id;
    return s;
}

std::string SockAddr::to_string() const {
    // INET6_ADDRSTRLEN fits either family's text, and the zero fill leaves buf empty if inet_ntop
    // fails.
    char buf[INET6_ADDRSTRLEN] = {};
    std::string out;
    if (is_v4()) {
        ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        out = buf;
    } else {
        ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
        out = "[";
        out += buf;
        // A zero scope id is left out, so "[::1]:7946" gets no "%0".
        if (scope_id != 0) {
            out += '%';
            out += std::to_string(scope_id);
        }
        out += ']';
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace vostrel_platform
