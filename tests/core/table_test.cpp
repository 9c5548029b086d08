/*
 * Checks the membership table against an independent model under random operations, then pins
 * single behaviours one test at a time. Those behaviours are update transitions, the fault raised
 * for an absent name, per-entry address counting, reaping, admission limits, seeded random
 * selection and the gossip window. The model test rebuilds every derived index from scratch after
 * each step: live count, gone index, address counts, newcomers and flag counts. The selection
 * tests rebuild the expected draw from raw Rng outputs, so both the picks and the number of
 * outputs consumed must match.
 */
#include "core/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/rng.hpp"

namespace {

using vostrel_core::Duration;
using vostrel_core::InternalFault;
using vostrel_core::rng::Rng;
using vostrel_core::table::Entry;
using vostrel_core::table::Table;
using vostrel_platform::SockAddr;
using vostrel_proto::message::State;
namespace table = vostrel_core::table;

// Used as a far-off now, to probe how elapsed time behaves at the top of the range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The transitions matrix below is indexed by int(State), so the four states are taken to convert
// to 0 through 3.
constexpr State ALL_STATES[] = {State::Alive, State::Suspect, State::Dead, State::Left};

// Alive and Suspect count toward the table's live count; Dead and Left go to the gone index
// instead.
bool live(State s) { return s == State::Alive || s == State::Suspect; }

// Byte order written out by hand: unsigned bytes, shorter first on a
// common prefix.
bool bytes_less(const std::string& a, const std::string& b) {
    // Only the common prefix is compared byte by byte; for "a" and "ab" the loop finds no
    // difference and the shorter one sorts first.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // With unsigned bytes '\x80' (128) sorts after 'a' (97); a signed char would make it -128
        // and put it first.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// The model and the table both take their addresses from this pool, so expect_matches can cover
// every indexed address by walking the pool.
std::vector<SockAddr> address_pool() {
    const std::array<std::uint8_t, 16> ll{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Pairs differ in one component only, so each must count apart.
    return {
        SockAddr::v4({10, 0, 0, 1}, 7946), SockAddr::v4({10, 0, 0, 1}, 7947), SockAddr::v6(ll, 7946, 0, 0),
        SockAddr::v6(ll, 7946, 0, 2),      SockAddr::v6(ll, 7946, 1, 0),
    };
}

// Fields not set here, such as heard, probation, epoch, meta, lowest and highest, keep Entry's
// defaults.
Entry make_entry(std::string name, State state, SockAddr addr, std::uint64_t changed = 0,
                 std::uint32_t incarnation = 0) {
    Entry e;
    e.member.name = std::move(name);
    e.member.state = state;
    e.member.addr = addr;
    e.member.incarnation = incarnation;
    e.changed = changed;
    return e;
}

// Everything the table must keep per name, stored flat so the model shares no code with it.
struct ModelEntry {
    std::string name;
    SockAddr addr;
    State state;
    std::uint32_t incarnation;
    std::uint64_t changed;
    std::vector<std::uint8_t> meta;
};

// An independent model: unsorted, counts recomputed from scratch.
struct Model {
    std::vector<ModelEntry> entries;
    // Names in the order the table must append them, duplicates included.
    std::vector<std::string> newcomers;

    // Linear scan. The pointer goes stale once entries is erased from or appended to, so callers
    // read it before changing the vector.
    ModelEntry* find(const std::string& name) {
        for (auto& e : entries) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    // Removes every match, but insertion erases first, so at most one exists.
    void erase(const std::string& name) {
        std::erase_if(entries, [&](const ModelEntry& e) { return e.name == name; });
    }
};

// ASSERTs return at the first mismatch; the caller wraps the call in ASSERT_NO_FATAL_FAILURE so
// the loop stops there too.
void expect_matches(const Table& t, const Model& m, const std::vector<SockAddr>& pool) {
    std::vector<ModelEntry> sorted = m.entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const ModelEntry& a, const ModelEntry& b) { return bytes_less(a.name, b.name); });

    // Checked first so that sorted[i++] below stays in range.
    ASSERT_EQ(t.size(), sorted.size());
    std::size_t i = 0;
    // The table iterates in bytes_less order of names, and each key must equal the stored member's
    // name.
    for (const auto& [name, entry] : t.entries()) {
        const ModelEntry& want = sorted[i++];
        ASSERT_EQ(name, want.name);
        ASSERT_EQ(entry.member.name, want.name);
        ASSERT_EQ(entry.member.addr, want.addr);
        ASSERT_EQ(entry.member.state, want.state);
        ASSERT_EQ(entry.member.incarnation, want.incarnation);
        ASSERT_EQ(entry.changed, want.changed);
        ASSERT_EQ(entry.member.meta, want.meta);
    }

    std::size_t want_live = 0;
    for (const auto& e : m.entries) want_live += live(e.state) ? 1 : 0;
    ASSERT_EQ(t.live(), want_live);
    // Reclaim's index holds exactly the dead and left entries, by their stamp.
    table::GoneIndex want_gone;
    // The table's gone index must therefore drop or restamp an entry whenever it is removed or
    // changes state.
    for (const auto& e : m.entries)
        if (!live(e.state)) want_gone.emplace(e.changed, e.name);
    ASSERT_EQ(t.gone(), want_gone);

    std::size_t indexed = 0;
    // Every model address is drawn from the pool, so this loop counts every address the table
    // should know.
    for (const auto& addr : pool) {
        std::size_t count = 0;
        for (const auto& e : m.entries) count += e.addr == addr ? 1 : 0;
        ASSERT_EQ(t.addr_count(addr), count);
        ASSERT_EQ(t.knows_addr(addr), count > 0);
        indexed += count > 0 ? 1 : 0;
    }
    ASSERT_EQ(t.addrs().size(), indexed);  // no address kept at count 0

    // Compared as an ordered vector, so both the order and the number of appends must agree.
    ASSERT_EQ(t.newcomers, m.newcomers);

    // The counts of the flags the prober sets match the entries' own.
    std::size_t heard = 0, probation = 0, unheard_suspects = 0, unheard_gone = 0;
    for (const auto& [name, e] : t.entries()) {
        // Bools are summed as 0 or 1.
        heard += e.heard;
        probation += e.probation;
        unheard_suspects += !e.heard && e.member.state == State::Suspect;
        unheard_gone += !e.heard && !live(e.member.state);
    }
    ASSERT_EQ(t.heard(), heard);
    ASSERT_EQ(t.on_probation(), probation);
    ASSERT_EQ(t.unheard_suspects(), unheard_suspects);
    ASSERT_EQ(t.unheard_gone(), unheard_gone);
}

TEST(Table, MatchesModelUnderRandomOperations) {
    const std::vector<SockAddr> pool = address_pool();
    // 0x7f and 0x80 tell unsigned byte order from signed char order.
    const char alphabet[] = {'\0', 'a', '\x7f', '\x80', '\xff'};
    std::vector<std::string> names;
    for (char a : alphabet) {
        names.emplace_back(1, a);
        for (char b : alphabet) {
            names.push_back(std::string{a, b});
            for (char c : alphabet) names.push_back(std::string{a, b, c});
        }
    }

    // Fixed seed, so a failing step reproduces.
    std::mt19937_64 gen(20240611);
    auto pick = [&](std::size_t n) { return std::size_t(gen() % n); };
    Table t;
    Model m;
    // Starting at 1000 keeps changed = now + pick(7) - 3 from wrapping; its smallest value is 997.
    std::uint64_t now = 1000;
    std::size_t inserts = 0, updates = 0, removes = 0, reaped = 0, faults = 0;
    // Counts of updates from state to state, indexed [from][to].
    std::size_t transitions[4][4] = {};

    // Each step picks an operation out of 100: 30 insert, 45 update, 20 remove, 2 reap and 3 clear
    // the newcomers.
    for (int step = 0; step < 100000; ++step) {
        // Time advances by 0, 1 or 2 ns, so equal stamps are common and reap ages of 0 to 39 ns
        // fall on both sides of the cut.
        now += pick(3);
        const std::string& name = names[pick(names.size())];
        const int op = int(pick(100));
        if (op < 30) {
            const State state = ALL_STATES[pick(4)];
            const SockAddr addr = pool[pick(pool.size())];
            // The stamp falls in now-3 to now+3.
            const std::uint64_t changed = now + pick(7) - 3;  // sometimes ahead of now
            const auto inc = std::uint32_t(gen());
            Entry e = make_entry(name, state, addr, changed, inc);
            // The low two bytes of the step, so replacements of the same name carry different
            // meta.
            e.member.meta = {std::uint8_t(step), std::uint8_t(step >> 8)};
            e.heard = pick(3) == 0;
            e.probation = pick(2) == 0;
            ModelEntry* old = m.find(name);
            // An insert appends only when the new state is live and the name was absent or not
            // live. Replacing a live entry with another live one appends nothing.
            if (live(state) && (old == nullptr || !live(old->state))) m.newcomers.push_back(name);
            m.erase(name);
            m.entries.push_back({name, addr, state, inc, changed, e.member.meta});
            // Insert replaces any entry of the same name and returns a reference to the stored
            // one, which must be the object find returns.
            const Entry& got = t.insert(std::move(e));
            ASSERT_EQ(&got, t.find(name));
            ++inserts;
        } else if (op < 75) {
            // Mostly names present, so every transition gets exercised.
            const std::string& target =
                !m.entries.empty() && pick(4) != 0 ? m.entries[pick(m.entries.size())].name : name;
            // Three in four updates go to a present name, so the transition matrix fills up.
            ModelEntry* old = m.find(target);
            const State state = ALL_STATES[pick(4)];
            const auto inc = std::uint32_t(gen());
            if (old == nullptr) {
                // Only one in four absent updates is tried, which keeps faults under the update
                // count while still above the 100 checked at the end.
                if (pick(4) != 0) continue;
                try {
                    // The throw must leave the table unchanged; expect_matches confirms that
                    // against the untouched model.
                    t.update(target, state, inc, now);
                    FAIL() << "update of an absent name returned";
                } catch (const InternalFault& f) {
                    ASSERT_STREQ(f.what(), "member was looked up");
                }
                ++faults;
            } else {
                ++transitions[int(old->state)][int(state)];
                // Dead or Left going to Alive or Suspect counts as a newcomer again.
                if (!live(old->state) && live(state)) m.newcomers.push_back(target);
                // The stamp moves only on a real state change. Incarnation is replaced even when
                // the state stays.
                if (old->state != state) old->changed = now;
                old->state = state;
                old->incarnation = inc;
                Entry& got = t.update(target, state, inc, now);
                ASSERT_EQ(&got, t.find(target));
                ++updates;
                // These change flags the model does not track; expect_matches checks the table's
                // counters against the entries' own flags instead.
                if (pick(5) == 0) t.hear(got);
                else if (pick(5) == 0) t.end_probation(got);
            }
        } else if (op < 95) {
            ModelEntry* old = m.find(name);
            // An absent name yields an empty optional and changes nothing.
            const auto removed = t.remove(name);
            ASSERT_EQ(removed.has_value(), old != nullptr);
            if (old != nullptr) {
                ASSERT_EQ(removed->member.name, name);
                ASSERT_EQ(removed->member.addr, old->addr);
                m.erase(name);
                ++removes;
            }
        } else if (op < 97) {
            // Ages of 0 to 39 ns, close to the small steps of now, so both reaped and kept entries
            // occur.
            const Duration age = Duration::from_nanos(pick(40));
            std::size_t want = 0;
            std::erase_if(m.entries, [&](const ModelEntry& e) {
                // A stamp ahead of now counts as 0 elapsed, so an entry stamped now+2 goes only
                // when the age is 0.
                const std::uint64_t elapsed = now > e.changed ? now - e.changed : 0;
                // Only Dead and Left entries are reaped, and reaching the age exactly is enough.
                const bool go = !live(e.state) && elapsed >= age.as_nanos();
                want += go ? 1 : 0;
                return go;
            });
            ASSERT_EQ(t.reap(now, age), want);
            reaped += want;
        } else {
            // The prober takes the newcomers now and then.
            t.newcomers.clear();
            m.newcomers.clear();
        }
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, m, pool)) << "after step " << step;
        // Lookups by name find exactly the entries present, after any mix
        // of insertions and removals.
        if (step % 7 == 0) {
            // Every name is looked up, absent ones included, so a stale hit on a removed name
            // would show.
            for (const auto& n : names) {
                const Entry* e = t.find(n);
                ASSERT_EQ(e != nullptr, m.find(n) != nullptr) << n << " after step " << step;
                if (e) {
                    ASSERT_EQ(e->member.name, n);
                }
            }
        }
        if (step % 1000 == 0) {
            // members() copies each member in the same name order as entries().
            const auto members = t.members();
            ASSERT_EQ(members.size(), t.size());
            std::size_t i = 0;
            for (const auto& [key, entry] : t.entries()) ASSERT_EQ(members[i++], entry.member);
        }
    }
    // The run must have exercised every path, not just a few.
    EXPECT_GT(inserts, 20000u);
    EXPECT_GT(updates, 20000u);
    EXPECT_GT(removes, 5000u);
    EXPECT_GT(reaped, 100u);
    EXPECT_GT(faults, 100u);
    for (int from = 0; from < 4; ++from) {
        for (int to = 0; to < 4; ++to) EXPECT_GT(transitions[from][to], 500u) << from << " -> " << to;
    }
}

// The expected outcome of updating one entry, stamped 100, to a new state at time 500.
struct Transition {
    State from, to;
    std::size_t live_after;  // with one entry in the table
    bool appended;
    bool stamped;
};

TEST(Table, UpdateTransitions) {
    const SockAddr addr = SockAddr::v4({10, 0, 0, 9}, 1);
    // In every row, appended is true exactly when from is Dead or Left and to is Alive or Suspect.
    // Stamped is true exactly when the state changes. live_after is 1 exactly when to is live.
    const Transition cases[] = {
        {State::Alive, State::Alive, 1, false, false},  {State::Alive, State::Suspect, 1, false, true},
        {State::Alive, State::Dead, 0, false, true},    {State::Alive, State::Left, 0, false, true},
        {State::Suspect, State::Alive, 1, false, true}, {State::Suspect, State::Suspect, 1, false, false},
        {State::Suspect, State::Dead, 0, false, true},  {State::Suspect, State::Left, 0, false, true},
        {State::Dead, State::Alive, 1, true, true},     {State::Dead, State::Suspect, 1, true, true},
        {State::Dead, State::Dead, 0, false, false},    {State::Dead, State::Left, 0, false, true},
        {State::Left, State::Alive, 1, true, true},     {State::Left, State::Suspect, 1, true, true},
        {State::Left, State::Dead, 0, false, true},     {State::Left, State::Left, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to));
        Table t;
        Entry e = make_entry("m", c.from, addr, 100, 3);
        e.member.epoch = 1700000000000;
        e.member.meta = {1, 2};
        e.lowest = 2;
        e.highest = 4;
        t.insert(e);
        // Inserting a live entry appends it, so the list is cleared to leave only what the update
        // appends.
        t.newcomers.clear();

        Entry& got = t.update("m", c.to, 9, 500);
        EXPECT_EQ(t.live(), c.live_after);
        EXPECT_EQ(t.newcomers, c.appended ? std::vector<std::string>{"m"} : std::vector<std::string>{});
        EXPECT_EQ(got.changed, c.stamped ? 500u : 100u);
        EXPECT_EQ(got.member.state, c.to);
        EXPECT_EQ(got.member.incarnation, 9u);
        // Only state, incarnation and the stamp move.
        EXPECT_EQ(got.member.epoch, 1700000000000u);
        EXPECT_EQ(got.member.meta, (std::vector<std::uint8_t>{1, 2}));
        EXPECT_EQ(got.member.addr, addr);
        EXPECT_EQ(got.lowest, 2);
        EXPECT_EQ(got.highest, 4);
        // The update leaves the entry under the same address, and the count stays 1.
        EXPECT_EQ(t.addr_count(addr), 1u);
    }
}

TEST(Table, UpdateOfAbsentNameIsAnInternalFault) {
    Table t;
    t.insert(make_entry("a", State::Alive, SockAddr::v4({10, 0, 0, 1}, 1)));
    t.newcomers.clear();
    try {
        t.update("b", State::Dead, 1, 5);
        FAIL() << "no fault";
    } catch (const std::logic_error& f) {
        EXPECT_NE(dynamic_cast<const InternalFault*>(&f), nullptr);
        EXPECT_STREQ(f.what(), "member was looked up");
    }
    // A failed update leaves size, live count and newcomers as they were.
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.live(), 1u);
    EXPECT_TRUE(t.newcomers.empty());
}

TEST(Table, SharedAddressIsCountedPerEntry) {
    const SockAddr addr = SockAddr::v4({10, 0, 0, 1}, 7946);
    Table t;
    t.insert(make_entry("a", State::Dead, addr, 0));
    t.insert(make_entry("b", State::Dead, addr, 50));
    EXPECT_EQ(t.addr_count(addr), 2u);

    // Only "a" is old enough.
    EXPECT_EQ(t.reap(100, Duration::from_nanos(60)), 1u);
    EXPECT_EQ(t.find("a"), nullptr);
    // The address stays indexed while "b" still holds it.
    EXPECT_EQ(t.addr_count(addr), 1u);
    EXPECT_TRUE(t.knows_addr(addr));

    ASSERT_TRUE(t.remove("b").has_value());
    // Removing the last holder drops the address from addrs() altogether.
    EXPECT_FALSE(t.knows_addr(addr));
    EXPECT_TRUE(t.addrs().empty());
    // A second removal of the same name finds nothing.
    EXPECT_FALSE(t.remove("b").has_value());
}

TEST(Table, UnindexLeavesAbsentAddressesAlone) {
    const SockAddr a = SockAddr::v4({10, 0, 0, 1}, 1);
    const SockAddr b = SockAddr::v4({10, 0, 0, 2}, 1);
    table::EntryStore store;
    // add returns a handle that supports arithmetic, so y + 1 names an entry never added.
    const auto x = store.add(make_entry("x", State::Alive, a));
    const auto y = store.add(make_entry("y", State::Alive, a));
    table::AddrIndex idx;
    idx.add(a, x, store);
    idx.add(a, y, store);
    // Neither an address nobody holds nor an entry never indexed under it.
    idx.drop(b, x, store);
    idx.drop(a, y + 1, store);
    EXPECT_EQ(idx.count(a, store), 2u);
    EXPECT_EQ(idx.size(), 1u);
    idx.drop(a, x, store);
    EXPECT_EQ(idx.count(a, store), 1u);
    // Dropping x again after it is gone changes nothing, so the count stays 1.
    idx.drop(a, x, store);
    EXPECT_EQ(idx.count(a, store), 1u);
    // Dropping the last holder removes the address, which leaves the index empty.
    idx.drop(a, y, store);
    EXPECT_EQ(idx.count(a, store), 0u);
    EXPECT_TRUE(idx.empty());
}

struct ReapCase {
    State state;
    std::uint64_t changed, now;
    Duration age;
    bool removed;
};

TEST(Table, ReapTakesOnlyOldDeadAndLeftEntries) {
    const Duration forty = Duration::from_secs(40);
    // Nanoseconds per second.
    const std::uint64_t s = 1'000'000'000;
    // One nanosecond short of 40 s is kept and exactly 40 s is reaped. Live entries are never
    // reaped, even at 400 s. A stamp ahead of now goes only when the age is zero. With
    // Duration::max and now at U64_MAX, the largest possible elapsed time still falls short.
    const ReapCase cases[] = {
        {State::Dead, 0, 40 * s - 1, forty, false},
        {State::Dead, 0, 40 * s, forty, true},
        {State::Left, 0, 40 * s, forty, true},
        {State::Alive, 0, 400 * s, forty, false},
        {State::Suspect, 0, 400 * s, forty, false},
        // A stamp ahead of now is age 0.
        {State::Dead, 90 * s, 10 * s, forty, false},
        {State::Dead, 90 * s, 10 * s, Duration{}, true},
        {State::Dead, 0, U64_MAX, Duration::max(), false},
    };
    const SockAddr addr = SockAddr::v4({10, 0, 0, 1}, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.state) << " changed " << c.changed << " now " << c.now);
        Table t;
        t.insert(make_entry("m", c.state, addr, c.changed));
        const std::size_t live_before = t.live();
        EXPECT_EQ(t.reap(c.now, c.age), c.removed ? 1u : 0u);
        EXPECT_EQ(t.find("m") == nullptr, c.removed);
        EXPECT_EQ(t.knows_addr(addr), !c.removed);
        // Reaped entries were never live, so the live count does not move.
        EXPECT_EQ(t.live(), live_before);
    }
}

struct AdmitCase {
    std::size_t max_members;
    std::vector<State> present;
    bool admits;
};

// Dead and Left entries count against the limit too. In every case admits is true exactly when
// size + 2 <= max_members: one dead entry with max 3 admits, two entries with max 3 do not.
TEST(Table, AdmissionCountsEveryEntry) {
    const AdmitCase cases[] = {
        {0, {}, false},
        {1, {}, false},
        {2, {}, true},
        {2, {State::Alive}, false},
        {2, {State::Dead}, false},
        {2, {State::Left}, false},
        {3, {State::Dead}, true},
        {3, {State::Dead, State::Left}, false},
        {4, {State::Left, State::Suspect}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_members << " with " << c.present.size());
        Table t;
        for (std::size_t i = 0; i < c.present.size(); ++i) {
            t.insert(make_entry("n" + std::to_string(i), c.present[i], SockAddr::v4({10, 0, 0, 1}, 1)));
        }
        EXPECT_EQ(t.admits(c.max_members), c.admits);
    }
}

// The multiply-and-reject draw, rebuilt from the raw outputs.
std::uint64_t reference_uniform(Rng& raw, std::uint64_t m, std::size_t& draws) {
    // Unsigned wrap turns 0 - m into 2^64 - m. For m = 3 the threshold is 1, so only a low half of
    // 0 is rejected.
    const std::uint64_t threshold = (0 - m) % m;  // (2^64 - m) mod m
    for (;;) {
        // The high 64 bits of the 128-bit product lie in [0, m) and are the result; the low half
        // decides rejection.
        const unsigned __int128 p = (unsigned __int128)raw.next_u64() * m;
        // Counts the raw outputs used, so the test can check how many the table consumed.
        ++draws;
        if (std::uint64_t(p) >= threshold) return std::uint64_t(p >> 64);
    }
}

// A table of ten entries whose names sort differently from insertion order.
Table ten_entries() {
    Table t;
    const char* names[] = {"juliet", "alpha", "hotel", "charlie", "echo",
                           "bravo",  "india", "golf",  "delta",   "foxtrot"};
    for (int i = 0; i < 10; ++i) {
        // Indices 0, 3, 6 and 9 are Dead and the rest alternate Alive and Suspect: 6 live entries
        // and 4 dead ones, each at its own address.
        const State s = i % 3 == 0 ? State::Dead : (i % 3 == 1 ? State::Alive : State::Suspect);
        t.insert(make_entry(names[i], s, SockAddr::v4({10, 0, 0, std::uint8_t(i)}, 1)));
    }
    return t;
}

struct DrawCase {
    std::size_t k;
    bool live_only;  // else every entry is a candidate
};

TEST(Table, RandomIsAPartialShuffleOfTheCandidatesInNameOrder) {
    const Table t = ten_entries();
    // With 6 live entries, k 7 takes all 6, and k 25 takes all 10 entries.
    const DrawCase cases[] = {{1, true},  {3, true},   {6, true},  {7, true},
                              {4, false}, {10, false}, {25, false}};
    for (std::uint64_t seed = 0; seed < 256; ++seed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " k " << c.k << " live " << c.live_only);
            auto pred = [&](const Entry& e) { return !c.live_only || live(e.member.state); };

            std::vector<std::string> candidates;
            for (const auto& e : t.entries()) {
                if (pred(e.second)) candidates.push_back(e.first);
            }
            std::sort(candidates.begin(), candidates.end(), bytes_less);
            const std::size_t n = candidates.size();
            // take is the smaller of k and n, so k 25 over 10 candidates takes 10.
            const std::size_t take = std::min(c.k, n);

            Rng ref = Rng::create(seed);
            std::size_t draws = 0;
            // A partial Fisher-Yates shuffle over the name-sorted candidates: step j swaps slot j
            // with one of slots j to n-1. For n 6 and k 3 the draw ranges are 6, 5 and 4.
            for (std::size_t j = 0; j < take; ++j) {
                const std::uint64_t r = reference_uniform(ref, n - j, draws);
                std::swap(candidates[j], candidates[j + r]);
            }
            candidates.resize(take);

            Rng rng = Rng::create(seed);
            const auto picked = t.random(pred, c.k, rng);
            std::vector<std::string> got;
            for (const Entry* e : picked) {
                got.push_back(e->member.name);
                ASSERT_EQ(e, t.find(e->member.name));  // references into the table, not copies
            }
            ASSERT_EQ(got, candidates);
            // One draw per returned entry, no more.
            ASSERT_EQ(draws, take);
            // Equal next outputs show both streams were advanced the same distance.
            ASSERT_EQ(rng.next_u64(), ref.next_u64());
            if (c.k >= n) {
                // When k covers every candidate, the result holds each candidate once.
                ASSERT_EQ(std::set<std::string>(got.begin(), got.end()).size(), n);
            }
        }
    }
}

// The shortcut for all-live tables must draw exactly what the walk draws,
// also on a copy whose original is gone and after removals and reaps.
TEST(Table, RandomWithLiveDrawsWhatTheWalkDraws) {
    std::mt19937_64 gen(515);
    const auto live_pred = [](const Entry& e) { return live(e.member.state); };
    std::size_t fast = 0;
    for (int round = 0; round < 60; ++round) {
        // Held in an optional so it can be destroyed after copying, which shows the copy depends
        // on nothing in the original.
        std::optional<Table> original(std::in_place);
        const std::size_t n = gen() % 300;
        for (std::size_t i = 0; i < n; ++i) {
            // Names come from 1000 values, so repeats replace earlier entries.
            const std::string name = "m" + std::to_string(gen() % 1000);
            original->insert(make_entry(name, gen() % 3 ? State::Alive : State::Suspect,
                                        SockAddr::v4({10, 0, 0, 1}, 7946)));
        }
        // Many of these names are absent, so those removals do nothing.
        for (std::size_t i = 0; i < n / 10; ++i) original->remove("m" + std::to_string(gen() % 1000));
        // Now and then one dead or left entry, which sends the draw to the walk.
        if (round % 4 == 3 && original->size() > 0) {
            const std::string victim = original->entries().begin()->first;
            // Round 3 of each eight makes the entry Dead and round 7 makes it Left.
            original->update(victim, round % 8 == 3 ? State::Dead : State::Left, 0, 1);
        }
        const Table t = *original;
        original.reset();
        // Rounds 0, 1 and 2 of every four have only live entries: 45 of the 60 rounds.
        if (round % 4 != 3) ++fast;
        // 0 and 400 sit at the ends; 400 exceeds the 299 inserts a round can make.
        for (std::size_t k : {0, 1, 2, 3, 5, 16, 17, 400}) {
            for (std::uint64_t seed = 0; seed < 8; ++seed) {
                Rng a = Rng::create(seed), b = Rng::create(seed);
                const auto walked = t.random(live_pred, k, a);
                const auto drawn = t.random_with_live(live_pred, k, b);
                ASSERT_EQ(drawn, walked) << "round " << round << " k " << k << " seed " << seed;
                ASSERT_EQ(a.next_u64(), b.next_u64());
                for (const Entry* e : drawn) ASSERT_EQ(e, t.find(e->member.name));
            }
        }
    }
    EXPECT_GT(fast, 40u);
}

TEST(Table, RandomWithNothingToPickDrawsNothing) {
    const Table full = ten_entries();
    const Table empty;
    auto all = [](const Entry&) { return true; };
    auto none = [](const Entry&) { return false; };
    struct Case {
        const Table* t;
        bool (*pred)(const Entry&);
        std::size_t k;
    };
    // The lambdas capture nothing, so they convert to the function pointer in Case.
    const Case cases[] = {{&full, all, 0}, {&full, none, 3}, {&empty, all, 3}, {&empty, all, 0}};
    for (const auto& c : cases) {
        Rng rng = Rng::create(42);
        EXPECT_TRUE(c.t->random(c.pred, c.k, rng).empty());
        // Nothing drawn means the rng yields the same next output as a fresh one with the same
        // seed.
        EXPECT_EQ(rng.next_u64(), Rng::create(42).next_u64());
    }
}

struct TargetCase {
    State state;
    std::uint64_t changed, now;
    Duration window;
    bool target;
};

TEST(Table, GossipTargets) {
    const std::uint64_t s = 1'000'000'000;
    const Duration ten = Duration::from_secs(10);
    // Live entries are targets whatever the window. A Dead entry stays a target while its elapsed
    // time is below the window, and exactly the window ago is already too late. Duration{1, 500}
    // works out to 1'000'000'500 ns here. Left entries are never targets in these rows, even with
    // a stamp ahead of now.
    const TargetCase cases[] = {
        {State::Alive, 0, U64_MAX, Duration{}, true},
        {State::Suspect, 0, U64_MAX, Duration{}, true},
        {State::Dead, 5 * s, 15 * s - 1, ten, true},
        {State::Dead, 5 * s, 15 * s, ten, false},  // exactly the window ago
        {State::Dead, 5 * s, 99 * s, ten, false},
        {State::Dead, 20 * s, 5 * s, ten, true},  // stamp ahead of now: 0 elapsed
        {State::Dead, 20 * s, 5 * s, Duration{}, false},
        {State::Dead, 0, 1'000'000'499, Duration{1, 500}, true},
        {State::Dead, 0, 1'000'000'500, Duration{1, 500}, false},
        // A window beyond 2^64 ns outlasts any elapsed time.
        {State::Dead, 0, U64_MAX, Duration::max(), true},
        {State::Left, 5 * s, 5 * s, ten, false},
        {State::Left, 20 * s, 5 * s, Duration::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.state) << " changed " << c.changed << " now " << c.now);
        const Entry e = make_entry("m", c.state, SockAddr::v4({10, 0, 0, 1}, 1), c.changed);
        // gossip_target takes the entry, now and the window, with no table involved.
        EXPECT_EQ(table::gossip_target(e, c.now, c.window), c.target);
    }
}

}  // namespace
