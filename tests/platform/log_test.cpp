/*
 * Drives the logging front end through one process-wide Recorder subscriber. recorder() installs
 * it once; each VOSTREL_LOG call site asks register_callsite whether it is wanted, and accepted
 * events reach event, which renders target, message and name=value fields into one line. Tests
 * clear lines and move max_rank, then call rebuild_interest so the cached per-site answers are
 * asked for again.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

namespace log = vostrel_platform::log;

// One subscriber per process: the test installs a recorder whose threshold
// it moves, as the Python router does with its rank.
struct Recorder : log::Subscriber {
    std::mutex mu;
    // Highest level rank the recorder accepts; 5 is also the value the caching test restores when
    // it ends.
    std::uint8_t max_rank = 5;
    int registrations = 0;
    std::vector<std::string> lines;

    bool register_callsite(const log::Callsite& site) override {
        std::lock_guard lock(mu);
        ++registrations;
        // The answer is what each call site caches; the tests below show it stays in force until
        // rebuild_interest.
        return log::rank(site.level) <= max_rank;
    }
    void event(const log::Record& r) override {
        // The line is built before taking the lock, so only the push needs the mutex.
        std::string line = std::string(r.site.target) + ": " + r.site.message;
        for (std::size_t i = 0; i < r.field_count; ++i)
            line += " " + std::string(r.fields[i].name) + "=" + r.fields[i].value;
        std::lock_guard lock(mu);
        lines.push_back(line);
    }
};

Recorder& recorder() {
    // Function-local statics: make_shared and set_global run only on the first call, and every
    // later test gets the same recorder.
    static auto r = std::make_shared<Recorder>();
    static const bool installed = log::set_global(r);
    // A failed install is accepted only when the installed global is already this recorder.
    EXPECT_TRUE(installed || log::global() == r.get());
    return *r;
}

struct Addr {
    // Gives the test a field value that has a to_string member, whose text appears in the rendered
    // line.
    std::string to_string() const { return "10.0.0.1:7946"; }
};

void emit_info(int seeds) { VOSTREL_LOG(Info, "vostrel_net", "joined", ("seeds", seeds)); }
void emit_debug() { VOSTREL_LOG(Debug, "vostrel_net::seed", "resolved seeds"); }

TEST(Log, RendersFieldsInCallsiteOrder) {
    auto& r = recorder();
    r.lines.clear();
    const std::string name = "web-1";
    // Fields are a std::string, a type with to_string, a C string and a bool, which renders as
    // "true".
    VOSTREL_LOG(Info, "vostrel_net", "node started", ("name", name), ("addr", Addr{}),
                ("bind", "0.0.0.0:7946"), ("alone", true));
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0],
              "vostrel_net: node started name=web-1 addr=10.0.0.1:7946 bind=0.0.0.0:7946 alone=true");
}

TEST(Log, InterestIsCachedUntilRebuilt) {
    auto& r = recorder();
    r.lines.clear();
    // With max_rank 3 the Debug site is refused and the Info site accepted, as the expected lines
    // below show.
    r.max_rank = 3;
    log::rebuild_interest();
    emit_debug();
    emit_info(2);
    // Registrations after the first emit from each site; repeating the same sites must not add to
    // it.
    const int after_first = r.registrations;
    emit_debug();
    emit_info(3);
    EXPECT_EQ(r.registrations, after_first);  // no new questions without a rebuild
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "vostrel_net: joined seeds=2");
    EXPECT_EQ(r.lines[1], "vostrel_net: joined seeds=3");
    // Raising the threshold alone changes nothing, because the Debug site's earlier refusal is
    // still cached.
    r.max_rank = 4;
    emit_debug();  // still cached as off
    EXPECT_EQ(r.lines.size(), 2u);
    log::rebuild_interest();
    emit_debug();
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], "vostrel_net::seed: resolved seeds");
    // Restore the default threshold and rebuild, so later tests do not inherit this test's cached
    // answers.
    r.max_rank = 5;
    log::rebuild_interest();
}

TEST(Log, SecondInstallerLoses) {
    recorder();
    // Only one subscriber can be installed per process, so a second set_global returns false.
    EXPECT_FALSE(log::set_global(std::make_shared<Recorder>()));
}

}  // namespace
