/*
 * Checks same_on_wire, the SockAddr comparison that counts two addresses as equal when family, IP
 * bytes and port match, whatever their IPv6 flow info and scope id. Each table case is tried in
 * both argument orders, and a last check shows that the type's own operator== still tells scope
 * ids apart.
 */
#include "platform/sockaddr.hpp"

#include <gtest/gtest.h>

namespace {

using vostrel_platform::same_on_wire;
using vostrel_platform::SockAddr;

std::array<std::uint8_t, 16> link_local(std::uint8_t last) {
    std::array<std::uint8_t, 16> ip{};
    // A fe80 prefix makes an IPv6 link-local address, the kind scope ids apply to; `last` is the
    // one byte that tells two such addresses apart.
    ip[0] = 0xFE, ip[1] = 0x80, ip[15] = last;
    return ip;
}

TEST(SockAddr, SameOnWireIgnoresOnlyFlowInfoAndScope) {
    struct Case {
        const char* what;
        SockAddr a, b;
        bool same;
    };
    // The same sixteen bytes as 10.0.0.1 keeps them, as another family.
    const std::array<std::uint8_t, 16> v4_bytes = SockAddr::v4({10, 0, 0, 1}, 7946).ip;
    const Case cases[] = {
        {"scope id", SockAddr::v6(link_local(1), 7946, 0, 2), SockAddr::v6(link_local(1), 7946), true},
        {"flow info", SockAddr::v6(link_local(1), 7946, 0x12345, 0), SockAddr::v6(link_local(1), 7946), true},
        {"both", SockAddr::v6(link_local(1), 7946, 7, 3), SockAddr::v6(link_local(1), 7946, 9, 4), true},
        {"address", SockAddr::v6(link_local(1), 7946, 0, 2), SockAddr::v6(link_local(2), 7946, 0, 2), false},
        {"port", SockAddr::v6(link_local(1), 7946), SockAddr::v6(link_local(1), 7947), false},
        {"v4", SockAddr::v4({10, 0, 0, 1}, 7946), SockAddr::v4({10, 0, 0, 1}, 7946), true},
        {"v4 port", SockAddr::v4({10, 0, 0, 1}, 7946), SockAddr::v4({10, 0, 0, 1}, 1), false},
        {"family", SockAddr::v4({10, 0, 0, 1}, 7946), SockAddr::v6(v4_bytes, 7946), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is checked in both argument orders, so every row also shows the comparison is
        // symmetric.
        EXPECT_EQ(same_on_wire(c.a, c.b), c.same);
        EXPECT_EQ(same_on_wire(c.b, c.a), c.same);
    }
    // The system's own equality still tells scoped addresses apart.
    EXPECT_NE(SockAddr::v6(link_local(1), 7946, 0, 2), SockAddr::v6(link_local(1), 7946));
}

}  // namespace
