#pragma once
// What inbound peers may hold: a limit on open inbound streams per address
// and in total (the event loop drops an older stream to admit a new one), and
// one byte budget for the frames inbound streams are still receiving. Bytes
// are claimed as they arrive, before they are buffered; when the budget is
// full, an address holding more than the requester's loses a stream to make
// room. The accounts themselves are budget_core's; this adds the lock and
// the waiting.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "net/budget_core.hpp"
#include "net/conn_intake.hpp"
#include "net/coro.hpp"

namespace vostrel_net::conn {

class Held;

class Budget : public std::enable_shared_from_this<Budget> {
    // One mutex for the accounts, the eviction signals and the release
    // waiters, so a waiter checks the count and registers in one step.
    struct State : coro::detail::Guarded {
        State(std::size_t capacity, std::size_t per_ip) : ledger(capacity, per_ip) {}
        Ledger ledger;
        std::map<StreamId, coro::Notify> signals;
    };

public:
    static std::shared_ptr<Budget> for_frames(std::size_t max_stream_frame, std::size_t per_ip_limit);

    // Registers stream id of peer ip with nothing held.
    Held open(StreamId id, const IpAddr& ip);

    // Completes once the release count differs from seen; the check and the
    // registration happen under the budget's mutex, so a release that came
    // after `seen` was read completes it at once. Cancellable.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_release(std::uint64_t seen, Token&& token = {}) {
        return coro::detail::async_wait_until(
            s_, [seen](State& s) { return s.ledger.releases() != seen; }, std::forward<Token>(token));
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
class Held final : public Claim {
public:
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    // Claims n more bytes before they are buffered.
    Take take(std::size_t n) override;
    // The frame is complete and n bytes long: keep n held, return the rest.
    // The stream is never evicted afterwards.
    void keep(std::size_t n) override;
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
    Held(std::shared_ptr<Budget> b, coro::Notify evicted, StreamId id)
        : budget_(std::move(b)), evicted_(std::move(evicted)), id_(id) {}

    std::shared_ptr<Budget> budget_;
    coro::Notify evicted_;
    StreamId id_;
};

}  // namespace vostrel_net::conn
