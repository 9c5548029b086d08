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

// While one lives, this thread's allocations are not counted by any open
// AllocationCount: what a test leaves to code it does not check.
class AllocationPause {
public:
    AllocationPause();
    ~AllocationPause();
    AllocationPause(const AllocationPause&) = delete;
    AllocationPause& operator=(const AllocationPause&) = delete;

private:
    int saved_;
};

// Bytes in live blocks allocated through operator new, by every thread.
std::size_t heap_live();

// The most bytes live at once since it was made, above what was live then.
// One at a time: each restarts the peak.
class HeapPeak {
public:
    HeapPeak();
    std::size_t above_start() const;

private:
    std::size_t start_;
};

}  // namespace vostrel_test
