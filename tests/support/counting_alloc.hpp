#pragma once
#include <cstddef>

namespace vostrel_test {

// Counts global operator new calls made by the current thread while a scope
// is open. Every test binary links the replacement operators behind it.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace vostrel_test
