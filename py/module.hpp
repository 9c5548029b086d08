#pragma once
#include "py/guard.hpp"

namespace vostrel_py {

// Interned names of what the bridges call on every call, and the keyword
// tuples they pass.
struct Names {
    PyObject* add_done_callback = nullptr;
    PyObject* add_reader = nullptr;
    PyObject* call_soon = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* cancel = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* create_future = nullptr;
    PyObject* done = nullptr;
    PyObject* handoff = nullptr;  // "_handoff", set on an event read's future
    PyObject* is_running = nullptr;
    PyObject* items = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* set_result = nullptr;
    PyObject* context_keyword = nullptr;  // ("context",)
    PyObject* loop_keyword = nullptr;     // ("loop",)
};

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
    Names names;
};

extern PyModuleDef module_def;

// The process-wide objects.
ModuleState& process_state();

}  // namespace vostrel_py
