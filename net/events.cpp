/*
 * Carries events from the event loop to subscribers. from_engine converts an engine event, and
 * Hub::publish appends each batch to every live subscription's bounded queue, taking the hub mutex
 * and then that queue's mutex. Events::next and recv take from the front. The hub keeps only weak
 * pointers, so dropping an Events handle ends its subscription, and publish and subscribe prune
 * the expired entries. After close, readers drain what is left and then see Closed.
 */
#include "net/events.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vostrel_net::events {

namespace {

using Engine = vostrel_core::event::Event;

// Unsigned addition wraps, so a sum below a means overflow; the lost count then sticks at the
// maximum instead of restarting near zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? UINT64_MAX : s;
}

// The loss notice comes before queued events, so a reader learns of the gap first; taking it
// resets the count to zero. Closed is reported only when both the count and the queue are empty.
Next take(Sub& sub) {
    std::lock_guard g(sub.mu);
    Queue& q = sub.queue;
    if (q.lost > 0) return {Event{Event::EventsLost{std::exchange(q.lost, 0)}}};
    if (!q.events.empty()) {
        Next out{std::move(q.events.front())};
        q.events.pop_front();
        return out;
    }
    if (q.closed) return {Next::Closed{}};
    return {Next::Empty{}};
}

// A wait can complete in the same moment its caller is cancelled; taking an
// event then would hand it to a caller that has stopped listening.
asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

// Loops because a wake-up does not promise an event: a permit kept from an earlier notify can end
// the wait with nothing queued. The shared_ptr parameter keeps the Sub alive across each
// suspension.
asio::awaitable<std::optional<Event>> recv_on(std::shared_ptr<Sub> sub) {
    for (;;) {
        // Checked before every take, including after each wake-up, so a pending cancellation wins
        // over an event that has just arrived.
        co_await throw_if_cancelled();
        Next n = take(*sub);
        if (Event* e = n.event()) co_return std::move(*e);
        if (n.closed()) co_return std::nullopt;
        // A wake-up between the empty take and this wait is kept as a permit.
        co_await sub->notifier.async_wait(asio::use_awaitable);
    }
}

// Appends a batch to a queue of at most cap entries, dropping the oldest.
// Events that would be dropped at once are counted without being copied.
void append(Queue& q, std::span<const Event> batch, std::size_t cap) {
    // With cap 4, 3 queued and a batch of 6, the lost count grows by 3 + 2 = 5 and only the
    // batch's last 4 are kept. With 3 queued and a batch of 2, the else branch drops 1 oldest
    // entry.
    if (batch.size() >= cap) {
        q.lost = saturating_add(q.lost, q.events.size() + (batch.size() - cap));
        q.events.clear();
        batch = batch.subspan(batch.size() - cap);
    } else {
        const std::size_t over =
            q.events.size() + batch.size() > cap ? q.events.size() + batch.size() - cap : 0;
        q.events.erase(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(over));
        q.lost = saturating_add(q.lost, over);
    }
    q.events.insert(q.events.end(), batch.begin(), batch.end());
}

}  // namespace

// Visits the engine variant by value, moving members and payloads instead of copying them.
Event from_engine(vostrel_core::event::Event&& e) {
    return std::visit(
        [](auto&& x) -> Event {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Engine::CommandDone>) {
                throw std::invalid_argument("a finished command is not a subscriber event");
            } else if constexpr (std::is_same_v<T, Engine::MemberJoined>) {
                return {Event::MemberJoined{std::move(x.member)}};
            } else if constexpr (std::is_same_v<T, Engine::MemberSuspect>) {
                return {Event::MemberSuspect{std::move(x.member)}};
            } else if constexpr (std::is_same_v<T, Engine::MemberRecovered>) {
                return {Event::MemberRecovered{std::move(x.member)}};
            } else if constexpr (std::is_same_v<T, Engine::MemberDead>) {
                return {Event::MemberDead{std::move(x.member)}};
            } else if constexpr (std::is_same_v<T, Engine::MemberLeft>) {
                return {Event::MemberLeft{std::move(x.member)}};
            } else if constexpr (std::is_same_v<T, Engine::MemberUpdated>) {
                return {Event::MemberUpdated{std::move(x.member), std::move(x.previous)}};
            } else if constexpr (std::is_same_v<T, Engine::NameConflict>) {
                return {Event::NameConflict{x.addr, std::move(x.member)}};
            } else {
                // Any engine alternative not handled above fails this assertion at compile time.
                static_assert(std::is_same_v<T, Engine::UserMessage>);
                return {Event::UserMessage{std::move(x.from), std::move(x.data), x.broadcast}};
            }
        },
        std::move(e.v));
}

Next Events::next() { return take(*sub_); }

// Hands over a copy of the shared pointer, so the receive keeps working if this handle is moved
// while it waits.
asio::awaitable<std::optional<Event>> Events::recv() { return recv_on(sub_); }

bool Events::failed() const {
    std::lock_guard g(sub_->mu);
    return sub_->queue.failed;
}

void Events::put_back(Event e) {
    {
        std::lock_guard g(sub_->mu);
        Queue& q = sub_->queue;
        // A loss notice goes back into the counter instead of taking a slot. A full queue counts
        // the event as lost, so nothing queued is pushed out, and push_front keeps the original
        // order.
        if (auto* lost = std::get_if<Event::EventsLost>(&e.v)) q.lost = saturating_add(q.lost, lost->count);
        else if (q.events.size() >= sub_->capacity) q.lost = saturating_add(q.lost, 1);
        else q.events.push_front(std::move(e));
    }
    // Notifies after releasing the lock, so a woken reader does not block on mu.
    sub_->notifier.notify_one();
}

Hub::Hub(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

Events Hub::subscribe() {
    auto sub = std::make_shared<Sub>(capacity_);
    std::lock_guard g(mu_);
    if (!closed_) {
        // A quiet node publishes nothing, so dropped subscriptions are also
        // forgotten here, once the list has doubled since the last sweep:
        // the list stays within twice the live ones, at constant cost per
        // subscription.
        if (subs_.size() >= sweep_at_) {
            // With 40 entries of which 30 are live, the sweep leaves 30 and sets the next sweep at
            // 60; MIN_SWEEP keeps small lists from sweeping on every call.
            std::erase_if(subs_, [](const std::weak_ptr<Sub>& w) { return w.expired(); });
            sweep_at_ = std::max<std::size_t>(MIN_SWEEP, 2 * subs_.size());
        }
        subs_.push_back(sub);
    } else {
        std::lock_guard q(sub->mu);
        sub->queue.closed = true;
        sub->queue.failed = failed_;
    }
    return Events(std::move(sub));
}

// Every live queue receives the same batch. Expired entries are dropped in the same pass by
// sliding the kept ones forward.
void Hub::publish(std::span<const Event> batch) {
    if (batch.empty()) return;
    std::lock_guard g(mu_);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < subs_.size(); ++i) {
        auto sub = subs_[i].lock();
        if (!sub) continue;
        {
            std::lock_guard q(sub->mu);
            append(sub->queue, batch, capacity_);
        }
        sub->notifier.notify_one();
        if (keep != i) subs_[keep] = std::move(subs_[i]);
        ++keep;
    }
    subs_.resize(keep);
}

void Hub::close(bool failed) {
    std::lock_guard g(mu_);
    closed_ = true;
    failed_ = failed;
    // Emptying the list means a later publish reaches nobody; closed_ makes a later subscribe
    // start closed.
    auto subs = std::exchange(subs_, {});
    for (auto& weak : subs) {
        auto sub = weak.lock();
        if (!sub) continue;
        {
            std::lock_guard q(sub->mu);
            sub->queue.closed = true;
            sub->queue.failed = failed;
        }
        sub->notifier.notify_one();
    }
}

std::size_t Hub::subscribers() const {
    std::lock_guard g(mu_);
    return subs_.size();
}

}  // namespace vostrel_net::events
