#include "core/table.hpp"

#include <algorithm>

#include "core/fault.hpp"

namespace vostrel_core::table {

using vostrel_proto::message::is_live;

void unindex(AddrIndex& addrs, const SockAddr& addr) {
    const auto it = addrs.find(addr);
    if (it == addrs.end()) return;
    if (--it->second == 0) addrs.erase(it);
}

bool gossip_target(const Entry& entry, std::uint64_t now, Duration gossip_to_the_dead) {
    switch (entry.member.state) {
        case State::Alive:
        case State::Suspect:
            return true;
        case State::Dead:
            return sat_sub(now, entry.changed) < gossip_to_the_dead.as_nanos_wide();
        case State::Left:
            return false;
    }
    return false;
}

Entry* Table::find(std::string_view name) {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

const Entry* Table::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

void Table::index_gone(const std::string& name, const Entry& entry) {
    if (!is_live(entry.member.state)) gone_.emplace(entry.changed, name);
}

void Table::unindex_gone(std::string_view name, const Entry& entry) {
    if (is_live(entry.member.state)) return;
    const auto it = gone_.find(std::pair<std::uint64_t, std::string_view>(entry.changed, name));
    if (it == gone_.end()) throw InternalFault("a dead or left entry is indexed");
    gone_.erase(it);
}

Entry& Table::update(std::string_view name, State state, std::uint32_t incarnation, std::uint64_t now) {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw InternalFault("member was looked up");
    Entry& entry = it->second;
    ++changes_;
    const State old = entry.member.state;
    if (!is_live(old) && is_live(state)) {
        newcomers.emplace_back(name);
        ++live_;
    } else if (is_live(old) && !is_live(state)) {
        --live_;
    }
    if (state != old) {
        unindex_gone(it->first, entry);
        entry.changed = now;
        entry.member.state = state;
        index_gone(it->first, entry);
    }
    entry.member.state = state;
    entry.member.incarnation = incarnation;
    return entry;
}

Table::Table(const Table& other)
    : order(other.order),
      newcomers(other.newcomers),
      entries_(other.entries_),
      addrs_(other.addrs_),
      gone_(other.gone_),
      live_(other.live_),
      changes_(other.changes_) {
    by_name_.reserve(entries_.size());
    for (const auto& slot : entries_) by_name_.push_back(&slot);
}

Table& Table::operator=(const Table& other) {
    if (this != &other) *this = Table(other);
    return *this;
}

std::vector<const Entries::value_type*>::iterator Table::name_slot(std::string_view name) {
    return std::lower_bound(by_name_.begin(), by_name_.end(), name,
                            [](const Entries::value_type* e, std::string_view n) { return e->first < n; });
}

void Table::unindex_name(std::string_view name) {
    const auto at = name_slot(name);
    if (at == by_name_.end() || (*at)->first != name) throw InternalFault("an entry is in the name order");
    by_name_.erase(at);
}

Entry& Table::insert(Entry entry) {
    auto [it, fresh] = entries_.try_emplace(entry.member.name);
    ++changes_;
    if (fresh) by_name_.insert(name_slot(it->first), &*it);
    ++addrs_[entry.member.addr];
    bool was_live = false;
    if (!fresh) {
        was_live = is_live(it->second.member.state);
        unindex(addrs_, it->second.member.addr);
        unindex_gone(it->first, it->second);
        if (was_live) --live_;
    }
    if (is_live(entry.member.state)) {
        ++live_;
        if (!was_live) newcomers.push_back(entry.member.name);
    }
    it->second = std::move(entry);
    index_gone(it->first, it->second);
    return it->second;
}

std::optional<Entry> Table::remove(std::string_view name) {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    ++changes_;
    unindex(addrs_, it->second.member.addr);
    unindex_gone(it->first, it->second);
    // Reclaim removes only dead and left entries; the count stays exact
    // for any caller all the same.
    if (is_live(it->second.member.state)) --live_;
    unindex_name(it->first);
    std::optional<Entry> removed(std::move(it->second));
    entries_.erase(it);
    return removed;
}

std::size_t Table::reap(std::uint64_t now, Duration age) {
    // Due: now - changed >= age, the difference 0 for a change ahead of now;
    // so every change at or before the cutoff, and all of them for age 0.
    const unsigned __int128 a = age.as_nanos_wide();
    if (a > now) return 0;
    const std::uint64_t cutoff = a == 0 ? UINT64_MAX : now - std::uint64_t(a);
    std::size_t removed = 0;
    while (!gone_.empty() && gone_.begin()->first <= cutoff) {
        const auto node = gone_.extract(gone_.begin());
        const auto it = entries_.find(node.value().second);
        if (it == entries_.end()) throw InternalFault("an indexed entry is in the table");
        unindex(addrs_, it->second.member.addr);
        unindex_name(it->first);
        entries_.erase(it);
        ++removed;
        ++changes_;
    }
    return removed;
}

std::size_t Table::addr_count(const SockAddr& addr) const {
    const auto it = addrs_.find(addr);
    return it == addrs_.end() ? 0 : it->second;
}

std::vector<Member> Table::members() const {
    std::vector<Member> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(entry.member);
    return out;
}

}  // namespace vostrel_core::table
