// The runtime's blocking pool: lookups that hang take a bounded share of its
// threads, and the other jobs always find one.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "../core/config_support.hpp"
#include "net/actor.hpp"
#include "net/runtime.hpp"
#include "runtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vostrel_net_test;
using vostrel_net::BlockingPool;

TEST(BlockingPool, JobsFindAThreadWhileEveryLookupHangs) {
    BlockingPool pool;
    std::promise<void> resolver_back;
    std::shared_future<void> back = resolver_back.get_future().share();
    std::atomic<int> running{0}, most{0}, done{0};
    // Every thread the pool may have, asked for by lookups that hang.
    for (std::size_t i = 0; i < BlockingPool::MAX_THREADS; ++i) {
        pool.submit_lookup([&, back] {
            const int now = ++running;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            back.wait();
            --running;
            ++done;
        });
    }
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "a job waited behind the lookups";
    // The lookups wait their turn, and all run once the resolver answers.
    EXPECT_LE(most.load(), int(BlockingPool::LOOKUP_SHARE));
    resolver_back.set_value();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done < int(BlockingPool::MAX_THREADS) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done.load(), int(BlockingPool::MAX_THREADS));
    EXPECT_LE(most.load(), int(BlockingPool::LOOKUP_SHARE));
    EXPECT_LE(pool.threads(), BlockingPool::MAX_THREADS);
}

// A pool job that still runs when the runtime is torn down posts into its
// io_context: the teardown waits for it, so the post lands in a whole one.
TEST(Runtime, TeardownWaitsForThePoolJobsInside) {
    auto built = vostrel_net::Runtime::create(1);
    ASSERT_TRUE(built);
    std::unique_ptr<vostrel_net::Runtime> rt = std::move(*built);
    struct Shared {
        std::promise<void> inside, finished;
        std::promise<void> teardown;
        std::atomic<bool> torn_down{false};
        bool gone_before_post = false;
    };
    auto sh = std::make_shared<Shared>();
    auto began = sh->teardown.get_future().share();
    rt->blocking().submit([sh, began, &io = rt->io()] {
        sh->inside.set_value();
        began.wait();
        // Time enough for a teardown that does not wait to be over.
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (!sh->torn_down && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        sh->gone_before_post = sh->torn_down;
        asio::post(io, [] {});
        sh->finished.set_value();
    });
    sh->inside.get_future().wait();
    std::thread destroyer([&] {
        sh->teardown.set_value();
        rt.reset();
        sh->torn_down = true;
    });
    destroyer.join();
    ASSERT_EQ(sh->finished.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(sh->gone_before_post) << "the runtime was gone while a pool job still used it";
}

// A loop's timer moves later when an ack comes before its deadline. Told of
// that, the reactor sleeps through the old expiry: against a control in the
// same window, the same moves untold, the worker wakes about once a round
// less. Control and resync rounds alternate, so the machine's load lands on
// both alike.
TEST(TimerResync, AnExpiryMovedLaterWakesNobodyAtTheOldOne) {
    auto rt = runtime(1);
    auto timer = on_worker(*rt, [&] { return std::make_unique<asio::steady_timer>(rt->io()); });
    // Another loop's later deadline: the moved expiry is then not the
    // earliest, which is what leaves the reactor at the old one.
    auto other = on_worker(*rt, [&] {
        auto t = std::make_unique<asio::steady_timer>(rt->io(), 10min);
        t->async_wait([](std::error_code) {});
        return t;
    });
    const int rounds = 10;
    long best = -1, told = 0, untold = 0;
    for (int window = 0; window < 3 && best < rounds / 2; ++window) {
        long wakes[2] = {0, 0};
        for (int i = 0; i < rounds; ++i) {
            for (const bool tell : {true, false}) {
                const long before = on_worker(*rt, sleeps_of_this_thread);
                on_worker(*rt, [&] {
                    timer->expires_after(40ms);
                    timer->async_wait([](std::error_code) {});
                    timer->expires_after(1h);
                    timer->async_wait([](std::error_code) {});
                    if (tell) rt->timer_resync().request();
                    return 0;
                });
                // Well past the old expiry.
                std::this_thread::sleep_for(120ms);
                wakes[tell] += on_worker(*rt, sleeps_of_this_thread) - before;
            }
        }
        if (wakes[0] - wakes[1] > best) {
            best = wakes[0] - wakes[1];
            told = wakes[1];
            untold = wakes[0];
        }
    }
    EXPECT_GE(best, rounds / 2) << "wake-ups told " << told << ", untold " << untold << ", in " << rounds
                                << " rounds each";
    on_worker(*rt, [&] {
        timer.reset();
        other.reset();
        return 0;
    });
}

}  // namespace

namespace {

using vostrel_net::WakeBoard;
using vostrel_net::wake::Deadlines;

// Deadlines whose first is a probe tick, and one kept exactly.
Deadlines tick(WakeBoard::TimePoint at) { return {at, WakeBoard::TimePoint::max(), at, true}; }
Deadlines exact(WakeBoard::TimePoint at) { return {at, at, WakeBoard::TimePoint::max(), false}; }

// What the board offers a plan: the earliest wake-up another loop planned,
// or, for a probe tick, the round after it (as far after its wake-up as it
// was planned ahead), unless that loop is due and plans its next round
// itself. What a loop planned is what the next one joins.
TEST(WakeBoard, OffersTheEarliestPlannedWakeUpOrRoundAfter) {
    const auto t0 = vostrel_net::wake::ceil_ms(std::chrono::steady_clock::now());
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const auto slack = std::chrono::milliseconds(100);
    struct Case {
        const char* what;
        std::vector<int> planned;  // other loops' wake-ups, ms
        int deadline;
        int want;
        bool recur = true;  // what they planned was a probe tick
        int now = 0;
    };
    const Case cases[] = {
        {"alone", {}, 500, 500},
        {"the earliest of two", {580, 530}, 500, 530},
        {"one before the deadline: never early", {450}, 500, 500},
        {"one at the deadline", {500}, 500, 500},
        {"one beyond the reach", {601}, 500, 500},
        // Planned 200 ms ahead, so taken to recur 200 ms later.
        {"the round after another's probe tick", {200}, 380, 400},
        {"the round after, beyond the reach", {200}, 280, 280},
        {"no round after a plan that does not recur", {200}, 380, 380, false},
        {"no round after a loop that is due", {200}, 380, 380, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WakeBoard board;
        for (int p : c.planned) {
            // A slack too short to join anything: each keeps its own.
            const auto d = c.recur ? tick(at(p)) : exact(at(p));
            EXPECT_EQ(board.plan(board.join(), d, std::chrono::nanoseconds(1), t0, {}).at, at(p));
        }
        EXPECT_EQ(board.plan(board.join(), tick(at(c.deadline)), slack, at(c.now), {}).at, at(c.want));
        EXPECT_EQ(board.plan(board.join(), tick(at(c.want)), slack, at(c.now), {}).at, at(c.want));
    }
}

// Two loops of one runtime whose probe rounds were drawn at any offset
// within a round come to share their wake-ups, each planning its next tick a
// round after it was served, as a loop does.
TEST(WakeBoard, TwoLoopsRoundsMeetWhateverTheirOffset) {
    const auto round = std::chrono::milliseconds(1000);
    const auto slack = vostrel_net::actor::wake_slack(vostrel_core::Duration::from_secs(1));
    const auto t0 = vostrel_net::wake::ceil_ms(std::chrono::steady_clock::now());
    for (int offset : {30, 250, 450, 500, 550, 750, 970}) {
        SCOPED_TRACE(offset);
        WakeBoard board;
        const std::size_t place[2] = {board.join(), board.join()};
        WakeBoard::TimePoint wake[2];
        wake[0] = board.plan(place[0], tick(t0 + round), slack, t0, {}).at;
        const auto b0 = t0 + std::chrono::milliseconds(offset);
        wake[1] = board.plan(place[1], tick(b0 + round), slack, b0, {}).at;
        for (int served = 0; served < 8 && wake[0] != wake[1]; ++served) {
            const int i = wake[0] <= wake[1] ? 0 : 1;
            board.clear(place[i]);
            wake[i] = board.plan(place[i], tick(wake[i] + round), slack, wake[i], {}).at;
        }
        EXPECT_EQ(wake[0], wake[1]);
    }
}

// Half the shortest round, at most 500 ms: a push-pull or reconnect round
// that comes more often than the probe tick is never served a round late.
TEST(WakeSlack, HalfTheShortestRound) {
    using vostrel_core::Duration;
    struct Case {
        const char* what;
        Duration probe, push_pull, reconnect;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"the probe tick", Duration::from_millis(600), Duration::from_secs(30), Duration::from_secs(10),
         300ms},
        {"at most 500 ms", Duration::from_secs(5), Duration::from_secs(30), Duration::from_secs(10), 500ms},
        {"a shorter push-pull", Duration::from_secs(1), Duration::from_millis(200), Duration::from_secs(10),
         100ms},
        {"a shorter reconnect", Duration::from_secs(1), Duration::from_secs(30), Duration::from_millis(300),
         150ms},
        {"rounds turned off", Duration::from_millis(800), Duration{}, Duration{}, 400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cfg = vostrel_core::config::test_config(false);
        cfg.probe_interval = c.probe;
        cfg.push_pull_interval = c.push_pull;
        cfg.reconnect_interval = c.reconnect;
        EXPECT_EQ(vostrel_net::actor::wake_slack(cfg), c.want);
    }
}

TEST(WakeBoard, ClearedAndLeftPlansAreNotJoined) {
    const auto t0 = vostrel_net::wake::ceil_ms(std::chrono::steady_clock::now());
    const auto slack = std::chrono::milliseconds(100);
    WakeBoard board;
    const auto a = board.join(), b = board.join(), c = board.join();
    board.plan(a, exact(t0 + std::chrono::milliseconds(50)), {}, t0, {});
    board.plan(b, exact(t0 + std::chrono::milliseconds(60)), {}, t0, {});
    board.clear(a);
    board.leave(b);
    EXPECT_EQ(board.plan(c, tick(t0), slack, t0, {}).at, t0);
    // A place given up is handed out again, with nothing planned.
    const auto d = board.join();
    EXPECT_EQ(d, b);
    EXPECT_EQ(board.plan(c, tick(t0), slack, t0, {}).at, t0);
    // A wake-up two loops planned is offered while either still plans it,
    // and so is the round after it.
    const auto shared = t0 + std::chrono::milliseconds(40);
    for (const auto p : {a, d})
        board.plan(p, tick(shared), std::chrono::nanoseconds(1), t0 - std::chrono::milliseconds(40), {});
    board.clear(a);
    EXPECT_EQ(board.plan(c, tick(t0 + std::chrono::milliseconds(1)), slack, t0, {}).at, shared);
    EXPECT_EQ(board.plan(c, tick(t0 + std::chrono::milliseconds(100)), slack, t0, {}).at,
              t0 + std::chrono::milliseconds(120));
    board.clear(d);
    EXPECT_EQ(board.plan(c, tick(t0 + std::chrono::milliseconds(1)), slack, t0, {}).at,
              t0 + std::chrono::milliseconds(1));
}

}  // namespace
