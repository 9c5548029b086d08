#pragma once
// The Config class: per-kind conversions from Python values into the field
// set (py/fields_free.hpp), the reads back, and the class itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "py/fields_free.hpp"
#include "py/pyutil.hpp"

namespace vostrel_py::config {

// The Python value of one readable field (a new object); nullptr without an
// error set when no readable field has that name, with one set when Python
// failed.
PyObject* get(const Fields& f, std::string_view name);

// Applies the keyword overrides of `kwargs` (a dict, or nullptr for none) in
// dict order, then the whole-config check. False with the Python error set;
// the field set may then be partly changed, so apply to a copy.
bool apply(Fields& f, PyObject* kwargs);

// Per-kind conversions: the native value, or nullopt. With no Python error
// set, nullopt is a refusal and the caller words the error; with one set
// (KeyboardInterrupt, SystemExit, MemoryError and other failures of Python
// itself raised inside the conversion) the caller must let it propagate.
std::optional<Duration> duration(PyObject* o);
std::optional<std::uint64_t> integer(PyObject* o);
std::optional<std::uint32_t> integer32(PyObject* o);
std::optional<bool> flag(PyObject* o);
std::optional<SockAddr> addr(PyObject* o);
// 32 bytes (bytes or a subclass), or the key's base64 text (str or a subclass).
std::optional<Key> key(PyObject* o);
// The (key, value) pairs of a mapping of str to str, by its items(), in
// order. Reading stops once the pairs read encode to more than `limit`
// bytes: the encoding refuses them whatever follows (too large, or a bad key
// before that), and a mapping without end would take all memory first.
std::optional<Pairs> tags(PyObject* o, std::uint64_t limit);
// A new list of the keys' ids as 8 lower-case hex digits, in key order.
PyObject* key_ids(std::span<const Key> keys);

// The Config class for `module`, a new reference; nullptr with an error set.
PyObject* make_type(PyObject* module);
// The field set of a Config instance; nullptr when `obj` is no Config.
const Fields* fields_of(PyObject* obj);

}  // namespace vostrel_py::config
