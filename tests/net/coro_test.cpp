#include "net/coro.hpp"

#include <gtest/gtest.h>

#include "net/cell.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/runtime.hpp"
#include "runtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::run;
using vostrel_net_test::runtime;
using vostrel_net_test::sleep;
using namespace asio::experimental::awaitable_operators;
using vostrel_net::coro::Channel;
using vostrel_net::coro::Notify;
using vostrel_net::coro::Oneshot;

TEST(Channel, ManySendersOneReceiverKeepsEachSendersOrder) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<std::pair<int, int>>::create();
    constexpr int SENDERS = 8, EACH = 2000;
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s)
        threads.emplace_back([tx = tx, s]() mutable {
            for (int i = 0; i < EACH; ++i) ASSERT_FALSE(tx.try_send({s, i}).has_value());
        });
    tx = {};  // only the threads' copies keep it open
    const auto counts =
        run(*rt, [](Channel<std::pair<int, int>>::Receiver r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> next(SENDERS, 0);
            while (auto item = co_await r.recv()) {
                EXPECT_EQ(item->second, next[item->first]);
                ++next[item->first];
            }
            co_return next;
        }(std::move(rx)));
    for (auto& t : threads) t.join();
    for (int c : counts) EXPECT_EQ(c, EACH);
}

TEST(Channel, BoundedSenderWaitsForRoom) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<int>::create(2);
    ASSERT_FALSE(tx.try_send(1));
    ASSERT_FALSE(tx.try_send(2));
    ASSERT_EQ(tx.try_send(3).value(), 3);  // full
    std::atomic<bool> sent{false};
    asio::co_spawn(
        asio::make_strand(rt->io()),
        [&, tx = tx]() mutable -> asio::awaitable<void> {
            auto back = co_await tx.send(3);
            EXPECT_FALSE(back.has_value());
            sent = true;
        },
        asio::detached);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(vostrel_net_test::eventually([&] { return sent.load(); }));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Channel, GoneReceiverGivesTheItemBackAndWakesWaitingSenders) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<std::string>::create(1);
    ASSERT_FALSE(tx.try_send("a"));
    std::promise<std::optional<std::string>> back;
    asio::co_spawn(
        asio::make_strand(rt->io()),
        [&, tx = tx]() mutable -> asio::awaitable<void> { back.set_value(co_await tx.send("b")); },
        asio::detached);
    std::this_thread::sleep_for(20ms);
    rx.close();
    auto f = back.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::optional<std::string>("b"));
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.try_send("c"), std::optional<std::string>("c"));
}

TEST(Channel, CancelledReceiveTakesNothing) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<int>::create();
    auto result = run(*rt, [](Channel<int>::Receiver& r) -> asio::awaitable<int> {
        // The receive loses the race with a short timer and is cancelled.
        auto first = co_await (r.recv() || sleep(20ms));
        EXPECT_EQ(first.index(), 1u);
        co_return 0;
    }(rx));
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(tx.try_send(42));
    EXPECT_EQ(rx.try_recv().value(), 42);
}

TEST(Channel, CancelledSendQueuesNothing) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<int>::create(1);
    ASSERT_FALSE(tx.try_send(1));
    const auto r = run(*rt, [](Channel<int>::Sender& s) -> asio::awaitable<std::size_t> {
        auto first = co_await (s.send(2) || sleep(20ms));
        co_return first.index();
    }(tx));
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_FALSE(rx.try_recv().has_value());
}

// What a cancelled send does not do: hand the item back. It is the send's
// own argument and goes with the cancelled coroutine.
TEST(Channel, CancelledSendDestroysItsItem) {
    auto rt = runtime(4);
    auto [tx, rx] = Channel<std::shared_ptr<int>>::create(1);
    ASSERT_FALSE(tx.try_send(std::make_shared<int>(1)));
    auto item = std::make_shared<int>(2);
    const std::weak_ptr<int> watch = item;
    const auto r = run(*rt,
                       [](Channel<std::shared_ptr<int>>::Sender& s,
                          std::shared_ptr<int> it) -> asio::awaitable<std::size_t> {
                           auto first = co_await (s.send(std::move(it)) || sleep(20ms));
                           co_return first.index();
                       }(tx, std::move(item)));
    EXPECT_EQ(r, 1u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(rx.size(), 1u);
}

// Senders waiting for room on one io_context, each sending its index.
struct Waiting {
    asio::io_context io;
    Channel<int>::Sender tx;
    Channel<int>::Receiver rx;
    std::vector<asio::cancellation_signal> cancel;
    std::vector<int> done;  // 1 sent, 2 cancelled

    Waiting(int senders) : cancel(senders), done(senders, 0) {
        auto [t, r] = Channel<int>::create(1);
        tx = std::move(t);
        rx = std::move(r);
        EXPECT_FALSE(tx.try_send(-1));
        for (int i = 0; i < senders; ++i)
            asio::co_spawn(
                io, tx.send(i),
                asio::bind_cancellation_slot(cancel[i].slot(),
                                             [this, i](std::exception_ptr e, auto) { done[i] = e ? 2 : 1; }));
        io.poll();  // every sender now waits
    }
};

// Each freed slot wakes one waiting sender: draining W waiters runs a number
// of handlers in proportion to W, not to W squared.
TEST(Channel, AFreedSlotWakesOneWaitingSender) {
    constexpr int W = 200;
    Waiting w(W);
    std::size_t handlers = 0;
    std::vector<int> got;
    while (auto item = w.rx.try_recv()) {
        got.push_back(*item);
        handlers += w.io.poll();
    }
    ASSERT_EQ(got.size(), std::size_t(W + 1));
    for (int i = 0; i < W; ++i) EXPECT_EQ(got[i + 1], i);
    EXPECT_LT(handlers, std::size_t(10 * W));
}

// The sender woken for a slot is cancelled before it runs: it passes the slot
// on, so the next waiter still gets it.
TEST(Channel, AWokenSenderCancelledMeanwhilePassesTheSlotOn) {
    Waiting w(2);
    EXPECT_EQ(w.rx.try_recv().value(), -1);  // wakes sender 0
    w.cancel[0].emit(asio::cancellation_type::terminal);
    w.io.poll();
    EXPECT_EQ(w.done, (std::vector<int>{2, 1}));
    EXPECT_EQ(w.rx.try_recv().value(), 1);
}

// A wake-up handed to a wait that is then cancelled (as the losing branch of
// a race is) completes that wait and is not kept for the next one.
TEST(Notify, WakeUpHandedToAWaitThatIsThenCancelledIsNotKept) {
    asio::io_context io;
    Notify n;
    asio::cancellation_signal cancel;
    std::optional<std::error_code> result;
    n.async_wait(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](std::error_code ec) { result = ec; })));
    n.notify_one();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result) << result->message();
    EXPECT_FALSE(n.try_take());
}

TEST(Oneshot, ValueSenderGoneAndReceiverGone) {
    auto rt = runtime(4);
    {
        auto [tx, rx] = Oneshot<int>::create();
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.send(7));
        });
        EXPECT_EQ(run(*rt, rx.recv()), std::optional<int>(7));
        t.join();
    }
    {
        auto [tx, rx] = Oneshot<int>::create();
        std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
        EXPECT_EQ(run(*rt, rx.recv()), std::nullopt);
        t.join();
    }
    {
        auto [tx, rx] = Oneshot<int>::create();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Notify, KeepsOneWakeUpButNotifyWaitersKeepsNone) {
    auto rt = runtime(4);
    Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    const auto got = run(*rt, [](Notify& nn) -> asio::awaitable<std::size_t> {
        co_await nn.async_wait();  // the stored permit
        auto second = co_await (nn.async_wait() || sleep(30ms));
        co_return second.index();
    }(n));
    EXPECT_EQ(got, 1u);  // only one was kept

    n.notify_waiters();  // nobody waits: nothing kept
    const auto none = run(*rt, [](Notify& nn) -> asio::awaitable<std::size_t> {
        auto r = co_await (nn.async_wait() || sleep(30ms));
        co_return r.index();
    }(n));
    EXPECT_EQ(none, 1u);

    // The waiters share a strand, so a job posted to it after them runs
    // once all three wait, however late the machine runs them.
    std::atomic<int> woken{0};
    auto strand = asio::make_strand(rt->io());
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                co_await n.async_wait();
                ++woken;
            },
            asio::detached);
    std::promise<void> waiting;
    asio::post(strand, [&] { waiting.set_value(); });
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(woken.load(), 0);
    n.notify_waiters();
    EXPECT_TRUE(vostrel_net_test::eventually([&] { return woken.load() == 3; }))
        << woken.load() << " of 3 woken";
}

// Readers on other threads always see a whole published value, never a torn
// or freed one, and in the order it was published. Under ThreadSanitizer this
// is what reported libstdc++ 12's std::atomic<std::shared_ptr>.
TEST(Cell, ReadersSeeWholeValuesInPublishOrder) {
    struct Value {
        std::uint64_t n;
        std::vector<std::uint64_t> copies;  // all equal to n
    };
    vostrel_net::Cell<Value> cell(std::make_shared<const Value>(Value{0, std::vector<std::uint64_t>(16, 0)}));
    constexpr std::uint64_t LAST = 20000;
    std::atomic<bool> torn{false}, backwards{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::uint64_t seen = 0;
            while (seen < LAST) {
                const auto v = cell.load();
                for (auto c : v->copies)
                    if (c != v->n) torn = true;
                if (v->n < seen) backwards = true;
                seen = v->n;
            }
        });
    for (std::uint64_t n = 1; n <= LAST; ++n)
        cell.store(std::make_shared<const Value>(Value{n, std::vector<std::uint64_t>(16, n)}));
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_FALSE(backwards.load());
    EXPECT_EQ(cell.load()->n, LAST);
}

}  // namespace
