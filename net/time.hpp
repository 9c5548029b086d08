#pragma once
// Deadlines on the monotonic clock from a span, which may reach past the
// clock's range: such a deadline is no limit.
#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/duration.hpp"

namespace vostrel_net {

// now + d; nullopt when that lies past the clock's range.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(vostrel_core::Duration d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto ns = d.as_nanos_wide();
    if (ns >= static_cast<unsigned __int128>(room.count())) return std::nullopt;
    return now + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// now + d, or the clock's end, where a timer never fires.
inline std::chrono::steady_clock::time_point time_after(vostrel_core::Duration d) {
    return deadline_after(d).value_or(std::chrono::steady_clock::time_point::max());
}

// A span past the clock's range never ends.
inline asio::awaitable<void> sleep_for(vostrel_core::Duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, time_after(d));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vostrel_net
