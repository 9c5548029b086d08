#pragma once
// The input language of the engine target, shared by the target that reads it
// and the seed generator that writes it. An input is one byte (bit 0: keyed),
// then steps; each step is one byte (its kind modulo STEPS) and its operands:
//
//   Datagram     payload (u16 length, bytes), stamp, peer byte
//   RawDatagram  bytes (u16 length, bytes), peer byte
//   Frame        pick byte, payload (u16 length, bytes), stamp
//   StreamEnd    pick byte (odd: a clean end, even: a failure)
//   Cmd          command kind byte (modulo COMMANDS), its operands
//   Clock        how byte: below 100 a step of (u8) ms; below 200 the next
//                deadline; else (u16) x 100 ms
//
// A stamp is a byte below STAMP_ABSOLUTE followed by a u8 offset in ms from
// the clock, or a byte at or above it followed by an absolute u64 in ms.
// A frame's pick below PICK_KNOWN opens inbound stream (pick % 16); at or
// above it, it names a stream already seen (the ones the engine opened and
// the inbound ones made so far, in order of appearance) by pick modulo their
// count. Every length is taken modulo its step's maximum plus one.
#include <cstdint>

#include "platform/sockaddr.hpp"

namespace vostrel_fuzz::engine {

enum Step : std::uint8_t {
    Datagram = 0,
    RawDatagram = 2,
    Frame = 3,
    StreamEnd = 4,
    Cmd = 5,
    Clock = 6,
};
inline constexpr std::uint8_t STEPS = 7;  // kind 1 is a second Datagram

enum CommandKind : std::uint8_t {
    Join = 0,  // peer mask byte: bit i seeds peer(i)
    Leave = 1,
    SetMeta = 2,     // bytes (u16 length, at most 600)
    InstallKey = 3,  // extra key byte (modulo 3)
    UseKey = 4,      // extra key byte
    RemoveKey = 5,   // extra key byte
    UseFirstKey = 6,
    Send = 7,       // name (u16 length, at most 8), data (u16 length, at most 2048), epoch byte
                    // (below 128: none; else a u64 follows)
    Broadcast = 8,  // data (u16 length, at most 300)
};
inline constexpr std::uint8_t COMMANDS = 9;

inline constexpr std::uint8_t STAMP_ABSOLUTE = 224;
inline constexpr std::uint8_t PICK_KNOWN = 128;
inline constexpr std::size_t MAX_DATAGRAM = 1400;
inline constexpr std::size_t MAX_FRAME = 4096;
inline constexpr std::size_t MAX_RAW = 1500;
inline constexpr int PEERS = 8;
inline constexpr std::uint8_t CLOCK_DEADLINE = 100;
inline constexpr std::uint8_t CLOCK_LONG = 200;

// The node under test and the peers whose addresses the input names.
inline const char* const SELF = "self";
inline constexpr std::uint64_t SELF_EPOCH = 1000;
// The engine's clock at its start, in ms; near it, so is the cluster clock.
inline constexpr std::uint64_t START_MS = 1000;
inline vostrel_platform::SockAddr self_addr() { return vostrel_platform::SockAddr::v4({10, 0, 0, 1}, 7946); }
inline vostrel_platform::SockAddr peer(int i) {
    return vostrel_platform::SockAddr::v4({10, 0, 0, std::uint8_t(2 + i % PEERS)}, 7946);
}

}  // namespace vostrel_fuzz::engine
