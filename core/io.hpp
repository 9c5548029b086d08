#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/sockaddr.hpp"

namespace vostrel_core::io {

using vostrel_platform::SockAddr;

// Outbound ids count up with the top bit clear; the network node numbers
// inbound streams with the top bit set, so the two never collide.
struct StreamId {
    static constexpr std::uint64_t INBOUND = std::uint64_t{1} << 63;

    std::uint64_t value = 0;

    static constexpr StreamId outbound(std::uint64_t n) { return {n & ~INBOUND}; }
    static constexpr StreamId inbound(std::uint64_t n) { return {n | INBOUND}; }
    constexpr bool is_inbound() const { return (value & INBOUND) != 0; }
    constexpr std::uint64_t number() const { return value & ~INBOUND; }

    // "StreamId(out 7)", "StreamId(in 5)".
    std::string debug() const;

    friend constexpr auto operator<=>(const StreamId&, const StreamId&) = default;
};

// One unit of engine output, drained by the driver in queue order.
struct Transmit {
    struct Datagram {
        std::vector<std::uint8_t> payload;  // one sealed packet
        SockAddr to;
    };
    struct Connect {
        SockAddr to;
        StreamId stream;
    };
    struct StreamFrame {
        StreamId stream;
        std::vector<std::uint8_t> bytes;  // 4-byte length and one sealed stream packet
    };
    struct EndStream {
        StreamId stream;
    };
    using Variant = std::variant<Datagram, Connect, StreamFrame, EndStream>;
    Variant v;
};

// What the driver reports about one stream.
struct StreamEvent {
    struct Data {
        std::span<const std::uint8_t> frame;  // one whole frame without its prefix; borrowed
    };
    struct End {};     // an outbound exchange finished cleanly
    struct Failed {};  // could not connect, timed out or broke
    using Variant = std::variant<Data, End, Failed>;
    Variant v;
};

}  // namespace vostrel_core::io
