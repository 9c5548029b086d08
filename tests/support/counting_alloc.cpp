/*
 * Replaces the global new and delete operators so tests can count allocations and track heap
 * bytes. Every new goes through counted or counted_aligned, which bump this thread's counter only
 * while an AllocationCount is open; tracked then adds the block's usable size to the shared live
 * total and raises the peak. Every delete goes through release, which subtracts that same size
 * before freeing. AllocationPause hides a stretch of allocations by zeroing the open-scope depth,
 * and HeapPeak restarts the shared peak from the current live total.
 */
#include "support/counting_alloc.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t g_allocations = 0;
// Nesting depth of open AllocationCount scopes on this thread; allocations are counted only while
// it is positive.
thread_local int g_open_scopes = 0;
// Bytes of every thread's live blocks, and the most since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* tracked(void* p) {
    // Adds the usable size rather than n, so release subtracts exactly what was added for the same
    // pointer.
    const std::size_t now =
        g_live.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak only upward; a failed exchange reloads peak with another thread's value and
    // retries while now is still larger.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    g_live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* counted(std::size_t n) {
    if (g_open_scopes > 0) ++g_allocations;
    // A zero-byte new must still return a distinct non-null pointer.
    if (n == 0) n = 1;
    if (void* p = std::malloc(n)) return tracked(p);
    throw std::bad_alloc();
}

void* counted_aligned(std::size_t n, std::align_val_t a) {
    if (g_open_scopes > 0) ++g_allocations;
    const std::size_t al = static_cast<std::size_t>(a);
    // Rounds up to a multiple of the alignment, as aligned_alloc needs: n=20, al=16 gives 32, and
    // n=0 gives 0, which becomes al.
    const std::size_t size = (n + al - 1) / al * al;
    if (void* p = std::aligned_alloc(al, size == 0 ? al : size)) return tracked(p);
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
// The nothrow forms turn bad_alloc into nullptr.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace vostrel_test {

// start_ snapshots the counter, so count() covers allocations since construction, including those
// made inside nested scopes.
AllocationCount::AllocationCount() : start_(g_allocations) { ++g_open_scopes; }
AllocationCount::~AllocationCount() { --g_open_scopes; }
std::size_t AllocationCount::count() const { return g_allocations - start_; }

// saved_ restores the depth, so a pause inside a counting scope resumes counting when it ends.
AllocationPause::AllocationPause() : saved_(g_open_scopes) { g_open_scopes = 0; }
AllocationPause::~AllocationPause() { g_open_scopes = saved_; }

std::size_t heap_live() { return g_live.load(std::memory_order_relaxed); }

HeapPeak::HeapPeak() : start_(heap_live()) { g_peak.store(start_, std::memory_order_relaxed); }
std::size_t HeapPeak::above_start() const {
    const std::size_t peak = g_peak.load(std::memory_order_relaxed);
    // Returns 0 instead of wrapping when peak is below start_, as after a later HeapPeak reset it
    // lower.
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace vostrel_test
