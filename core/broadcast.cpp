/*
 * Keeps the member-gossip queue in three maps updated together: queue_ in send order by Rank,
 * by_name_ from subject to its current Rank, and by_size_ by record size then Rank, whose entries
 * point at the queued item and at its subject's by_name_ entry. Because of those pointers, charge
 * and prune re-key or drop items without comparing names. fill reads by_size_ to choose what a
 * payload carries. Gossip turns received claims into owned items and back into messages for
 * sending.
 */
#include "core/broadcast.hpp"

#include "core/fault.hpp"

namespace vostrel_core::broadcast {

namespace {

// Guards outgoing messages: a subject or accuser name of 0 or more than 64 bytes cannot be
// encoded, so it raises a fault instead.
std::string_view checked_name(const std::string& n) {
    if (n.empty() || n.size() > 64) throw InternalFault("invalid name \"" + n + "\"");
    return n;
}

}  // namespace

// Copies the name and metadata into owned storage, so the item does not depend on the message's
// storage.
Gossip Gossip::from_alive(const message::Alive& a) {
    Gossip g;
    g.kind = Kind::Alive;
    g.name = std::string(a.name);
    g.meta.assign(a.meta.begin(), a.meta.end());
    g.addr = a.addr;
    g.epoch = a.epoch;
    g.incarnation = a.incarnation;
    g.lowest = a.lowest;
    g.highest = a.highest;
    return g;
}

Gossip Gossip::from_suspect(const message::Suspect& s) {
    Gossip g;
    g.kind = Kind::Suspect;
    g.name = std::string(s.name);
    g.accuser = std::string(s.accuser);
    g.epoch = s.epoch;
    g.incarnation = s.incarnation;
    return g;
}

Gossip Gossip::dead(std::string_view name, std::string_view accuser, std::uint64_t epoch,
                    std::uint32_t incarnation) {
    Gossip g;
    g.kind = Kind::Dead;
    g.name = std::string(name);
    g.accuser = std::string(accuser);
    g.epoch = epoch;
    g.incarnation = incarnation;
    return g;
}

message::Message Gossip::message() const {
    switch (kind) {
        case Kind::Alive: {
            message::Alive a;
            a.incarnation = incarnation;
            a.name = checked_name(name);
            a.addr = addr;
            a.meta = message::Bytes(meta.data(), meta.size());
            a.lowest = lowest;
            a.highest = highest;
            a.epoch = epoch;
            return a;
        }
        case Kind::Suspect:
            return message::Suspect{incarnation, checked_name(name), checked_name(accuser), epoch};
        case Kind::Dead: return message::Dead{incarnation, checked_name(name), checked_name(accuser), epoch};
    }
    throw InternalFault("unknown gossip kind");
}

// by_size_ is keyed by size and rank together, so both must be current; a missing entry means the
// indexes disagree.
Broadcasts::ByName::iterator Broadcasts::unsize(const Rank& rank, const Queued& q) {
    const auto it = by_size_.find({q.size, rank});
    if (it == by_size_.end()) throw InternalFault("gossip size index lost an item");
    const auto name = it->second.name;
    by_size_.erase(it);
    return name;
}

void Broadcasts::push_with(Gossip item, std::uint64_t size, bool leave) {
    // Ids only grow, so a new or replacing item is the newest of all items at zero transmissions.
    const Rank rank{0, next_id_++};
    auto it = by_name_.find(std::string_view(item.name));
    // A replaced item loses its queue and size entries but keeps its by_name_ node, which is given
    // the new rank; the new size entry points at that same node.
    if (it != by_name_.end()) {
        auto old = queue_.find(it->second);
        unsize(old->first, old->second);
        queue_.erase(old);
        it->second = rank;
    } else {
        it = by_name_.emplace(item.name, rank).first;
    }
    const auto at = queue_.emplace(rank, Queued{std::move(item), size, leave}).first;
    by_size_.emplace(std::pair(size, rank), Sized{&at->second, it});
}

void Broadcasts::remove(std::string_view name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    auto q = queue_.find(it->second);
    unsize(q->first, q->second);
    queue_.erase(q);
    by_name_.erase(it);
}

// Extracting and reinserting node handles keeps the Queued object at the same address, so the size
// entry's item pointer stays valid; the size entry and the subject's entry get the same new rank.
// Example: {2, 7} becomes {3, 7}.
Rank Broadcasts::charge(const Rank& rank) {
    auto node = queue_.extract(rank);
    if (node.empty()) throw InternalFault("charged gossip item is queued");
    Rank next{node.key().transmits + 1, node.key().id};
    auto sized = by_size_.extract({node.mapped().size, rank});
    if (sized.empty()) throw InternalFault("gossip size index lost an item");
    sized.key().second = next;
    sized.mapped().name->second = next;
    by_size_.insert(std::move(sized));
    node.key() = next;
    queue_.insert(std::move(node));
    return next;
}

// Stopping at the first item below limit relies on the most-sent items sitting last in queue
// order.
void Broadcasts::prune(std::uint32_t limit) {
    while (!queue_.empty()) {
        auto last = std::prev(queue_.end());
        if (last->first.transmits < limit) break;
        by_name_.erase(unsize(last->first, last->second));
        queue_.erase(last);
    }
}

void Broadcasts::fill(std::uint64_t room, std::vector<Taken>& out) const {
    // One cursor per record size that fits at all, at that size's first
    // item in queue order. Room only shrinks, so an item skipped never
    // fits later: the next item a walk takes is the first in queue order
    // of all the sizes that fit what is left, which is the least of the
    // cursors' items.
    struct Cursor {
        std::uint64_t size;
        BySize::const_iterator at, end;
    };
    // The first rank in queue order (no transmits, newest id), so the lower bound below lands on
    // the next larger size's first item.
    constexpr Rank FIRST{0, UINT64_MAX};
    std::vector<Cursor> cursors;
    for (auto it = by_size_.begin(); it != by_size_.end() && it->first.first <= room;) {
        const std::uint64_t size = it->first.first;
        auto next = by_size_.lower_bound({size + 1, FIRST});
        cursors.push_back({size, it, next});
        it = next;
    }
    std::size_t fits = cursors.size();
    for (;;) {
        while (fits > 0 && cursors[fits - 1].size > room) --fits;
        std::size_t best = fits;
        for (std::size_t i = 0; i < fits; ++i) {
            if (cursors[i].at == cursors[i].end) continue;
            if (best == fits || cursors[i].at->first.second < cursors[best].at->first.second) best = i;
        }
        if (best == fits) return;
        Cursor& c = cursors[best];
        out.emplace_back(c.at->first.second, c.at->second.item);
        room -= c.size;
        ++c.at;
    }
}

}  // namespace vostrel_core::broadcast
