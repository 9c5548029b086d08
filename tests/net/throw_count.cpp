// Kept apart from every header that declares the C++ runtime's ABI, so that
// the definition below is the only declaration of the entry point here.
#include "throw_count.hpp"

#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {
std::atomic<std::uint64_t> g_thrown{0};
using Throw = void (*)(void*, std::type_info*, void (*)(void*));
}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    g_thrown.fetch_add(1, std::memory_order_relaxed);
    static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    next(object, type, destroy);
    __builtin_unreachable();
}

namespace vostrel_test {

std::uint64_t exceptions_thrown() { return g_thrown.load(std::memory_order_relaxed); }

}  // namespace vostrel_test
