#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
    Member member;              // member.name is the entry's key
    std::uint64_t changed = 0;  // engine ns of the last state change
    std::uint8_t lowest = 1;
    std::uint8_t highest = 1;
    // This node has answers from the member itself (an Ack to its probe, a
    // Ping it sent), not only others' word that it exists.
    bool heard = false;
    // Admitted and not yet given its first probe.
    bool probation = false;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// One entry with its name, as a walk in name order yields it.
using Named = std::pair<const std::string&, const Entry&>;

// The entries in name order (the order of the name bytes, unsigned, shorter
// first on a common prefix), walked like a map's.
class EntriesView {
public:
    class iterator {
    public:
        using value_type = Named;
        using difference_type = std::ptrdiff_t;
        struct Arrow {
            Named n;
            const Named* operator->() const { return &n; }
        };

        iterator() = default;
        explicit iterator(Entry* const* at) : at_(at) {}
        Named operator*() const { return {(*at_)->member.name, **at_}; }
        Arrow operator->() const { return {**this}; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        Entry* const* at_ = nullptr;
    };

    EntriesView(Entry* const* begin, std::size_t size) : begin_(begin), size_(size) {}
    iterator begin() const { return iterator(begin_); }
    iterator end() const { return iterator(begin_ + size_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    Entry* const* begin_;
    std::size_t size_;
};

// Entries at addresses that never move, in blocks, each found again by a
// number; freed places are reused. The entries of one table lie together
// in memory however their insertions were spread among other work.
class EntryStore {
public:
    EntryStore() = default;
    EntryStore(EntryStore&&) noexcept = default;
    EntryStore& operator=(EntryStore&&) noexcept = default;

    std::uint32_t add(Entry entry);
    void release(std::uint32_t at);
    Entry& operator[](std::uint32_t at) { return blocks_[at / BLOCK][at % BLOCK]; }
    const Entry& operator[](std::uint32_t at) const { return blocks_[at / BLOCK][at % BLOCK]; }

    static constexpr std::uint32_t BLOCK = 64;

private:
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    std::vector<std::uint32_t> free_;
    std::uint32_t next_ = 0;
};

// Entry numbers under 32-bit tags by open addressing: linear probing from
// a tag's home slot, grown at three quarters full, and a removal shifts
// the rest of its run back, so no lookup meets a hole too early. The tag
// is a keyed hash of what the index is by, which tells most mismatches
// apart without reading the entry.
class SlotTable {
public:
    // Calls match(entry number) for each slot of the tag's run with that
    // tag until it returns true; returns that slot, or NONE.
    template <class Match>
    [[gnu::always_inline]] std::size_t scan(std::uint32_t tag, Match&& match) const {
        if (size_ == 0) return NONE;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = tag & mask; slots_[i].at != 0; i = (i + 1) & mask) {
            const Slot s = slots_[i];
            if (s.tag == tag && match(s.at - 1)) return i;
        }
        return NONE;
    }
    std::uint32_t at(std::size_t slot) const { return slots_[slot].at - 1; }
    void add(std::uint32_t at, std::uint32_t tag);
    void remove(std::size_t slot);

    static constexpr std::size_t NONE = SIZE_MAX;

    static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 p = (unsigned __int128)a * b;
        return std::uint64_t(p) ^ std::uint64_t(p >> 64);
    }
    // Where this process's code and heap were placed: not known to a peer.
    static std::uint64_t process_key();

private:
    struct Slot {
        std::uint32_t at = 0;  // entry number + 1; 0: empty
        std::uint32_t tag = 0;
    };
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// Names to entry numbers: a lookup reads one or two slots and then the
// entry, where a tree walks a dozen nodes.
class NameIndex {
public:
    NameIndex();

    // The name must not be present.
    void insert(std::string_view name, std::uint32_t at) { slots_.add(at, tag(name)); }
    [[gnu::always_inline]] std::optional<std::uint32_t> find(std::string_view name,
                                                             const EntryStore& store) const {
        const std::size_t slot = find_slot(name, store);
        if (slot == SlotTable::NONE) return std::nullopt;
        return slots_.at(slot);
    }
    // The entry itself, for the lookups on the receive path.
    [[gnu::always_inline]] const Entry* entry(std::string_view name, const EntryStore& store) const {
        const Entry* found = nullptr;
        slots_.scan(tag(name), [&](std::uint32_t at) {
            const Entry& e = store[at];
            if (!same_name(e.member.name, name)) return false;
            found = &e;
            return true;
        });
        return found;
    }
    void erase(std::string_view name, const EntryStore& store) {
        const std::size_t slot = find_slot(name, store);
        if (slot != SlotTable::NONE) slots_.remove(slot);
    }

private:
    [[gnu::always_inline]] std::size_t find_slot(std::string_view name, const EntryStore& store) const {
        return slots_.scan(tag(name),
                           [&](std::uint32_t at) { return same_name(store[at].member.name, name); });
    }
    // Short names compare faster in words than through a library call.
    static bool same_name(const std::string& a, std::string_view b) {
        if (a.size() != b.size()) return false;
        const auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            return w;
        };
        const std::size_t n = a.size();
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 <= n; i += 8)
                if (word(a.data() + i) != word(b.data() + i)) return false;
            return word(a.data() + n - 8) == word(b.data() + n - 8);
        }
        return std::memcmp(a.data(), b.data(), n) == 0;
    }
    // Names are short: the first and last words (overlapping) cover most.
    std::uint32_t tag(std::string_view name) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
        const std::size_t n = name.size();
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
            for (std::size_t i = 8; i + 8 < n; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                a = SlotTable::mix(a ^ key_, w ^ 0xE7037ED1A0B428DBull);
            }
        } else if (n >= 4) {
            std::uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0) {
            a = std::uint64_t(p[0]) | std::uint64_t(p[n / 2]) << 8 | std::uint64_t(p[n - 1]) << 16;
        }
        return std::uint32_t(SlotTable::mix(a ^ key_ ^ n, b ^ 0x8EBC6AF09C88C6E3ull));
    }

    SlotTable slots_;
    // Keys the hash, so that names chosen to collide cannot be planned.
    std::uint64_t key_;
};

// The entries' addresses: each entry's number under its address, so that
// the entries sharing an address are one short probe away and the index
// costs a few bytes per entry.
class AddrIndex {
public:
    AddrIndex();

    // Entry `at`, which holds `addr` in the store, is indexed under it.
    void add(const SockAddr& addr, std::uint32_t at, const EntryStore& store);
    // Entry `at` is no longer indexed under `addr`; nothing when it was not.
    void drop(const SockAddr& addr, std::uint32_t at, const EntryStore& store);
    // How many entries hold `addr`.
    std::size_t count(const SockAddr& addr, const EntryStore& store) const;
    // Whether an entry that holds `addr` is live.
    bool live_at(const SockAddr& addr, const EntryStore& store) const;
    // Distinct addresses indexed.
    std::size_t size() const { return distinct_; }
    bool empty() const { return distinct_ == 0; }

private:
    std::uint32_t tag(const SockAddr& a) const;

    SlotTable slots_;
    std::size_t distinct_ = 0;
    std::uint64_t key_;
};

// A claim of the life and incarnation already held, which cannot even add
// the epoch the record lacks: what most gossip and every unchanged state
// record is, so it is told apart before anything else.
inline bool adds_nothing(const vostrel_proto::message::Alive& m, const Entry& e) {
    return member::precedence(m.epoch, m.incarnation, e.member.epoch, e.member.incarnation) ==
               member::Precedence::Old &&
           (m.epoch == 0 || e.member.epoch != 0);
}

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

// Every member but the local node. The name and address indexes, the index
// of dead and left entries and the live count are kept exact by the
// mutators, which is why they are reachable only through them; callers may
// set meta, epoch and versions on a returned entry, and `changed` only on a
// live one, but never its state, address or name. Entries keep their
// addresses until removed.
class Table {
public:
    Table() = default;
    // A copy indexes its own entries; a move keeps the entries where they are.
    Table(const Table& other);
    Table& operator=(const Table& other);
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    // The probe order and the names that became live since it was built:
    // the prober's to rebuild and consume.
    std::vector<std::string> order;
    std::vector<std::string> newcomers;

    [[gnu::always_inline]] Entry* find(std::string_view name) {
        return const_cast<Entry*>(names_.entry(name, store_));
    }
    [[gnu::always_inline]] const Entry* find(std::string_view name) const {
        return names_.entry(name, store_);
    }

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
    bool admits(std::size_t max_members) const { return by_name_.size() + 1 < max_members; }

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

    EntriesView entries() const { return {by_name_.data(), by_name_.size()}; }
    // The i-th entry in name order.
    const Entry& at(std::size_t i) const { return *by_name_[i]; }
    const AddrIndex& addrs() const { return addrs_; }
    const GoneIndex& gone() const { return gone_; }
    std::size_t live() const { return live_; }
    // Entries whose member this node has heard from itself, and those
    // still awaiting their first probe; both flags change only through
    // these.
    std::size_t heard() const { return heard_; }
    std::size_t on_probation() const { return probation_; }
    // Suspects this node never heard from, names that may not exist, and
    // the dead or left among such names.
    std::size_t unheard_suspects() const { return unheard_suspects_; }
    std::size_t unheard_gone() const { return unheard_gone_; }
    void hear(Entry& e) {
        if (!e.heard) {
            ++heard_;
            unheard_suspects_ -= unheard_suspect(e);
            unheard_gone_ -= unheard_gone(e);
        }
        e.heard = true;
        end_probation(e);
    }
    void end_probation(Entry& e) {
        if (e.probation) --probation_;
        e.probation = false;
    }
    std::size_t size() const { return by_name_.size(); }
    bool knows_addr(const SockAddr& addr) const { return addrs_.count(addr, store_) != 0; }
    // Whether a live entry holds `addr`: one short probe, not a walk.
    bool live_at(const SockAddr& addr) const { return addrs_.live_at(addr, store_); }
    std::size_t addr_count(const SockAddr& addr) const;
    // The members of all entries in name order.
    std::vector<Member> members() const;
    // Moves on every change made through the mutators, so a reader of
    // copies can tell whether its copy is stale.
    std::uint64_t changes() const noexcept { return changes_; }
    // The names changed since forget_changes(), repeats and all, so that a
    // reader of copies renews only what changed; or, once more changed than
    // that is worth (or nobody asks), `changed_all()`: renew everything.
    const std::vector<std::string>& changed_names() const noexcept { return changed_; }
    bool changed_all() const noexcept { return changed_all_; }
    void forget_changes() noexcept {
        changed_.clear();
        changed_all_ = false;
    }

private:
    void note(std::string_view name);
    void index_gone(const Entry& entry);
    void unindex_gone(const Entry& entry);
    // Where `name` is or would go in by_name_.
    std::vector<Entry*>::iterator name_slot(std::string_view name);
    void unindex_name(std::string_view name);
    void drop(std::uint32_t at);

    EntryStore store_;
    NameIndex names_;
    // The entries in name order, for walks and for draws that index.
    std::vector<Entry*> by_name_;
    AddrIndex addrs_;
    GoneIndex gone_;
    std::size_t live_ = 0;
    std::size_t heard_ = 0;
    std::size_t probation_ = 0;
    std::size_t unheard_suspects_ = 0;
    std::size_t unheard_gone_ = 0;
    static bool unheard_suspect(const Entry& e) { return !e.heard && e.member.state == State::Suspect; }
    static bool unheard_gone(const Entry& e) { return !e.heard && !is_live(e.member.state); }
    std::uint64_t changes_ = 0;
    std::vector<std::string> changed_;
    bool changed_all_ = false;
};

template <class Pred>
std::vector<const Entry*> Table::random(Pred&& pred, std::size_t k, rng::Rng& rng) const {
    std::vector<const Entry*> picked;
    for (const Entry* e : by_name_) {
        if (std::invoke(pred, *e)) picked.push_back(e);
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
        return static_cast<const Entry*>(by_name_[i]);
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
