#pragma once
// Who a starting node is: its life epoch, its default name, fresh keys and
// the operating system's random bytes behind them.
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "platform/expected.hpp"
#include "proto/packet.hpp"

namespace vostrel_net {

// Milliseconds since 1970 by the wall clock, never 0 (0 means an unknown
// epoch to the engine); a clock before 1970 gives 1.
std::uint64_t start_epoch();
std::uint64_t start_epoch(const timespec& wall);

// The epoch of a node life this process starts: the wall clock's, but newer
// than every one it gave out before, so that a node closed and started again
// within one millisecond is still a new life to its peers.
std::uint64_t life_epoch();

// Fills `out` from getrandom (retrying interruptions and short reads), or
// from /dev/urandom where the call does not exist. A failure is an I/O error
// whose text names the random source.
vostrel_platform::expected<void, Error> random_bytes(std::span<std::uint8_t> out);

// 32 fresh random bytes as a key; the temporary copy is wiped.
vostrel_platform::expected<vostrel_proto::packet::Key, Error> generate_key();

// Where a default name comes from; nullopt is "not set" (a variable) or
// "cannot be read as UTF-8 text" (the file).
struct NameSources {
    std::optional<std::string> hostname;       // $HOSTNAME
    std::optional<std::string> computername;   // $COMPUTERNAME
    std::optional<std::string> hostname_file;  // /etc/hostname

    // The process environment and the file system.
    static NameSources from_system();
};

// "<host>-<6 hex digits>", 8 to 64 bytes, the host part cut to 57 bytes.
std::string default_name();
// `random` is the little-endian number of 4 random bytes; its low 24 bits
// become the suffix.
std::string default_name(const NameSources& sources, std::uint32_t random);

// Removes Unicode white space (the White_Space property) at both ends.
// Bytes that are not valid UTF-8 are never taken for white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vostrel_net
