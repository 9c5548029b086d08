/*
 * Turns failures into Python exceptions. Classes named by text are looked up in vostrel._errors,
 * which is imported once and kept, and each is checked to be an exception type before it is
 * raised. raise sets an exception whose args are the message alone. config_error sets a
 * ConfigError whose args are the message and the field name. from_cpp turns a caught C++ exception
 * into a message or MemoryError. os_error_class maps error codes to OSError subclasses. into_pyerr
 * dispatches on the KError kind, then on the network error kind.
 */
#include "py/errors.hpp"

#include <atomic>

namespace vostrel_py {

namespace {

// vostrel._errors, imported on the first error that needs it and kept.
std::atomic<PyObject*> g_errors{nullptr};

PyObject* errors_module() { return kept_attr(g_errors, "vostrel._errors"); }

// A class from vostrel._errors that Python could not raise.
bool exception_class(PyObject* cls) {
    if (PyExceptionClass_Check(cls)) return true;
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return false;
}

}  // namespace

// Takes the pending Python exception out of the interpreter so into_pyerr can restore it later,
// under the Py kind.
KError KError::from_python() {
    KError e(Py);
    e.py_ = take_exception();
    return e;
}

// Returns a new reference; on failure, nullptr with an error set.
PyObject* error_class(const char* name) {
    PyObject* m = errors_module();
    if (!m) return nullptr;
    PyObject* cls = PyObject_GetAttrString(m, name);
    if (!cls) return nullptr;
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "vostrel._errors.%s is not an instance of a type", name);
        Py_DECREF(cls);
        return nullptr;
    }
    return cls;
}

PyObject* raise(const char* class_name, const std::string& message) {
    Ref cls = Ref::steal(error_class(class_name));
    if (!cls || !exception_class(cls.get())) return nullptr;
    Ref msg = str(message);
    if (!msg) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, msg.get()));
    if (!args) return nullptr;
    // Packing the message in a tuple makes the exception's args exactly (message,).
    PyErr_SetObject(cls.get(), args.get());
    return nullptr;
}

// For example, field "bind" with reason "must be ..." gives args ("bind must be ...", "bind"), so
// the field can be read from the exception.
PyObject* config_error(const char* field, const char* reason) {
    const std::string message = std::string(field) + " " + reason;
    Ref cls = Ref::steal(error_class("ConfigError"));
    if (!cls || !exception_class(cls.get())) return nullptr;
    Ref m = str(message), f = str(field);
    if (!m || !f) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(2, m.get(), f.get()));
    if (!args) return nullptr;
    PyErr_SetObject(cls.get(), args.get());
    return nullptr;
}

PyObject* from_cpp(const std::exception_ptr& e, PyObject* cls, const char* prefix) {
    // Any pending Python error is cleared, because the C++ exception replaces it.
    PyErr_Clear();
    std::string text = prefix;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& x) {
        // An empty what() is replaced so that the message never ends with the prefix alone.
        text += *x.what() ? x.what() : "unknown error";
    } catch (...) {
        text += "unknown error";
    }
    PyErr_SetString(cls, text.c_str());
    return nullptr;
}

PyObject* os_error_class(std::error_code code) {
    // Mapping to the default condition lets system-specific codes, such as a refused connection
    // from the system category, match the std::errc cases.
    const auto c = code.default_error_condition();
    if (c.category() == std::generic_category()) {
        switch (static_cast<std::errc>(c.value())) {
            case std::errc::no_such_file_or_directory: return PyExc_FileNotFoundError;
            case std::errc::permission_denied:
            case std::errc::operation_not_permitted: return PyExc_PermissionError;
            case std::errc::connection_refused: return PyExc_ConnectionRefusedError;
            case std::errc::connection_reset: return PyExc_ConnectionResetError;
            case std::errc::connection_aborted: return PyExc_ConnectionAbortedError;
            case std::errc::broken_pipe: return PyExc_BrokenPipeError;
            case std::errc::file_exists: return PyExc_FileExistsError;
            case std::errc::operation_would_block: return PyExc_BlockingIOError;
            case std::errc::not_a_directory: return PyExc_NotADirectoryError;
            case std::errc::is_a_directory: return PyExc_IsADirectoryError;
            case std::errc::timed_out: return PyExc_TimeoutError;
            case std::errc::interrupted: return PyExc_InterruptedError;
            case std::errc::not_enough_memory: return PyExc_MemoryError;
            default: break;
        }
    }
    // Codes outside the table, and non-generic categories, give plain OSError.
    return PyExc_OSError;
}

PyObject* into_pyerr(KError&& e) {
    using NE = vostrel_net::Error;
    switch (e.kind_) {
        case KError::Timeout: PyErr_SetString(PyExc_TimeoutError, "timed out"); return nullptr;
        case KError::Forked:
            return raise(
                "VostrelClosed",
                "this cluster was created in another process; create clusters after os.fork(), never before");
        case KError::Failed: return raise("VostrelClosed", "the node stopped on an internal error");
        case KError::Closed: return raise("VostrelClosed", "the cluster is closed");
        case KError::BadArgument:
            PyErr_SetString(PyExc_ValueError, (std::string(e.field_) + " " + e.message_).c_str());
            return nullptr;
        case KError::Py:
            // A Py error whose exception was never captured still raises something, a SystemError.
            if (e.py_) {
                restore_exception(std::move(e.py_));
            } else {
                PyErr_SetString(PyExc_SystemError, "an exception was lost");
            }
            return nullptr;
        case KError::Net: break;
    }
    // Only the Net kind falls through the first switch, so net_ is read only for it.
    const NE& n = *e.net_;
    switch (n.kind()) {
        case NE::Config: return config_error(n.config_error().field, n.config_error().reason);
        case NE::Io: {
            // The OS text alone: "Address already in use (os error 98)".
            std::string text = n.text();
            const std::string prefix = "I/O error: ";
            // Strips the prefix only when the text starts with it; rfind at position 0 is a prefix
            // test.
            if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
            PyErr_SetString(os_error_class(n.io_code()), text.c_str());
            return nullptr;
        }
        case NE::JoinFailed: return raise("JoinError", "no seed answered");
        case NE::Unresolved: return raise("JoinError", "no seed resolved to an address");
        case NE::MetaTooLarge: return raise("MetaTooLarge", "encoded metadata is larger than max_meta_bytes");
        case NE::MessageTooLarge:
            return raise("MessageTooLarge",
                         "message larger than max_user_message, or broadcast than max_user_broadcast");
        case NE::NotAMember:
            return raise("NotAMember",
                         "not a live member at that epoch: unknown, dead, left, restarted or this node");
        case NE::Left: return raise("VostrelClosed", "this node has left the cluster");
        case NE::Timeout:
        case NE::Closed: return raise("VostrelError", n.text());
        case NE::NotEncrypted:
        case NE::KeyNotInstalled:
        case NE::KeyInUse:
        case NE::LastKey: return raise("KeyringError", n.text());
    }
    // Reached only for a kind value that no case handles.
    PyErr_SetString(PyExc_SystemError, "unknown error");
    return nullptr;
}

}  // namespace vostrel_py
