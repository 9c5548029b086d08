/*
 * Turns an owned user broadcast into its wire message once its origin name is 1 to 64 bytes, and
 * keeps the pending-broadcast queue: charge counts one more transmission and re-sorts the entry;
 * prune trims transmitted-out entries from the back.
 */
#include "core/user.hpp"

#include "core/fault.hpp"

namespace vostrel_core::user {

message::Message Broadcast::message() const {
    if (origin.empty() || origin.size() > 64) throw InternalFault("invalid name \"" + origin + "\"");
    message::UserBroadcast m;
    m.origin = origin;
    m.origin_epoch = origin_epoch;
    m.sequence = sequence;
    m.data = message::Bytes(data.data(), data.size());
    return m;
}

Rank UserQueue::charge(const Rank& rank) {
    // Map keys are const, so the node is extracted to change its transmit count; reinserting
    // re-sorts it without copying the Queued value.
    auto node = queue.extract(rank);
    if (node.empty()) throw InternalFault("charged user broadcast is queued");
    node.key().transmits += 1;
    const Rank next = node.key();
    queue.insert(std::move(node));
    return next;
}

void UserQueue::prune(std::uint32_t limit) {
    while (!queue.empty()) {
        auto last = std::prev(queue.end());
        if (last->first.transmits < limit) break;
        queue.erase(last);
    }
}

}  // namespace vostrel_core::user
