/*
 * Checks the event hub through its public calls. A Hub copies each published batch into the queue
 * of every subscription that exists at that moment, and each queue is bounded by the hub's
 * capacity. A full queue drops its oldest events and reports how many with one EventsLost ahead of
 * what remains. Events are read without waiting through next, which yields an event, nothing or
 * closed, or by awaiting recv on a runtime; put_back returns a taken event. Most tests publish
 * user messages whose four payload bytes carry a number, so order and loss can be checked by
 * value.
 */
#include "net/events.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "net/runtime.hpp"
#include "runtime_support.hpp"
#include "support/counting_alloc.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::run;
using vostrel_net_test::runtime;
using vostrel_net_test::sleep;
using namespace asio::experimental::awaitable_operators;
using vostrel_net::events::Event;
using vostrel_net::events::Events;
using vostrel_net::events::Hub;
using vostrel_net::events::Member;
using vostrel_net::events::Next;
using vostrel_platform::SockAddr;
namespace engine = vostrel_core::event;

// Every test member shares this address, epoch and incarnation, so two members built from the same
// name compare equal and only the name tells them apart.
Member member(const std::string& name) {
    Member m;
    m.name = name;
    m.addr = SockAddr::v4({10, 0, 0, 1}, 7946);
    m.epoch = 9;
    m.incarnation = 3;
    return m;
}

// Event number i, recognisable by its payload.
Event user(std::uint32_t i) {
    // The number is stored low byte first across four payload bytes, so user(258) carries 2, 1, 0,
    // 0; number reverses this.
    return {Event::UserMessage{
        member("sender"),
        {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16), std::uint8_t(i >> 24)},
        false}};
}

// std::get throws bad_variant_access on any other kind of event, so callers must filter out loss
// notices before calling this.
std::uint32_t number(const Event& e) {
    const auto& d = std::get<Event::UserMessage>(e.v).data;
    return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
           std::uint32_t(d[3]) << 24;
}

// The range is half-open: users(2, 5) yields 2, 3 and 4, and from >= to yields an empty batch.
std::vector<Event> users(std::uint32_t from, std::uint32_t to) {
    std::vector<Event> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(user(i));
    return out;
}

// Everything a subscription yields without waiting, up to its first
// non-event; the second value tells whether that was closed.
std::pair<std::vector<Event>, bool> drain(Events& ev) {
    std::vector<Event> out;
    for (;;) {
        Next n = ev.next();
        if (auto* e = n.event()) {
            out.push_back(std::move(*e));
            continue;
        }
        // The first Next without an event ends the drain, whether the queue is only empty or the
        // subscription is closed, so the drain never blocks.
        return {std::move(out), n.closed()};
    }
}

// The notice a subscription yields in place of n dropped events.
Event lost(std::uint64_t n) { return {Event::EventsLost{n}}; }

TEST(Hub, FullQueueDropsOldestAndReportsTheLossFirst) {
    struct Case {
        std::size_t capacity;
        std::vector<std::uint32_t> batches;  // sizes, numbered on from 0
        std::uint64_t lost;
        std::uint32_t first_kept, end;
    };
    // Trace of {4, {2, 5}}: 0 and 1 fit, then the batch 2..6 pushes out 0, 1 and 2, so the reader
    // sees one loss of 3 followed by 3 to 6; end is exclusive.
    const Case cases[] = {
        {1, {3}, 2, 2, 3},
        {4, {10}, 6, 6, 10},
        {4, {3, 3}, 2, 2, 6},  // the loss spans batches
        {4, {2, 5}, 3, 3, 7},  // a batch bigger than the queue after a partial one
        {4, {1, 1, 1, 1, 1}, 1, 1, 5},
        {4, {4}, 0, 0, 4},  // exactly full: nothing lost
        {0, {2}, 1, 1, 2},  // capacity raised to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " batches " << c.batches.size());
        Hub hub(c.capacity);
        auto ev = hub.subscribe();
        std::uint32_t n = 0;
        for (auto size : c.batches) {
            hub.publish(users(n, n + size));
            n += size;
        }
        // A notice is expected only when something was dropped, and then as a single entry ahead
        // of every kept event.
        auto [got, closed] = drain(ev);
        std::vector<Event> want;
        if (c.lost) want.push_back(lost(c.lost));
        for (auto e : users(c.first_kept, c.end)) want.push_back(e);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(closed);
    }
}

TEST(Hub, LossCountRestartsAfterItWasReported) {
    Hub hub(2);
    auto ev = hub.subscribe();
    hub.publish(users(0, 5));
    // Five events into a queue of two leave 3 and 4 with a count of 3; once the notice is read the
    // count starts again, so the next overflow reports 1, not 4.
    EXPECT_EQ(ev.next().v, Next::Variant(lost(3)));
    hub.publish(users(5, 6));  // queue held 3, 4; now 4, 5
    auto [got, closed] = drain(ev);
    std::vector<Event> want{lost(1), user(4), user(5)};
    EXPECT_EQ(got, want);
}

TEST(Hub, EverySubscriptionGetsItsOwnCopyAndOnlyLaterEvents) {
    Hub hub(8);
    auto early = hub.subscribe();
    hub.publish(users(0, 2));
    // A subscription made after a publish never sees that publish's events.
    auto late = hub.subscribe();
    hub.publish(users(2, 3));
    EXPECT_EQ(drain(early).first, users(0, 3));
    EXPECT_EQ(drain(late).first, users(2, 3));
}

// Unread subscriptions hold one copy of each user message's bytes between
// them: ten cost about what one costs, and each still reads every payload.
TEST(Hub, UnreadSubscriptionsShareEachPayload) {
    // 300 payloads of 64 KiB come to about 19.6 MB, and a capacity equal to COUNT means nothing is
    // dropped, so every payload stays held.
    constexpr std::size_t COUNT = 300, SIZE = 64 * 1024, BATCH = 10;
    const auto held_by = [&](std::size_t subscribers) {
        Hub hub(COUNT);
        std::vector<Events> subs;
        for (std::size_t i = 0; i < subscribers; ++i) subs.push_back(hub.subscribe());
        // The rise in heap_live across the publishes is what the queued events hold; the
        // subscriptions already exist, so their setup is left out.
        const std::size_t before = vostrel_test::heap_live();
        for (std::size_t b = 0; b < COUNT / BATCH; ++b) {
            std::vector<Event> batch;
            for (std::size_t i = 0; i < BATCH; ++i)
                batch.push_back({Event::UserMessage{
                    member("sender"), std::vector<std::uint8_t>(SIZE, std::uint8_t(b)), false}});
            hub.publish(batch);
        }
        const std::size_t held = vostrel_test::heap_live() - before;
        for (auto& sub : subs) {
            const auto [got, closed] = drain(sub);
            EXPECT_EQ(got.size(), COUNT);
            // The fill byte of the last payload, 29, shows each reader gets the final batch's
            // bytes, not merely the right number of events.
            EXPECT_EQ(std::get<Event::UserMessage>(got.back().v).data,
                      std::vector<std::uint8_t>(SIZE, std::uint8_t(COUNT / BATCH - 1)));
        }
        return held;
    };
    const std::size_t one = held_by(1);
    const std::size_t ten = held_by(10);
    EXPECT_GE(one, COUNT * SIZE);
    // Ten separate copies would cost about ten times one; the 1.2 bound leaves room for
    // per-subscription entries but not for a second copy of the payloads.
    EXPECT_LE(double(ten), 1.2 * double(one)) << one << " bytes for one subscription, " << ten << " for ten";
}

TEST(Hub, CloseDeliversQueuedEventsThenClosed) {
    auto rt = runtime(4);
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed);
        Hub hub(4);
        auto ev = hub.subscribe();
        hub.publish(users(0, 2));
        EXPECT_FALSE(ev.failed());
        // After close, a publish reaches no one, yet the queued 0 and 1 are still delivered;
        // closed then repeats on every next, and recv returns nullopt.
        hub.close(failed);
        hub.publish(users(2, 3));  // nobody is left to receive it
        EXPECT_EQ(ev.failed(), failed);
        EXPECT_EQ(run(*rt, ev.recv()), std::optional<Event>(user(0)));
        EXPECT_EQ(ev.next().v, Next::Variant(user(1)));
        EXPECT_TRUE(ev.next().closed());
        EXPECT_TRUE(ev.next().closed());
        EXPECT_EQ(run(*rt, ev.recv()), std::nullopt);
        // A closed subscription is no longer counted by the hub.
        EXPECT_EQ(hub.subscribers(), 0u);
    }
}

TEST(Hub, SubscriptionAfterCloseStartsClosedWithTheHubsFlag) {
    auto rt = runtime(4);
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed);
        Hub hub(4);
        hub.close(failed);
        // Subscribing to a closed hub gives a subscription that is closed at once and carries the
        // hub's failed flag.
        auto ev = hub.subscribe();
        EXPECT_TRUE(ev.next().closed());
        EXPECT_EQ(ev.failed(), failed);
        EXPECT_EQ(run(*rt, ev.recv()), std::nullopt);
        EXPECT_EQ(hub.subscribers(), 0u);
    }
}

TEST(Hub, FailedCloseEndsEverySubscriptionIncludingWaitingOnes) {
    auto rt = runtime(4);
    Hub hub(4);
    std::vector<Events> subs;
    for (int i = 0; i < 3; ++i) subs.push_back(hub.subscribe());
    // The shared promise keeps the handler's target alive wherever the handler runs, and its
    // future is how the test thread sees what the receive returned.
    auto waited = std::make_shared<std::promise<std::optional<Event>>>();
    auto f = waited->get_future();
    asio::co_spawn(asio::make_strand(rt->io()), subs[0].recv(),
                   [waited](std::exception_ptr, std::optional<Event> e) { waited->set_value(std::move(e)); });
    // The pause lets the spawned receive begin waiting, so close has to wake a receive already
    // parked, not only one that starts later.
    std::this_thread::sleep_for(20ms);
    hub.close(true);
    // A bounded wait turns a receive that close never woke into a failure instead of a hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);
    for (auto& ev : subs) {
        EXPECT_TRUE(ev.next().closed());
        EXPECT_TRUE(ev.failed());
    }
}

TEST(Hub, DroppedSubscriberIsForgottenAtTheNextPublish) {
    Hub hub(4);
    auto keep = hub.subscribe();
    { auto gone = hub.subscribe(); }
    auto last = hub.subscribe();
    EXPECT_EQ(hub.subscribers(), 3u);
    hub.publish({});  // an empty batch touches nothing
    EXPECT_EQ(hub.subscribers(), 3u);
    hub.publish(users(0, 1));
    // The publish of one event removes the dropped subscription and leaves the two live ones.
    EXPECT_EQ(hub.subscribers(), 2u);
    hub.publish(users(1, 2));
    EXPECT_EQ(drain(keep).first, users(0, 2));
    EXPECT_EQ(drain(last).first, users(0, 2));
}

// A reader that took an event and could not hand it on returns it: it comes
// before everything still queued, unless the queue has filled up meanwhile.
TEST(Events, PutBackGoesToTheFrontOrCountsAsLost) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::uint32_t queued;  // events 1..queued published after the take of event 0
        bool take_loss;        // event 0 is preceded by a loss notice, which is the one taken
        std::vector<Event> want;
    };
    // In "full", 1, 2 and 3 fill a queue of three before 0 comes back, so 0 counts as one loss
    // instead of pushing out a queued event. In "loss notice", 9 and 8 fall out of a queue of one,
    // the notice taken reports 2, and putting it back with nothing queued gives lost(2) and then
    // 0.
    const Case cases[] = {
        {"room", 4, 2, false, {user(0), user(1), user(2)}},
        {"full", 3, 3, false, {lost(1), user(1), user(2), user(3)}},
        {"loss notice", 1, 0, true, {lost(2), user(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub(c.capacity);
        auto ev = hub.subscribe();
        // With take_loss, next returns the notice for 9 and 8 rather than event 0.
        hub.publish(c.take_loss ? std::vector<Event>{user(9), user(8), user(0)} : users(0, 1));
        Next taken = ev.next();
        ASSERT_TRUE(taken.event());
        hub.publish(users(1, 1 + c.queued));
        ev.put_back(std::move(*taken.event()));
        EXPECT_EQ(drain(ev).first, c.want);
    }
}

TEST(Events, PutBackAfterCloseIsDeliveredBeforeClosed) {
    Hub hub(2);
    auto ev = hub.subscribe();
    hub.publish(users(0, 2));
    Next taken = ev.next();
    // put_back after close still delivers the event before closed, and ahead of the 1 still
    // queued.
    hub.close(false);
    ev.put_back(std::move(*taken.event()));
    auto [got, closed] = drain(ev);
    EXPECT_EQ(got, users(0, 2));
    EXPECT_TRUE(closed);
}

TEST(Events, PutBackWakesAWaitingReceive) {
    auto rt = runtime(4);
    Hub hub(4);
    auto ev = hub.subscribe();
    hub.publish(users(5, 6));
    Next taken = ev.next();
    auto got = std::make_shared<std::promise<std::optional<Event>>>();
    auto f = got->get_future();
    asio::co_spawn(asio::make_strand(rt->io()), ev.recv(),
                   [got](std::exception_ptr, std::optional<Event> e) { got->set_value(std::move(e)); });
    // The receive must still be waiting here, since next already took the only event.
    EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
    // put_back has to wake the waiting receive, or the five-second wait below fails.
    ev.put_back(std::move(*taken.event()));
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::optional<Event>(user(5)));
}

TEST(Hub, SubscribeAndDropOnAQuietHubKeepsTheListSmall) {
    Hub hub(4);
    std::vector<Events> live;
    for (int i = 0; i < 5; ++i) live.push_back(hub.subscribe());
    std::size_t most = 0;
    // No publish happens in this loop, so subscribe alone must keep the count bounded; with five
    // live subscriptions, the test requires it never to exceed 16.
    for (int i = 0; i < 200000; ++i) {
        { auto gone = hub.subscribe(); }
        most = std::max(most, hub.subscribers());
    }
    // Within twice the live subscriptions and the sweep's floor.
    EXPECT_LE(most, 16u);
    hub.publish(users(0, 2));
    // The publish then removes every dropped subscription, leaving only the five live ones.
    EXPECT_EQ(hub.subscribers(), live.size());
    for (auto& ev : live) EXPECT_EQ(drain(ev).first, users(0, 2));
}

TEST(Events, RecvWaitsForAPublishFromAnotherThread) {
    auto rt = runtime(4);
    Hub hub(4);
    auto ev = hub.subscribe();
    auto got = std::make_shared<std::promise<std::optional<Event>>>();
    auto f = got->get_future();
    asio::co_spawn(asio::make_strand(rt->io()), ev.recv(),
                   [got](std::exception_ptr, std::optional<Event> e) { got->set_value(std::move(e)); });
    EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
    // Publishing from a separate thread checks that the wake-up reaches the strand the receive
    // runs on.
    std::thread publisher([&] { hub.publish(users(7, 8)); });
    publisher.join();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::optional<Event>(user(7)));
}

TEST(Events, CancelledRecvTakesNothing) {
    auto rt = runtime(4);
    Hub hub(4);
    auto ev = hub.subscribe();
    const auto first = run(*rt, [](Events& e) -> asio::awaitable<std::size_t> {
        // Nothing is published, so the 20 ms sleep wins and the result's index is 1.
        auto r = co_await (e.recv() || sleep(20ms));
        co_return r.index();
    }(ev));
    EXPECT_EQ(first, 1u);
    hub.publish(users(0, 1));
    // The cancelled receive took nothing, so the event published afterwards is the first one next
    // yields.
    EXPECT_EQ(ev.next().v, Next::Variant(user(0)));
}

// The receive's wake-up is already queued when the other side of the race
// wins and cancels it: the receive must then leave the event queued.
TEST(Events, RecvCancelledAfterItsWakeUpCameTakesNothing) {
    asio::io_context ctx;  // run by hand, so the order of completions is fixed
    Hub hub(4);
    auto ev = hub.subscribe();
    vostrel_net::coro::Notify stop;
    std::optional<std::size_t> winner;
    asio::co_spawn(
        ctx,
        [](Events& e, vostrel_net::coro::Notify& s) -> asio::awaitable<std::size_t> {
            auto r = co_await (e.recv() || s.async_wait(asio::use_awaitable));
            co_return r.index();
        }(ev, stop),
        [&](std::exception_ptr ex, std::size_t i) {
            if (!ex) winner = i;
        });
    ctx.poll();  // both sides now wait
    ASSERT_FALSE(winner);
    stop.notify_one();         // queued first
    hub.publish(users(0, 1));  // the receive's wake-up, queued second
    // poll returns once it runs out of ready work and leaves the context stopped, so restart is
    // needed before the second poll can run anything.
    ctx.restart();
    ctx.poll();
    ASSERT_EQ(winner, std::optional<std::size_t>(1));
    EXPECT_EQ(ev.next().v, Next::Variant(user(0)));
}

// A receive raced against a timer of (almost) no length, many times, while
// another thread publishes: whichever side wins, no event may vanish.
TEST(Events, RecvRacedAgainstTimersLosesNoEvent) {
    auto rt = runtime(4);
    constexpr std::uint32_t N = 3000;
    // Capacity N holds every event, so any shortfall means an event vanished; none can be dropped
    // for lack of room.
    Hub hub(N);
    auto ev = hub.subscribe();
    std::atomic<bool> done{false};
    std::jthread publisher([&] {
        // Fixed seeds make the pattern of pauses the same on each run, though thread timing still
        // varies.
        std::mt19937 rng(7);
        for (std::uint32_t i = 0; i < N; ++i) {
            hub.publish(users(i, i + 1));
            if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
        }
        done = true;
    });
    const auto got = run(
        *rt,
        [](Events& e, std::atomic<bool>& fin) -> asio::awaitable<std::vector<std::uint32_t>> {
            std::vector<std::uint32_t> seen;
            std::mt19937 rng(11);
            for (;;) {
                // finished is read before the race: if the timer then wins, every publish came
                // before this read, so whatever is left is already queued.
                const bool finished = fin.load();
                // Timers of 0 to 19 microseconds make both sides of the race often ready together.
                auto r = co_await (e.recv() || sleep(std::chrono::microseconds(rng() % 20)));
                if (r.index() == 0) {
                    seen.push_back(number(*std::get<0>(r)));
                } else if (finished) {
                    // Nothing is published any more; what is left is queued.
                    while (auto* x = e.next().event()) seen.push_back(number(*x));
                    break;
                }
            }
            co_return seen;
        }(ev, done),
        60s);
    publisher.join();
    ASSERT_EQ(got.size(), N);
    // Comparing each value with its index checks both that nothing vanished and that publishing
    // order held.
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(got[i], i);
}

TEST(Hub, ConcurrentPublishersAndReaders) {
    auto rt = runtime(4);
    constexpr int PUBLISHERS = 4, READERS = 3;
    constexpr std::uint32_t EACH = 2000;
    // The first capacity holds all 8000 events; with 16, events are dropped, and only the totals
    // and each publisher's order can be checked.
    for (std::size_t capacity : {std::size_t{PUBLISHERS * EACH}, std::size_t{16}}) {
        SCOPED_TRACE(capacity);
        Hub hub(capacity);
        std::vector<std::future<std::pair<std::vector<std::uint32_t>, std::uint64_t>>> readers;
        for (int r = 0; r < READERS; ++r) {
            auto p = std::make_shared<std::promise<std::pair<std::vector<std::uint32_t>, std::uint64_t>>>();
            readers.push_back(p->get_future());
            asio::co_spawn(
                asio::make_strand(rt->io()),
                [](Events e) -> asio::awaitable<std::pair<std::vector<std::uint32_t>, std::uint64_t>> {
                    std::vector<std::uint32_t> seen;
                    std::uint64_t lost = 0;
                    // recv returns nullopt once close has ended the subscription and its queue is
                    // empty, which ends the loop.
                    while (auto x = co_await e.recv()) {
                        if (auto* l = std::get_if<Event::EventsLost>(&x->v)) lost += l->count;
                        else seen.push_back(number(*x));
                    }
                    co_return std::pair{std::move(seen), lost};
                }(hub.subscribe()),
                [p](std::exception_ptr ex, auto v) {
                    if (ex) p->set_exception(ex);
                    else p->set_value(std::move(v));
                });
        }
        std::vector<std::thread> pubs;
        for (int t = 0; t < PUBLISHERS; ++t)
            pubs.emplace_back([&, t] {
                // Publisher t numbers its events t, t + P, t + 2P, ...
                for (std::uint32_t i = 0; i < EACH; i += 2) {
                    // With four publishers, publisher 1 sends 1 and 5 in its first batch, then 9
                    // and 13.
                    std::vector<Event> batch{user((i)*PUBLISHERS + t), user((i + 1) * PUBLISHERS + t)};
                    hub.publish(batch);
                }
            });
        for (auto& t : pubs) t.join();
        // Close comes after every publisher has joined, so each reader stops only after all 8000
        // events were delivered or counted as lost.
        hub.close(false);
        for (auto& f : readers) {
            ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
            auto [seen, lost] = f.get();
            // Each event is either seen or counted in a loss notice, so the two add up to 8000.
            EXPECT_EQ(seen.size() + lost, std::size_t{PUBLISHERS} * EACH);
            if (capacity >= PUBLISHERS * EACH) {
                EXPECT_EQ(lost, 0u);
            }
            // Each publisher's events arrive in its own order.
            std::vector<std::int64_t> last(PUBLISHERS, -1);
            for (auto n : seen) {
                // n % 4 recovers the publisher, because each one numbers its events with a stride
                // of 4.
                const auto t = n % PUBLISHERS;
                EXPECT_LT(last[t], std::int64_t(n));
                last[t] = n;
            }
        }
    }
}

TEST(Events, FromEngineKeepsKindAndFields) {
    const Member m = member("a");
    const Member m2 = member("b");
    const SockAddr other = SockAddr::v6({0xfe, 0x80, 15, 1}, 7000, 0, 2);
    const std::vector<std::uint8_t> prev{1, 2}, data{3, 4, 5};
    struct Case {
        engine::Event in;
        Event want;
        std::size_t kind;
    };
    // The expected kinds run from 0 to 7 in this order, and both values of UserMessage's flag must
    // come through unchanged.
    const Case cases[] = {
        {{engine::Event::MemberJoined{m}}, {Event::MemberJoined{m}}, 0},
        {{engine::Event::MemberSuspect{m}}, {Event::MemberSuspect{m}}, 1},
        {{engine::Event::MemberRecovered{m}}, {Event::MemberRecovered{m}}, 2},
        {{engine::Event::MemberDead{m}}, {Event::MemberDead{m}}, 3},
        {{engine::Event::MemberLeft{m}}, {Event::MemberLeft{m}}, 4},
        {{engine::Event::MemberUpdated{m, prev}}, {Event::MemberUpdated{m, prev}}, 5},
        {{engine::Event::NameConflict{other, m2}}, {Event::NameConflict{other, m2}}, 6},
        {{engine::Event::UserMessage{m2, data, true}}, {Event::UserMessage{m2, data, true}}, 7},
        {{engine::Event::UserMessage{m2, data, false}}, {Event::UserMessage{m2, data, false}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A copy is moved into from_engine, so the const table stays untouched.
        auto in = c.in;
        const Event out = vostrel_net::events::from_engine(std::move(in));
        EXPECT_EQ(out.kind(), c.kind);
        EXPECT_EQ(out, c.want);
    }
    // An engine event with no counterpart here, a finished command, makes from_engine throw
    // invalid_argument.
    EXPECT_THROW(vostrel_net::events::from_engine({engine::Event::CommandDone{3, engine::CommandOutput{}}}),
                 std::invalid_argument);
}

}  // namespace
