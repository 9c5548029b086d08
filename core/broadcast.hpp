#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rank.hpp"
#include "platform/sockaddr.hpp"
#include "proto/message.hpp"

// What the engine sends: the gossip queue of membership claims here and the
// packet outbox of core/outbox.hpp. User broadcasts are `user::Broadcast`,
// in core/user.hpp.
namespace vostrel_core::broadcast {

using vostrel_platform::SockAddr;
namespace message = vostrel_proto::message;

// One queued membership claim, owned. Its subject is `name`.
struct Gossip {
    enum class Kind : std::uint8_t { Alive, Suspect, Dead };
    Kind kind = Kind::Alive;
    std::string name;
    std::string accuser;             // Suspect, Dead
    std::vector<std::uint8_t> meta;  // Alive
    SockAddr addr;                   // Alive
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
    std::uint8_t lowest = 1;   // Alive
    std::uint8_t highest = 1;  // Alive

    static Gossip from_alive(const message::Alive& a);
    static Gossip from_suspect(const message::Suspect& s);
    static Gossip dead(std::string_view name, std::string_view accuser, std::uint64_t epoch,
                       std::uint32_t incarnation);

    // The message of the same kind, viewing this item's fields. An empty or
    // over-long name is an internal fault.
    message::Message message() const;
};

// Among equally sent claims the newest goes first.
using Rank = vostrel_core::Rank<Ties::NewestFirst>;

struct Queued {
    Gossip gossip;
    std::uint64_t size = 0;  // its record's size in a payload
    bool leave = false;      // sends to non-live targets are not charged
};

// The member-gossip queue: at most one item per subject.
class Broadcasts {
public:
    // Inserts, replacing any item about the same subject; starts unsent.
    void push_with(Gossip item, std::uint64_t size, bool leave);
    // Removes the item about `name`, if any.
    void remove(std::string_view name);
    bool has(std::string_view name) const { return by_name_.find(name) != by_name_.end(); }
    bool empty() const { return queue_.empty(); }
    // The smallest record size queued; 0 when empty.
    std::uint64_t smallest() const { return by_size_.empty() ? 0 : by_size_.begin()->first.first; }
    std::size_t size() const { return queue_.size(); }

    using Queue = std::map<Rank, Queued>;
    const Queue& queue() const { return queue_; }
    // Re-keys the item at `rank` with one more transmission.
    Rank charge(const Rank& rank);
    // Drops the most-sent items while they have reached `limit`.
    void prune(std::uint32_t limit);

    // What a payload with `room` bytes left takes, in queue order: every
    // item that fits the room the ones before it left (a walk of the queue
    // that skips what does not fit). It reads the items taken and the first
    // of each record size, not the items skipped, however many are queued.
    using Taken = std::pair<Rank, const Queued*>;
    void fill(std::uint64_t room, std::vector<Taken>& out) const;

private:
    using ByName = std::map<std::string, Rank, std::less<>>;
    // By record size, then queue order, with the item in queue_ (whose
    // nodes keep their places while re-keyed) and its subject's entry, so
    // that charging and pruning compare no names.
    struct Sized {
        const Queued* item;
        ByName::iterator name;
    };
    using BySize = std::map<std::pair<std::uint64_t, Rank>, Sized>;
    // Takes the item's size entry out; returns its subject's entry.
    ByName::iterator unsize(const Rank& rank, const Queued& q);

    Queue queue_;
    ByName by_name_;
    BySize by_size_;
    std::uint64_t next_id_ = 0;
};

}  // namespace vostrel_core::broadcast
