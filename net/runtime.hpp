#pragma once
// The asynchronous runtime every node of a process shares: an io_context run
// by a fixed number of worker threads, and a blocking pool that grows on
// demand, up to a modest cap, for work that may block (name lookups,
// hand-backs to Python). Every thread either starts is named "vostrel-io".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "net/wake.hpp"
#include "platform/expected.hpp"

namespace vostrel_net {

class BlockingPool {
public:
    // Threads at most, and how many of them may run lookups at once: a
    // lookup can block until the resolver gives up, and a resolver outage
    // must not leave the short jobs (hand-backs to asyncio) without a thread.
    static constexpr std::size_t MAX_THREADS = 64;
    static constexpr std::size_t LOOKUP_SHARE = 16;

    BlockingPool();
    // Closes it.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Runs job on a pool thread, starting one when none is idle and the
    // pool is below its cap (else the job waits for a running thread).
    // False, with the job left to the caller, when the pool has no thread
    // and none can be started, or is closed.
    bool try_submit(std::function<void()>& job);
    // As try_submit; a job that cannot run is dropped (its captures are
    // released, which is how its waiter learns of the failure).
    void submit(std::function<void()> job);
    // A job that may block for long (a name lookup): it runs once fewer than
    // LOOKUP_SHARE lookups do, and queued ones go after every other job. One
    // that cannot run is dropped as by submit.
    void submit_lookup(std::function<void()> job);
    // Takes no job any more, drops the queued ones and waits until no
    // thread is inside one: a lookup that hangs holds it until the resolver
    // gives up. Never called from a job of this pool.
    void close();
    std::size_t threads() const;

private:
    struct State;
    enum class Kind : bool { Job, Lookup };
    bool start(std::function<void()>& job, Kind kind);
    static void run(const std::shared_ptr<State>& s, std::function<void()> first, Kind kind);
    std::shared_ptr<State> s_;
};

// The wake-ups the event loops of a runtime plan (net/wake.hpp decides
// each): what one loop plans is what the others may join. A loop whose plan
// recurs (a probe tick) is taken to wake again as far after its planned
// wake-up as that was after the moment it planned it, so loops join the next
// round of others as well as their next wake-up; not once its wake-up is due,
// since it then plans its next round itself. Once together, loops stay
// together, since each plans its next deadline from the same moment.
class WakeBoard {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A place on the board (the one allocation), and its release.
    std::size_t join();
    void leave(std::size_t place);
    // The plan of a loop of `slack` whose timer expires at `armed`, at
    // `now`, for its deadlines `d`, offered the other places' wake-ups. It
    // becomes this place's plan.
    wake::Plan plan(std::size_t place, const wake::Deadlines& d, std::chrono::nanoseconds slack,
                    TimePoint now, TimePoint armed);
    // The place has no wake-up planned any more.
    void clear(std::size_t place);

private:
    // The distinct planned wake-ups ordered by time, each with how many
    // places planned it, and likewise the rounds after them (a probe tick's)
    // with the wake-up each follows: loops that share wake-ups share entries,
    // so a plan's lookups and updates cost the logarithm of the distinct
    // times, not of the loops. Every place brings one map node of each kind,
    // moved in and out, so planning allocates nothing after join.
    using Ats = std::map<TimePoint, std::size_t>;
    using Nexts = std::map<std::pair<TimePoint, TimePoint>, std::size_t>;
    struct Plan {
        bool at = false;    // in `ats_`
        bool next = false;  // in `nexts_`
        Ats::iterator at_it;
        Nexts::iterator next_it;
    };
    class Offers;
    void take_out(Plan& p);
    std::mutex mu_;
    std::vector<Plan> plans_;
    std::vector<std::size_t> free_;
    Ats ats_;
    // Keyed by the round after, rounded up to the millisecond as its plan
    // will be, and the wake-up it follows: one whose wake-up is due by a
    // plan's `now` is passed over, since that loop plans its next round
    // itself.
    Nexts nexts_;
    std::vector<Ats::node_type> spare_ats_;
    std::vector<Nexts::node_type> spare_nexts_;
};

// Asio's epoll reactor sets its timerfd when a timer becomes the first of
// its queue, not when the first is cancelled or moved behind another timer:
// the worker then still wakes at the old expiry, for nothing. A timer of a
// queue of its own is always that queue's first, so arming it makes the
// reactor set the timerfd afresh from every queue. The loops that moved
// theirs in one run of the worker share one such arming, made after the
// handlers already queued.
class TimerResync {
public:
    explicit TimerResync(asio::io_context& io) : io_(io), timer_(io.get_executor()) {}
    // After a timer's expiry was moved later.
    void request();
    // How many were made, for tests: a missed one only costs CPU.
    std::size_t requests() const { return requests_.load(std::memory_order_relaxed); }

private:
    void arm();
    // Asio keeps one timer queue per traits type: this one is the resync's
    // alone.
    struct Traits : asio::wait_traits<std::chrono::steady_clock> {};
    asio::io_context& io_;
    std::atomic<bool> pending_{false};
    std::atomic<std::size_t> requests_{0};
    std::mutex mu_;
    asio::basic_waitable_timer<std::chrono::steady_clock, Traits, asio::io_context::executor_type> timer_;
};

class Runtime {
public:
    // Starts `threads` workers (at least 1). An operating-system refusal to
    // start a thread is returned as its error.
    static vostrel_platform::expected<std::unique_ptr<Runtime>, std::error_code> create(std::size_t threads);
    ~Runtime();

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    BlockingPool& blocking() { return blocking_; }
    WakeBoard& wakes() { return wakes_; }
    TimerResync& timer_resync() { return resync_; }
    std::size_t threads() const { return workers_.size(); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime() = default;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    TimerResync resync_{io_};
    std::vector<std::thread> workers_;
    BlockingPool blocking_;
    WakeBoard wakes_;
};

// Names the calling thread "vostrel-io".
void name_this_thread();

}  // namespace vostrel_net
