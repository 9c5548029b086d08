#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockaddr.hpp"
#include "proto/message.hpp"

namespace vostrel_core::member {

using vostrel_platform::SockAddr;
using vostrel_proto::message::State;

// One member as the engine reports it outward.
struct Member {
    std::string name;
    std::vector<std::uint8_t> meta;
    SockAddr addr;
    std::uint64_t epoch = 0;  // 0: life not known
    std::uint32_t incarnation = 0;
    State state = State::Alive;

    friend bool operator==(const Member&, const Member&) = default;
};

// Versions wrap, so order is the sign of the wrapping difference; values
// exactly half the range apart are older than each other.
constexpr bool incarnation_newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}
constexpr bool incarnation_older(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
constexpr bool epoch_newer(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b) > 0; }
constexpr bool epoch_older(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b) < 0; }
// An unknown epoch (0) cannot tell lives apart, so it matches any.
constexpr bool same_life(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 || a == b; }

// How an Alive claim of (epoch, incarnation) stands against what is held of
// its member: of the life held with no newer incarnation (it may at most add
// an epoch the holder lacks), of another life that is not newer, or news of
// either kind.
enum class Precedence : std::uint8_t { Old, OlderLife, Newer, NewerLife };

constexpr Precedence precedence(std::uint64_t epoch, std::uint32_t incarnation, std::uint64_t held_epoch,
                                std::uint32_t held_incarnation) {
    if (same_life(epoch, held_epoch))
        return incarnation_newer(incarnation, held_incarnation) ? Precedence::Newer : Precedence::Old;
    return epoch_newer(epoch, held_epoch) ? Precedence::NewerLife : Precedence::OlderLife;
}

}  // namespace vostrel_core::member
