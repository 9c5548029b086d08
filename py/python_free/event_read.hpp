#pragma once
// One read from an event subscription, the part shared by the coroutine and
// the blocking reads of EventSub. Needs no interpreter, so it is tested
// natively; the caller holds the subscription's reader lock around it.
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/duration.hpp"
#include "net/events.hpp"

namespace vostrel_py::events {

struct Read {
    enum Kind : std::uint8_t { Event, Ended, TimedOut, Failed };
    Kind kind = Ended;
    std::optional<vostrel_net::events::Event> event;  // set for Event only
};

// The next event (a loss notice first after an overflow). Ended once the
// subscription is closed and drained, Failed instead when the hub closed on
// an internal error. With a timeout, TimedOut when it passes first; the
// limit counts from this call, and an event available when the timer fires
// is still returned. Run it on a strand: the receive it races against the
// timer is cancel-safe only when the two cannot run at once.
asio::awaitable<Read> read(vostrel_net::events::Events& events,
                           std::optional<vostrel_core::Duration> timeout);

}  // namespace vostrel_py::events
