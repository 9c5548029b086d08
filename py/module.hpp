#pragma once
#include <cxxabi.h>

#include <new>

#include "py/pyutil.hpp"

namespace vostrel_py {

// The objects every module object shares: made once per process by the
// first module object that is executed and kept until the process ends, so
// a re-import sees the same classes. Nothing lives in per-module state.
struct ModuleState {
    PyObject* config_type = nullptr;
    PyObject* node_type = nullptr;
    PyObject* eventsub_type = nullptr;
    PyObject* complete_fn = nullptr;     // completes an asyncio future on its loop
    PyObject* internal_fault = nullptr;  // fails futures whose operation faulted (an Exception)
    PyObject* panic = nullptr;           // raised for a fault in synchronous code (a BaseException)
};

extern PyModuleDef module_def;

// The process-wide objects; never nullptr.
ModuleState* process_state();

inline ModuleState* module_state(PyObject*) { return process_state(); }
// The state `type` was made with: the process-wide one.
inline ModuleState* state_of_type(PyTypeObject*) { return process_state(); }

// Sets the synchronous internal-fault exception for a C++ exception that
// escaped a method; returns nullptr.
PyObject* internal_fault(ModuleState* st, const char* what);

}  // namespace vostrel_py

// Wraps a method body: a C++ exception becomes the internal-fault exception
// instead of terminating the interpreter, and running out of memory is
// MemoryError. A forced unwind (the interpreter ending this thread at exit)
// is let through.
#define VOSTREL_GUARD(state, body)                                                     \
    try {                                                                              \
        body                                                                           \
    } catch (abi::__forced_unwind&) {                                                  \
        throw; /* a thread ended by the interpreter's exit */                          \
    } catch (const std::bad_alloc&) {                                                  \
        return PyErr_NoMemory();                                                       \
    } catch (const std::exception& vostrel_guard_e) {                                  \
        return ::vostrel_py::internal_fault(state, vostrel_guard_e.what());            \
    } catch (...) {                                                                    \
        return ::vostrel_py::internal_fault(state, "unknown error");                   \
    }
