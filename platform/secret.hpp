#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace vostrel_platform::secret {

// Called with each secret block after it was wiped and just before its memory
// goes back to the heap. Lets a test see that released secrets are zero; off
// (null) unless a test sets it, and not meant for anything else.
using ReleaseObserver = void (*)(const std::uint8_t* block, std::size_t size) noexcept;
void set_release_observer(ReleaseObserver observer) noexcept;

// A heap block of secret bytes, zero-filled when made, wiped with
// sodium_memzero before it is released. Copies get a block of their own.
// A moved-from buffer holds no block (size 0).
class Buffer {
public:
    Buffer() noexcept = default;
    explicit Buffer(std::size_t size);
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vostrel_platform::secret
