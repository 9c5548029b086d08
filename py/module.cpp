// The extension module _vostrel: multi-phase init; importing starts no thread
// and opens no socket.
#include "py/module.hpp"

#include "net/identity.hpp"
#include "proto/packet.hpp"
#include "py/config.hpp"
#include "py/errors.hpp"
#include "py/logging.hpp"
#include "py/node.hpp"
#include "sodium.h"

namespace vostrel_py {

namespace {

PyObject* wire_version(PyObject*, PyObject*) { return PyLong_FromLong(vostrel_proto::packet::WIRE_VERSION); }

PyObject* generate_key(PyObject*, PyObject*) {
    auto key = vostrel_net::generate_key();
    if (!key) return into_pyerr(KError(std::move(key.error())));
    auto text = key->to_base64();  // wiped when released, with the key
    return PyUnicode_FromStringAndSize(text.view().data(), static_cast<Py_ssize_t>(text.view().size()));
}

// Completes an asyncio future on its own loop unless it was cancelled meanwhile.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "complete() takes 3 arguments");
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
    // One argument whatever the value is: a format string would spread a tuple.
    Ref method = Ref::steal(PyUnicode_FromString(PyObject_IsTrue(args[1]) == 1 ? "set_result" : "set_exception"));
    if (!method) return nullptr;
    return PyObject_CallMethodOneArg(args[0], method.get(), args[2]);
}

PyMethodDef complete_def = {"_vostrel_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete)),
                            METH_FASTCALL, nullptr};

PyMethodDef functions[] = {
    {"wire_version", wire_version, METH_NOARGS, "wire_version()\n--\n\nWire format version spoken by this build."},
    {"generate_key", generate_key, METH_NOARGS,
     "generate_key()\n--\n\nA new random 32-byte key from the OS's secure random source, as padded base64. The "
     "native\ncopies are wiped; the returned str, which Python cannot wipe, is the caller's to drop."},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(PyObject* module, const char* name, PyObject* type, PyObject** slot) {
    if (!type) return -1;
    *slot = type;  // the state's reference
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_vostrel: expected a module object");
        return -1;
    }
    if (sodium_init() < 0) {
        PyErr_SetString(PyExc_ImportError, "libsodium could not be initialised");
        return -1;
    }
    logging::install();
    ModuleState* st = module_state(module);
    // The Config class (added by py/config.cpp's make_type):
    if (add_type(module, "Config", config::make_type(module), &st->config_type) < 0) return -1;
    // The Node and EventSub classes (added by py/node.cpp):
    if (node::add_types(module, st) < 0) return -1;
    if (PyModule_AddFunctions(module, functions) < 0) return -1;
    if (PyModule_AddFunctions(module, logging::functions) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", VOSTREL_VERSION) < 0) return -1;
    st->complete_fn = PyCFunction_New(&complete_def, nullptr);
    if (!st->complete_fn) return -1;
    st->internal_fault = PyErr_NewException("vostrel._vostrel.InternalFault", PyExc_Exception, nullptr);
    if (!st->internal_fault) return -1;
    st->panic = PyErr_NewException("vostrel._vostrel.InternalError", PyExc_BaseException, nullptr);
    if (!st->panic) return -1;
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = module_state(module);
    if (!st) return 0;
    Py_VISIT(st->config_type);
    Py_VISIT(st->node_type);
    Py_VISIT(st->eventsub_type);
    Py_VISIT(st->complete_fn);
    Py_VISIT(st->internal_fault);
    Py_VISIT(st->panic);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* st = module_state(module);
    if (!st) return 0;
    Py_CLEAR(st->config_type);
    Py_CLEAR(st->node_type);
    Py_CLEAR(st->eventsub_type);
    Py_CLEAR(st->complete_fn);
    Py_CLEAR(st->internal_fault);
    Py_CLEAR(st->panic);
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vostrel", "", sizeof(ModuleState), nullptr, slots, module_traverse, module_clear,
    module_free,
};

ModuleState* state_of_type(PyTypeObject* type) {
    PyObject* m = PyType_GetModuleByDef(type, &module_def);
    return m ? module_state(m) : nullptr;
}

PyObject* internal_fault(ModuleState* st, const char* what) {
    PyErr_SetString(st && st->panic ? st->panic : PyExc_SystemError, what);
    return nullptr;
}

}  // namespace vostrel_py

PyMODINIT_FUNC PyInit__vostrel() { return PyModuleDef_Init(&vostrel_py::module_def); }
