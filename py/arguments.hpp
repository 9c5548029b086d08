#pragma once
// The one reader of Python arguments: a call's arguments bound to its
// parameters, the timeout, and the conversions Config and Node share.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "py/errors.hpp"
#include "py/python_free/fields.hpp"
#include "py/pyutil.hpp"

namespace vostrel_py::arguments {

using vostrel_core::Duration;
using vostrel_proto::packet::Key;
using config::Pairs;

// Binds FASTCALL arguments by position or keyword to `names`; the first
// `required` have no default. out[i] is borrowed, nullptr when not given.
// False with the TypeError set.
bool bind(const char* fname, std::initializer_list<const char*> names, std::size_t required,
          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Sets the TypeError for an argument that is not `what`: "f() argument 'p'
// must be what, not type"; returns false.
bool wrong_type(const char* fname, const char* param, const char* what, PyObject* got);

// Seconds as a duration, rounded to the nanosecond, ties to even; minus zero
// and anything below 2^-31 s is zero. nullopt for a negative, NaN or
// infinite value, or 2^64 s and more.
std::optional<Duration> seconds(double v);

// The type conversion of a timeout: nullopt when absent, or None where that
// means no limit; else its float value (a float as it is, anything else by
// the float protocol). A TypeError or ValueError of the conversion becomes
// the TypeError naming the argument; any other error goes through. False
// with the error set.
bool timeout(const char* fname, PyObject* o, bool none_allowed, std::optional<double>& out);
// The value check of a given timeout: ("timeout", "must be a non-negative
// number of seconds") where seconds() refuses it.
Result<std::optional<Duration>> timeout_value(std::optional<double> v);

// The conversions below give nullopt for a value they refuse. With no
// Python error set the caller words the refusal; with one set (a failure of
// Python itself, or of the object's own protocol) it must propagate, or be
// dropped by a caller that refuses instead (dropped()).

// The UTF-8 text of a str (or a subclass); no error for any other object.
std::optional<std::string> text(PyObject* o);
// text() for a conversion that refuses: an encoding error is a refusal too.
std::optional<std::string> refusing_text(PyObject* o);
// An int, or an object with an index conversion, from 0 to 2^64 - 1.
std::optional<std::uint64_t> index(PyObject* o);
// A copy of the bytes of a bytes or bytearray (or a subclass); no error for
// any other object.
std::optional<std::vector<std::uint8_t>> data(PyObject* o);
// 32 bytes (bytes or a subclass), or the key's base64 text (str or a
// subclass). Never sets an error.
std::optional<Key> key(PyObject* o);
// The (key, value) pairs of a mapping of str to str, by its items(), in
// order. Reading stops once the pairs read encode to more than `limit`
// bytes: the encoding refuses them whatever follows (too large, or a bad key
// before that), and a mapping without end would take all memory first. Its
// own failures are refusals; only failures of Python itself stay set.
std::optional<Pairs> tags(PyObject* o, std::uint64_t limit);

// After a failed call inside a conversion that refuses: an Exception is
// dropped and the value refused (true); anything else, and MemoryError, is a
// failure of Python itself and stays set to propagate (false).
bool dropped();

}  // namespace vostrel_py::arguments
