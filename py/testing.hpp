#pragma once
// Named points where a test build makes the code fail as a C++ exception
// would at that spot. Installed builds compile them to nothing.
#ifdef VOSTREL_TEST_HOOKS
#include "py/pyutil.hpp"

namespace vostrel_py::testing {
// Throws std::runtime_error when a test armed `name`.
void fault_point(const char* name);
// Adds the hidden _testing function set to the module.
int add_to(PyObject* module);
}  // namespace vostrel_py::testing
#define VOSTREL_FAULT_POINT(name) ::vostrel_py::testing::fault_point(name)
#else
#define VOSTREL_FAULT_POINT(name) ((void)0)
#endif
