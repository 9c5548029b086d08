#pragma once
// A mutex for coroutines, without any interpreter dependence.
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "net/sync.hpp"

namespace vostrel_py {

// Waiters get it first come, first served, and a cancelled wait takes
// nothing. Built on the net layer's waiter lists so that cancellation works
// as for every other wait.
class AsyncMutex {
    struct State : vostrel_net::sync::detail::Guarded {
        bool locked = false;  // always true while anyone waits
    };

public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    AsyncMutex() : s_(std::make_shared<State>()) {}

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    // How many wait for it now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> s_;
};

}  // namespace vostrel_py
