/*
 * Tests vostrel_py::events::read, a coroutine that takes one item from a hub subscription under an
 * optional time limit and reports an event, the end, a failure or a timeout. Each read is spawned
 * on a strand of the runtime's io context, and its result or exception reaches the test thread
 * through a promise. The cases cover queue overflow, draining after a normal or failed close, a
 * failed close waking a waiting read, and the zero, short and out-of-range limits.
 */
#include "py/python_free/event_read.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "net/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_core::Duration;
using vostrel_net::events::Event;
using vostrel_net::events::Hub;
using vostrel_py::events::Read;

std::unique_ptr<vostrel_net::Runtime> runtime() {
    // A failed runtime creation becomes a thrown system_error, so the test stops there.
    auto rt = vostrel_net::Runtime::create(2);
    if (!rt) throw std::system_error(rt.error());
    return std::move(*rt);
}

std::future<Read> start(vostrel_net::Runtime& rt, vostrel_net::events::Events& ev,
                        std::optional<Duration> timeout) {
    // The promise is shared so the copied completion handler keeps it alive until the coroutine
    // finishes. The handler forwards either the exception or the Read.
    auto p = std::make_shared<std::promise<Read>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(rt.io()), vostrel_py::events::read(ev, timeout),
                   [p](std::exception_ptr e, Read r) {
                       if (e) p->set_exception(e);
                       else p->set_value(std::move(r));
                   });
    return f;
}

Read read(vostrel_net::Runtime& rt, vostrel_net::events::Events& ev, std::optional<Duration> timeout) {
    auto f = start(rt, ev, timeout);
    // The 10 s bound turns a read that never finishes into a thrown error instead of a hung test.
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the read did not finish");
    return f.get();
}

// The single payload byte i lets shape tell events apart.
Event user(std::uint8_t i) {
    vostrel_core::member::Member m;
    m.name = "sender";
    return {Event::UserMessage{m, {i}, false}};
}

// What a read gave, in one comparable form: the kind, and the payload byte or
// loss count of an event.
std::pair<Read::Kind, std::uint64_t> shape(const Read& r) {
    if (r.kind != Read::Event) return {r.kind, 0};
    // Loss counts are offset by 1000 so they cannot be mistaken for a payload byte, which is at
    // most 255.
    if (const auto* l = std::get_if<Event::EventsLost>(&r.event->v)) return {r.kind, 1000 + l->count};
    return {r.kind, std::get<Event::UserMessage>(r.event->v).data.at(0)};
}

// No limit, a zero limit and five seconds; events already queued must come back the same way under
// each.
const std::optional<Duration> LIMITS[] = {std::nullopt, Duration::from_secs(0), Duration::from_secs(5)};

TEST(Read, LossNoticeFirstThenTheKeptEventsInOrder) {
    auto rt = runtime();
    for (const auto& limit : LIMITS) {
        SCOPED_TRACE(limit ? limit->as_nanos() : 1);
        // With room for 4, publishing 10 keeps the newest four (6 to 9). The reader first gets one
        // loss notice counting the 10 - 4 = 6 dropped, shown as 1006.
        Hub hub(4);
        auto ev = hub.subscribe();
        for (std::uint8_t i = 0; i < 10; ++i) hub.publish(std::vector<Event>{user(i)});
        std::vector<std::pair<Read::Kind, std::uint64_t>> got;
        // Five reads: the loss notice plus the four kept events.
        for (int i = 0; i < 5; ++i) got.push_back(shape(read(*rt, ev, limit)));
        const std::vector<std::pair<Read::Kind, std::uint64_t>> want{
            {Read::Event, 1006}, {Read::Event, 6}, {Read::Event, 7}, {Read::Event, 8}, {Read::Event, 9}};
        EXPECT_EQ(got, want);
    }
}

// Queued events first, then the end, every time it is asked; a hub that
// failed makes it Failed instead. The take without waiting (what try_next
// uses) only ever says closed.
TEST(Read, ClosedHubDrainsThenEndsOrFails) {
    auto rt = runtime();
    for (bool failed : {false, true}) {
        for (const auto& limit : LIMITS) {
            SCOPED_TRACE(testing::Message() << failed << " " << (limit ? limit->as_nanos() : 1));
            const Read::Kind end = failed ? Read::Failed : Read::Ended;
            Hub hub(4);
            auto ev = hub.subscribe();
            hub.publish(std::vector<Event>{user(1), user(2)});
            hub.close(failed);
            EXPECT_EQ(shape(read(*rt, ev, limit)), std::make_pair(Read::Event, std::uint64_t{1}));
            EXPECT_EQ(shape(read(*rt, ev, limit)), std::make_pair(Read::Event, std::uint64_t{2}));
            // Once drained, every further read reports the end again.
            EXPECT_EQ(read(*rt, ev, limit).kind, end);
            EXPECT_EQ(read(*rt, ev, limit).kind, end);
            EXPECT_TRUE(ev.next().closed());
            auto late = hub.subscribe();  // made after the close
            EXPECT_EQ(read(*rt, late, limit).kind, end);
            EXPECT_TRUE(late.next().closed());
        }
    }
}

TEST(Read, FailedCloseEndsAReadThatWaits) {
    auto rt = runtime();
    for (const auto& limit : {std::optional<Duration>{}, std::optional<Duration>{Duration::from_secs(30)}}) {
        Hub hub(4);
        auto ev = hub.subscribe();
        auto f = start(*rt, ev, limit);
        // Nothing is queued, so after 30 ms the read is still waiting.
        EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
        // A failing close wakes the waiting read with Failed, both without a limit and within a 30
        // s limit.
        hub.close(true);
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(f.get().kind, Read::Failed);
    }
}

TEST(Read, TimeLimit) {
    auto rt = runtime();
    Hub hub(4);
    auto ev = hub.subscribe();
    // A zero limit on an empty queue gives TimedOut.
    EXPECT_EQ(read(*rt, ev, Duration::from_secs(0)).kind, Read::TimedOut);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(read(*rt, ev, Duration::from_millis(50)).kind, Read::TimedOut);
    // A 50 ms limit must not report a timeout early.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
    // A limit past the clock's range is no limit: the read still waits.
    auto f = start(*rt, ev, Duration::max());
    EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
    // The publish comes from another thread, while the read is parked on the runtime.
    std::thread([&] { hub.publish(std::vector<Event>{user(3)}); }).join();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(shape(f.get()), std::make_pair(Read::Event, std::uint64_t{3}));
}

}  // namespace
