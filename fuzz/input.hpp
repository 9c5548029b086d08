#pragma once
// Reads fuzz bytes as a stream of small decisions; past the end every read
// gives zero, so every input is a complete program.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sodium.h"

namespace vostrel_fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t uint(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
        return v;
    }
    // Up to `max` bytes, the length taken from the input first.
    std::vector<std::uint8_t> bytes(std::size_t max) {
        std::size_t n = std::size_t(uint(2)) % (max + 1);
        if (n > size_ - pos_ && pos_ <= size_) n = size_ - pos_;
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::span<const std::uint8_t> rest() {
        const std::size_t p = pos_ < size_ ? pos_ : size_;
        pos_ = size_;
        return {data_ + p, size_ - p};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// libsodium, once per process.
inline void init_sodium() {
    static const bool ready = sodium_init() >= 0;
    check(ready);
}

}  // namespace vostrel_fuzz
