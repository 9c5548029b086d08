// The timer step: every scheduled action of the engine, in a fixed order.
#include "core/node.hpp"

namespace vostrel_core {

// Each stage tests now_ against its own deadline; check_leave runs last, so gossip sent in this
// same step counts toward finishing a leave.
void Node::timer_step() {
    relay_timers();
    indirect_stage();
    if (now_ >= probe_at_) probe_tick();
    suspicion_expiry();
    stream_timeouts();
    join_retries();
    if (push_pull_at_ && now_ >= *push_pull_at_) {
        // Moved to the next grid point even after leaving, so the schedule keeps its grid while no
        // exchange is started.
        push_pull_at_ = next_on_grid(*push_pull_at_, now_, config_.push_pull_interval);
        if (!left()) {
            const auto picked = table_.random_with_live(
                [](const table::Entry& e) { return message::is_live(e.member.state); }, 1, rng_);
            if (!picked.empty()) exchange_with(SockAddr(picked.front()->member.addr));
        }
    }
    if (reconnect_at_ && now_ >= *reconnect_at_) {
        reconnect_at_ = next_on_grid(*reconnect_at_, now_, config_.reconnect_interval);
        if (!left()) {
            // Dead members are picked here for a full exchange, so a node presumed dead gets a
            // chance to show it is back.
            const auto picked = table_.random(
                [](const table::Entry& e) { return e.member.state == message::State::Dead; }, 1, rng_);
            if (!picked.empty()) exchange_with(SockAddr(picked.front()->member.addr));
        }
    }
    if (now_ >= gossip_at_) {
        gossip();
        gossip_at_ = next_on_grid(gossip_at_, now_, config_.gossip_interval);
    }
    check_leave();
}

// Each expired suspicion is dropped; only a member still Suspect is declared dead, at its current
// incarnation and epoch and with the local node as the one declaring it, so a refuted or
// already-dead member is skipped.
void Node::suspicion_expiry() {
    for (const auto& name : suspicion::expired_names(suspicions_, now_)) {
        drop_suspicion(name);
        const table::Entry* e = table_.find(name);
        if (!e || e->member.state != message::State::Suspect) continue;
        on_dead(message::Dead{e->member.incarnation, name, local_.name, e->member.epoch});
    }
}

// Ids are collected first because end_stream erases from outbound_ and its settlement can open new
// streams; the contains check skips ids already gone when reached.
void Node::stream_timeouts() {
    std::vector<io::StreamId> due;
    for (const auto& [id, out] : outbound_)
        if (out.deadline <= now_) due.push_back(id);
    for (const auto id : due)
        if (outbound_.contains(id)) end_stream(id, false);
}

// Drops the broadcast duplicate windows of origins no longer in the table.
void Node::forget_reaped_senders() {
    if (users_.seen.empty()) return;
    for (auto it = users_.seen.begin(); it != users_.seen.end();) {
        if (table_.find(it->first)) ++it;
        else it = users_.seen.erase(it);
    }
}

}  // namespace vostrel_core
