#pragma once
// The parts of the Python layer that need no interpreter: the field set
// behind a Config with its presets and its whole-config build, and the text
// helpers that configs, member values and errors share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/duration.hpp"
#include "net/seed.hpp"
#include "net/settings.hpp"
#include "platform/expected.hpp"
#include "platform/sockaddr.hpp"
#include "proto/packet.hpp"

namespace vostrel_py {

using vostrel_platform::SockAddr;

// The address text every Python value shows: "10.0.0.1:7946", "[::1]:7946",
// "[fe80::1%2]:7946" (numeric scope id).
std::string format_addr(const SockAddr& a);

// The same text form read back, white space trimmed at both ends: an IPv4
// address and a decimal port, or a bracketed IPv6 address (a numeric scope id
// allowed) and a decimal port. Host names, signed ports and NULs are refused.
std::optional<SockAddr> parse_addr(std::string_view text);

// A seed text as the seed parser reads it, but refusing a NUL anywhere: the
// address form stops reading at one, so "10.0.0.1\0junk:1" would pass as
// 10.0.0.1:1. The refused text, trimmed, is the error.
vostrel_platform::expected<vostrel_net::seed::Seed, std::string> parse_seed(std::string_view text);

// Text in double quotes with quotes, backslashes and control characters
// escaped, as error messages and log lines show names.
std::string quoted(std::string_view s);
// Appends s with its control characters escaped as quoted() escapes them, so
// text from outside cannot start a line of its own on stderr.
void append_escaped_controls(std::string& out, std::string_view s);

}  // namespace vostrel_py

namespace vostrel_py::config {

using vostrel_core::Duration;
using vostrel_core::config::ConfigError;
using vostrel_net::seed::Seed;
using vostrel_proto::packet::Key;

// Counts are Python ints up to 2^64 - 1 kept in the engine's size type.
static_assert(sizeof(std::size_t) == 8);

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Preset : std::uint8_t { Lan = 0, Wan = 1, Local = 2 };

// "lan", "wan" or "local".
const char* preset_text(Preset p);

// What a node needs from a field set.
struct Built {
    vostrel_net::Settings settings;
    SockAddr bind;
};

// How the whole-config check words a repeated metadata key.
inline constexpr const char* REPEATED_META_KEY = "keys must be unique";

enum class MetaFault : std::uint8_t { EmptyKey, RepeatedKey, TooLarge };

// The encoded size of one (key, value) pair.
std::uint64_t tag_size(std::string_view key, std::string_view value);

// The tag encoding of `pairs` in their order: an empty key, a key that
// repeats an earlier one, or more than `limit` bytes so far, is refused at
// the first pair that shows it.
vostrel_platform::expected<std::vector<std::uint8_t>, MetaFault> encode_meta(const Pairs& pairs,
                                                                             std::uint64_t limit);

// The smallest per-address byte limit that holds one frame of `frame` bytes
// and its 4-byte length prefix, saturating at 2^64 - 1.
constexpr std::size_t inbound_bytes_needed(std::size_t frame) {
    return frame > SIZE_MAX - 4 ? SIZE_MAX : frame + 4;
}

// How Python writes and reads a field.
enum class Kind : std::uint8_t {
    Name,
    Addr,
    OptAddr,
    Text,
    Seeds,
    Secs,
    Mapping,
    KeyIds,
    Flag,
    Count,
    Count32,
    OptCount,
    Keys
};

struct FieldDef {
    const char* name;
    Kind kind;
};

inline constexpr std::size_t READABLE_FIELDS = 45;

// The readable fields in the order Python lists and shows them, then `keys`.
std::span<const FieldDef> field_defs();

// The field of that name. Readable fields only, or with `writable` every
// field Python may set: `keys` admitted, `key_ids` not.
const FieldDef* find_field(std::string_view name, bool writable);

// Where one field's value lives inside a Fields.
using Slot =
    std::variant<std::string*, SockAddr*, std::optional<SockAddr>*, std::vector<Seed>*, Duration*, Pairs*,
                 std::vector<Key>*, bool*, std::size_t*, std::uint32_t*, std::optional<std::size_t>*>;

// The field set behind a Config: owns all its values; copies copy the keys
// (each copy wipes itself).
class Fields {
public:
    // A preset's field set, built afresh: a newly generated default name.
    static Fields preset(Preset p);

    // The value of a field of the table; `def` must come from field_defs().
    Slot slot(const FieldDef& def);

    // The engine configuration, the network settings and the bind address,
    // or the first refused (field, reason). `warn` logs the plaintext
    // warning when the build runs without keys by insecure_plaintext.
    vostrel_platform::expected<Built, ConfigError> build(bool warn) const;

    Preset which() const { return preset_; }
    std::uint64_t runtime_threads() const { return runtime_threads_; }
    // Configuration order, addresses and host names mixed.
    std::vector<Seed> seeds() const { return seeds_; }
    std::size_t max_meta_bytes() const { return engine_.max_meta_bytes; }

private:
    Preset preset_ = Preset::Lan;
    std::string name_;
    SockAddr bind_;
    std::optional<SockAddr> advertise_;
    std::vector<Seed> seeds_;
    Duration resolve_timeout_;
    Pairs meta_;
    bool insecure_plaintext_ = false;
    vostrel_core::config::Config engine_;  // its keys are always unset here
    Duration tcp_header_timeout_;
    std::size_t max_inbound_streams_ = 0;
    std::size_t max_inbound_streams_per_ip_ = 0;
    std::optional<std::size_t> max_inbound_bytes_per_ip_;
    std::size_t event_buffer_ = 0;
    std::size_t runtime_threads_ = 0;
    std::vector<Key> keys_;
};

}  // namespace vostrel_py::config
