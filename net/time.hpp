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

// from + ns nanoseconds; nullopt when that lies past the clock's range.
inline std::optional<std::chrono::steady_clock::time_point> instant_after(
    std::chrono::steady_clock::time_point from, unsigned __int128 ns) {
    using Clock = std::chrono::steady_clock;
    const auto room = Clock::time_point::max() - from;
    if (ns >= static_cast<unsigned __int128>(room.count())) return std::nullopt;
    return from + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// now + d; nullopt when that lies past the clock's range.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(vostrel_core::Duration d) {
    return instant_after(std::chrono::steady_clock::now(), d.as_nanos_wide());
}

// now + d, or the clock's end, where a timer never fires.
inline std::chrono::steady_clock::time_point time_after(vostrel_core::Duration d) {
    return deadline_after(d).value_or(std::chrono::steady_clock::time_point::max());
}

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
}

// A span past the clock's range never ends.
inline asio::awaitable<void> sleep_for(vostrel_core::Duration d) { return sleep_until(time_after(d)); }

}  // namespace vostrel_net
