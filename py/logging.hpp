#pragma once
#include "py/pyutil.hpp"

namespace vostrel_py::logging {

// The rank VOSTREL_LOG names: off 0, error 1, warn 2 (also anything else),
// info 3, debug 4, trace 5.
std::uint8_t env_rank();
// Sets the rank from env_rank() and installs the router as the process-wide
// log subscriber unless one is installed already. The first call builds the
// log buffer and installs the fork handler: call it after runtime::init and
// bridge::init, as the module's execution does.
void install();

// Module functions.
extern PyMethodDef functions[];

}  // namespace vostrel_py::logging
