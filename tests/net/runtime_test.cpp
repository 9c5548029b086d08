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
// that, the reactor sleeps through the old expiry: the worker wakes only for
// the jobs posted to it.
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
    const int rounds = 12;
    // One wake-up for each job posted after the first; a stale expiry adds
    // one a round. A busy machine may add some (a lock the worker found
    // taken), never half a round's worth in each of three windows.
    const long most = rounds + 1 + rounds / 2;
    long fewest = -1;
    for (int window = 0; window < 3 && (fewest < 0 || fewest > most); ++window) {
        const long before = on_worker(*rt, sleeps_of_this_thread);
        for (int i = 0; i < rounds; ++i) {
            on_worker(*rt, [&] {
                timer->expires_after(40ms);
                timer->async_wait([](std::error_code) {});
                timer->expires_after(1h);
                timer->async_wait([](std::error_code) {});
                rt->timer_resync().request();
                return 0;
            });
            // Well past the old expiry.
            std::this_thread::sleep_for(120ms);
        }
        const long wakes = on_worker(*rt, sleeps_of_this_thread) - before;
        if (fewest < 0 || wakes < fewest) fewest = wakes;
    }
    EXPECT_LE(fewest, most);
    on_worker(*rt, [&] {
        timer.reset();
        other.reset();
        return 0;
    });
}

}  // namespace

namespace {

using vostrel_net::WakeBoard;

// A loop's wake-up joins the earliest one another loop is to make within its
// slack after its deadline, its planned one or the round after, or one it
// makes anyway within the slack, and is never earlier than the deadline.
// What it planned is what the next loop joins.
TEST(WakeBoard, PlansJoinTheEarliestWakeUpWithinTheSlack) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const auto slack = std::chrono::milliseconds(100);
    struct Case {
        const char* what;
        std::vector<int> planned;  // other loops' wake-ups, ms
        int deadline;
        int want;
        std::optional<int> own = std::nullopt;  // the loop's own later wake-up
        bool ticks = true;                      // the others planned with a slack
        int now = 0;
        bool recur = true;  // what they planned was a probe tick
    };
    const Case cases[] = {
        {"alone", {}, 500, 500},
        {"one within the slack", {550}, 500, 550},
        {"the earliest of two within", {580, 530}, 500, 530},
        {"one beyond the slack", {601}, 500, 500},
        {"one before the deadline: never early", {450}, 500, 500},
        {"one at the deadline", {500}, 500, 500},
        // Planned 200 ms ahead, so taken to recur 200 ms later.
        {"the round after another's wake-up", {200}, 380, 400},
        {"the round after, beyond the slack", {200}, 280, 280},
        {"no round after a deadline kept exactly", {200}, 380, 380, std::nullopt, false},
        {"no round after a wake-up that is due", {200}, 380, 380, std::nullopt, true, 200},
        {"no round after a push-pull or reconnect round", {200}, 380, 380, std::nullopt, true, 0, false},
        {"its own within the slack", {}, 500, 560, 560},
        {"another's sooner than its own", {530}, 500, 530, 560},
        {"its own sooner than another's", {590}, 500, 560, 560},
        {"its own beyond the slack", {}, 500, 500, 601},
        {"its own before the deadline", {}, 500, 500, 450},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WakeBoard board;
        for (int p : c.planned) {
            const auto place = board.join();
            // A slack too short to join anything marks a tick.
            EXPECT_EQ(board.plan(place, t0, at(p), std::chrono::nanoseconds(c.ticks ? 1 : 0), std::nullopt,
                                 c.recur),
                      at(p));
        }
        const auto mine = board.join();
        const auto own = c.own ? std::optional(at(*c.own)) : std::nullopt;
        EXPECT_EQ(board.plan(mine, at(c.now), at(c.deadline), slack, own), at(c.want));
        EXPECT_EQ(board.plan(board.join(), at(c.now), at(c.want), slack), at(c.want));
    }
}

// Two loops of one runtime whose probe rounds were drawn at any offset
// within a round come to share their wake-ups, each planning its next tick a
// round after it was served, as a loop does.
TEST(WakeBoard, TwoLoopsRoundsMeetWhateverTheirOffset) {
    const auto round = std::chrono::milliseconds(1000);
    const auto slack = vostrel_net::actor::wake_slack(vostrel_core::Duration::from_secs(1));
    const auto t0 = std::chrono::steady_clock::now();
    for (int offset : {30, 250, 450, 500, 550, 750, 970}) {
        SCOPED_TRACE(offset);
        WakeBoard board;
        const std::size_t place[2] = {board.join(), board.join()};
        WakeBoard::TimePoint wake[2];
        wake[0] = board.plan(place[0], t0, t0 + round, slack, std::nullopt, true);
        const auto b0 = t0 + std::chrono::milliseconds(offset);
        wake[1] = board.plan(place[1], b0, b0 + round, slack, std::nullopt, true);
        for (int served = 0; served < 8 && wake[0] != wake[1]; ++served) {
            const int i = wake[0] <= wake[1] ? 0 : 1;
            board.clear(place[i]);
            wake[i] = board.plan(place[i], wake[i], wake[i] + round, slack, std::nullopt, true);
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
    const auto t0 = std::chrono::steady_clock::now();
    const auto slack = std::chrono::milliseconds(100);
    WakeBoard board;
    const auto a = board.join(), b = board.join(), c = board.join();
    board.plan(a, t0, t0 + std::chrono::milliseconds(50), {});
    board.plan(b, t0, t0 + std::chrono::milliseconds(60), {});
    board.clear(a);
    board.leave(b);
    EXPECT_EQ(board.plan(c, t0, t0, slack), t0);
    // A place given up is handed out again, with nothing planned.
    const auto d = board.join();
    EXPECT_EQ(d, b);
    EXPECT_EQ(board.plan(c, t0, t0, slack), t0);
}

}  // namespace
