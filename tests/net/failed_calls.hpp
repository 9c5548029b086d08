#pragma once
// Socket reads and accepts in this process that answered would-block, by any
// thread: the test binary interposes the C library's entry points.
#include <cstdint>

namespace vostrel_test {

std::uint64_t reads_would_block();

}  // namespace vostrel_test
