#pragma once
// What inbound peers may hold: a limit on open inbound streams per address
// and in total (the event loop drops an older stream to admit a new one), and
// one byte budget for the frames inbound streams are still receiving. Bytes
// are claimed per read before they are buffered; when the budget is full, an
// address holding more than the requester's loses a stream to make room.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/use_awaitable.hpp>

#include "core/io.hpp"
#include "net/sync.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_net::conn {

using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;

// A peer's IP address without port, flow info or scope: IPv4 keeps its 4
// bytes at the front with the rest zero. Compares by family and all bytes.
struct IpAddr {
    SockAddr::Family family = SockAddr::Family::V4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4(std::array<std::uint8_t, 4> a);
    static IpAddr v6(const std::array<std::uint8_t, 16>& a);

    // "10.0.0.1", "::1".
    std::string to_string() const;

    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries, so one
// peer counts once whichever socket family accepted it.
IpAddr canonical_ip(const SockAddr& a);

// One open inbound stream, in accept order.
struct InboundEntry {
    StreamId id;
    IpAddr ip;
    friend bool operator==(const InboundEntry&, const InboundEntry&) = default;
};
using InboundOrder = std::deque<InboundEntry>;

// The stream to drop before accepting a new connection from ip: the oldest
// of ip's own when it already has per_ip_limit streams, else, when the total
// limit is reached, the oldest of the address with the most streams (first
// seen wins a tie; ip takes part).
std::optional<StreamId> evict_for(const InboundOrder& order, const IpAddr& ip, std::size_t per_ip_limit,
                                  std::size_t total_limit);

// Bytes held per address; an address holding nothing has no entry.
class Holdings {
public:
    void hold(const IpAddr& ip, std::size_t n);
    // Saturates at 0; an address without an entry stays without one.
    void unhold(const IpAddr& ip, std::size_t n);
    std::size_t held_by(const IpAddr& ip) const;
    const std::map<IpAddr, std::size_t>& entries() const { return m_; }

private:
    std::map<IpAddr, std::size_t> m_;
};

// One inbound stream's entry in the budget.
struct Share {
    std::size_t held = 0;
    sync::Notify notifier;  // the stream's eviction signal, shared with its Held
    IpAddr ip;
    bool completed = false;  // frame complete: never evicted
    bool evicted = false;    // its bytes are counted in pending
};

// The outcome of a claim.
struct Take {
    struct Taken {
        friend bool operator==(const Taken&, const Taken&) = default;
    };
    struct Refused {
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    // Room is coming once evicted streams end: wait for a release after the
    // count `releases`, then claim again.
    struct Wait {
        std::uint64_t releases = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };
    using Variant = std::variant<Taken, Refused, Wait>;
    Variant v;

    friend bool operator==(const Take&, const Take&) = default;
};

class Held;

// The per-address limit the node uses when none is configured: one whole
// frame and its length prefix (saturating).
std::size_t default_per_ip_limit(std::size_t max_stream_frame);

class Budget : public std::enable_shared_from_this<Budget> {
    // One mutex for the accounts and the release waiters, so a waiter checks
    // the count and registers in one step.
    struct State : sync::detail::Guarded {
        Holdings holdings;
        std::map<StreamId, Share> streams;
        std::size_t free = 0;
        std::size_t pending = 0;  // held by evicted streams until they end
        std::uint64_t releases = 0;
    };

public:
    // Capacity: two largest frames with their length prefixes, the largest
    // size_t when that overflows.
    static std::shared_ptr<Budget> for_frames(std::size_t max_stream_frame, std::size_t per_ip_limit);

    // Registers stream id of peer ip with nothing held.
    Held open(StreamId id, const IpAddr& ip);

    // Completes once the release count differs from seen; the check and the
    // registration happen under the budget's mutex, so a release that came
    // after `seen` was read completes it at once. Cancellable.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_release(std::uint64_t seen, Token&& token = {}) {
        return sync::detail::async_wait_until(
            s_, [seen](State& s) { return s.releases != seen; }, std::forward<Token>(token));
    }

    std::size_t capacity() const { return capacity_; }
    std::size_t per_ip_limit() const { return per_ip_; }

    // Read-only views for callers that report or check the budget.
    std::size_t free() const;
    std::size_t pending() const;
    std::uint64_t releases() const;
    std::size_t held_by(const IpAddr& ip) const;
    std::size_t streams() const;
    std::optional<Share> share(StreamId id) const;
    // True when free + pending + all holdings equal the capacity, each
    // address's holdings equal what its unevicted streams hold, and pending
    // equals what evicted streams hold.
    bool check() const;

    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

private:
    friend class Held;
    struct Tag {
        explicit Tag() = default;
    };

public:
    Budget(Tag, std::size_t capacity, std::size_t per_ip);

private:
    Take take(StreamId id, std::size_t n);
    void keep(StreamId id, std::size_t n);
    void release(StreamId id);

    const std::size_t capacity_;
    const std::size_t per_ip_;
    std::shared_ptr<State> s_;
};

// One inbound stream's claim on the budget; releasing it (destruction)
// returns everything the stream holds and removes its entry.
class Held {
public:
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    // Claims n more bytes before they are buffered.
    Take take(std::size_t n);
    // The frame is complete and n bytes long: keep n held, return the rest.
    // The stream is never evicted afterwards.
    void keep(std::size_t n);
    // Ends the claim now; later calls do nothing.
    void release();

    StreamId id() const { return id_; }
    // Whether the stream was evicted; a signal lost to a raced wait that
    // another source won can still be seen here.
    bool evicted() const;
    explicit operator bool() const { return budget_ != nullptr; }
    const std::shared_ptr<Budget>& budget() const { return budget_; }

    // Completes when this stream has been evicted; an eviction before the
    // wait began is kept, so the wait ends at once.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_evicted(Token&& token = {}) {
        return evicted_.async_wait(std::forward<Token>(token));
    }
    // Completes once the budget's release count differs from seen.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_release(std::uint64_t seen, Token&& token = {}) {
        return budget_->async_wait_release(seen, std::forward<Token>(token));
    }

private:
    friend class Budget;
    Held(std::shared_ptr<Budget> b, sync::Notify evicted, StreamId id)
        : budget_(std::move(b)), evicted_(std::move(evicted)), id_(id) {}

    std::shared_ptr<Budget> budget_;
    sync::Notify evicted_;
    StreamId id_;
};

}  // namespace vostrel_net::conn
