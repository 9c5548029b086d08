#pragma once
// A small RAII toolkit over the CPython C API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vostrel_py {

// An owned (strong) reference. Release needs the interpreter attached.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }  // hands the reference on
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Runs f with the thread state released (the interpreter lock on builds that
// have one) and re-attaches afterwards. The re-attach is a plain call, never
// a destructor: an interpreter that is finalising ends the thread right there
// with a forced unwind, which must pass through no destructor or noexcept
// frame on its way out.
template <class F>
auto detached(F&& f) -> decltype(f()) {
    using R = decltype(f());
    PyThreadState* s = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            PyEval_RestoreThread(s);
            throw;
        }
        PyEval_RestoreThread(s);
    } else {
        std::optional<R> r;
        try {
            r.emplace(f());
        } catch (...) {
            PyEval_RestoreThread(s);
            throw;
        }
        PyEval_RestoreThread(s);
        return std::move(*r);
    }
}

// True when the error set now may be replaced by an argument error: a
// conversion's TypeError or ValueError. Anything else (KeyboardInterrupt,
// SystemExit, MemoryError...) must reach the caller unchanged.
inline bool replaceable_error() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

// The exception set now, normalised with its traceback, and cleared; an
// empty Ref when none is set.
inline Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return Ref::steal(v);
#endif
}

// Sets `e` (an exception instance, with its traceback) as the exception set
// now.
inline void restore_exception(Ref e) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e.release());
#else
    PyObject* v = e.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(v))), v, PyException_GetTraceback(v));
#endif
}

inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The UTF-8 text of a str, or nullopt with the Python error set.
inline bool utf8(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

// A new list of make(item) for each of `items` (make gives a new reference,
// or nullptr with the error set); nullptr with the error set.
template <class Items, class Make>
PyObject* list_of(const Items& items, Make make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* o = make(item);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i++, o);
    }
    return list.release();
}

// module.name (the module itself without a name), imported on first need
// and kept in `slot` for the life of the process (borrowed); nullptr with the
// error set. No lock of our own, which a fork could leave held in the child:
// threads that race here each look it up, and one result is kept.
inline PyObject* kept_attr(std::atomic<PyObject*>& slot, const char* module, const char* name = nullptr) {
    if (PyObject* o = slot.load(std::memory_order_acquire)) return o;
    PyObject* o = PyImport_ImportModule(module);
    if (o && name) {
        Ref m = Ref::steal(o);
        o = PyObject_GetAttrString(m.get(), name);
    }
    if (!o) return nullptr;
    PyObject* kept = nullptr;
    if (!slot.compare_exchange_strong(kept, o, std::memory_order_acq_rel)) {
        Py_DECREF(o);
        return kept;
    }
    return o;  // never released
}

}  // namespace vostrel_py

// Per-object critical sections exist on the free-threaded interpreters (3.13+).
#if PY_VERSION_HEX >= 0x030D0000
#define VOSTREL_BEGIN_CRITICAL_SECTION(o) Py_BEGIN_CRITICAL_SECTION(o)
#define VOSTREL_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define VOSTREL_BEGIN_CRITICAL_SECTION(o) {
#define VOSTREL_END_CRITICAL_SECTION() }
#endif
