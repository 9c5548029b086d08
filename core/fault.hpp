#pragma once
#include <stdexcept>

namespace vostrel_core {

// The engine's one exception: a broken invariant, never bad input. The
// driver catches it at its task boundary.
class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace vostrel_core
