#include "py/pyutil.hpp"

namespace vostrel_py {

std::string repr(PyObject* o) {
    Ref r = Ref::steal(PyObject_Repr(o));
    std::string out;
    if (!r || !utf8(r.get(), out)) {
        PyErr_Clear();
        return "<?>";
    }
    return out;
}

}  // namespace vostrel_py
