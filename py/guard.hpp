#pragma once
// The edge where the interpreter calls into C++: every function it calls
// runs its body under guard(), so that no C++ exception ever unwinds into
// the interpreter.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <utility>

#include "py/pyutil.hpp"

namespace vostrel_py {

// Sets the exception for a C++ exception that reached the interpreter's
// edge: MemoryError for running out of memory, else the synchronous internal
// error (a BaseException) with the exception's text. Returns nullptr.
PyObject* internal_error(const std::exception_ptr& e);

// Runs body, which returns a new reference or nullptr with an error set, and
// gives what it returns; a C++ exception becomes internal_error() instead of
// terminating the interpreter. A forced unwind (the interpreter ending this
// thread at exit) goes through.
template <class Body>
PyObject* guard(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return internal_error(std::current_exception());
    }
}

// A method or function of any of the C signatures, as a method table holds it.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

namespace detail {

inline constexpr const char* BOUND = "vostrel.bound";

template <class T>
void free_bound(PyObject* capsule) {
    auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, BOUND));
    if (!value) PyErr_Clear();
    delete value;
}

template <class T, PyObject* (*Fn)(T&, PyObject*)>
PyObject* call_bound(PyObject* capsule, PyObject* arg) {
    return guard([&]() -> PyObject* {
        auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, BOUND));
        if (!value) return nullptr;
        return Fn(*value, arg);
    });
}

template <class T, PyObject* (*Fn)(T&, PyObject*), const char* Name, int Flags>
inline PyMethodDef bound_def = {Name, call_bound<T, Fn>, Flags, nullptr};

}  // namespace detail

// A Python callable named Name that runs Fn(value, arg) under the guard,
// over a T made from `args` and released with the callable (arg is nullptr
// for METH_NOARGS). An empty Ref with the error set when it cannot be made;
// the T is then released at once.
template <class T, PyObject* (*Fn)(T&, PyObject*), const char* Name, int Flags = METH_O, class... Args>
Ref bound(Args&&... args) {
    auto value = std::make_unique<T>(std::forward<Args>(args)...);
    Ref capsule = Ref::steal(PyCapsule_New(value.get(), detail::BOUND, detail::free_bound<T>));
    if (!capsule) return Ref();
    value.release();  // the capsule's now
    PyMethodDef* def = &detail::bound_def<T, Fn, Name, Flags>;
    return Ref::steal(PyCFunction_New(def, capsule.get()));
}

}  // namespace vostrel_py
