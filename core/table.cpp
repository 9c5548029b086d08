/*
 * Implements the member table's storage and bookkeeping. Entries live in a block store under
 * stable numbers. Two open-addressed slot tables, keyed by a per-process hash, map names and
 * addresses to those numbers, and a sorted pointer vector gives name order. The Table mutators
 * route every insert, update, remove and reap through all of these and through the gone index, the
 * counters and the changed-name list. Each mutator withdraws an entry's old contributions before
 * it changes state, `changed` or the entry itself, and adds the new ones afterwards.
 */
#include "core/table.hpp"

#include <algorithm>
#include <cstring>

#include "core/fault.hpp"

namespace vostrel_core::table {

using vostrel_proto::message::is_live;

// Alive and Suspect always qualify and Left never does. Dead qualifies only while the time since
// its last change stays under gossip_to_the_dead.
bool gossip_target(const Entry& entry, std::uint64_t now, Duration gossip_to_the_dead) {
    switch (entry.member.state) {
        case State::Alive:
        case State::Suspect: return true;
        case State::Dead: return sat_sub(now, entry.changed) < gossip_to_the_dead.as_nanos_wide();
        case State::Left: return false;
    }
    // Reached only for a state value outside the four enumerators.
    return false;
}

// Freed numbers are reused last-freed first; otherwise next_ grows, and a fresh block of 64 is
// allocated on each multiple. For example, next_ = 64 with one block allocates a second block, and
// number 64 is blocks_[1][0]. UINT32_MAX is refused because SlotTable stores number + 1 in 32
// bits.
std::uint32_t EntryStore::add(Entry entry) {
    std::uint32_t at;
    if (!free_.empty()) {
        at = free_.back();
        free_.pop_back();
    } else {
        if (next_ == UINT32_MAX) throw InternalFault("entry store is full");
        if (next_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique<Entry[]>(BLOCK));
        at = next_++;
    }
    (*this)[at] = std::move(entry);
    return at;
}

// Resetting to a default Entry drops the member's data now rather than when the number is reused.
void EntryStore::release(std::uint32_t at) {
    (*this)[at] = Entry{};
    free_.push_back(at);
}

// The result is forced odd by the final | 1.
std::uint64_t SlotTable::process_key() {
    static const int anchor = 0;
    const auto code = reinterpret_cast<std::uintptr_t>(&anchor);
    const auto probe = std::make_unique<char>();
    const auto heap = reinterpret_cast<std::uintptr_t>(probe.get());
    return mix(code ^ 0x9E3779B97F4A7C15ull, heap ^ 0xD6E8FEB86659FD93ull) | 1;
}

// Capacity stays a power of two (16 first, then doubling), so `& mask` is the modulo. Each
// occupied slot is re-placed by linear probing from its home in the new size.
void SlotTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.at == 0) continue;
        std::size_t i = s.tag & mask;
        while (slots_[i].at != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void SlotTable::add(std::uint32_t at, std::uint32_t tag) {
    // Grows above three quarters full. With 16 slots and size 12, 13*4 = 52 > 48 grows to 32. An
    // empty table has 0 slots, so the first add always grows to 16.
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = tag & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    // at + 1 is stored so that 0 can mark an empty slot.
    slots_[i] = Slot{at + 1, tag};
    ++size_;
}

// A slot j stays put when its home lies cyclically in (i, j], since moving it to i would place it
// before its home. With mask 15, i = 14 and j = 1, home 15 stays, while home 13 moves into 14.
void SlotTable::remove(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    // Later slots of the run move back into the hole when their home lies
    // at or before it.
    for (std::size_t j = (i + 1) & mask; slots_[j].at != 0; j = (j + 1) & mask) {
        const std::size_t home = slots_[j].tag & mask;
        const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (between) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i] = Slot{};
    --size_;
}

NameIndex::NameIndex() {
    // Computed once per process and shared by every NameIndex.
    static const std::uint64_t key = SlotTable::process_key();
    key_ = key;
}

AddrIndex::AddrIndex() {
    // Mixed with a different constant so the address key differs from the name key.
    static const std::uint64_t key = SlotTable::mix(SlotTable::process_key(), 0x9FB21C651E98DF25ull) | 1;
    key_ = key;
}

// The 16 ip bytes are read as two words, and port and family are packed into a third.
std::uint32_t AddrIndex::tag(const SockAddr& a) const {
    std::uint64_t lo, hi;
    std::memcpy(&lo, a.ip.data(), 8);
    std::memcpy(&hi, a.ip.data() + 8, 8);
    const std::uint64_t rest = std::uint64_t(a.port) << 8 | std::uint64_t(a.family);
    return std::uint32_t(SlotTable::mix(SlotTable::mix(lo ^ key_, hi ^ 0xE7037ED1A0B428DBull), rest ^ key_));
}

// The lambda never returns true, so the whole run is scanned. Each tag match is checked against
// the stored address, since different addresses can share a tag.
std::size_t AddrIndex::count(const SockAddr& addr, const EntryStore& store) const {
    std::size_t n = 0;
    slots_.scan(tag(addr), [&](std::uint32_t at) {
        n += store[at].member.addr == addr ? 1 : 0;
        return false;
    });
    return n;
}

bool AddrIndex::live_at(const SockAddr& addr, const EntryStore& store) const {
    return slots_.scan(tag(addr), [&](std::uint32_t at) {
        const Member& m = store[at].member;
        return m.addr == addr && is_live(m.state);
    }) != SlotTable::NONE;
}

// This counts before the slot is added, so a zero means this entry is the first at addr.
void AddrIndex::add(const SockAddr& addr, std::uint32_t at, const EntryStore& store) {
    if (count(addr, store) == 0) ++distinct_;
    slots_.add(at, tag(addr));
}

void AddrIndex::drop(const SockAddr& addr, std::uint32_t at, const EntryStore& store) {
    // This matches the entry number, not the address, so only this entry's slot goes.
    const std::size_t slot = slots_.scan(tag(addr), [&](std::uint32_t held) { return held == at; });
    if (slot == SlotTable::NONE) return;
    slots_.remove(slot);
    if (count(addr, store) == 0) --distinct_;
}

void Table::note(std::string_view name) {
    if (changed_all_) return;
    // Past this, renewing every copy costs about what the list would save;
    // it also bounds the list of a table whose changes nobody reads.
    if (changed_.size() >= 16 + by_name_.size() / 8) {
        changed_.clear();
        changed_all_ = true;
        return;
    }
    changed_.emplace_back(name);
}

void Table::index_gone(const Entry& entry) {
    if (!is_live(entry.member.state)) gone_.emplace(entry.changed, entry.member.name);
}

void Table::unindex_gone(const Entry& entry) {
    if (is_live(entry.member.state)) return;
    // The key is (changed, name), so this must run before either field changes.
    const auto it = gone_.find(std::pair<std::uint64_t, std::string_view>(entry.changed, entry.member.name));
    if (it == gone_.end()) throw InternalFault("a dead or left entry is indexed");
    gone_.erase(it);
}

Entry& Table::update(std::string_view name, State state, std::uint32_t incarnation, std::uint64_t now) {
    Entry* found = find(name);
    if (!found) throw InternalFault("member was looked up");
    Entry& entry = *found;
    ++changes_;
    note(name);
    const State old = entry.member.state;
    // A name turning live joins newcomers. A live-to-live change does not.
    if (!is_live(old) && is_live(state)) {
        newcomers.emplace_back(name);
        ++live_;
    } else if (is_live(old) && !is_live(state)) {
        --live_;
    }
    // Counters and gone_ are withdrawn under the old state and `changed`, then re-added under the
    // new ones. `changed` moves only when the state really changes, while the incarnation is
    // always written.
    if (state != old) {
        unheard_suspects_ -= unheard_suspect(entry);
        unheard_gone_ -= unheard_gone(entry);
        unindex_gone(entry);
        entry.changed = now;
        entry.member.state = state;
        index_gone(entry);
        unheard_suspects_ += unheard_suspect(entry);
        unheard_gone_ += unheard_gone(entry);
    }
    entry.member.state = state;
    entry.member.incarnation = incarnation;
    return entry;
}

Table::Table(const Table& other)
    : order(other.order),
      newcomers(other.newcomers),
      gone_(other.gone_),
      live_(other.live_),
      heard_(other.heard_),
      probation_(other.probation_),
      unheard_suspects_(other.unheard_suspects_),
      unheard_gone_(other.unheard_gone_),
      changes_(other.changes_),
      changed_(other.changed_),
      changed_all_(other.changed_all_) {
    // Entries are re-added in name order into a fresh store, so their numbers become 0..n-1 and
    // push_back keeps by_name_ sorted.
    by_name_.reserve(other.by_name_.size());
    for (const Entry* e : other.by_name_) {
        const std::uint32_t at = store_.add(*e);
        names_.insert(e->member.name, at);
        addrs_.add(e->member.addr, at, store_);
        by_name_.push_back(&store_[at]);
    }
}

Table& Table::operator=(const Table& other) {
    // The full copy is built first, so a throw while copying leaves *this unchanged.
    if (this != &other) *this = Table(other);
    return *this;
}

std::vector<Entry*>::iterator Table::name_slot(std::string_view name) {
    // Compares as string_view, the same order by_name_ is kept in.
    return std::lower_bound(by_name_.begin(), by_name_.end(), name, [](const Entry* e, std::string_view n) {
        return std::string_view(e->member.name) < n;
    });
}

void Table::unindex_name(std::string_view name) {
    const auto at = name_slot(name);
    if (at == by_name_.end() || (*at)->member.name != name)
        throw InternalFault("an entry is in the name order");
    by_name_.erase(at);
}

Entry& Table::insert(Entry entry) {
    const auto existing = names_.find(entry.member.name, store_);
    ++changes_;
    note(entry.member.name);
    bool was_live = false;
    // The old entry's contributions are withdrawn while it still sits in the store, since
    // addrs_.drop and unindex_gone read it.
    if (existing) {
        const Entry& old = store_[*existing];
        was_live = is_live(old.member.state);
        heard_ -= old.heard;
        probation_ -= old.probation;
        unheard_suspects_ -= unheard_suspect(old);
        unheard_gone_ -= unheard_gone(old);
        addrs_.drop(old.member.addr, *existing, store_);
        unindex_gone(old);
        if (was_live) --live_;
    }
    if (is_live(entry.member.state)) {
        ++live_;
        if (!was_live) newcomers.push_back(entry.member.name);
    }
    heard_ += entry.heard;
    probation_ += entry.probation;
    unheard_suspects_ += unheard_suspect(entry);
    unheard_gone_ += unheard_gone(entry);
    std::uint32_t at;
    // A replacement keeps its number and has the same name, so names_ and by_name_ stay valid.
    // Only a new name is added to both.
    if (existing) {
        at = *existing;
        store_[at] = std::move(entry);
    } else {
        at = store_.add(std::move(entry));
        Entry* e = &store_[at];
        names_.insert(e->member.name, at);
        by_name_.insert(name_slot(e->member.name), e);
    }
    Entry& e = store_[at];
    addrs_.add(e.member.addr, at, store_);
    index_gone(e);
    return e;
}

// Leaves gone_, the live count and the store number to the caller.
void Table::drop(std::uint32_t at) {
    const Entry& e = store_[at];
    heard_ -= e.heard;
    probation_ -= e.probation;
    unheard_suspects_ -= unheard_suspect(e);
    unheard_gone_ -= unheard_gone(e);
    addrs_.drop(e.member.addr, at, store_);
    unindex_name(e.member.name);
    names_.erase(e.member.name, store_);
}

std::optional<Entry> Table::remove(std::string_view name) {
    const auto at = names_.find(name, store_);
    if (!at) return std::nullopt;
    ++changes_;
    note(name);
    Entry& e = store_[*at];
    unindex_gone(e);
    // Reclaim removes only dead and left entries; the count stays exact
    // for any caller all the same.
    if (is_live(e.member.state)) --live_;
    drop(*at);
    // Moved out before release resets the place.
    std::optional<Entry> removed(std::move(e));
    store_.release(*at);
    return removed;
}

std::size_t Table::reap(std::uint64_t now, Duration age) {
    // Due: now - changed >= age, the difference 0 for a change ahead of now;
    // so every change at or before the cutoff, and all of them for age 0.
    const unsigned __int128 a = age.as_nanos_wide();
    // For example, now = 100 and age = 30 give cutoff 70, and every gone entry changed at or
    // before 70 is removed. An age above now leaves nothing due.
    if (a > now) return 0;
    const std::uint64_t cutoff = a == 0 ? UINT64_MAX : now - std::uint64_t(a);
    std::size_t removed = 0;
    while (!gone_.empty() && gone_.begin()->first <= cutoff) {
        // Extracted first, so the node's own name string stays valid for the lookup and note after
        // it leaves the set.
        const auto node = gone_.extract(gone_.begin());
        const auto at = names_.find(node.value().second, store_);
        if (!at) throw InternalFault("an indexed entry is in the table");
        note(node.value().second);
        drop(*at);
        store_.release(*at);
        ++removed;
        ++changes_;
    }
    return removed;
}

std::size_t Table::addr_count(const SockAddr& addr) const { return addrs_.count(addr, store_); }

// Copies every member, dead and left included, in name order.
std::vector<Member> Table::members() const {
    std::vector<Member> out;
    out.reserve(by_name_.size());
    for (const Entry* e : by_name_) out.push_back(e->member);
    return out;
}

}  // namespace vostrel_core::table
