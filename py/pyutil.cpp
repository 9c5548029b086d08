/*
 * A repr that never fails, and a module attribute looked up once and kept for the process.
 */
#include "py/pyutil.hpp"

namespace vostrel_py {

std::string repr(PyObject* o) {
    Ref r = Ref::steal(PyObject_Repr(o));
    std::string out;
    // A failure in repr or UTF-8 conversion is cleared and shown as "<?>".
    if (!r || !utf8(r.get(), out)) {
        PyErr_Clear();
        return "<?>";
    }
    return out;
}

PyObject* kept_attr(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    if (PyObject* o = slot.load(std::memory_order_acquire)) return o;
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    PyObject* o = PyObject_GetAttrString(m.get(), name);
    if (!o) return nullptr;
    PyObject* kept = nullptr;
    // The losing thread drops its own reference and returns the first stored value.
    if (!slot.compare_exchange_strong(kept, o, std::memory_order_acq_rel)) {
        Py_DECREF(o);
        return kept;
    }
    return o;  // never released
}

}  // namespace vostrel_py
