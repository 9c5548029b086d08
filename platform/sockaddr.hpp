#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace vostrel_platform {

// A socket address as the whole system sees it. IPv4 keeps its 4 bytes at
// the front of `ip` with the rest zero, so the defaulted comparisons give the
// system's order: IPv4 before IPv6, then address bytes, port, flow info, scope.
struct SockAddr {
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    static SockAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SockAddr v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);

    bool is_v4() const { return family == Family::V4; }
    bool is_v6() const { return family == Family::V6; }

    // "10.0.0.1:7946", "[::1]:7946", "[fe80::1%2]:7946" (numeric scope id).
    std::string to_string() const;

    friend auto operator<=>(const SockAddr&, const SockAddr&) = default;
    friend bool operator==(const SockAddr&, const SockAddr&) = default;
};

// Equal as the wire carries an address: family, address bytes and port. The
// wire has no room for IPv6 flow info or a scope id, so a node's own address
// coming back from a peer lacks them and must still be recognised.
inline bool same_on_wire(const SockAddr& a, const SockAddr& b) {
    return a.family == b.family && a.ip == b.ip && a.port == b.port;
}

}  // namespace vostrel_platform
