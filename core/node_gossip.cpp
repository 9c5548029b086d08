// Dissemination: the gossip queue, the one routine every datagram goes
// through, the plaintext send rule and the gossip round.
#include <algorithm>

#include "core/node.hpp"

namespace vostrel_core {

namespace {

// The smallest user broadcast record: a one-byte origin and no data.
constexpr std::uint64_t SMALLEST_USER_BROADCAST = 1 + 1 + (2 + 8 + 8 + 1);

}  // namespace

broadcast::Gossip Node::local_alive() const {
    broadcast::Gossip g;
    g.kind = broadcast::Gossip::Kind::Alive;
    g.name = local_.name;
    g.meta = local_.meta;
    g.addr = local_.addr;
    g.epoch = local_.epoch;
    g.incarnation = local_.incarnation;
    g.lowest = 1;
    g.highest = 1;
    return g;
}

std::uint64_t Node::datagram_budget() const {
    return config::payload_budget(config_.udp_max_payload, outbox_.codec().overhead());
}

std::uint64_t Node::frame_budget() const {
    return config::payload_budget(config_.max_stream_frame, outbox_.codec().overhead());
}

std::uint32_t Node::retransmit_limit() const {
    // k: the decimal digits of the cluster size n, the least k with 10^k >= n + 1.
    const std::uint64_t n = cluster_size();
    std::uint64_t k = 1;
    unsigned __int128 p = 10;
    while (p < (unsigned __int128)n + 1) {
        p *= 10;
        ++k;
    }
    const std::uint64_t l = std::uint64_t(config_.retransmit_mult) * k;
    return l > UINT32_MAX ? UINT32_MAX : std::uint32_t(l);
}

void Node::queue_gossip(broadcast::Gossip item, bool leave) {
    const std::uint64_t size = item.message().encoded_len();
    if (size <= datagram_budget()) {
        gossip_.push_with(std::move(item), size, leave);
        return;
    }
    // An outdated claim must not outlive the one that replaced it.
    gossip_.remove(item.name);
    ++stats_.gossip_too_large;
}

bool Node::may_send(const SockAddr& addr) const {
    if (outbox_.codec().keyed()) return true;
    return table_.knows_addr(addr) || std::find(allow_.begin(), allow_.end(), addr) != allow_.end();
}

bool Node::send_to(const SockAddr& addr, bool target_live, std::span<const message::Message> lead,
                   bool piggyback, std::uint32_t limit) {
    if (!may_send(addr)) return false;
    std::uint64_t lead_size = 0;
    for (const auto& m : lead) lead_size += m.encoded_len();
    if (lead.empty() && !piggyback) return false;
    const std::uint64_t budget = datagram_budget();

    std::vector<broadcast::Broadcasts::Taken> gossip_chosen;
    std::vector<user::Rank> user_chosen;
    std::vector<message::Message> payload(lead.begin(), lead.end());
    if (piggyback) {
        std::uint64_t used = 0;
        gossip_.fill(sat_sub(budget, lead_size), gossip_chosen);
        for (const auto& [rank, q] : gossip_chosen) {
            payload.push_back(q->gossip.message());
            used += q->size;
        }
        if (target_live && !user_queue_.queue.empty()) {
            std::uint64_t room2 = sat_sub(sat_sub(budget, lead_size), used);
            for (const auto& [rank, q] : user_queue_.queue) {
                if (room2 < SMALLEST_USER_BROADCAST) break;
                if (q.size > room2) continue;
                user_chosen.push_back(rank);
                payload.push_back(q.broadcast.message());
                room2 -= q.size;
            }
        }
    }
    if (payload.empty()) return false;

    std::vector<std::uint8_t> packet;
    const auto nonce = outbox_.nonce();
    if (!outbox_.codec().seal(false, payload, nonce, packet)) return false;

    if (piggyback) {
        for (const auto& [rank, q] : gossip_chosen) {
            // A departing node's last word is only charged when it reached a
            // member that can pass it on.
            if (q->leave && !target_live) continue;
            gossip_.charge(rank);
        }
        gossip_.prune(limit);
    }
    if (!user_chosen.empty()) {
        for (const auto& rank : user_chosen) user_queue_.charge(rank);
        user_queue_.prune(limit);
    }
    outbox_.push(io::Transmit{io::Transmit::Datagram{std::move(packet), addr}});
    return true;
}

void Node::gossip() {
    if (gossip_.empty() && user_queue_.queue.empty()) return;
    const auto eligible = [&](const table::Entry& e) {
        return table::gossip_target(e, now_, config_.gossip_to_the_dead);
    };
    // Members this node has heard from first, as for indirect probes: a
    // flood of names nobody answers for must not take the rounds.
    const std::size_t k = config_.gossip_nodes;
    const bool plain = !wary() || table_.heard() == table_.size();
    auto targets =
        plain ? table_.random_with_live(eligible, k, rng_)
              : table_.random([&](const table::Entry& e) { return e.heard && eligible(e); }, k, rng_);
    if (targets.size() < k && !plain) {
        const auto rest = table_.random([&](const table::Entry& e) { return !e.heard && eligible(e); },
                                        k - targets.size(), rng_);
        targets.insert(targets.end(), rest.begin(), rest.end());
    }
    std::vector<std::pair<SockAddr, bool>> picked;
    picked.reserve(targets.size());
    for (const auto* t : targets) picked.emplace_back(t->member.addr, message::is_live(t->member.state));
    const std::uint32_t limit = retransmit_limit();
    for (const auto& [addr, live] : picked) {
        const bool queued = !gossip_.empty() || !user_queue_.queue.empty();
        const bool sent = send_to(addr, live, {}, true, limit);
        if (!queued && !sent) break;
    }
}

}  // namespace vostrel_core
