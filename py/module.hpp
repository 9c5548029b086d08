#pragma once
#include "py/guard.hpp"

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
    PyObject* internal_error = nullptr;  // raised for a fault in synchronous code (a BaseException)
};

extern PyModuleDef module_def;

// The process-wide objects.
ModuleState& process_state();

}  // namespace vostrel_py
