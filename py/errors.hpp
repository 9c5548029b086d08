#pragma once
// Every failure of a Python-facing operation is a KError until the moment it
// returns to Python; only there, with the interpreter attached, one mapping
// chooses the exception class and message.
#include <exception>
#include <optional>
#include <string>

#include "net/error.hpp"
#include "platform/expected.hpp"
#include "py/pyutil.hpp"

namespace vostrel_py {

class KError {
public:
    enum Kind : std::uint8_t {
        Net = 0,
        Timeout = 1,
        Forked = 2,
        Failed = 3,
        Closed = 4,
        BadArgument = 5,
        Py = 6
    };

    KError(Kind k) : kind_(k) {}                                      // NOLINT: a kind is an error
    KError(vostrel_net::Error e) : kind_(Net), net_(std::move(e)) {}  // NOLINT
    static KError bad_argument(const char* field, const char* message) {
        KError e(BadArgument);
        e.field_ = field;
        e.message_ = message;
        return e;
    }
    // Takes the exception that is set now (the interpreter attached).
    static KError from_python();

private:
    Kind kind_;
    std::optional<vostrel_net::Error> net_;
    const char* field_ = "";
    const char* message_ = "";
    Ref py_;  // only ever made and released on a thread that holds the interpreter
    friend PyObject* into_pyerr(KError&& e);
};

template <class T>
using Result = vostrel_platform::expected<T, KError>;

// Sets the Python exception for e and returns nullptr.
PyObject* into_pyerr(KError&& e);

// The class of that name in vostrel._errors, or nullptr with the error of
// the lookup set.
PyObject* error_class(const char* name);
// Sets an exception of that class with one argument and returns nullptr.
PyObject* raise(const char* class_name, const std::string& message);
// Sets ConfigError(f"{field} {reason}", field) and returns nullptr.
PyObject* config_error(const char* field, const char* reason);

// Sets the Python exception for the C++ exception e and returns nullptr:
// MemoryError for running out of memory, else `cls` with `prefix` and the
// exception's text ("unknown error" when it has none). An error set already
// is replaced.
PyObject* from_cpp(const std::exception_ptr& e, PyObject* cls, const char* prefix);

// The OSError subclass for an operating-system error code.
PyObject* os_error_class(std::error_code code);

// net errors as the node operations see them: Timeout and Closed become
// their own kinds.
inline KError from_net(vostrel_net::Error e) {
    if (e.kind() == vostrel_net::Error::Timeout) return KError::Timeout;
    if (e.kind() == vostrel_net::Error::Closed) return KError::Closed;
    return e;
}

}  // namespace vostrel_py
