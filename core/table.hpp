#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/member.hpp"
#include "core/rng.hpp"
#include "platform/sockaddr.hpp"
#include "proto/message.hpp"

namespace vostrel_core::table {

using member::Member;
using vostrel_platform::SockAddr;
using vostrel_proto::message::State;

struct Entry {
    Member member;             // member.name is the entry's key
    std::uint64_t changed = 0;  // engine ns of the last state change
    std::uint8_t lowest = 1;
    std::uint8_t highest = 1;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// std::string's order is the order of the name bytes (unsigned), shorter
// first on a common prefix; std::less<> allows lookup by string_view.
using Entries = std::map<std::string, Entry, std::less<>>;
using AddrIndex = std::map<SockAddr, std::size_t>;

// Drops one reference to addr; an absent address is left alone.
void unindex(AddrIndex& addrs, const SockAddr& addr);

// Dead members keep receiving gossip for a while so that they learn of
// their death and can refute it.
bool gossip_target(const Entry& entry, std::uint64_t now, Duration gossip_to_the_dead);

// Dead and left entries by the time of their last change, so that reclaim
// takes what is due from the front instead of walking every entry.
struct GoneOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const std::pair<std::uint64_t, A>& a, const std::pair<std::uint64_t, B>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};
using GoneIndex = std::set<std::pair<std::uint64_t, std::string>, GoneOrder>;

// Every member but the local node. The address index, the index of dead and
// left entries and the live count are kept exact by the mutators, which is
// why they are reachable only through them; callers may set meta, epoch and
// versions on a returned entry, and `changed` only on a live one, but never
// its state, address or name.
class Table {
public:
    Table() = default;
    // A copy indexes its own entries; a move keeps the map's nodes.
    Table(const Table& other);
    Table& operator=(const Table& other);
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    // The probe order and the names that became live since it was built:
    // the prober's to rebuild and consume.
    std::vector<std::string> order;
    std::vector<std::string> newcomers;

    Entry* find(std::string_view name);
    const Entry* find(std::string_view name) const;

    // Throws InternalFault for an absent name: callers look it up first.
    Entry& update(std::string_view name, State state, std::uint32_t incarnation, std::uint64_t now);
    // Replaces an entry of the same name, if any, keeping the indexes exact.
    Entry& insert(Entry entry);
    // Removes one entry and releases its address; none when absent.
    std::optional<Entry> remove(std::string_view name);
    // Removes dead and left entries whose state changed at least `age` ago;
    // returns how many went.
    std::size_t reap(std::uint64_t now, Duration age);

    // The limit counts the local node and every entry, dead and left too.
    bool admits(std::size_t max_members) const { return entries_.size() + 1 < max_members; }

    // Up to k distinct entries passing pred, in a random order: a partial
    // Fisher-Yates shuffle over the candidates in name order, one draw per
    // entry returned.
    template <class Pred>
    std::vector<const Entry*> random(Pred&& pred, std::size_t k, rng::Rng& rng) const;
    // The same draw for a pred that holds for every live entry: while no
    // entry is dead or left the candidates are the whole table, so the
    // shuffle runs on it in place of a walk.
    template <class Pred>
    std::vector<const Entry*> random_with_live(Pred&& pred, std::size_t k, rng::Rng& rng) const;

    const Entries& entries() const { return entries_; }
    const AddrIndex& addrs() const { return addrs_; }
    const GoneIndex& gone() const { return gone_; }
    std::size_t live() const { return live_; }
    std::size_t size() const { return entries_.size(); }
    bool knows_addr(const SockAddr& addr) const { return addrs_.contains(addr); }
    std::size_t addr_count(const SockAddr& addr) const;
    // The members of all entries in name order.
    std::vector<Member> members() const;
    // Moves on every change made through the mutators, so a reader of
    // copies can tell whether its copy is stale.
    std::uint64_t changes() const noexcept { return changes_; }

private:
    void index_gone(const std::string& name, const Entry& entry);
    void unindex_gone(std::string_view name, const Entry& entry);

    // The entries in name order, for draws that index instead of walking.
    std::vector<const Entries::value_type*> by_name_;
    // Where `name` is or would go in by_name_.
    std::vector<const Entries::value_type*>::iterator name_slot(std::string_view name);
    void unindex_name(std::string_view name);

    Entries entries_;
    AddrIndex addrs_;
    GoneIndex gone_;
    std::size_t live_ = 0;
    std::uint64_t changes_ = 0;
};

template <class Pred>
std::vector<const Entry*> Table::random(Pred&& pred, std::size_t k, rng::Rng& rng) const {
    std::vector<const Entry*> picked;
    for (const auto* slot : by_name_) {
        if (std::invoke(pred, slot->second)) picked.push_back(&slot->second);
    }
    const std::size_t n = picked.size();
    const std::size_t take = std::min(k, n);
    for (std::size_t j = 0; j < take; ++j) {
        const auto r = static_cast<std::size_t>(rng.uniform(n - j));
        std::swap(picked[j], picked[j + r]);
    }
    picked.resize(take);
    return picked;
}

template <class Pred>
std::vector<const Entry*> Table::random_with_live(Pred&& pred, std::size_t k, rng::Rng& rng) const {
    const std::size_t n = by_name_.size();
    const std::size_t take = std::min(k, n);
    // The swaps of a partial shuffle touch at most 2k places: kept aside,
    // they reproduce the full shuffle's draws exactly.
    if (!gone_.empty() || take > 16) return random(std::forward<Pred>(pred), k, rng);
    std::pair<std::size_t, const Entry*> moved[32];
    std::size_t moves = 0;
    const auto at = [&](std::size_t i) {
        for (std::size_t m = 0; m < moves; ++m)
            if (moved[m].first == i) return moved[m].second;
        return &by_name_[i]->second;
    };
    const auto put = [&](std::size_t i, const Entry* e) {
        for (std::size_t m = 0; m < moves; ++m)
            if (moved[m].first == i) {
                moved[m].second = e;
                return;
            }
        moved[moves++] = {i, e};
    };
    std::vector<const Entry*> picked;
    picked.reserve(take);
    for (std::size_t j = 0; j < take; ++j) {
        const auto r = static_cast<std::size_t>(rng.uniform(n - j));
        const Entry* a = at(j);
        const Entry* b = at(j + r);
        put(j + r, a);
        put(j, b);
        picked.push_back(b);
    }
    return picked;
}

}  // namespace vostrel_core::table
