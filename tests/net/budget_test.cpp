/*
 * Exercises the connection byte budget that inbound streams draw on, with the address
 * canonicalisation and the stream-count rule evict_for that decide who is charged and who is
 * pushed out. Streams are opened as Held claims on a shared Budget. A take is granted, refused, or
 * turned into a wait on the budget's release count after heavier addresses are evicted; keep and
 * release hand bytes back and advance that count. Evicted bytes stay pending until their stream
 * ends, and check() must hold after every scenario, including the random and multi-threaded runs
 * at the end.
 */
#include "net/budget.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "net/runtime.hpp"
#include "runtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::run;
using vostrel_net_test::runtime;
using vostrel_net_test::sleep;
using namespace asio::experimental::awaitable_operators;
using vostrel_core::io::StreamId;
using vostrel_net::conn::Budget;
using vostrel_net::conn::canonical_ip;
using vostrel_net::conn::evict_for;
using vostrel_net::conn::Held;
using vostrel_net::conn::InboundOrder;
using vostrel_net::conn::IpAddr;
using vostrel_net::conn::Take;
using vostrel_platform::SockAddr;

// The saturated value: capacities and limits that would overflow std::size_t are expected to stop
// here instead of wrapping.
constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();

// Addresses 10.0.0.last. A, B and C differ only in the last byte, so every table compares
// addresses of one family unless it builds another.
IpAddr ip(std::uint8_t last) { return IpAddr::v4({10, 0, 0, last}); }
const IpAddr A = ip(1), B = ip(2), C = ip(3);

// Inbound stream ids. The evict_for tables list streams oldest first in ascending id, so position
// and id agree.
StreamId in(std::uint64_t n) { return StreamId::inbound(n); }

const Take TAKEN{Take::Taken{}};
const Take REFUSED{Take::Refused{}};
// The expected result of a take that evicted someone: the requester must wait until the release
// count moves past the value carried here.
Take wait(std::uint64_t releases) { return {Take::Wait{releases}}; }

// Whether the eviction signal of h has fired, without consuming more than
// that one signal: raced against a short timer.
bool signalled(vostrel_net::Runtime& rt, Held& h) {
    // Runs the race to completion on rt. A signal raised earlier is expected to complete the wait
    // at once, so false means the 30 ms timer won.
    return run(rt, [](Held& held) -> asio::awaitable<bool> {
        auto r = co_await (held.async_wait_evicted() || sleep(30ms));
        // Index 0 is the eviction wait and index 1 the timer.
        co_return r.index() == 0;
    }(h));
}

// An IPv4 address is kept as is, and an IPv4-mapped IPv6 address becomes the plain IPv4 address.
// Anything else stays IPv6 without its port or the further SockAddr::v6 fields.
TEST(IpAddr, CanonicalFormDropsPortScopeAndTheV4Mapping) {
    struct Case {
        SockAddr in;
        IpAddr want;
        const char* text;
    };
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 7;
    std::array<std::uint8_t, 16> almost = mapped;  // ::fffe:c000:207 is no mapping
    // Only byte 11 changes, so the prefix is no longer the mapping prefix and the address must
    // stay IPv6.
    almost[11] = 0xfe;
    std::array<std::uint8_t, 16> loop{};
    loop[15] = 1;
    // fe80::1. The cases below give it further non-zero arguments so that only the address
    // survives.
    std::array<std::uint8_t, 16> link{0xfe, 0x80};
    link[15] = 1;
    const Case cases[] = {
        {SockAddr::v4({192, 0, 2, 7}, 7946), IpAddr::v4({192, 0, 2, 7}), "192.0.2.7"},
        {SockAddr::v6(mapped, 1234), IpAddr::v4({192, 0, 2, 7}), "192.0.2.7"},
        {SockAddr::v6(almost, 1), IpAddr::v6(almost), "::fffe:c000:207"},
        {SockAddr::v6(loop, 9), IpAddr::v6(loop), "::1"},
        {SockAddr::v6(link, 9, 5, 3), IpAddr::v6(link), "fe80::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_ip(c.in), c.want);
        EXPECT_EQ(canonical_ip(c.in).to_string(), c.text);
    }
    // Two link-local addresses that differ in port and in both further arguments must give the
    // same IpAddr, since the budget charges per address.
    EXPECT_EQ(canonical_ip(SockAddr::v6(link, 1, 0, 3)), canonical_ip(SockAddr::v6(link, 2, 7, 4)));
}

// Each order lists the held streams with their address and optional flags, which by the case names
// are, in order: a passed header, a fresh stream, a whole frame and an answer. Here per_ip and
// total are stream counts. Victim is the id evict_for must pick for a newcomer from `from`, or
// none.
TEST(EvictFor, ChoosesTheVictimByTheLimits) {
    std::array<std::uint8_t, 16> v6{10, 0, 0, 1};  // same leading bytes as A, other family
    const IpAddr A6 = IpAddr::v6(v6);
    struct Case {
        const char* name;
        InboundOrder order;
        IpAddr from;
        std::size_t per_ip, total;
        std::optional<std::uint64_t> victim;
    };
    // Traced: in "the new address takes part" the newcomer is from A, which already has streams 2
    // and 3. Counting it, A has three of four streams and the total of 3 is passed, so A's oldest
    // stream, 2, goes ahead of B's older stream 1.
    const Case cases[] = {
        {"empty order", {}, A, 0, 0, std::nullopt},
        {"per-address limit far below the total", {{in(1), A}, {in(2), B}, {in(3), A}}, A, 2, 100, 1},
        {"per-address limit not reached", {{in(1), A}, {in(2), B}}, A, 2, 100, std::nullopt},
        {"below the total limit", {{in(1), A}, {in(2), B}}, C, 10, 3, std::nullopt},
        {"total reached: most streams", {{in(1), A}, {in(2), A}, {in(3), B}}, C, 10, 3, 1},
        {"tie goes to the first seen", {{in(1), A}, {in(2), B}, {in(3), A}, {in(4), B}}, C, 10, 4, 1},
        {"tie goes to the first seen (B)", {{in(1), B}, {in(2), A}, {in(3), A}, {in(4), B}}, C, 10, 4, 1},
        {"the oldest of the chosen address", {{in(1), B}, {in(2), A}, {in(3), A}, {in(4), C}}, C, 10, 4, 2},
        {"the new address takes part", {{in(1), B}, {in(2), A}, {in(3), A}}, A, 10, 3, 2},
        {"family tells addresses apart", {{in(1), A6}, {in(2), A}}, A, 1, 100, 2},
        {"over the total limit", {{in(1), A}, {in(2), B}, {in(3), B}, {in(4), C}}, C, 10, 2, 2},
        // A stream whose header passed goes after every one whose header has
        // not, among those the rule chooses from.
        {"own streams: the oldest without a header",
         {{in(1), A, true}, {in(2), A}, {in(3), A}},
         A,
         3,
         100,
         2},
        {"own streams all with a header: the oldest", {{in(1), A, true}, {in(2), A, true}}, A, 2, 100, 1},
        {"one each: the oldest without a header", {{in(1), A, true}, {in(2), B}, {in(3), C}}, C, 10, 3, 2},
        {"progress before the most streams", {{in(1), A, true}, {in(2), A, true}, {in(3), B}}, C, 10, 3, 3},
        {"the most streams within a rank",
         {{in(1), A, true}, {in(2), B, true}, {in(3), B, true}},
         C,
         10,
         3,
         2},
        {"a tie: the first address with a stream without a header",
         {{in(1), A, true}, {in(2), B}, {in(3), A, true}, {in(4), B}},
         C,
         10,
         4,
         2},
        {"a tie with headers everywhere: the first seen", {{in(1), B, true}, {in(2), A, true}}, C, 10, 2, 1},
        // Among the tied addresses, the oldest stream without a header goes,
        // whichever address was seen first.
        {"a tie: the oldest stream without a header",
         {{in(1), A, true}, {in(2), B}, {in(3), A}, {in(4), B, true}},
         C,
         10,
         4,
         2},
        // A fresh stream (its task has not read yet) goes only when nothing
        // else may: not before an exchange under way, nor before a stream
        // that read without showing a header.
        {"fresh after one with a header", {{in(1), A, true}, {in(2), B, false, true}}, C, 10, 2, 1},
        {"fresh after one without a header", {{in(1), A, false, true}, {in(2), B}}, C, 10, 2, 2},
        {"all fresh: the oldest", {{in(1), A, false, true}, {in(2), B, false, true}}, C, 10, 2, 1},
        {"own streams: fresh last", {{in(1), A, false, true}, {in(2), A, true}}, A, 2, 100, 2},
        // A stream whose header passed but whose frame is not whole goes
        // before a fresh one and one whose frame is whole; between those
        // two, age decides.
        {"header before fresh", {{in(1), A, false, true}, {in(2), B, true}}, C, 10, 2, 2},
        {"header before a whole frame", {{in(1), A, true, false, true}, {in(2), A, true}}, A, 2, 100, 2},
        {"a whole frame older than a fresh one",
         {{in(1), A, true, false, true}, {in(2), B, false, true}},
         C,
         10,
         2,
         1},
        {"a fresh one older than a whole frame",
         {{in(1), B, false, true}, {in(2), A, true, false, true}},
         C,
         10,
         2,
         1},
        {"answered first", {{in(1), A, true}, {in(2), B, true, false, true, true}}, C, 10, 2, 2},
        {"one that read before fresh ones of the busiest address",
         {{in(1), A, false, true}, {in(2), A, false, true}, {in(3), B}},
         C,
         10,
         3,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called with the newcomer's address and both limits; nullopt means the newcomer fits
        // without pushing anyone out.
        const auto got = evict_for(c.order, c.from, c.per_ip, c.total);
        // Maps the table's plain id to an inbound StreamId, so the comparison covers the stream's
        // direction too.
        const std::optional<StreamId> want = c.victim ? std::optional<StreamId>(in(*c.victim)) : std::nullopt;
        EXPECT_EQ(got, want);
    }
}

// Each row gives a largest frame, the capacity for_frames must derive and the default per-address
// limit. The pattern is capacity = 2 × (frame + 4) and limit = frame + 4, both saturating. For
// frame 1000 that gives 2008 and 1004. For 2^63 − 4 the doubled 2^63 does not fit in 64 bits, so
// the capacity stops at MAX.
TEST(Budget, CapacityAndDefaultPerAddressLimit) {
    struct Case {
        std::size_t frame, capacity, per_ip;
    };
    const Case cases[] = {
        // Two largest frames with their prefixes fit at once.
        {1000, 2008, 1004},
        {0, 8, 4},
        {std::size_t{1} << 62, (std::size_t{1} << 63) + 8, (std::size_t{1} << 62) + 4},
        {(std::size_t{1} << 63) - 5, MAX - 1, (std::size_t{1} << 63) - 1},
        {(std::size_t{1} << 63) - 4, MAX, std::size_t{1} << 63},
        {std::size_t{1} << 63, MAX, (std::size_t{1} << 63) + 4},
        {MAX - 4, MAX, MAX},
        {MAX, MAX, MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::size_t per_ip = vostrel_net::conn::default_per_ip_limit(c.frame);
        EXPECT_EQ(per_ip, c.per_ip);
        // A new budget starts with every byte free.
        auto b = Budget::for_frames(c.frame, per_ip);
        EXPECT_EQ(b->capacity(), c.capacity);
        EXPECT_EQ(b->free(), c.capacity);
        EXPECT_EQ(b->per_ip_limit(), c.per_ip);
        // check() is the budget's own consistency test; every scenario in this file expects it to
        // hold.
        EXPECT_TRUE(b->check());
    }
}

// With frame 1000 the limit is 1004 bytes per address, summed over all of that address's streams.
// a1's 1000 and a2's 4 exhaust it, so one more byte on either stream is refused while B still gets
// its byte.
TEST(Budget, OneAddressHoldsAtMostItsLimitAcrossItsStreams) {
    auto b = Budget::for_frames(1000, vostrel_net::conn::default_per_ip_limit(1000));
    auto a1 = b->open(in(1), A);
    auto a2 = b->open(in(2), A);
    auto b1 = b->open(in(3), B);
    EXPECT_EQ(a1.take(1000), TAKEN);
    EXPECT_EQ(a2.take(4), TAKEN);
    EXPECT_EQ(a2.take(1), REFUSED);  // the 1005th byte
    EXPECT_EQ(a1.take(1), REFUSED);
    EXPECT_EQ(b1.take(1), TAKEN);  // another address is not affected
    EXPECT_EQ(b->held_by(A), 1004u);
    // Free is the capacity less A's 1004 and B's 1; refusals take nothing.
    EXPECT_EQ(b->free(), 2008u - 1005u);
    EXPECT_TRUE(b->check());

    // A claim so large that the address's total would wrap is over the
    // limit, and is refused before it can evict anyone.
    auto big = Budget::for_frames(std::size_t{1} << 63, 1000);
    ASSERT_EQ(big->capacity(), MAX);
    auto c = big->open(in(1), C);
    auto h = big->open(in(2), A);
    ASSERT_EQ(c.take(1000), TAKEN);
    ASSERT_EQ(h.take(5), TAKEN);
    // h already holds 5, so 5 + (MAX − 2) wraps to 2 in std::size_t. The grant must still be
    // refused, and C's stream 1 must not have been evicted on the way.
    EXPECT_EQ(h.take(MAX - 2), REFUSED);
    EXPECT_FALSE(big->share(in(1))->evicted);
    // 5 + 995 is exactly the 1000-byte limit, so the address can still use all of it.
    EXPECT_EQ(h.take(995), TAKEN);
    EXPECT_TRUE(big->check());
}

// Frame 996 gives a capacity of 2 × 1000 = 2000. A holds 1500, leaving 500, and B asks for 600,
// which only fits if A's stream goes.
TEST(Budget, HeavierAddressIsEvictedAndTheRequesterWaitsForItsEnd) {
    auto rt = runtime();
    auto b = Budget::for_frames(996, 2000);  // capacity 2000
    auto a = b->open(in(1), A);
    auto other = b->open(in(2), C);
    auto req = b->open(in(3), B);
    ASSERT_EQ(a.take(1500), TAKEN);
    ASSERT_EQ(b->free(), 500u);

    const std::uint64_t r0 = b->releases();
    // Evicting A does not free its bytes yet. They leave A's account and move to pending, free
    // stays at 500, and the result is a wait on the current release count r0.
    EXPECT_EQ(req.take(600), wait(r0));
    EXPECT_TRUE(b->share(in(1))->evicted);
    EXPECT_EQ(b->held_by(A), 0u);
    EXPECT_EQ(b->pending(), 1500u);
    EXPECT_EQ(b->free(), 500u);
    EXPECT_TRUE(b->check());
    EXPECT_TRUE(a.evicted());
    EXPECT_FALSE(req.evicted());
    // The signal came before anyone waited and is still there.
    EXPECT_TRUE(signalled(*rt, a));
    EXPECT_FALSE(signalled(*rt, other));
    // An evicted stream gets no more bytes.
    EXPECT_EQ(a.take(1), REFUSED);
    // Asking again while A's bytes are pending gives the same wait and no second eviction.
    EXPECT_EQ(req.take(600), wait(r0));  // the bytes are not free until A's stream ends

    // Releases A from another thread after the requester has started waiting, so the wake-up
    // crosses threads.
    std::jthread ender([&] {
        std::this_thread::sleep_for(30ms);
        a.release();
    });
    // The wait completes once the release count differs from seen. The retried take then finds
    // 2000 − 600 = 1400 free.
    const auto outcome = run(*rt, [](Held& h, std::uint64_t seen) -> asio::awaitable<Take> {
        co_await h.async_wait_release(seen);
        co_return h.take(600);
    }(req, r0));
    ender.join();
    EXPECT_EQ(outcome, TAKEN);
    EXPECT_EQ(b->releases(), r0 + 1);
    EXPECT_EQ(b->pending(), 0u);
    EXPECT_EQ(b->free(), 1400u);
    EXPECT_EQ(b->held_by(B), 600u);
    // A released stream is no longer in the budget at all.
    EXPECT_EQ(b->share(in(1)), std::nullopt);
    EXPECT_TRUE(b->check());
}

// A holds 800 and B 900, leaving 300. B's request of 400 would need an eviction, but A already
// holds less than B, so nobody is evicted and the request is refused instead of made to wait.
TEST(Budget, LighterAddressIsNotEvictedAndTheRequestIsRefused) {
    auto rt = runtime();
    auto b = Budget::for_frames(996, 2000);  // capacity 2000
    auto a = b->open(in(1), A);
    auto bb = b->open(in(2), B);
    ASSERT_EQ(a.take(800), TAKEN);
    ASSERT_EQ(bb.take(900), TAKEN);
    ASSERT_EQ(b->free(), 300u);
    EXPECT_EQ(bb.take(400), REFUSED);
    EXPECT_FALSE(b->share(in(1))->evicted);
    EXPECT_FALSE(signalled(*rt, a));
    EXPECT_EQ(b->free(), 300u);
    EXPECT_EQ(b->pending(), 0u);
    EXPECT_EQ(b->held_by(A), 800u);
    // Refusal is per request: a smaller request that fits in the free 300 bytes is granted at
    // once.
    EXPECT_EQ(bb.take(300), TAKEN);  // what fits is still granted
    EXPECT_TRUE(b->check());
}

// Each case fills a 2000-byte budget, then a new stream of B asks for more than is free. Traced
// "several victims": A holds 400 + 400 and C 700, leaving 500 for 1400. Stream 1 goes first (A is
// heaviest, its streams are equal, smaller id). Then C is heaviest, so stream 3 goes, and 400 +
// 700 covers the missing 900.
TEST(Budget, VictimIsTheHeaviestAddressThenTheHeaviestStreamThenTheSmallestId) {
    struct Stream {
        std::uint64_t id;
        IpAddr ip;
        std::size_t held;
        bool kept;
    };
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        std::size_t ask;  // by a new stream of B, id 99
        Take want;
        std::vector<std::uint64_t> evicted;
    };
    // In the last case 1150 is held and 850 is missing. A's unkept 400 and C's 350 free only 750,
    // and stream 4 belongs to the requester's own address, so the request is refused with nobody
    // evicted.
    const Case cases[] = {
        {"heaviest stream of the heaviest address",
         {{1, A, 300, false}, {2, A, 500, false}, {3, C, 700, false}},
         600,
         wait(0),
         {2}},
        {"equal streams: smallest id",
         {{2, A, 300, false}, {1, A, 300, false}, {3, C, 500, false}},
         1000,
         wait(0),
         {1}},
        {"several victims, address totals re-read",
         {{1, A, 400, false}, {2, A, 400, false}, {3, C, 700, false}},
         1400,
         wait(0),
         {1, 3}},
        {"a kept stream is never chosen", {{1, A, 1200, true}, {2, A, 300, false}}, 600, wait(0), {2}},
        {"only kept streams: refused", {{1, A, 1500, true}}, 600, REFUSED, {}},
        {"an address holding as much as the requester's is spared",
         {{1, A, 800, false}, {3, B, 800, false}},
         500,
         REFUSED,
         {}},
        // Evicting stream 1 would leave A no heavier than B: nobody goes.
        {"not enough to evict: refused, nobody evicted",
         {{1, A, 400, false}, {2, A, 400, false}, {3, B, 500, false}},
         1200,
         REFUSED,
         {}},
        {"candidates that cannot free enough together: refused, nobody evicted",
         {{1, A, 300, true}, {2, A, 400, false}, {3, C, 350, false}, {4, B, 100, false}},
         1700,
         REFUSED,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = Budget::for_frames(996, 2000);  // capacity 2000
        std::vector<Held> held;
        for (const auto& s : c.streams) {
            held.push_back(b->open(in(s.id), s.ip));
            ASSERT_EQ(held.back().take(s.held), TAKEN);
            // Keeping the whole holding takes the stream out of the candidates.
            if (s.kept) held.back().keep(s.held);
        }
        const std::uint64_t r = b->releases();
        auto req = b->open(in(99), B);
        Take want = c.want;
        // Evictions do not advance the release count, so the expected wait carries the count read
        // before the request.
        if (auto* w = std::get_if<Take::Wait>(&want.v)) w->releases = r;
        EXPECT_EQ(req.take(c.ask), want);
        for (const auto& s : c.streams) {
            const bool should = std::find(c.evicted.begin(), c.evicted.end(), s.id) != c.evicted.end();
            // Every stream's flag is checked, so an extra victim fails the case as surely as a
            // missing one.
            EXPECT_EQ(b->share(in(s.id))->evicted, should) << "stream " << s.id;
        }
        EXPECT_TRUE(b->check());
    }
}

// Runs twice: once with A untouched, and once with A evicted by B's request so that its bytes are
// pending. In both runs keep(1200) hands back the 300 above 1200 and advances the release count;
// only the account that shows the 1200 differs.
TEST(Budget, KeepReturnsTheExcessAndReleaseTheRestAlsoWhenEvicted) {
    for (bool evicted : {false, true}) {
        SCOPED_TRACE(evicted);
        auto b = Budget::for_frames(996, 2000);  // capacity 2000
        auto a = b->open(in(1), A);
        auto req = b->open(in(2), B);
        ASSERT_EQ(a.take(1000), TAKEN);
        ASSERT_EQ(a.take(500), TAKEN);
        if (evicted) {
            // 2000 − 1500 leaves 500 for a request of 600, so A is evicted; nothing has been
            // released yet.
            ASSERT_EQ(req.take(600), wait(0));
        }
        const std::uint64_t r = b->releases();
        a.keep(1200);
        EXPECT_EQ(b->releases(), r + 1);
        EXPECT_EQ(b->free(), 800u);
        EXPECT_EQ(b->share(in(1))->held, 1200u);
        EXPECT_EQ(b->held_by(A), evicted ? 0u : 1200u);
        EXPECT_EQ(b->pending(), evicted ? 1200u : 0u);
        EXPECT_TRUE(b->check());
        // Keeping more than is held leaves the holding at 1200 and frees nothing.
        a.keep(5000);  // longer than what is held: nothing more comes back
        EXPECT_EQ(b->free(), 800u);
        a.release();
        // After the keep, the oversized keep and the release, the count stands at r + 3 and the
        // full capacity is free again.
        EXPECT_EQ(b->releases(), r + 3);
        EXPECT_EQ(b->free(), 2000u);
        EXPECT_EQ(b->pending(), 0u);
        EXPECT_EQ(b->held_by(A), 0u);
        EXPECT_TRUE(b->check());
        a.release();  // once only
        EXPECT_EQ(b->releases(), r + 3);
    }
}

// Moving a Held transfers the claim: the moved-from handle tests false and refuses takes, and the
// move itself releases nothing. Move-assignment releases the target's old claim first, and
// destroying the last handle releases what it held.
TEST(Budget, HeldMovesItsClaimAndReleasesOnce) {
    auto b = Budget::for_frames(996, 2000);  // capacity 2000
    std::optional<Held> outer;
    {
        auto h = b->open(in(1), A);
        ASSERT_EQ(h.take(10), TAKEN);
        Held moved = std::move(h);
        EXPECT_FALSE(h);
        EXPECT_EQ(h.take(1), REFUSED);
        outer.emplace(std::move(moved));
    }
    // Neither the move construction nor the emplace released anything.
    EXPECT_EQ(b->releases(), 0u);
    EXPECT_EQ(b->held_by(A), 10u);
    auto other = b->open(in(2), C);
    ASSERT_EQ(other.take(5), TAKEN);
    *outer = std::move(other);  // the claim it had is released first
    EXPECT_EQ(b->releases(), 1u);
    EXPECT_EQ(b->held_by(A), 0u);
    EXPECT_EQ(outer->id(), in(2));
    outer.reset();
    EXPECT_EQ(b->releases(), 2u);
    EXPECT_EQ(b->streams(), 0u);
    EXPECT_EQ(b->free(), 2000u);
}

// A wait whose count is already stale completes at once, so a release between the take and the
// wait is not lost.
TEST(Budget, ReleaseWaitAfterTheCountChangedCompletesAtOnce) {
    auto rt = runtime();
    auto b = Budget::for_frames(996, 2000);  // capacity 2000
    auto a = b->open(in(1), A);
    auto c = b->open(in(2), C);
    auto req = b->open(in(3), B);
    ASSERT_EQ(a.take(1500), TAKEN);
    ASSERT_EQ(c.take(100), TAKEN);
    const Take t = req.take(600);
    ASSERT_EQ(t, wait(0));
    const std::uint64_t seen = std::get<Take::Wait>(t.v).releases;
    auto raced = [](Held& h, std::uint64_t s) -> asio::awaitable<std::size_t> {
        auto r = co_await (h.async_wait_release(s) || sleep(30ms));
        co_return r.index();
    };
    // Index 1 means the 30 ms timer won: no release has happened since seen.
    EXPECT_EQ(run(*rt, raced(req, seen)), 1u);  // nothing released yet: it waits
    // Advances the count with nobody registered; the next wait on the same seen must still
    // complete.
    c.release();                                // a release nobody was waiting for
    EXPECT_EQ(run(*rt, raced(req, seen)), 0u);

    // A wait that is registered is woken by a keep from another thread.
    const std::uint64_t now = b->releases();
    // a is evicted, so its 1500 bytes are pending and keeping 1500 returns no bytes. Even so, the
    // waiter is expected to wake well before its 10 s timer.
    std::jthread keeper([&] {
        std::this_thread::sleep_for(20ms);
        a.keep(1500);
    });
    const auto woke = run(*rt, [](Held& h, std::uint64_t s) -> asio::awaitable<std::size_t> {
        auto r = co_await (h.async_wait_release(s) || sleep(10s));
        co_return r.index();
    }(req, now));
    keeper.join();
    EXPECT_EQ(woke, 0u);
}

// Random takes, keeps, releases and openings over a few addresses; the
// accounts must balance after every step, kept streams are never evicted,
// and a grant never exceeds the free bytes or the per-address limit.
TEST(Budget, AccountsBalanceUnderRandomOperations) {
    // Forty fixed seeds make each run repeatable. The largest frame ranges from 50 to 449 bytes
    // and the per-address limit from 20 to 2 × frame + 69, so the limit falls both below and above
    // one frame.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        const std::size_t frame = 50 + rng() % 400;
        const std::size_t per_ip = 20 + rng() % (2 * frame + 50);
        auto b = Budget::for_frames(frame, per_ip);
        std::vector<Held> open;
        // Records the evicted flag at the moment of keeping. It must not change while the stream
        // stays open, so a kept stream is never evicted later.
        std::map<StreamId, bool> kept;  // evicted at the time it was kept
        std::uint64_t next = 0;
        const IpAddr ips[] = {A, B, C, ip(4)};
        for (int step = 0; step < 600; ++step) {
            const auto op = rng() % 10;
            // Ops 0–1 open a stream, 2–6 take, 7 keeps and 8–9 close; with no stream open, the
            // step always opens one.
            if (open.empty() || op < 2) {
                open.push_back(b->open(in(next++), ips[rng() % 4]));
            } else {
                const std::size_t i = rng() % open.size();
                Held& h = open[i];
                if (op < 7) {
                    // Requests range from zero to half a frame.
                    const std::size_t n = rng() % (frame / 2 + 1);
                    const IpAddr who = b->share(h.id())->ip;
                    // State read before the take, so the grant can be checked against what was
                    // free and what the address held.
                    const std::size_t free = b->free(), mine = b->held_by(who);
                    const bool evicted = b->share(h.id())->evicted;
                    auto evictions = [&] {
                        std::size_t k = 0;
                        for (const auto& o : open) k += b->share(o.id())->evicted;
                        return k;
                    };
                    const std::size_t evicted_before = evictions();
                    const Take t = h.take(n);
                    // A refusal must be free of side effects: it may not evict anyone.
                    if (t == REFUSED) {
                        EXPECT_EQ(evictions(), evicted_before) << "a refusal evicted a stream";
                    }
                    if (t == TAKEN) {
                        EXPECT_FALSE(evicted);
                        EXPECT_LE(n, free);
                        EXPECT_EQ(b->free(), free - n);
                        EXPECT_EQ(b->held_by(who), mine + n);
                        EXPECT_LE(b->held_by(who), per_ip);
                    } else if (std::holds_alternative<Take::Wait>(t.v)) {
                        // A wait carries the current release count, and free plus pending, the
                        // bytes that will be free once the evicted streams end, must cover the
                        // request.
                        EXPECT_EQ(std::get<Take::Wait>(t.v).releases, b->releases());
                        EXPECT_GE(b->free() + b->pending(), n);
                    }
                } else if (op < 8) {
                    const std::size_t held = b->share(h.id())->held;
                    // A random amount from 0 to the whole holding, so some keeps return everything
                    // and some return nothing.
                    h.keep(held == 0 ? 0 : rng() % (held + 1));
                    kept.emplace(h.id(), b->share(h.id())->evicted);
                } else {
                    kept.erase(h.id());
                    // Erasing the Held destroys it, which releases its claim.
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            ASSERT_TRUE(b->check()) << "step " << step;
            for (const auto& [id, was_evicted] : kept) ASSERT_EQ(b->share(id)->evicted, was_evicted);
        }
        // Destroying every remaining handle must return the whole capacity and leave nothing
        // pending.
        open.clear();
        EXPECT_EQ(b->free(), b->capacity());
        EXPECT_EQ(b->pending(), 0u);
        EXPECT_EQ(b->streams(), 0u);
        EXPECT_TRUE(b->check());
    }
}

// Six threads each open 400 streams over three addresses. Each stream takes up to four random
// amounts, stopping at the first result that is not Taken, and sometimes keeps part. Each Held is
// released when it leaves scope at the end of its round.
TEST(Budget, ConcurrentStreamsKeepTheAccountsBalanced) {
    auto b = Budget::for_frames(2000, 1500);
    constexpr int THREADS = 6, ROUNDS = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int r = 0; r < ROUNDS; ++r) {
                auto h = b->open(in(std::uint64_t(t) * ROUNDS + r), ip(std::uint8_t(t % 3)));
                for (int k = 0; k < 4; ++k)
                    if (h.take(rng() % 600) != TAKEN) break;
                if (rng() % 2) h.keep(rng() % 800);
            }
        });
    // Once all threads are done every stream has ended, so the accounts must be back to full.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(b->check());
    EXPECT_EQ(b->free(), b->capacity());
    EXPECT_EQ(b->streams(), 0u);
}

}  // namespace
