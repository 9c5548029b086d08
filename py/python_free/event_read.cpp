/*
 * Turns one receive from an event subscription into a Read: an event, the end of the stream
 * (Failed when the hub failed), or a timeout. Without a timeout it simply awaits recv. With one,
 * it races recv against a sleep. When the sleep wins, it still takes an event already queued
 * before reporting TimedOut.
 */
#include "py/python_free/event_read.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/time.hpp"

namespace vostrel_py::events {

namespace {

Read ended(const vostrel_net::events::Events& events) {
    Read r;
    // The subscription itself says whether the end was a normal close or a failure, so both paths
    // that end call this.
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

asio::awaitable<Read> read(vostrel_net::events::Events& events,
                           std::optional<vostrel_core::Duration> timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (!timeout) {
        auto e = co_await events.recv();
        if (!e) co_return ended(events);
        co_return got(std::move(*e));
    }
    // The || operator cancels whichever side loses. For example, with a 2 s timeout and no event,
    // the receive is cancelled at 2 s and index 1 holds the result.
    auto raced = co_await (events.recv() || vostrel_net::sleep_for(*timeout));
    if (raced.index() == 0) {
        auto& e = std::get<0>(raced);
        if (!e) co_return ended(events);
        co_return got(std::move(*e));
    }
    // The timer won, and the cancelled receive took nothing: an event that
    // came with the deadline is still there.
    auto n = events.next();
    // A look at the queue that does not wait.
    if (auto* e = n.event()) co_return got(std::move(*e));
    if (n.closed()) co_return ended(events);
    Read out;
    out.kind = Read::TimedOut;
    co_return out;
}

}  // namespace vostrel_py::events
