#pragma once
// The Config class over its field set (py/python_free/fields.hpp): the fields
// read and written from Python, and the class itself.
#include <string_view>

#include "py/python_free/fields.hpp"
#include "py/pyutil.hpp"

namespace vostrel_py::config {

// The Python value of one readable field (a new object); nullptr without an
// error set when no readable field has that name, with one set when Python
// failed.
PyObject* get(const Fields& f, std::string_view name);

// Applies the keyword overrides of `kwargs` (a dict, or nullptr for none) in
// dict order, then the whole-config check. False with the Python error set;
// the field set may then be partly changed, so apply to a copy.
bool apply(Fields& f, PyObject* kwargs);

// The Config class for `module`, a new reference; nullptr with an error set.
PyObject* make_type(PyObject* module);
// The field set of a Config instance; nullptr when `obj` is no Config.
const Fields* fields_of(PyObject* obj);

}  // namespace vostrel_py::config
