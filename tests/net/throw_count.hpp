#pragma once
// C++ exceptions thrown in this process so far, by any thread: the test
// binary interposes the runtime's throw entry point and counts each call.
#include <cstdint>

namespace vostrel_test {

std::uint64_t exceptions_thrown();

}  // namespace vostrel_test
