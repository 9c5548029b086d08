/*
 * Tests how seed texts are parsed into socket addresses or host names, and how those seeds are
 * resolved. resolve runs the given lookup for each host seed under a time limit and merges the
 * addresses in seed-list order, counting failures and logging by mode. resolve_for_join repeats
 * resolve with doubling waits until an address turns up or its deadline passes. Lookups are
 * injected lambdas; some block on a Gate that the test opens at its end so no pool thread stays
 * stuck. Log checks go through one shared recorder, filtered to the seed target and fetched again
 * at the start of each test or case.
 */
#include "net/seed.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log_support.hpp"
#include "platform/log.hpp"
#include "runtime_support.hpp"
#include "timing_support.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::run;
using vostrel_net_test::runtime;
using vostrel_core::Duration;
using vostrel_net::Error;
using vostrel_net::seed::LookupResult;
using vostrel_net::seed::Mode;
using vostrel_net::seed::Resolved;
using vostrel_net::seed::Seed;
using vostrel_platform::SockAddr;
namespace log = vostrel_platform::log;
using Clock = std::chrono::steady_clock;

// The binary's one recorder; these tests read only their own target's records.
struct SeedLog {
    vostrel_net_test::Recorder& r;
    // All records under the seed target, in the recorder's order; tests compare its size to show
    // that nothing beyond the expected records was logged.
    std::vector<vostrel_net_test::Recorder::Line> seed_lines() { return r.of("vostrel_net::seed"); }
    // Records of the seed target that carry the given message; tests count these to check how
    // often resolve logged each event.
    std::vector<vostrel_net_test::Recorder::Line> with(const std::string& message) {
        return r.with("vostrel_net::seed", message);
    }
};

// The wrapper is built once, as a function-local static, and every call returns that same object.
SeedLog& recorder() {
    static SeedLog log{vostrel_net_test::recorder()};
    // Runs on every call, not only the first; the per-case counts below, such as three records in
    // each of two passes, rely on each call of recorder() starting from fresh records.
    vostrel_net_test::recorder();
    return log;
}

SockAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SockAddr::v4({a, b, c, d}, port);
}

// Builds a host-name seed, compared by value with what from_str returns.
Seed host(const std::string& h, std::uint16_t port) { return Seed::host(h, port); }

// A gate that blocked lookups wait on; opened at the end of a test so no
// pool thread stays blocked.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. The wait predicate rereads it, so a release that comes before the wait starts
    // still lets the waiter through at once.
    bool open = false;
    // Sets the flag under the lock before notifying, so a waiter cannot check it, miss the notify
    // and sleep out its whole limit.
    void release() {
        std::lock_guard g(mu);
        open = true;
        cv.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock l(mu);
        // Returns on release or once limit passes, whichever comes first. The bound keeps a lookup
        // from holding a pool thread for good if a test ends early without releasing; callers only
        // need the wait to stop, so the result is dropped.
        cv.wait_for(l, limit, [&] { return open; });
    }
};

// ---- parsing

TEST(SeedParse, AcceptedTexts) {
    // The longest label that is accepted; a 64-byte label is refused in the next test.
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes
    const std::string total253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // ::1, the IPv6 loopback: all zero bytes except the last.
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    // fe80::1 with first bytes fe 80 and last byte 1; the case below passes the 2 from "%2" as the
    // last argument of v6.
    std::array<std::uint8_t, 16> fe80{0xfe, 0x80};
    fe80[15] = 1;
    const std::pair<std::string, Seed> cases[] = {
        {"  10.0.0.1:7946 \t", Seed::addr(v4(10, 0, 0, 1, 7946))},
        {"10.0.0.1:007946", Seed::addr(v4(10, 0, 0, 1, 7946))},
        {"[::1]:7946", Seed::addr(SockAddr::v6(loop6, 7946))},
        {"[fe80::1%2]:7946", Seed::addr(SockAddr::v6(fe80, 7946, 0, 2))},
        {"[::ffff:10.0.0.1]:1",
         Seed::addr(SockAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 1))},
        {"seed-1.example:+0080", host("seed-1.example", 80)},
        {"node.:7946", host("node", 7946)},
        {"a_b:1", host("a_b", 1)},
        {"host:0", host("host", 0)},
        {"Web-1.Example.COM:65535", host("Web-1.Example.COM", 65535)},
        {"999.1.1.1:7946", host("999.1.1.1", 7946)},
        {"10.0.0.1:+7946", host("10.0.0.1", 7946)},  // a sign is no socket address
        {"\xe3\x80\x80seed:1\xc2\xa0", host("seed", 1)},
        {label63 + ":1", host(label63, 1)},
        {total253 + ":1", host(total253, 1)},
        {total253 + ".:1", host(total253, 1)},
    };
    // Checks has_value before dereferencing, so a refused text reports which text failed instead
    // of reading an empty result.
    for (const auto& [text, want] : cases) {
        auto got = Seed::from_str(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, want) << text;
    }
}

TEST(SeedParse, RefusedTextsComeBackTrimmed) {
    const std::string label64(64, 'a');
    const std::string label63(63, 'a');
    // 63+1+63+1+63+1+62 = 254 bytes, one past the 253 that the accepted case reaches. The refused
    // trailing-dot form, next to the accepted total253 + ".", shows that the dot is not counted
    // toward the length.
    const std::string total254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    // Covers bare IPv6 without brackets, empty labels and labels with a hyphen at either end,
    // malformed ports (empty, doubly signed, trailing junk, past 16 bits), named or empty scope
    // ids, unclosed brackets, bytes outside ASCII, over-long labels and totals, and the empty
    // text.
    const std::string refused[] = {
        "::1:7946",
        "a..b:1",
        ".a:1",
        "-a:1",
        "a-:1",
        "a.b-.c:1",
        "a:",
        "a:-1",
        "a:+",
        "a:-",
        "a:+-1",
        "a:++1",
        ":1",
        "a:65536",
        "a:99999999999999999999",
        "a",
        "a:1x",
        "a b:1",
        "a/b:1",
        "a..:1",
        ".:1",
        "[::1]:",
        "[fe80::1%eth0]:7946",
        "[::1%]:1",
        "[::1]7946",
        "[::1",
        "\xc3\xa9:1",
        label64 + ":1",
        label64 + ".b:1",
        total254 + ":1",
        total254 + ".:1",
        "",
    };
    for (const auto& text : refused) {
        auto got = Seed::from_str(text);
        // The streamed message is evaluated only when the assertion fails, that is when the text
        // did parse, so dereferencing got there shows what the refused text was taken for.
        ASSERT_FALSE(got.has_value()) << text << " parsed as " << got->text();
        EXPECT_EQ(got.error(), text);
        // Padding the text checks that error() holds the trimmed text, not the caller's input.
        auto padded = Seed::from_str(" \t" + text + "\n ");
        ASSERT_FALSE(padded.has_value()) << text;
        EXPECT_EQ(padded.error(), text);
    }
}

TEST(SeedParse, TextForms) {
    // text() gives one canonical form: a zero scope id is dropped, IPv6 is compressed, the port
    // loses its sign and leading zeros, a trailing dot goes, and letter case is kept. Parsing that
    // form again must give an equal seed.
    const std::pair<std::string, std::string> cases[] = {
        {"10.0.0.1:7946", "10.0.0.1:7946"},
        {"[::1]:7946", "[::1]:7946"},
        {"[fe80::1%2]:7946", "[fe80::1%2]:7946"},
        {"[fe80::1%0]:7946", "[fe80::1]:7946"},
        {"[0:0:0:0:0:0:0:1]:07946", "[::1]:7946"},
        {"seed-1.example:+0080", "seed-1.example:80"},
        {"node.:7946", "node:7946"},
        {"Host:0", "Host:0"},
    };
    for (const auto& [in, out] : cases) {
        auto s = Seed::from_str(in);
        ASSERT_TRUE(s.has_value()) << in;
        EXPECT_EQ(s->text(), out) << in;
        auto again = Seed::from_str(s->text());
        ASSERT_TRUE(again.has_value()) << out;
        EXPECT_EQ(*again, *s) << out;
    }
}

TEST(AllSeeds, LiteralAddressesFirst) {
    const SockAddr addrs[] = {v4(10, 0, 0, 2, 1), v4(10, 0, 0, 1, 1)};
    const Seed hosts[] = {host("b", 1), host("a", 1)};
    const auto all = vostrel_net::all_seeds(addrs, hosts);
    const std::vector<Seed> want = {Seed::addr(addrs[0]), Seed::addr(addrs[1]), hosts[0], hosts[1]};
    EXPECT_EQ(all, want);
}

// ---- lookup

TEST(SeedResolve, LiteralAndLocalhostGiveOneAddress) {
    auto& rec = recorder();
    const auto local = vostrel_net::seed::system_lookup("localhost", 7946);
    const SockAddr lo = v4(127, 0, 0, 1, 7946);
    if (!local || std::find(local->begin(), local->end(), lo) == local->end())
        GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here";
    auto rt = runtime();
    const auto r = run(*rt, vostrel_net::seed::resolve(*rt, {Seed::addr(lo), host("localhost", 7946)},
                                                       Duration::from_secs(5), Mode::Join));
    EXPECT_EQ(r.failures, 0u);
    ASSERT_FALSE(r.addrs.empty());
    EXPECT_EQ(r.addrs.front(), lo);
    EXPECT_EQ(std::count(r.addrs.begin(), r.addrs.end(), lo), 1);
    // Whatever else localhost gave, each once, in the resolver's order.
    std::vector<SockAddr> rest;
    // Builds the expected tail: localhost's other addresses, without the literal, each kept at its
    // first appearance, in the resolver's order.
    for (const auto& a : *local)
        if (a != lo && std::find(rest.begin(), rest.end(), a) == rest.end()) rest.push_back(a);
    EXPECT_EQ(std::vector<SockAddr>(r.addrs.begin() + 1, r.addrs.end()), rest);
    // One summary record, at debug level, lists the merged addresses.
    const auto resolved = rec.with("resolved seeds");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].level, log::Level::Debug);
    EXPECT_NE(resolved[0].field("addrs").find("127.0.0.1:7946"), std::string::npos);
}

TEST(SeedResolve, SeedListOrderWhateverTheFinishOrder) {
    auto& rec = recorder();
    auto rt = runtime(2);
    auto second_done = std::make_shared<std::promise<void>>();
    auto second_future = second_done->get_future().share();
    // The second lookup sets the promise as it returns. The first waits on it (at most 5 s) and
    // then 50 ms more, so the first seed's lookup finishes last.
    auto lookup = [second_done, second_future](const std::string& h, std::uint16_t port) -> LookupResult {
        if (h == "first") {
            // Finishes only after the second lookup has returned.
            second_future.wait_for(5s);
            std::this_thread::sleep_for(50ms);
            return std::vector<SockAddr>{v4(10, 0, 0, 1, port), v4(10, 0, 0, 9, port)};
        }
        std::vector<SockAddr> out{v4(10, 0, 0, 2, port), v4(10, 0, 0, 1, port)};
        second_done->set_value();
        return out;
    };
    const std::vector<Seed> seeds = {host("first", 1), Seed::addr(v4(10, 0, 0, 3, 1)), host("second", 1),
                                     Seed::addr(v4(10, 0, 0, 9, 1))};
    // No deadline at all: the limit does not fit the clock.
    const auto r = run(*rt, vostrel_net::seed::resolve(*rt, seeds, Duration::max(), Mode::Join, lookup));
    const std::vector<SockAddr> want = {v4(10, 0, 0, 1, 1), v4(10, 0, 0, 9, 1), v4(10, 0, 0, 3, 1),
                                        v4(10, 0, 0, 2, 1)};
    EXPECT_EQ(r.addrs, want);
    EXPECT_EQ(r.failures, 0u);
    const auto resolved = rec.with("resolved seeds");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].field("addrs"), "[10.0.0.1:1, 10.0.0.9:1, 10.0.0.3:1, 10.0.0.2:1]");
}

TEST(SeedResolve, FailuresAreCountedAndLoggedByMode) {
    // Gives four kinds of outcome: an error text, an empty list, a thrown exception and one
    // address.
    auto lookup = [](const std::string& h, std::uint16_t) -> LookupResult {
        if (h == "bad") return vostrel_platform::unexpected(std::string("Name or service not known"));
        if (h == "empty") return std::vector<SockAddr>{};
        if (h == "throws") throw std::runtime_error("fault");
        return std::vector<SockAddr>{v4(10, 0, 0, 5, 1)};
    };
    const std::vector<Seed> seeds = {host("bad", 1), host("empty", 2), host("throws", 3), host("good", 4),
                                     Seed::addr(v4(10, 0, 0, 6, 1))};
    auto rt = runtime();
    struct ModeCase {
        Mode mode;
        log::Level level;
        const char* message;
    };
    const ModeCase modes[] = {
        {Mode::Join, log::Level::Warn, "seed did not resolve"},
        {Mode::Rejoin, log::Level::Debug, "seed did not resolve; trying again at the next rejoin"},
    };
    for (const auto& m : modes) {
        // Fetched again for each mode, so the second pass counts only its own records.
        auto& rec = recorder();
        const auto r =
            run(*rt, vostrel_net::seed::resolve(*rt, seeds, Duration::from_secs(5), m.mode, lookup));
        // bad, empty and throws count once each; good's address and the literal remain, in list
        // order.
        EXPECT_EQ(r.failures, 3u);
        EXPECT_EQ(r.addrs, (std::vector<SockAddr>{v4(10, 0, 0, 5, 1), v4(10, 0, 0, 6, 1)}));
        auto failed = rec.with(m.message);
        ASSERT_EQ(failed.size(), 2u) << m.message;  // the fault is counted, not logged
        // The test does not fix the order of the two failure records, so they are sorted by seed
        // text before checking.
        std::sort(failed.begin(), failed.end(),
                  [](const auto& a, const auto& b) { return a.field("seed") < b.field("seed"); });
        EXPECT_EQ(failed[0].level, m.level);
        EXPECT_EQ(failed[0].field("seed"), "bad:1");
        EXPECT_EQ(failed[0].field("error"), "Name or service not known");
        EXPECT_EQ(failed[1].level, m.level);
        EXPECT_EQ(failed[1].field("seed"), "empty:2");
        // An empty answer is logged with the fixed error text "no address".
        EXPECT_EQ(failed[1].field("error"), "no address");
        EXPECT_EQ(rec.seed_lines().size(), 3u);  // and "resolved seeds"
    }
}

TEST(SeedResolve, SlowLookupTimesOut) {
    auto& rec = recorder();
    auto rt = runtime();
    auto gate = std::make_shared<Gate>();
    auto lookup = [gate](const std::string& h, std::uint16_t port) -> LookupResult {
        // Only slow blocks; quick answers at once, so the 200 ms limit cuts off slow alone.
        if (h == "slow") gate->wait(20s);
        return std::vector<SockAddr>{v4(10, 0, 0, 7, port)};
    };
    const auto start = Clock::now();
    const auto r = run(*rt, vostrel_net::seed::resolve(*rt, {host("slow", 1), host("quick", 2)},
                                                       Duration::from_millis(200), Mode::Join, lookup));
    const auto took = Clock::now() - start;
    // Opened only after took is measured, so the abandoned lookup can return and free its thread
    // without shortening the timing.
    gate->release();
    EXPECT_EQ(r.failures, 1u);
    EXPECT_EQ(r.addrs, std::vector<SockAddr>{v4(10, 0, 0, 7, 2)});
    EXPECT_GE(took, 200ms);
    // The 10 s ceiling shows the 20 s gate wait was not sat out.
    EXPECT_LT(took, 10s);
    const auto failed = rec.with("seed did not resolve");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("seed"), "slow:1");
    EXPECT_EQ(failed[0].field("error"), "lookup timed out");
}

TEST(SeedResolve, LiteralOnlyListLooksNothingUpAndLogsNothing) {
    auto& rec = recorder();
    auto rt = runtime();
    // Counts calls to show that address seeds never reach the lookup.
    std::atomic<int> calls{0};
    auto lookup = [&calls](const std::string&, std::uint16_t) -> LookupResult {
        ++calls;
        return std::vector<SockAddr>{};
    };
    const auto r = run(
        *rt, vostrel_net::seed::resolve(*rt, {Seed::addr(v4(10, 0, 0, 1, 1)), Seed::addr(v4(10, 0, 0, 1, 1))},
                                        Duration::from_secs(1), Mode::Join, lookup));
    // The two equal literals merge into one address.
    EXPECT_EQ(r.addrs, std::vector<SockAddr>{v4(10, 0, 0, 1, 1)});
    EXPECT_EQ(r.failures, 0u);
    EXPECT_EQ(calls.load(), 0);
    // No records at all, not even the "resolved seeds" summary.
    EXPECT_TRUE(rec.seed_lines().empty());
}

TEST(SeedResolve, CancellingAbandonsRunningLookups) {
    auto rt = runtime();
    auto gate = std::make_shared<Gate>();
    auto lookup = [gate](const std::string&, std::uint16_t) -> LookupResult {
        gate->wait(20s);
        return std::vector<SockAddr>{v4(10, 0, 0, 8, 1)};
    };
    // resolve is spawned by hand on a strand so a cancellation slot can be bound to it. The signal
    // is then emitted on that same strand, where the operation runs.
    auto strand = asio::make_strand(rt->io());
    asio::cancellation_signal signal;
    auto ended = std::make_shared<std::promise<bool>>();
    auto f = ended->get_future();
    asio::co_spawn(
        strand,
        vostrel_net::seed::resolve(*rt, {host("stuck", 1)}, Duration::from_secs(30), Mode::Join, lookup),
        asio::bind_cancellation_slot(
            signal.slot(), [ended](std::exception_ptr e, Resolved) { ended->set_value(e != nullptr); }));
    // Gives the lookup time to start and block on the gate before the signal is sent.
    std::this_thread::sleep_for(100ms);
    asio::dispatch(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());  // ended by the cancellation, not by a result
    gate->release();       // the abandoned lookup finishes into a closed queue
    // Lets the released lookup finish before the runtime goes out of scope.
    std::this_thread::sleep_for(50ms);
}

// ---- join with a deadline

// A "retry_in" text of the join's log ("250ms", "1.5s", "12.000001ms", "3µs")
// as nanoseconds.
std::chrono::nanoseconds duration_of(const std::string& text) {
    std::size_t used = 0;
    const double n = std::stod(text, &used);
    const std::string unit = text.substr(used);
    // Any unit other than s, ms or ns is taken as microseconds, which covers the µs form. For
    // example, "1.5s" parses 1.5 with used = 3, leaves the unit "s", and gives 1.5e9 ns.
    const double scale = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "ns" ? 1 : 1e3;
    // The conversion to an integer truncates toward zero.
    return std::chrono::nanoseconds(std::int64_t(n * scale));
}

TEST(ResolveForJoin, RetriesWithGrowingWaitsUntilTheDeadline) {
    auto& rec = recorder();
    auto rt = runtime();
    // When each lookup began and ended.
    auto times = std::make_shared<std::vector<Clock::time_point>>();
    auto ends = std::make_shared<std::vector<Clock::time_point>>();
    // Serialises the pushes from lookups on pool threads, and later the test's reads of both
    // vectors.
    auto mu = std::make_shared<std::mutex>();
    auto lookup = [times, ends, mu](const std::string&, std::uint16_t) -> LookupResult {
        std::lock_guard g(*mu);
        times->push_back(Clock::now());
        // The guard's destructor records the end time after the return value is built, while the
        // lock is still held, so ends stays paired with times.
        struct End {
            std::vector<Clock::time_point>& ends;
            ~End() { ends.push_back(Clock::now()); }
        } end{*ends};
        return vostrel_platform::unexpected(std::string("no such host"));
    };
    // The lateness stop() reports is how late this machine woke from sleeps; it widens the slack
    // below.
    vostrel_net_test::Lateness control;
    const auto began = Clock::now();
    const auto r = run(
        *rt, vostrel_net::seed::resolve_for_join(*rt, {host("never", 1)}, Duration::from_secs(1), lookup));
    const auto ended = Clock::now();
    const auto late = control.stop();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Unresolved);
    std::lock_guard g(*mu);
    // Tries at once, then after waits of 250 ms, 500 ms and 1 s, each cut
    // short by the deadline, which counts from the call: on a quiet machine
    // at 0, 250 ms, 750 ms and 1 s. A machine that wakes the runtime late
    // leaves less of the second for the later tries, so how many fit is its
    // business; the order of waits and the deadline are the join's.
    const auto deadline = began + 1s;
    // A wake-up may come late by what the control saw, and the runtime's
    // turns around it take longer in a sanitizer build.
    const auto slack = vostrel_net_test::margin(100ms, late);
    ASSERT_GE(times->size(), 1u);
    if (times->size() < 2)
        GTEST_SKIP() << "the first lookup came " << (times->front() - began) / 1ms
                     << " ms after the call; the machine's sleeps were up to " << late / 1ms << " ms late";
    ASSERT_LE(times->size(), 4u);  // 250 + 500 ms of waits leave room for one try more in the second
    EXPECT_LT(times->front() - began, slack);
    // Every try logs one failure, and every try after the first follows one retry record.
    EXPECT_EQ(rec.with("seed did not resolve").size(), times->size());
    const auto again = rec.with("no seed resolved; looking up again");
    ASSERT_EQ(again.size(), times->size() - 1);
    // planned doubles on each pass: 250, 500, then 1000 ms.
    auto planned = 250ms;
    for (std::size_t i = 0; i < again.size(); ++i, planned *= 2) {
        SCOPED_TRACE("retry " + std::to_string(i + 1));
        EXPECT_EQ(again[i].level, log::Level::Info);
        const auto wait = duration_of(again[i].field("retry_in"));
        // The gap runs from the end of one try to the start of the next, which is the span the
        // logged wait governs.
        const auto gap = (*times)[i + 1] - (*ends)[i];
        // Only the deadline cuts a wait short: a cut wait ends at it.
        EXPECT_LE(wait, planned);
        if (wait < planned) {
            EXPECT_GE((*times)[i + 1], deadline);
        }
        // A retry follows only a lookup that ended before the deadline.
        EXPECT_LT((*ends)[i], times->front() + 1s);
        // The next try starts no sooner than the logged wait, and within the slack after it.
        EXPECT_GE(gap, wait);
        EXPECT_LT(gap, wait + slack);
    }
    // The try of a quiet machine at the deadline itself: the last wait is
    // cut, not a whole second.
    if (times->size() == 4) {
        EXPECT_LT(duration_of(again[2].field("retry_in")), 1s);
    }
    // Given up at the deadline, and not much after.
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended, deadline + slack);
}

TEST(ResolveForJoin, ZeroTimeoutStillTriesOnceWithAQuarterSecondLimit) {
    auto rt = runtime();
    {
        auto& rec = recorder();
        std::atomic<int> calls{0};
        auto failing = [&calls](const std::string&, std::uint16_t) -> LookupResult {
            ++calls;
            return vostrel_platform::unexpected(std::string("no such host"));
        };
        const auto r =
            run(*rt, vostrel_net::seed::resolve_for_join(*rt, {host("never", 1)}, Duration{}, failing));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Error::Unresolved);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(rec.with("seed did not resolve").size(), 1u);
        EXPECT_TRUE(rec.with("no seed resolved; looking up again").empty());
    }
    {
        auto& rec = recorder();
        auto gate = std::make_shared<Gate>();
        auto slow = [gate](const std::string&, std::uint16_t) -> LookupResult {
            gate->wait(20s);
            return std::vector<SockAddr>{};
        };
        const auto start = Clock::now();
        const auto r =
            run(*rt, vostrel_net::seed::resolve_for_join(*rt, {host("slow", 1)}, Duration{}, slow));
        const auto took = Clock::now() - start;
        gate->release();
        ASSERT_FALSE(r.has_value());
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 10s);
        const auto failed = rec.with("seed did not resolve");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].field("error"), "lookup timed out");
    }
}

TEST(ResolveForJoin, EmptyListAtOnceAndALaterSuccessEndsTheRetries) {
    auto rt = runtime();
    {
        auto& rec = recorder();
        const auto start = Clock::now();
        // Called without a lookup: with no seeds there is nothing to look up, so it succeeds at
        // once with no addresses and no records.
        const auto r = run(*rt, vostrel_net::seed::resolve_for_join(*rt, {}, Duration::from_secs(30)));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->empty());
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(rec.seed_lines().empty());
    }
    {
        auto& rec = recorder();
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The first call fails and later calls succeed. With Duration::max() no deadline ends the
        // retries, so only the success does, after exactly one retry record.
        auto flaky = [calls](const std::string&, std::uint16_t port) -> LookupResult {
            if (++*calls == 1) return vostrel_platform::unexpected(std::string("temporary failure"));
            return std::vector<SockAddr>{v4(10, 0, 0, 4, port)};
        };
        const auto r =
            run(*rt, vostrel_net::seed::resolve_for_join(*rt, {host("flaky", 9)}, Duration::max(), flaky));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, std::vector<SockAddr>{v4(10, 0, 0, 4, 9)});
        EXPECT_EQ(calls->load(), 2);
        EXPECT_EQ(rec.with("no seed resolved; looking up again").size(), 1u);
    }
}

}  // namespace
