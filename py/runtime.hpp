#pragma once
// The process's one runtime: built by the first call that needs it, rebuilt
// in a forked child, never shut down.
#include <cstddef>
#include <optional>

#include "net/runtime.hpp"
#include "py/errors.hpp"

namespace vostrel_py::runtime {

// With `threads` workers, 1 when not given. A later call asking for another
// count keeps the running runtime and logs a warning.
Result<vostrel_net::Runtime*> get(std::optional<std::size_t> threads = std::nullopt);

// Builds the registry's lock; called once the module is executed, before
// the fork handler is installed.
void init();

// Gives a forked child a fresh registry lock.
void after_fork_in_child();

}  // namespace vostrel_py::runtime
