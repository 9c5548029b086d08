/*
 * Implements the secret heap buffer. Memory comes from operator new and is zero-filled. Copies
 * allocate and fill a block of their own, while moves hand the pointer over and leave the source
 * empty. Every path that drops a block goes through release(), which wipes it, reports it to the
 * optional test observer and then frees it.
 */
#include "platform/secret.hpp"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace vostrel_platform::secret {

namespace {
std::atomic<ReleaseObserver> g_observer{nullptr};
}

void set_release_observer(ReleaseObserver observer) noexcept {
    g_observer.store(observer, std::memory_order_release);
}

// Size 0 allocates nothing, so data() stays null.
Buffer::Buffer(std::size_t size)
    : data_(size ? static_cast<std::uint8_t*>(::operator new(size)) : nullptr), size_(size) {
    if (size_) std::memset(data_, 0, size_);
}

Buffer::Buffer(const Buffer& other) : Buffer(other.size_) {
    if (size_) std::memcpy(data_, other.data_, size_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        // Copies first and then moves in: if the allocation throws, this keeps its old block
        // untouched.
        Buffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() noexcept {
    // Covers empty and moved-from buffers, and makes a second release do nothing.
    if (data_ == nullptr) return;
    sodium_memzero(data_, size_);
    if (auto observer = g_observer.load(std::memory_order_acquire)) observer(data_, size_);
    ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vostrel_platform::secret
