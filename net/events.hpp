#pragma once
// The node's event hub: every batch the event loop publishes is copied into
// the bounded queue of every live subscription (a user message's bytes are
// shared, not copied). A slow reader loses its
// oldest events and is told how many; when the node stops, queued events are
// still delivered before the subscription reports that it is closed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/event.hpp"
#include "core/member.hpp"
#include "net/coro.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_net::events {

using vostrel_core::member::Member;
using vostrel_platform::SockAddr;

// A user message's bytes, immutable and shared: every subscription's copy of
// an event holds the same bytes, so a payload costs its size once however
// many subscribers have not read it yet.
class Payload {
public:
    Payload() = default;
    Payload(std::vector<std::uint8_t> bytes)  // NOLINT: a payload is its bytes
        : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
    Payload(std::initializer_list<std::uint8_t> bytes) : Payload(std::vector<std::uint8_t>(bytes)) {}

    const std::vector<std::uint8_t>& bytes() const { return bytes_ ? *bytes_ : none(); }
    operator const std::vector<std::uint8_t>&() const { return bytes(); }  // NOLINT
    const std::uint8_t* data() const { return bytes().data(); }
    std::size_t size() const { return bytes().size(); }
    bool empty() const { return size() == 0; }
    auto begin() const { return bytes().begin(); }
    auto end() const { return bytes().end(); }
    std::uint8_t at(std::size_t i) const { return bytes().at(i); }
    std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }

    friend bool operator==(const Payload& a, const Payload& b) { return a.bytes() == b.bytes(); }
    friend bool operator==(const Payload& a, const std::vector<std::uint8_t>& b) { return a.bytes() == b; }

private:
    static const std::vector<std::uint8_t>& none() {
        static const std::vector<std::uint8_t> none;
        return none;
    }
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// What a subscriber receives; the variant index is the event's kind number.
struct Event {
    struct MemberJoined {
        Member member;
        friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
    };
    struct MemberSuspect {
        Member member;
        friend bool operator==(const MemberSuspect&, const MemberSuspect&) = default;
    };
    struct MemberRecovered {
        Member member;
        friend bool operator==(const MemberRecovered&, const MemberRecovered&) = default;
    };
    struct MemberDead {
        Member member;
        friend bool operator==(const MemberDead&, const MemberDead&) = default;
    };
    struct MemberLeft {
        Member member;
        friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
    };
    struct MemberUpdated {
        Member member;                       // with the new metadata
        std::vector<std::uint8_t> previous;  // the metadata before
        friend bool operator==(const MemberUpdated&, const MemberUpdated&) = default;
    };
    struct NameConflict {
        SockAddr addr;  // the other claimant's address
        Member member;  // the record held under the name
        friend bool operator==(const NameConflict&, const NameConflict&) = default;
    };
    struct UserMessage {
        Member from;
        Payload data;
        bool broadcast = false;
        friend bool operator==(const UserMessage&, const UserMessage&) = default;
    };
    struct EventsLost {
        std::uint64_t count = 0;
        friend bool operator==(const EventsLost&, const EventsLost&) = default;
    };
    using Variant = std::variant<MemberJoined, MemberSuspect, MemberRecovered, MemberDead, MemberLeft,
                                 MemberUpdated, NameConflict, UserMessage, EventsLost>;
    Variant v;

    std::size_t kind() const { return v.index(); }

    friend bool operator==(const Event&, const Event&) = default;
};

// The engine's event of the same name. A CommandDone is answered by the
// event loop and never converted: passing one throws std::invalid_argument.
Event from_engine(vostrel_core::event::Event&& e);

// One subscription's pending events. Guarded by its Sub's mutex.
struct Queue {
    std::deque<Event> events;  // at most the hub's capacity
    std::uint64_t lost = 0;    // dropped since the last EventsLost was taken
    bool closed = false;
    bool failed = false;
};

// Shared by the hub (weakly) and the subscriber (strongly).
struct Sub {
    explicit Sub(std::size_t cap) : capacity(cap) {}
    coro::Notify notifier;  // keeps one wake-up while nobody waits
    std::mutex mu;
    Queue queue;
    const std::size_t capacity;  // the hub's bound, for events put back
};

// The result of a take without waiting.
struct Next {
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    using Variant = std::variant<Event, Closed, Empty>;
    Variant v;

    const Event* event() const { return std::get_if<Event>(&v); }
    Event* event() { return std::get_if<Event>(&v); }
    bool closed() const { return std::holds_alternative<Closed>(v); }
    bool empty() const { return std::holds_alternative<Empty>(v); }
};

// The subscriber's handle; dropping it ends the subscription.
class Events {
public:
    Events(Events&&) noexcept = default;
    Events& operator=(Events&&) noexcept = default;
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Without waiting: a loss notice first, then the oldest event, then
    // closed once the hub closed and nothing is left.
    Next next();
    // The next event, or nullopt once closed and drained. Cancel-safe: a
    // cancelled receive takes no event (it throws operation_aborted), also
    // when its wake-up had already arrived; so does one started by a caller
    // whose cancellation was requested before.
    asio::awaitable<std::optional<Event>> recv();
    // True when the hub closed because the event loop failed.
    bool failed() const;
    // Returns an event that was taken but never reached its reader: to the
    // front of the queue, or counted as lost when the queue is full (a loss
    // notice adds its count back).
    void put_back(Event e);

private:
    friend class Hub;
    explicit Events(std::shared_ptr<Sub> s) : sub_(std::move(s)) {}
    std::shared_ptr<Sub> sub_;
};

class Hub {
public:
    // capacity: the per-subscription queue bound, raised to 1 when below.
    explicit Hub(std::size_t capacity);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Sees only events published after it returns; starts closed (with the
    // hub's failed flag) once the hub has closed.
    Events subscribe();
    void publish(std::span<const Event> batch);
    void close(bool failed);

    std::size_t capacity() const { return capacity_; }
    // Entries in the subscriber list, dead ones not yet forgotten included.
    std::size_t subscribers() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;  // taken before any queue mutex, never after
    static constexpr std::size_t MIN_SWEEP = 16;
    std::vector<std::weak_ptr<Sub>> subs_;
    std::size_t sweep_at_ = MIN_SWEEP;  // list length at which subscribe forgets dead entries
    bool closed_ = false;
    bool failed_ = false;
};

}  // namespace vostrel_net::events
