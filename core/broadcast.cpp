#include "core/broadcast.hpp"

#include "core/fault.hpp"

namespace vostrel_core::broadcast {

namespace {

std::string_view checked_name(const std::string& n) {
    if (n.empty() || n.size() > 64) throw InternalFault("invalid name \"" + n + "\"");
    return n;
}

}  // namespace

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

void Broadcasts::count_size(std::uint64_t size) { ++sizes_[size]; }

void Broadcasts::uncount_size(std::uint64_t size) {
    auto it = sizes_.find(size);
    if (it == sizes_.end()) throw InternalFault("gossip size index lost an item");
    if (--it->second == 0) sizes_.erase(it);
}

void Broadcasts::push_with(Gossip item, std::uint64_t size, bool leave) {
    const Rank rank{0, next_id_++};
    auto it = by_name_.find(std::string_view(item.name));
    if (it != by_name_.end()) {
        auto old = queue_.find(it->second);
        uncount_size(old->second.size);
        queue_.erase(old);
        it->second = rank;
    } else {
        by_name_.emplace(item.name, rank);
    }
    queue_.emplace(rank, Queued{std::move(item), size, leave});
    count_size(size);
}

void Broadcasts::remove(std::string_view name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    auto q = queue_.find(it->second);
    uncount_size(q->second.size);
    queue_.erase(q);
    by_name_.erase(it);
}

Rank Broadcasts::charge(const Rank& rank) {
    auto node = queue_.extract(rank);
    if (node.empty()) throw InternalFault("charged gossip item is queued");
    Rank next{node.key().transmits + 1, node.key().id};
    node.key() = next;
    by_name_.find(std::string_view(node.mapped().gossip.name))->second = next;
    queue_.insert(std::move(node));
    return next;
}

void Broadcasts::prune(std::uint32_t limit) {
    while (!queue_.empty()) {
        auto last = std::prev(queue_.end());
        if (last->first.transmits < limit) break;
        by_name_.erase(by_name_.find(std::string_view(last->second.gossip.name)));
        uncount_size(last->second.size);
        queue_.erase(last);
    }
}

}  // namespace vostrel_core::broadcast
