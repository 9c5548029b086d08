// The extension module _vostrel: multi-phase init; importing starts no thread
// and opens no socket.
#include "py/module.hpp"

#include <utility>

#include "net/identity.hpp"
#include "proto/packet.hpp"
#include "py/bridge.hpp"
#include "py/config.hpp"
#include "py/errors.hpp"
#include "py/logging.hpp"
#include "py/node.hpp"
#include "py/runtime.hpp"
#include "py/testing.hpp"
#include "sodium.h"

namespace vostrel_py {

namespace {

// Reported as a Python int, read straight from the packet layer's constant.
PyObject* wire_version(PyObject*, PyObject*) {
    return guard([] { return PyLong_FromLong(vostrel_proto::packet::WIRE_VERSION); });
}

PyObject* generate_key(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        VOSTREL_FAULT_POINT("generate_key");
        auto key = vostrel_net::generate_key();
        // A failed key generation is a net error; wrapping it as a KError lets into_pyerr pick the
        // exception class and message.
        if (!key) return into_pyerr(KError(std::move(key.error())));
        auto text = key->to_base64();  // wiped when released, with the key
        // The length is passed with the data, so the str copies exactly the view's bytes rather
        // than relying on a terminator.
        return PyUnicode_FromStringAndSize(text.view().data(), static_cast<Py_ssize_t>(text.view().size()));
    });
}

PyMethodDef functions[] = {
    {"wire_version", wire_version, METH_NOARGS,
     "wire_version()\n--\n\nWire format version spoken by this build."},
    {"generate_key", generate_key, METH_NOARGS,
     "generate_key()\n--\n\nA new random 32-byte key from the OS's secure random source, as padded base64. The "
     "native\ncopies are wiped; the returned str, which Python cannot wipe, is the caller's to drop."},
    {nullptr, nullptr, 0, nullptr},
};

// Made by the first module object and never released: every later module
// object of the process reuses them.
ModuleState g_state;

// Fills only the slots that are still empty, so a second module object reuses the first one's
// names; returns -1 at the first failure with the Python error set, and the slots already made
// stay for a later attempt.
int make_names(Names& n) {
    const std::pair<PyObject**, const char*> table[] = {
        {&n.add_done_callback, "add_done_callback"},
        {&n.add_reader, "add_reader"},
        {&n.call_soon, "call_soon"},
        {&n.call_soon_threadsafe, "call_soon_threadsafe"},
        {&n.cancel, "cancel"},
        {&n.cancelled, "cancelled"},
        {&n.create_future, "create_future"},
        {&n.done, "done"},
        {&n.handoff, "_handoff"},
        {&n.is_running, "is_running"},
        {&n.items, "items"},
        {&n.set_exception, "set_exception"},
        {&n.set_result, "set_result"},
    };
    for (const auto& [slot, text] : table)
        if (!*slot && !(*slot = PyUnicode_InternFromString(text))) return -1;
    // The keyword slots hold one-element tuples of the interned name, such as ("loop",), not the
    // bare strings.
    for (const auto& [slot, text] :
         {std::pair{&n.context_keyword, "context"}, std::pair{&n.loop_keyword, "loop"}}) {
        if (*slot) continue;
        Ref name = Ref::steal(PyUnicode_InternFromString(text));
        // PyTuple_Pack takes its own reference to the name, so releasing `name` at the end of this
        // iteration leaves the tuple valid.
        if (!name || !(*slot = PyTuple_Pack(1, name.get()))) return -1;
    }
    return 0;
}

// Completion jobs stop touching the interpreter before it starts finalising.
PyObject* at_exit(PyObject*, PyObject*) {
    return guard([]() -> PyObject* {
        bridge::close_for_exit();
        Py_RETURN_NONE;
    });
}

PyMethodDef at_exit_def = {"_vostrel_at_exit", at_exit, METH_NOARGS, nullptr};

// Registers the exit hook at most once per process; the flag is set only after the call succeeds,
// so a failed import tries again on the next execution.
int register_at_exit() {
    static bool registered = false;  // under the import lock
    if (registered) return 0;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref fn = Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    if (!fn) return -1;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!r) return -1;
    registered = true;
    return 0;
}

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_vostrel: expected a module object");
        return -1;
    }
    // libsodium's init returns a negative value only on failure; calling it again on a re-import
    // is accepted.
    if (sodium_init() < 0) {
        PyErr_SetString(PyExc_ImportError, "libsodium could not be initialised");
        return -1;
    }
    // Under the import lock, before anything here can run on another thread.
    runtime::init();
    bridge::init();
    logging::install();
    // The process-wide objects first, the exception classes before anything
    // that may raise them.
    ModuleState& st = g_state;
    // InternalFault derives from Exception, so it can fail a future like any operation error;
    // InternalError derives from BaseException, so ordinary except Exception handlers do not catch
    // it.
    if (!st.internal_fault &&
        !(st.internal_fault = PyErr_NewException("vostrel._vostrel.InternalFault", PyExc_Exception, nullptr)))
        return -1;
    if (!st.internal_error && !(st.internal_error = PyErr_NewException("vostrel._vostrel.InternalError",
                                                                       PyExc_BaseException, nullptr)))
        return -1;
    if (make_names(st.names) < 0) return -1;
    // Each class and helper is made only while its slot is empty, so every module object of the
    // process exposes the same objects.
    if (!st.complete_fn && !(st.complete_fn = bridge::make_complete())) return -1;
    if (!st.config_type && !(st.config_type = config::make_type(module))) return -1;
    if (!st.node_type && !(st.node_type = node::make_type(module))) return -1;
    if (!st.eventsub_type && !(st.eventsub_type = node::make_eventsub_type(module))) return -1;
    // PyModule_AddObjectRef takes a new reference, so g_state keeps its own and the module's copy
    // can go away independently.
    if (PyModule_AddObjectRef(module, "Config", st.config_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Node", st.node_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "EventSub", st.eventsub_type) < 0) return -1;
    if (PyModule_AddFunctions(module, functions) < 0) return -1;
    if (PyModule_AddFunctions(module, logging::functions) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", VOSTREL_VERSION) < 0) return -1;
    // Registered last, after everything the hook's shutdown path may touch has been set up.
    if (register_at_exit() < 0) return -1;
#ifdef VOSTREL_TEST_HOOKS
    if (testing::add_to(module) < 0) return -1;
#endif
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // The classes are process-wide; a subinterpreter must not get the main
    // interpreter's objects.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

// An m_size of 0 means no per-module state: all shared objects live in g_state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vostrel", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

ModuleState& process_state() { return g_state; }

// With an empty prefix, the exception's text is the whole message.
PyObject* internal_error(const std::exception_ptr& e) { return from_cpp(e, g_state.internal_error, ""); }

}  // namespace vostrel_py

// Multi-phase init: this only hands back the definition; module_exec runs when the interpreter
// executes the module.
PyMODINIT_FUNC PyInit__vostrel() { return PyModuleDef_Init(&vostrel_py::module_def); }
