#include "py/python_free/async_mutex.hpp"

#include <mutex>

#include <asio/use_awaitable.hpp>

namespace vostrel_py {

AsyncMutex::Guard::~Guard() {
    if (!s_) return;
    std::unique_ptr<vostrel_net::sync::detail::WaiterBase> next;
    {
        std::lock_guard g(s_->mu);
        // Handed straight to the oldest waiter, so nobody can overtake it.
        next = s_->waiters.take_one();
        if (!next) s_->locked = false;
    }
    if (next) next->complete({});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto s = s_;
    co_await vostrel_net::sync::detail::async_wait_until(
        s,
        [](State& st) {
            if (st.locked) return false;
            st.locked = true;
            return true;
        },
        asio::use_awaitable);
    // Granted, either at once or by a handover: from here the guard owns it.
    // Nothing is awaited before it exists, so a cancellation that comes with
    // the grant cannot lose the lock.
    co_return Guard(std::move(s));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard g(s_->mu);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard g(s_->mu);
    return s_->waiters.size();
}

}  // namespace vostrel_py
