#pragma once
// The field set behind a Python Config, its per-kind conversions from Python
// values, its whole-config build, and the Config class itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/duration.hpp"
#include "net/seed.hpp"
#include "net/settings.hpp"
#include "platform/expected.hpp"
#include "platform/sockaddr.hpp"
#include "proto/packet.hpp"
#include "py/pyutil.hpp"

namespace vostrel_py::config {

using vostrel_core::Duration;
using vostrel_core::config::ConfigError;
using vostrel_platform::SockAddr;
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

// The tag encoding of `pairs` in their order: an empty key, a key that
// repeats an earlier one, or more than `limit` bytes so far, is refused at
// the first pair that shows it.
vostrel_platform::expected<std::vector<std::uint8_t>, MetaFault> encode_meta(const Pairs& pairs,
                                                                             std::uint64_t limit);

// The field set behind a Config: owns all its values; copies copy the keys
// (each copy wipes itself).
class Fields {
public:
    // A preset's field set, built afresh: a newly generated default name.
    static Fields preset(Preset p);

    // The Python value of one readable field (a new object); nullptr without
    // an error set when no readable field has that name, with one set when
    // Python failed.
    PyObject* get(std::string_view name) const;

    // Applies the keyword overrides of `kwargs` (a dict, or nullptr for none)
    // in dict order, then the whole-config check. False with the Python error
    // set; the field set may then be partly changed, so apply to a copy.
    bool apply(PyObject* kwargs);

    // The engine configuration, the network settings and the bind address,
    // or the first refused (field, reason). `warn` logs the plaintext
    // warning when the build runs without keys by insecure_plaintext.
    vostrel_platform::expected<Built, ConfigError> build(bool warn) const;

    Preset which() const { return preset_; }
    std::uint64_t runtime_threads() const { return runtime_threads_; }
    // Configuration order, addresses and host names mixed.
    std::vector<vostrel_net::seed::Seed> seeds() const { return seeds_; }
    std::size_t max_meta_bytes() const { return engine_.max_meta_bytes; }

private:
    friend struct Access;

    Preset preset_ = Preset::Lan;
    std::string name_;
    SockAddr bind_;
    std::optional<SockAddr> advertise_;
    std::vector<vostrel_net::seed::Seed> seeds_;
    Duration resolve_timeout_;
    Pairs meta_;
    bool insecure_plaintext_ = false;
    vostrel_core::config::Config engine_;  // its keys are always unset here
    Duration tcp_header_timeout_;
    std::size_t max_inbound_streams_ = 0;
    std::size_t max_inbound_streams_per_ip_ = 0;
    std::optional<std::size_t> max_inbound_bytes_per_ip_;
    std::size_t event_buffer_ = 0;
    std::uint64_t runtime_threads_ = 0;
    std::vector<Key> keys_;
};

// Per-kind conversions: the native value, or nullopt for a refusal. The
// caller words the error; no Python error is left set.
std::optional<Duration> duration(PyObject* o);
std::optional<std::uint64_t> integer(PyObject* o);
std::optional<std::uint32_t> integer32(PyObject* o);
std::optional<bool> flag(PyObject* o);
std::optional<SockAddr> addr(PyObject* o);
// 32 bytes (bytes or a subclass), or the key's base64 text (str or a subclass).
std::optional<Key> key(PyObject* o);
// The (key, value) pairs of a mapping of str to str, by its items(), in order.
std::optional<Pairs> tags(PyObject* o);
// A new list of the keys' ids as 8 lower-case hex digits, in key order.
PyObject* key_ids(std::span<const Key> keys);

// The Config class for `module`, a new reference; nullptr with an error set.
PyObject* make_type(PyObject* module);
// The field set of a Config instance; nullptr when `obj` is no Config.
const Fields* fields_of(PyObject* obj);

}  // namespace vostrel_py::config
