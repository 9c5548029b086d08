/*
 * Tests that AsyncMutex grants the lock to queued coroutines in arrival order, and that try_lock
 * never jumps ahead of a queued waiter. They also check that a cancelled waiter leaves the queue
 * without being granted, and that a release racing a cancel neither loses the lock nor lets two
 * holders in. Each test first takes the lock with try_lock so that spawned coroutines must queue.
 * It then polls waiting() until the queue has the expected length and releases by resetting the
 * guard. Exclusive counts holders across threads, and its peak must stay 1.
 */
#include "net/coro.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "net/tasks.hpp"
#include "runtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::runtime;
using vostrel_net_test::sleep;
using vostrel_net::coro::AsyncMutex;

// The waits here end within microseconds: asked often, so that the many
// rounds of a race stay quick.
template <class Cond>
bool soon(Cond cond) {
    return vostrel_net_test::eventually(cond, 10s, 100us);
}

// Counts holders at once; the highest count seen must stay 1.
struct Exclusive {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    void enter() {
        // On failure compare_exchange_weak reloads m, so the loop ends once most is at least n.
        // Example: a lone holder raises most from 0 to 1; a second holder entering before the
        // first leaves gives n = 2 and most 2, which fails the tests.
        const int n = ++now;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
    }
    void leave() { --now; }
};

// Coroutine bodies take their state as parameters: a lambda's captures would
// die with the closure before the coroutine runs.
struct Arrival {
    std::mutex mu;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    Exclusive ex;
};

// The guard is kept across a 1ms suspension, so a broken mutex would let another worker's waiter
// overlap here and raise ex.most. order and threads are shared by waiters resuming on different
// threads, hence the std::mutex.
asio::awaitable<void> arrive(AsyncMutex* m, Arrival* a, int i) {
    auto g = co_await m->lock();
    a->ex.enter();
    {
        std::lock_guard lk(a->mu);
        a->order.push_back(i);
        a->threads.insert(std::this_thread::get_id());
    }
    co_await sleep(1ms);
    a->ex.leave();
}

// got shows the grant reached this coroutine; the guard is held until the test sets release.
asio::awaitable<void> hold_until(AsyncMutex* m, std::atomic<bool>* got, std::atomic<bool>* release) {
    auto g = co_await m->lock();
    *got = true;
    while (!*release) co_await sleep(1ms);
}

// outcome: 1 when it got the lock, 2 when its wait was cancelled.
asio::awaitable<void> take_once(AsyncMutex* m, std::atomic<int>* outcome, Exclusive* ex) {
    // outcome 3 marks any other error. The exception is rethrown so the task still ends with it.
    try {
        auto g = co_await m->lock();
        if (ex) ex->enter();
        *outcome = 1;
        if (ex) ex->leave();
    } catch (const asio::system_error& e) {
        *outcome = e.code() == asio::error::operation_aborted ? 2 : 3;
        throw;
    }
}

TEST(AsyncMutex, WaitersFromManyThreadsGetItInArrivalOrder) {
    auto rt = runtime(4);
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    constexpr int N = 16;
    Arrival arrival;
    std::vector<vostrel_net::Task> tasks;
    for (int i = 0; i < N; ++i) {
        // Each on a strand of its own, so they run on any worker.
        tasks.push_back(vostrel_net::spawn(rt->executor(), arrive(&m, &arrival, i)));
        // Waiting for the queue to reach i + 1 before spawning the next waiter fixes arrival order
        // as 0..N-1, which makes expected deterministic.
        ASSERT_TRUE(soon([&] { return m.waiting() == std::size_t(i + 1); }));
    }
    held.reset();
    ASSERT_TRUE(soon([&] {
        for (auto& t : tasks)
            if (!t.finished()) return false;
        return true;
    }));
    std::vector<int> expected(N);
    for (int i = 0; i < N; ++i) expected[i] = i;
    EXPECT_EQ(arrival.order, expected);
    EXPECT_EQ(arrival.ex.most.load(), 1);
    // At least two thread ids show that the handover crossed workers.
    EXPECT_GT(arrival.threads.size(), 1u);
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, TryLockNeverOvertakesAWaiter) {
    auto rt = runtime(2);
    AsyncMutex m;
    {
        auto a = m.try_lock();
        ASSERT_TRUE(a);
        // A second try_lock fails while a guard lives; leaving the block frees it again.
        EXPECT_FALSE(m.try_lock());
    }
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::atomic<bool> got{false}, release{false};
    auto task = vostrel_net::spawn(rt->executor(), hold_until(&m, &got, &release));
    ASSERT_TRUE(soon([&] { return m.waiting() == 1; }));
    EXPECT_FALSE(m.try_lock());
    held.reset();
    // Handed over: between the release and the waiter's wake-up nobody else
    // may take it.
    EXPECT_FALSE(m.try_lock());
    ASSERT_TRUE(soon([&] { return got.load(); }));
    EXPECT_FALSE(m.try_lock());
    release = true;
    ASSERT_TRUE(soon([&] { return task.finished(); }));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterTakesNothingAndKeepsNoPlace) {
    auto rt = runtime(2);
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::atomic<int> a_outcome{0}, b_outcome{0};
    auto a = vostrel_net::spawn(rt->executor(), take_once(&m, &a_outcome, nullptr));
    ASSERT_TRUE(soon([&] { return m.waiting() == 1; }));
    auto b = vostrel_net::spawn(rt->executor(), take_once(&m, &b_outcome, nullptr));
    ASSERT_TRUE(soon([&] { return m.waiting() == 2; }));
    // a is cancelled while queued ahead of b; it must end with outcome 2 and leave b as the only
    // waiter.
    a.abort();
    ASSERT_TRUE(soon([&] { return a.finished(); }));
    EXPECT_EQ(a_outcome.load(), 2);
    EXPECT_EQ(m.waiting(), 1u);
    EXPECT_EQ(b_outcome.load(), 0);
    // The release must go to b, not to the cancelled a.
    held.reset();
    ASSERT_TRUE(soon([&] { return b.finished(); }));
    EXPECT_EQ(b_outcome.load(), 1);
    EXPECT_EQ(a_outcome.load(), 2);
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GrantRacingACancelIsNeverLostNorHeldTwice) {
    auto rt = runtime(4);
    AsyncMutex m;
    Exclusive ex;
    int got = 0, aborted = 0;
    constexpr int ROUNDS = 400;
    // Each round races a release on another thread against the waiter's cancel; either may win.
    for (int round = 0; round < ROUNDS; ++round) {
        auto held = m.try_lock();
        ASSERT_TRUE(held);
        std::atomic<int> outcome{0};  // 1 got it, 2 cancelled
        auto w = vostrel_net::spawn(rt->executor(), take_once(&m, &outcome, &ex));
        ASSERT_TRUE(soon([&] { return m.waiting() == 1; }));
        std::atomic<bool> go{false};
        std::thread releaser([&] {
            // Spinning on go starts the reset as close to abort() as possible.
            while (!go) {
            }
            held.reset();
            // Contend at once: a lock handed over and freed as well would be
            // taken here while the waiter holds it.
            for (int i = 0; i < 50; ++i) {
                if (auto g = m.try_lock()) {
                    ex.enter();
                    ex.leave();
                }
            }
        });
        go = true;
        w.abort();
        releaser.join();
        ASSERT_TRUE(soon([&] { return w.finished(); }));
        // 1 means the grant won and 2 means the cancel won; 0 or 3 fails the round.
        ASSERT_TRUE(outcome == 1 || outcome == 2) << outcome.load();
        (outcome == 1 ? got : aborted)++;
        // Whichever side won, the lock must now be free: not kept by a finished holder, nor
        // reserved for a waiter that is gone.
        ASSERT_TRUE(m.try_lock()) << "lock lost in round " << round;
        ASSERT_EQ(m.waiting(), 0u);
    }
    EXPECT_EQ(got + aborted, ROUNDS);
    EXPECT_EQ(ex.most.load(), 1);
    // The counts show whether both sides of the race were exercised.
    std::printf("grant won %d rounds, cancel won %d\n", got, aborted);
}

}  // namespace
