/*
 * Defines what the engine reports to its driver. Commands yield either an output or one of the
 * listed errors, and membership changes and user messages each arrive as an event variant. The
 * driver takes them one at a time from the engine and visits whichever alternative it holds.
 */
#pragma once
#include <cstdint>
#include <variant>
#include <vector>

#include "core/member.hpp"
#include "platform/expected.hpp"

namespace vostrel_core::event {

using member::Member;
using vostrel_platform::SockAddr;

// Unique per node, in the order commands arrived.
using CommandId = std::uint64_t;

// Success value of a command: Done carries nothing, and Joined carries the count of seeds that
// answered.
struct CommandOutput {
    struct Done {};
    struct Joined {
        std::uint64_t count = 0;  // seeds whose push-pull answered
    };
    std::variant<Done, Joined> v;

    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};
// Give the two alternatives the equality that the defaulted comparison of CommandOutput relies on;
// any two Done values are equal.
inline bool operator==(const CommandOutput::Done&, const CommandOutput::Done&) { return true; }
inline bool operator==(const CommandOutput::Joined& a, const CommandOutput::Joined& b) {
    return a.count == b.count;
}

// Stored as one byte; text gives each value its message.
enum class CommandError : std::uint8_t {
    MetaTooLarge,
    JoinFailed,
    Left,
    NotEncrypted,
    KeyNotInstalled,
    KeyInUse,
    LastKey,
    MessageTooLarge,
    NotAMember,
};

// Returns a pointer to a string literal, so it stays valid and the caller frees nothing.
const char* text(CommandError e);

using CommandResult = vostrel_platform::expected<CommandOutput, CommandError>;

// The engine's reports to its driver.
struct Event {
    struct CommandDone {
        CommandId id = 0;
        CommandResult result;
    };
    struct MemberJoined {
        Member member;
    };
    struct MemberSuspect {
        Member member;
    };
    struct MemberRecovered {
        Member member;
    };
    struct MemberDead {
        Member member;
    };
    struct MemberLeft {
        Member member;
    };
    struct MemberUpdated {
        Member member;                       // with the new metadata
        std::vector<std::uint8_t> previous;  // the metadata before
    };
    struct NameConflict {
        // Reported together with the held record, so the driver can see both sides of the clash.
        SockAddr addr;  // the other claimant's address
        Member member;  // the record held under the name
    };
    struct UserMessage {
        Member from;
        std::vector<std::uint8_t> data;
        // True when the message came as a broadcast rather than addressed to this node.
        bool broadcast = false;
    };
    using Variant = std::variant<CommandDone, MemberJoined, MemberSuspect, MemberRecovered, MemberDead,
                                 MemberLeft, MemberUpdated, NameConflict, UserMessage>;
    Variant v;
};

}  // namespace vostrel_core::event
