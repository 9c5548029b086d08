#include "py/python_free/event_read.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vostrel_py::events {

namespace {

// A limit past the clock's range never fires.
asio::awaitable<void> sleep_for(vostrel_core::Duration d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto ns = d.as_nanos_wide();
    const auto at = ns >= static_cast<unsigned __int128>(room.count())
                        ? Clock::time_point::max()
                        : now + std::chrono::nanoseconds(static_cast<std::uint64_t>(ns));
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
}

Read ended(const vostrel_net::events::Events& events) {
    Read r;
    r.kind = events.failed() ? Read::Failed : Read::Ended;
    return r;
}

Read got(vostrel_net::events::Event&& e) {
    Read r;
    r.kind = Read::Event;
    r.event.emplace(std::move(e));
    return r;
}

}  // namespace

asio::awaitable<Read> read(vostrel_net::events::Events& events, std::optional<vostrel_core::Duration> timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (!timeout) {
        auto e = co_await events.recv();
        if (!e) co_return ended(events);
        co_return got(std::move(*e));
    }
    auto raced = co_await (events.recv() || sleep_for(*timeout));
    if (raced.index() == 0) {
        auto& e = std::get<0>(raced);
        if (!e) co_return ended(events);
        co_return got(std::move(*e));
    }
    // The timer won, and the cancelled receive took nothing: an event that
    // came with the deadline is still there.
    auto n = events.next();
    if (auto* e = n.event()) co_return got(std::move(*e));
    if (n.closed()) co_return ended(events);
    Read out;
    out.kind = Read::TimedOut;
    co_return out;
}

}  // namespace vostrel_py::events
