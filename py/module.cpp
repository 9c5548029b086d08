// The extension module _vostrel: multi-phase init, nothing done at load time.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "proto/packet.hpp"

namespace vostrel_py {
namespace {



PyObject* wire_version(PyObject*, PyObject*) { return PyLong_FromLong(vostrel_proto::packet::WIRE_VERSION); }

PyMethodDef kFunctions[] = {
    {"wire_version", wire_version, METH_NOARGS,
     "wire_version()\n--\n\nWire format version spoken by this build."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_vostrel: expected a module object");
        return -1;
    }
    if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", VOSTREL_VERSION) < 0) return -1;
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vostrel",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vostrel_py

PyMODINIT_FUNC PyInit__vostrel() { return PyModuleDef_Init(&vostrel_py::kModule); }
