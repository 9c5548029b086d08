/*
 * Turns the arguments of Python calls into C++ values: binds FASTCALL positional and keyword
 * arguments to named slots, converts a timeout number to a nanosecond Duration in two steps (type,
 * then value), and reads text, indices, byte data, keys and tag mappings. Each conversion that
 * refuses returns nullopt, and whether a Python error is left set tells its caller to propagate or
 * to word the refusal itself. dropped() is the shared step that turns an ordinary exception of an
 * object's own protocol into a plain refusal.
 */
#include "py/arguments.hpp"

#include <cmath>
#include <string_view>

#include "platform/secret.hpp"
#include "py/module.hpp"

namespace vostrel_py::arguments {

namespace {

// The key text of a str, read from its code points: asking Python for the
// UTF-8 form would leave a copy of the text cached on the str for as long as
// it lives. Non-ASCII text (white space around the key) is encoded into a
// buffer that wipes itself.
std::optional<Key> key_from_text(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a legacy str must be made ready before its kind and data can be read.
    if (PyUnicode_READY(o) < 0) return std::nullopt;
#endif
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
    const void* data = PyUnicode_DATA(o);
    auto parse = [](std::string_view text) -> std::optional<Key> {
        auto k = Key::from_base64(text);
        if (!k) return std::nullopt;
        return std::move(*k);
    };
    // An ASCII str stores one byte per code point, which is already its UTF-8 form, so it is
    // parsed in place with no copy.
    if (PyUnicode_IS_ASCII(o)) return parse(std::string_view(static_cast<const char*>(data), n));
    const int kind = PyUnicode_KIND(o);
    // UTF-8 takes at most 2, 3 or 4 bytes for a code point of 1, 2 or 4.
    const std::size_t most = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
    // Sized for the worst case of the kind, e.g. 10 code points of the 2-byte kind get 30 bytes;
    // each branch below writes no more than that bound for a code point of its kind.
    vostrel_platform::secret::Buffer buf(n * most);
    std::uint8_t* out = buf.data();
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
        if (c < 0x80) {
            out[len++] = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            out[len++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            out[len++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;  // a lone surrogate has no UTF-8 form
        } else if (c < 0x10000) {
            out[len++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            out[len++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            out[len++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            out[len++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            out[len++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            out[len++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            out[len++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
    return parse(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

bool bind(const char* fname, std::initializer_list<const char*> names, std::size_t required,
          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t total = names.size();
    // Clearing every slot first lets nullptr mark "not given" for both the duplicate check and the
    // required check below.
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
    if (static_cast<std::size_t>(nargs) > total) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, total,
                     total == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // FASTCALL passes the keyword values right after the positional ones, in kwnames order, which
    // is why the value of keyword k is args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t at = total;
        std::size_t i = 0;
        for (const char* n : names) {
            if (PyUnicode_CompareWithASCIIString(key, n) == 0) {
                at = i;
                break;
            }
            ++i;
        }
        if (at == total) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, fname);
            return false;
        }
        // A slot already filled was given by position; e.g. names (a, b) called as f(1, a=2) fails
        // here naming position 1.
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zu)", fname,
                         key, at + 1);
            return false;
        }
        out[at] = args[nargs + k];
    }
    std::size_t i = 0;
    for (const char* n : names) {
        // Only the first `required` slots must be set; later ones may stay nullptr for the
        // callee's defaults.
        if (i < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, n, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}

// Always returns false so a caller can return it directly; the type name is cut to 200 characters.
bool wrong_type(const char* fname, const char* param, const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fname, param, what,
                 Py_TYPE(got)->tp_name);
    return false;
}

std::optional<Duration> seconds(double v) {
    // Minus zero passes this test (it is not below 0) and ends as zero below.
    if (std::isnan(v) || v < 0 || std::isinf(v) || v >= 18446744073709551616.0) return std::nullopt;
    // Below 2^-31 s the value is under 0.47 ns and would round to zero anyway; returning early
    // also keeps the shift below at most 83 bits, where a tiny or subnormal value would need far
    // more than 128.
    if (v < 0x1p-31) return Duration{};
    // v = m * 2^e exactly; the nanoseconds m * 10^9 * 2^e need at most 94
    // bits, so the rounding is exact.
    int exp = 0;
    // f lies in [0.5, 1) with v = f * 2^exp, so m = f * 2^53 is an exact integer in [2^52, 2^53).
    const double f = std::frexp(v, &exp);
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int e = exp - 53;
    // m < 2^53 and 10^9 < 2^30 give a product below 2^83; with v < 2^64, e is at most 11, so the
    // left shift stays below 2^94.
    unsigned __int128 ns = static_cast<unsigned __int128>(m) * Duration::NANOS_PER_SEC;
    if (e >= 0) {
        ns <<= e;
    } else {
        const int k = -e;
        const unsigned __int128 q = ns >> k;
        const unsigned __int128 rem = ns - (q << k);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
        // Rounds half to even at bit k: e.g. v = 0.5 gives m = 2^52, e = -53, and ns = 2^52 * 10^9
        // >> 53 = 500000000 with no remainder; with a remainder of exactly half, q = 2 stays 2
        // while q = 3 becomes 4.
        ns = q + ((rem > half || (rem == half && (q & 1) != 0)) ? 1 : 0);
    }
    // Splits into whole seconds and leftover nanoseconds; the seconds fit in 64 bits because v <
    // 2^64.
    return Duration{static_cast<std::uint64_t>(ns / Duration::NANOS_PER_SEC),
                    static_cast<std::uint32_t>(ns % Duration::NANOS_PER_SEC)};
}

bool timeout(const char* fname, PyObject* o, bool none_allowed, std::optional<double>& out) {
    // Reset first, so an absent argument, or an allowed None, leaves nullopt.
    out.reset();
    if (!o || (none_allowed && o == Py_None)) return true;
    const double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    // -1.0 is also a real value, so only a set error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) {
        if (!replaceable_error()) return false;
        PyErr_Clear();
        return wrong_type(fname, "timeout", none_allowed ? "a number or None" : "a number", o);
    }
    // Sign and range are not checked here: timeout_value does that, keeping type errors apart from
    // value errors.
    out = v;
    return true;
}

Result<std::optional<Duration>> timeout_value(std::optional<double> v) {
    if (!v) return std::optional<Duration>{};
    auto d = seconds(*v);
    if (!d)
        return vostrel_platform::unexpected(
            KError::bad_argument("timeout", "must be a non-negative number of seconds"));
    return std::optional<Duration>{*d};
}

std::optional<std::string> text(PyObject* o) {
    // Any non-str object is refused with no error set.
    if (!PyUnicode_Check(o)) return std::nullopt;
    std::string s;
    if (!utf8(o, s)) return std::nullopt;
    return s;
}

std::optional<std::string> refusing_text(PyObject* o) {
    auto t = text(o);
    // The conversion stays refused either way; dropped() clears only the ordinary exceptions, so
    // MemoryError and the like remain set.
    if (!t && PyErr_Occurred()) dropped();
    return t;
}

std::optional<std::uint64_t> index(PyObject* o) {
    Ref i = Ref::steal(PyNumber_Index(o));
    if (!i) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    // -1 cast to unsigned is 2^64 - 1, also a valid result, so the set error tells the two apart;
    // an OverflowError (negative, or too large) is left set.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::uint8_t>> data(PyObject* o) {
    std::vector<std::uint8_t> out;
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return out;
    }
    if (PyByteArray_Check(o)) {
        // A bytearray can change size, so its size and data are read between the critical-section
        // macros.
        VOSTREL_BEGIN_CRITICAL_SECTION(o);
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        VOSTREL_END_CRITICAL_SECTION();
        return out;
    }
    return std::nullopt;
}

std::optional<Key> key(PyObject* o) {
    if (PyBytes_Check(o)) {
        // Bytes of any other length than Key::SIZE are refused before any copy.
        if (PyBytes_GET_SIZE(o) != Key::SIZE) return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        return Key::from_bytes(std::span<const std::uint8_t, Key::SIZE>(p, Key::SIZE));
    }
    if (PyUnicode_Check(o)) return key_from_text(o);
    return std::nullopt;
}

std::optional<Pairs> tags(PyObject* o, std::uint64_t limit) {
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(o, process_state().names.items));
    if (!items) {
        dropped();
        return std::nullopt;
    }
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) {
        dropped();
        return std::nullopt;
    }
    Pairs pairs;
    std::uint64_t size = 0;
    // The loop stops once the encoded size passes limit, e.g. limit 10 and pairs of 6 bytes each
    // stop after the second pair at 12, returning pairs whose total the caller refuses.
    while (size <= limit) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (!PyErr_Occurred()) break;
            dropped();  // here even the iterator's own error is a refusal
            return std::nullopt;
        }
        PyObject* t = item.get();
        // An item that is not a 2-tuple is refused with no error set.
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2) return std::nullopt;
        auto k = refusing_text(PyTuple_GET_ITEM(t, 0));
        if (!k) return std::nullopt;
        auto v = refusing_text(PyTuple_GET_ITEM(t, 1));
        if (!v) return std::nullopt;
        size += config::tag_size(*k, *v);
        pairs.emplace_back(std::move(*k), std::move(*v));
    }
    return pairs;
}

bool dropped() {
    // Exceptions outside Exception (such as KeyboardInterrupt or SystemExit) and MemoryError stay
    // set and make this return false.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace vostrel_py::arguments
