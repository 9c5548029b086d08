// The member snapshot readers see, renewed from the one before it.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "../core/config_support.hpp"
#include "core/node.hpp"
#include "net/actor.hpp"

namespace vostrel_core {
struct SnapshotArea {};
template <>
struct Peek<SnapshotArea> {
    static table::Table& table(Node& n) { return n.table_; }
};
}  // namespace vostrel_core

namespace {

using vostrel_net::actor::Snapshot;
using vostrel_proto::message::State;

vostrel_core::Node engine() {
    std::array<std::uint8_t, 32> random{};
    auto addr = vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 7946);
    auto n = vostrel_core::Node::create(vostrel_core::config::test_config(false),
                                        vostrel_core::Identity{"local", {}, addr, 1}, 0, 1, random);
    if (!n) throw std::runtime_error("engine");
    return std::move(*n);
}

std::vector<vostrel_core::member::Member> flat(const Snapshot& s) { return {s.begin(), s.end()}; }

// Every renewal holds what a snapshot built from scratch holds, and a few
// changes rebuild only the runs they fall into: one change, at most the two
// runs its range is split into; the rest are the runs of the snapshot before.
TEST(Snapshot, RenewedHoldsTheTableAndRebuildsOnlyTheChangedRuns) {
    auto n = engine();
    auto& table = vostrel_core::Peek<vostrel_core::SnapshotArea>::table(n);
    std::mt19937_64 g(5);
    Snapshot s = Snapshot::of(n);
    std::size_t shared_total = 0;
    for (int step = 0; step < 3000; ++step) {
        // Mostly single changes; now and then a burst past the change list.
        const int changes = step % 97 == 0 ? 400 : 1 + int(g() % 3);
        for (int c = 0; c < changes; ++c) {
            const std::string name = "m" + std::to_string(g() % 2000);
            const auto op = g() % 8;
            if (auto* e = table.find(name); e && op < 3) {
                table.update(name, op == 0 ? State::Dead : State::Alive, e->member.incarnation + 1, step);
            } else if (e && op == 3) {
                table.remove(name);
            } else if (!e) {
                vostrel_core::table::Entry entry;
                entry.member.name = name;
                entry.member.addr = vostrel_platform::SockAddr::v4({127, 1, 0, std::uint8_t(g())}, 7946);
                table.insert(std::move(entry));
            }
        }
        const bool listed = !table.changed_all();
        std::set<std::string> changed(table.changed_names().begin(), table.changed_names().end());
        Snapshot next = Snapshot::renewed(s, n);
        n.forget_changes();
        ASSERT_EQ(flat(next), flat(Snapshot::of(n))) << "step " << step;
        ASSERT_EQ(next.size(), table.size() + 1);
        for (const auto& r : next.runs) ASSERT_FALSE(r->empty());
        std::set<const Snapshot::Run*> before;
        for (const auto& r : s.runs) before.insert(r.get());
        std::size_t fresh = 0;
        for (const auto& r : next.runs) fresh += before.count(r.get()) == 0;
        // (A renewal that shares nothing gathered runs that removals left small.)
        if (listed && !s.runs.empty() && fresh != next.runs.size()) {
            ASSERT_LE(fresh, 2 * changed.size()) << "step " << step;
            shared_total += next.runs.size() - fresh;
        }
        s = std::move(next);
    }
    EXPECT_GT(table.size(), 500u);
    EXPECT_GT(shared_total, 30000u);
    // Lookups by name find every member, the local one too, and nothing else.
    for (const auto& m : s) ASSERT_EQ(s.find(m.name), &m);
    EXPECT_EQ(s.find("nobody"), nullptr);
    EXPECT_EQ(s.find("local"), &s.front());
}

// Nobody reading the change list does not grow it: past its bound it turns
// into "everything changed".
TEST(Snapshot, TheChangeListStaysBoundedWithoutAReader) {
    auto n = engine();
    auto& table = vostrel_core::Peek<vostrel_core::SnapshotArea>::table(n);
    for (int i = 0; i < 5000; ++i) {
        vostrel_core::table::Entry entry;
        entry.member.name = "m" + std::to_string(i);
        table.insert(std::move(entry));
        ASSERT_LE(table.changed_names().size(), 16 + table.size() / 8);
    }
    EXPECT_TRUE(table.changed_all());
    EXPECT_TRUE(table.changed_names().empty());
    EXPECT_EQ(flat(Snapshot::renewed(Snapshot::of(n), n)), flat(Snapshot::of(n)));
}

}  // namespace
