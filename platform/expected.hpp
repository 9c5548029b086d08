#pragma once
// std::expected where the standard library offers it. libstdc++ 12 hides
// <expected> from clang 14 (it needs C++20 conditionally trivial members),
// and the fuzz build uses clang 14, so a small stand-in fills in there.
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace vostrel_platform {
using std::expected;
using std::unexpected;
}  // namespace vostrel_platform
#else
#include "platform/own_expected.hpp"
namespace vostrel_platform {
using own::expected;
using own::unexpected;
}  // namespace vostrel_platform
#endif
