#pragma once
// Spawned tasks, and memory for the operations of recurring waits.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include "net/coro.hpp"

namespace vostrel_net {

// Memory for the operations of one recurring wait, so that waiting again
// after each completion allocates nothing: an operation's memory is freed
// before its handler runs, but the next wait may start while a completion
// is still on its way, hence two blocks. A larger request, or a third at
// once, goes to the heap. Blocks are taken and given back from any thread.
class HandlerMemory {
public:
    static constexpr std::size_t BLOCK = 512;

    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t n) {
        if (n <= BLOCK)
            for (auto& b : blocks_)
                if (!b.used.exchange(true, std::memory_order_acquire)) return b.bytes;
        return ::operator new(n);
    }
    void deallocate(void* p) {
        for (auto& b : blocks_)
            if (p == b.bytes) {
                b.used.store(false, std::memory_order_release);
                return;
            }
        ::operator delete(p);
    }

private:
    struct Block {
        alignas(std::max_align_t) unsigned char bytes[BLOCK];
        std::atomic<bool> used{false};
    };
    std::array<Block, 2> blocks_;
};

// The associated allocator of a handler whose operations use a
// HandlerMemory.
template <class T>
struct HandlerAllocator {
    using value_type = T;
    HandlerMemory* memory;

    explicit HandlerAllocator(HandlerMemory& m) noexcept : memory(&m) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U>& o) noexcept : memory(o.memory) {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
    template <class U>
    bool operator==(const HandlerAllocator<U>& o) const noexcept {
        return memory == o.memory;
    }
};

// A spawned coroutine that can be aborted: terminal cancellation reaches its
// current wait, which throws, so the coroutine unwinds at its next
// suspension point.
class Task {
public:
    struct State {
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        std::exception_ptr fault;  // set when the body ended by an exception other than cancellation
        std::function<void()> on_finish;
        coro::Notify done;

        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    };

    Task() = default;
    explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // Safe from any thread; does nothing once the task has finished.
    void abort() const {
        if (!s_ || s_->finished.load()) return;
        asio::dispatch(s_->strand, [s = s_] {
            if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
        });
    }
    bool finished() const { return !s_ || s_->finished.load(); }
    // Waits until the body has ended; true when it ended by a fault.
    asio::awaitable<bool> wait() const {
        while (s_ && !s_->finished.load()) co_await s_->done.async_wait();
        co_return s_ && s_->fault != nullptr;
    }
    const std::shared_ptr<State>& state() const { return s_; }

private:
    std::shared_ptr<State> s_;
};

bool is_cancellation(std::exception_ptr e);

// Runs body on a strand of its own (or the given one) and hands back its
// handle. `on_finish`, if set, runs on the task's strand when it ends.
template <class Body>
Task spawn(asio::strand<asio::any_io_executor> strand, Body body, std::function<void()> on_finish = {}) {
    auto s = std::make_shared<Task::State>(strand);
    s->on_finish = std::move(on_finish);
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                       if (e && !is_cancellation(e)) s->fault = e;
                       s->finished.store(true);
                       if (s->on_finish) s->on_finish();
                       s->done.notify_one();
                   }));
    return Task(s);
}

template <class Body>
Task spawn(asio::any_io_executor ex, Body body, std::function<void()> on_finish = {}) {
    return spawn(asio::make_strand(ex), std::move(body), std::move(on_finish));
}

// Tasks owned together: dropping the set aborts what still runs.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(TaskSet&&) = default;
    TaskSet& operator=(TaskSet&&) = default;
    ~TaskSet() { abort_all(); }

    std::uint64_t add(Task t) {
        const auto id = next_++;
        tasks_.emplace(id, std::move(t));
        return id;
    }
    void abort(std::uint64_t id) {
        auto it = tasks_.find(id);
        if (it != tasks_.end()) it->second.abort();
    }
    // Forgets every task that has finished.
    void reap() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->second.finished()) it = tasks_.erase(it);
            else ++it;
        }
    }
    void abort_all() {
        for (auto& [id, t] : tasks_) t.abort();
        tasks_.clear();
    }
    std::size_t size() const { return tasks_.size(); }

private:
    std::map<std::uint64_t, Task> tasks_;
    std::uint64_t next_ = 0;
};

}  // namespace vostrel_net
