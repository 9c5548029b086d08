#pragma once
// The small async primitives the network node needs, written for Asio's
// completion-token model so that every wait honours per-operation
// cancellation: a cancelled wait takes nothing and leaves nothing behind.
// Waiters are registered and conditions checked under the owner's one mutex,
// so no wake-up is ever lost between a check and a wait.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vostrel_net::coro {

namespace detail {

struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(std::error_code ec) = 0;
};

// The waiter list of one primitive; every call is made with `mu` held,
// completions happen after it is released.
struct Waiters {
    struct Entry {
        std::uint64_t id;
        std::unique_ptr<WaiterBase> w;
    };
    std::list<Entry> list;
    std::uint64_t next_id = 0;

    std::size_t size() const { return list.size(); }
    std::unique_ptr<WaiterBase> take(std::uint64_t id) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id == id) {
                auto w = std::move(it->w);
                list.erase(it);
                return w;
            }
        }
        return nullptr;
    }
    std::unique_ptr<WaiterBase> take_one() {
        if (list.empty()) return nullptr;
        auto w = std::move(list.front().w);
        list.pop_front();
        return w;
    }
    std::list<Entry> take_all() { return std::exchange(list, {}); }
};

struct Guarded {
    std::mutex mu;
    Waiters waiters;
};

template <class Handler>
struct Waiter final : WaiterBase {
    using Executor = asio::associated_executor_t<Handler>;
    Handler handler;
    asio::executor_work_guard<Executor> work;

    explicit Waiter(Handler&& h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    void complete(std::error_code ec) override {
        auto ex = work.get_executor();
        asio::post(ex, [h = std::move(handler), ec]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
        work.reset();
    }
};

// Throws operation_aborted when the awaiting coroutine has been cancelled.
inline asio::awaitable<void> throw_if_cancelled() {
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

inline void complete_all(std::list<Waiters::Entry>&& list, std::error_code ec = {}) {
    for (auto& e : list) e.w->complete(ec);
}

// Completes at once when ready(state) holds (under the lock), else waits
// until a waker completes it or the wait is cancelled.
template <class State, class Ready, class Token>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, Token&& token,
                      Waiters State::*list = &State::waiters) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = std::move(state), ready = std::move(ready), list](auto handler) mutable {
            std::unique_lock lock(state->mu);
            if (ready(*state)) {
                lock.unlock();
                Waiter<decltype(handler)>(std::move(handler)).complete({});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            Waiters& waiters = (*state).*list;
            const std::uint64_t id = waiters.next_id++;
            if (slot.is_connected()) {
                std::weak_ptr<State> weak = state;
                slot.assign([weak, id, list](asio::cancellation_type) {
                    auto s = weak.lock();
                    if (!s) return;
                    std::unique_ptr<WaiterBase> w;
                    {
                        std::lock_guard g(s->mu);
                        w = ((*s).*list).take(id);
                    }
                    if (w) w->complete(asio::error::operation_aborted);
                });
            }
            waiters.list.push_back({id, std::make_unique<Waiter<decltype(handler)>>(std::move(handler))});
        },
        token);
}

}  // namespace detail

// Wakes one waiter, or keeps one wake-up for the next wait when nobody waits;
// `notify_waiters` wakes everyone waiting now and keeps nothing. A wake-up
// handed to a wait that is being cancelled (it lost a race) is not kept:
// callers re-check their own state rather than count wake-ups.
class Notify {
public:
    Notify() : s_(std::make_shared<State>()) {}

    void notify_one() {
        std::unique_ptr<detail::WaiterBase> w;
        {
            std::lock_guard g(s_->mu);
            w = s_->waiters.take_one();
            if (!w) s_->permit = true;
        }
        if (w) w->complete({});
    }
    void notify_waiters() {
        std::list<detail::Waiters::Entry> all;
        {
            std::lock_guard g(s_->mu);
            all = s_->waiters.take_all();
        }
        detail::complete_all(std::move(all));
    }
    // Takes a kept wake-up without waiting.
    bool try_take() {
        std::lock_guard g(s_->mu);
        return std::exchange(s_->permit, false);
    }
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {}) {
        return detail::async_wait_until(
            s_,
            [](State& s) {
                if (!s.permit) return false;
                s.permit = false;
                return true;
            },
            std::forward<Token>(token));
    }

private:
    struct State : detail::Guarded {
        bool permit = false;
    };
    std::shared_ptr<State> s_;
};

// A mutex for coroutines. Waiters get it first come, first served, and a
// cancelled wait takes nothing.
class AsyncMutex {
    struct State : detail::Guarded {
        bool locked = false;  // always true while anyone waits
    };
    // Under the state's lock: takes it when free.
    static bool take(State& s) {
        if (s.locked) return false;
        s.locked = true;
        return true;
    }

public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!s_) return;
            std::unique_ptr<detail::WaiterBase> next;
            {
                std::lock_guard g(s_->mu);
                // Handed straight to the oldest waiter, so nobody can overtake it.
                next = s_->waiters.take_one();
                if (!next) s_->locked = false;
            }
            if (next) next->complete({});
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    AsyncMutex() : s_(std::make_shared<State>()) {}

    asio::awaitable<Guard> lock() {
        auto s = s_;
        co_await detail::async_wait_until(s, &AsyncMutex::take, asio::use_awaitable);
        // Granted, either at once or by a handover: from here the guard owns
        // it. Nothing is awaited before it exists, so a cancellation that
        // comes with the grant cannot lose the lock.
        co_return Guard(std::move(s));
    }
    std::optional<Guard> try_lock() {
        std::lock_guard g(s_->mu);
        if (!take(*s_)) return std::nullopt;
        return Guard(s_);
    }
    // How many wait for it now.
    std::size_t waiting() const {
        std::lock_guard g(s_->mu);
        return s_->waiters.size();
    }

private:
    std::shared_ptr<State> s_;
};

// A FIFO queue between many senders and one receiver, optionally bounded.
// It closes for the receiver when every Sender is gone, and for senders when
// the Receiver is gone.
template <class T>
class Channel {
    struct State : detail::Guarded {
        std::deque<T> items;
        std::size_t capacity = 0;  // 0: unbounded
        std::size_t senders = 0;
        bool receiver = true;
        detail::Waiters room;  // senders waiting for room
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { detach(); }

        // Without waiting; the item comes back when the queue is full or
        // the receiver is gone.
        std::optional<T> try_send(T item) {
            std::unique_ptr<detail::WaiterBase> w;
            {
                std::lock_guard g(s_->mu);
                if (!s_->receiver || (s_->capacity && s_->items.size() >= s_->capacity)) return item;
                s_->items.push_back(std::move(item));
                w = s_->waiters.take_one();
            }
            if (w) w->complete({});
            return std::nullopt;
        }
        // Waits for room; the item comes back (nullopt otherwise) when the
        // receiver is gone. A cancelled wait throws without queueing the
        // item, and the item, the send's own argument, is destroyed with it.
        asio::awaitable<std::optional<T>> send(T item) {
            for (;;) {
                auto back = try_send(std::move(item));
                if (!back) co_return std::nullopt;
                if (closed()) co_return back;
                item = std::move(*back);
                co_await wait_room();
            }
        }
        bool closed() const {
            std::lock_guard g(s_->mu);
            return !s_->receiver;
        }
        explicit operator bool() const { return s_ != nullptr; }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        void attach() {
            if (!s_) return;
            std::lock_guard g(s_->mu);
            ++s_->senders;
        }
        void detach() {
            if (!s_) return;
            std::list<detail::Waiters::Entry> wake;
            {
                std::lock_guard g(s_->mu);
                if (--s_->senders == 0) wake = s_->waiters.take_all();
            }
            detail::complete_all(std::move(wake));
            s_.reset();
        }
        void pass_room_on() {
            std::unique_ptr<detail::WaiterBase> w;
            {
                std::lock_guard g(s_->mu);
                if (s_->items.size() < s_->capacity) w = s_->room.take_one();
            }
            if (w) w->complete({});
        }
        asio::awaitable<void> wait_room() {
            // Room, or no receiver: both end the wait.
            co_await detail::async_wait_until(
                s_, [](State& s) { return !s.receiver || s.items.size() < s.capacity; },
                asio::use_awaitable_t<>{}, &State::room);
            // Woken for a freed slot but cancelled meanwhile: the slot goes
            // to the next waiter, never unnoticed.
            const auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                pass_room_on();
                throw asio::system_error(asio::error::operation_aborted);
            }
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        std::optional<T> try_recv() {
            std::unique_ptr<detail::WaiterBase> w;
            std::optional<T> out;
            {
                std::lock_guard g(s_->mu);
                if (s_->items.empty()) return std::nullopt;
                out.emplace(std::move(s_->items.front()));
                s_->items.pop_front();
                // One freed slot, one sender woken: waking every waiter for
                // each item costs the square of their number. A woken sender
                // that was cancelled meanwhile passes the slot on.
                if (s_->capacity) w = s_->room.take_one();
            }
            if (w) w->complete({});
            return out;
        }
        // No item left and no sender either.
        bool finished() const {
            std::lock_guard g(s_->mu);
            return s_->items.empty() && s_->senders == 0;
        }
        std::size_t size() const {
            std::lock_guard g(s_->mu);
            return s_->items.size();
        }
        // Completes when an item is queued or the last sender is gone;
        // takes nothing.
        template <class Token = asio::use_awaitable_t<>>
        auto async_wait_ready(Token&& token = {}) {
            return detail::async_wait_until(
                s_, [](State& s) { return !s.items.empty() || s.senders == 0; }, std::forward<Token>(token));
        }
        // The next item, or nullopt once every sender is gone and the queue
        // is empty. Cancel-safe.
        asio::awaitable<std::optional<T>> recv() {
            for (;;) {
                if (auto x = try_recv()) co_return x;
                if (finished()) co_return std::nullopt;
                co_await async_wait_ready();
                // A wake-up that raced a cancellation must not take the item:
                // the canceller's side has already moved on without it.
                co_await detail::throw_if_cancelled();
            }
        }
        // Refuses further items; what is queued is dropped, waiting senders
        // are woken to see it.
        void close() {
            if (!s_) return;
            std::list<detail::Waiters::Entry> wake;
            std::deque<T> dropped;
            {
                std::lock_guard g(s_->mu);
                s_->receiver = false;
                dropped.swap(s_->items);
                wake = s_->room.take_all();
            }
            detail::complete_all(std::move(wake));
            s_.reset();
        }
        explicit operator bool() const { return s_ != nullptr; }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    // capacity 0: unbounded.
    static std::pair<Sender, Receiver> create(std::size_t capacity = 0) {
        auto s = std::make_shared<State>();
        s->capacity = capacity;
        return {Sender(s), Receiver(s)};
    }
};

// One value from one sender to one receiver. A sender dropped without
// sending, or a receiver dropped before the value came, closes it.
template <class T>
class Oneshot {
    struct State : detail::Guarded {
        std::optional<T> value;
        bool sender = true;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { drop(); }
        // False (value dropped) when the receiver is gone.
        bool send(T v) {
            if (!s_) return false;
            std::list<detail::Waiters::Entry> wake;
            bool ok;
            {
                std::lock_guard g(s_->mu);
                ok = s_->receiver;
                if (ok) s_->value.emplace(std::move(v));
                s_->sender = false;
                wake = s_->waiters.take_all();
            }
            detail::complete_all(std::move(wake));
            s_.reset();
            return ok;
        }
        bool receiver_gone() const {
            std::lock_guard g(s_->mu);
            return !s_->receiver;
        }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void drop() {
            if (!s_) return;
            std::list<detail::Waiters::Entry> wake;
            {
                std::lock_guard g(s_->mu);
                s_->sender = false;
                wake = s_->waiters.take_all();
            }
            detail::complete_all(std::move(wake));
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                drop();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The value, or nullopt when the sender went away without one.
        asio::awaitable<std::optional<T>> recv() {
            co_await detail::async_wait_until(
                s_, [](State& s) { return s.value.has_value() || !s.sender; }, asio::use_awaitable_t<>{});
            co_await detail::throw_if_cancelled();
            std::lock_guard g(s_->mu);
            std::optional<T> out = std::move(s_->value);
            s_->value.reset();
            co_return out;
        }
        // Without waiting: the value if it is there.
        std::optional<T> try_recv() {
            std::lock_guard g(s_->mu);
            std::optional<T> out = std::move(s_->value);
            s_->value.reset();
            return out;
        }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void drop() {
            if (!s_) return;
            std::lock_guard g(s_->mu);
            s_->receiver = false;
            s_->value.reset();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vostrel_net::coro
