#pragma once
// A published value: one writer replaces it as a whole, readers take a
// reference to the current one. A plain mutex rather than
// std::atomic<std::shared_ptr>: libstdc++ 12 implements that with a spin bit
// whose unlock is relaxed, which ThreadSanitizer rightly reports as a race.
// The lock is held only to copy or swap one pointer.
#include <memory>
#include <mutex>
#include <utility>

namespace vostrel_net {

template <class T>
class Cell {
public:
    explicit Cell(std::shared_ptr<const T> v) : v_(std::move(v)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    std::shared_ptr<const T> load() const {
        std::lock_guard g(mu_);
        return v_;
    }
    void store(std::shared_ptr<const T> v) {
        {
            std::lock_guard g(mu_);
            v_.swap(v);
        }
        // The old value, if this was its last holder, is freed outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> v_;
};

}  // namespace vostrel_net
