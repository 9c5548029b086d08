// Member state changes: the Alive, Suspect and Dead claims, admission,
// refutation of claims about the local node, and push-pull merges.
#include "core/node.hpp"

namespace vostrel_core {

using event::Event;
using member::epoch_newer;
using member::incarnation_newer;
using member::incarnation_older;
using member::Precedence;
using member::same_life;
using message::State;

namespace {

// One past the claimed epoch, skipping zero, which marks an epoch as unknown: a claim at
// UINT64_MAX gives 1.
std::uint64_t next_epoch(std::uint64_t claimed) { return claimed + 1 == 0 ? 1 : claimed + 1; }

// Sizes are compared first, so `std::equal` never reads past the end of `b`.
bool same_bytes(message::Bytes a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Both epochs known and different: the claim is about another life.
bool other_life(std::uint64_t a, std::uint64_t b) { return a != 0 && b != 0 && a != b; }

}  // namespace

// Queued as ordinary gossip; a record over the datagram budget is dropped along with any older
// gossip under the local name.
void Node::reannounce() { queue_gossip(local_alive(), false); }

void Node::drop_suspicion(std::string_view name) { suspicions_.erase(name); }

// Handles an Alive that `on_alive` found new or adding something to its record. `budget` caps how
// many unknown names one packet or merge may admit: each admission takes one, and at zero further
// names are refused. The claim is gossiped on as received unless it is dropped or refused.
void Node::alive_news(const message::Alive& m, table::Entry* e, std::size_t& budget) {
    // The local node is never an entry, so a name found needs no other test.
    if (!e && m.name == local_.name) {
        // The same name at another address is a different node, so it is reported and not refuted.
        if (!vostrel_platform::same_on_wire(m.addr, local_.addr)) {
            ++stats_.name_conflicts;
            emit(Event::NameConflict{m.addr, local_});
            return;
        }
        const Precedence claim = member::precedence(m.epoch, m.incarnation, local_.epoch, local_.incarnation);
        if (claim == Precedence::Old || claim == Precedence::OlderLife || left()) return;
        // A claim from a later life of this name would outrank the local record. The local epoch
        // moves one past it, and the incarnation is raised past the claim's unless it is already
        // newer. Example: a claim of epoch 500 against a local epoch of 400 gives 501.
        if (claim == Precedence::NewerLife) {
            local_.epoch = next_epoch(m.epoch);
            if (!incarnation_newer(local_.incarnation, m.incarnation)) local_.incarnation = m.incarnation + 1;
        } else {
            // A claim in this life that is not old is outbid by one: a claim of incarnation 5
            // makes the local incarnation 6.
            local_.incarnation = m.incarnation + 1;
        }
        ++stats_.refutations;
        reannounce();
        return;
    }

    if (!e) {
        // Admission needs budget left and room under `max_members`; a refused name is only
        // counted.
        if (budget == 0 || !table_.admits(config_.max_members)) {
            ++stats_.members_refused;
            return;
        }
        --budget;
        table::Entry entry;
        entry.member.name = std::string(m.name);
        entry.member.meta.assign(m.meta.begin(), m.meta.end());
        entry.member.addr = m.addr;
        entry.member.epoch = m.epoch;
        entry.member.incarnation = m.incarnation;
        entry.member.state = State::Alive;
        entry.changed = now_;
        entry.lowest = m.lowest;
        entry.highest = m.highest;
        // Admitted on another node's word: its first probe comes from the probation Pings, not the
        // regular rounds.
        entry.probation = true;
        emit(Event::MemberJoined{entry.member});
        table_.insert(std::move(entry));
        queue_gossip(broadcast::Gossip::from_alive(m), false);
        return;
    }

    const Precedence claim =
        member::precedence(m.epoch, m.incarnation, e->member.epoch, e->member.incarnation);
    if (claim == Precedence::Old) {
        // The only thing an old claim may add is the epoch a record lacks.
        if (m.epoch != 0 && e->member.epoch == 0 && m.incarnation == e->member.incarnation &&
            m.addr == e->member.addr && message::is_live(e->member.state)) {
            // Going through `update` moves the table's change counter; `e` is taken again from its
            // return.
            e = &table_.update(m.name, e->member.state, e->member.incarnation, now_);
            e->member.epoch = m.epoch;
        }
        return;
    }
    if (claim == Precedence::OlderLife) return;
    // A newer claim from another address is a name conflict and leaves the record as it was.
    if (m.addr != e->member.addr) {
        ++stats_.name_conflicts;
        emit(Event::NameConflict{m.addr, e->member});
        return;
    }
    if (claim == Precedence::Newer) {
        const State old = e->member.state;
        const bool meta_changed = !same_bytes(m.meta, e->member.meta);
        std::vector<std::uint8_t> previous;
        // The old meta is kept only when it changes, for the MemberUpdated event.
        if (meta_changed) previous = e->member.meta;
        e = &table_.update(m.name, State::Alive, m.incarnation, now_);
        e->member.meta.assign(m.meta.begin(), m.meta.end());
        e->lowest = m.lowest;
        e->highest = m.highest;
        // An epoch of zero in the claim is unknown, so a known epoch stays.
        if (m.epoch != 0) e->member.epoch = m.epoch;
        drop_suspicion(m.name);
        // Coming back from Dead or Left is a rejoin. Otherwise a recovery from Suspect and a meta
        // change each raise their own event, and both may fire.
        if (old == State::Dead || old == State::Left) {
            emit(Event::MemberJoined{e->member});
        } else {
            if (old == State::Suspect) emit(Event::MemberRecovered{e->member});
            if (meta_changed) emit(Event::MemberUpdated{e->member, std::move(previous)});
        }
    } else {
        // Every other precedence is handled as a restart. The old record is copied before the
        // update, so that a live previous life can be reported as having left.
        member::Member old = e->member;
        e = &table_.update(m.name, State::Alive, m.incarnation, now_);
        e->changed = now_;
        e->member.epoch = m.epoch;
        e->member.meta.assign(m.meta.begin(), m.meta.end());
        e->lowest = m.lowest;
        e->highest = m.highest;
        drop_suspicion(m.name);
        ++stats_.restarts;
        if (message::is_live(old.state)) {
            old.state = State::Left;
            emit(Event::MemberLeft{std::move(old)});
        }
        emit(Event::MemberJoined{e->member});
    }
    queue_gossip(broadcast::Gossip::from_alive(m), false);
}

// A claim about the local name goes to refutation. Claims about unknown names or another life are
// dropped. For a member already suspected, a repeat at the same incarnation only adds its accuser,
// and is re-gossiped when `confirm` says so. A newer incarnation restarts the suspicion without a
// new event. Dead and Left members are left alone.
void Node::on_suspect(const message::Suspect& m) {
    if (m.name == local_.name) {
        about_self(m.incarnation, m.epoch);
        return;
    }
    table::Entry* e = table_.find(m.name);
    if (!e || other_life(e->member.epoch, m.epoch)) return;
    const State state = e->member.state;
    if (state == State::Suspect) {
        if (incarnation_older(m.incarnation, e->member.incarnation)) return;
        if (m.incarnation == e->member.incarnation) {
            if (suspicions_.confirm(m.name, m.accuser))
                queue_gossip(broadcast::Gossip::from_suspect(m), false);
            return;
        }
        table_.update(m.name, State::Suspect, m.incarnation, now_);
        suspicions_.insert_or_assign(
            m.name, suspicion::Suspicion::create(config_, suspicion_size(m.name), now_, m.accuser));
        queue_gossip(broadcast::Gossip::from_suspect(m), false);
        return;
    }
    if (state == State::Alive && !incarnation_older(m.incarnation, e->member.incarnation)) {
        e = &table_.update(m.name, State::Suspect, m.incarnation, now_);
        suspicions_.insert_or_assign(
            m.name, suspicion::Suspicion::create(config_, suspicion_size(m.name), now_, m.accuser));
        ++stats_.suspicions;
        emit(Event::MemberSuspect{e->member});
        queue_gossip(broadcast::Gossip::from_suspect(m), false);
    }
}

void Node::on_dead(const message::Dead& m) {
    if (m.name == local_.name) {
        about_self(m.incarnation, m.epoch);
        return;
    }
    table::Entry* e = table_.find(m.name);
    if (!e || !message::is_live(e->member.state)) return;
    if (other_life(e->member.epoch, m.epoch)) return;
    if (incarnation_older(m.incarnation, e->member.incarnation)) return;
    // A member that accuses itself has departed, so the record becomes Left rather than Dead.
    const bool departed = m.accuser == m.name;
    e = &table_.update(m.name, departed ? State::Left : State::Dead, m.incarnation, now_);
    drop_suspicion(m.name);
    if (departed) emit(Event::MemberLeft{e->member});
    else emit(Event::MemberDead{e->member});
    queue_gossip(broadcast::Gossip::dead(m.name, m.accuser, m.epoch, m.incarnation), false);
}

// Answers a Suspect or Dead claim about the local node. In the same life, a claim that is not
// older raises the health score (capped at `awareness_max`) even after a leave, then the
// incarnation moves one past the claim. In another life, only a newer epoch moves the local epoch.
// Except after a leave, the local record is always re-announced.
void Node::about_self(std::uint32_t incarnation, std::uint64_t epoch) {
    if (same_life(epoch, local_.epoch)) {
        if (!incarnation_older(incarnation, local_.incarnation)) {
            if (config_.local_health)
                local_health_ = std::uint32_t(
                    std::min<std::uint64_t>(std::uint64_t(local_health_) + 1, config_.awareness_max));
            if (left()) return;
            local_.incarnation = incarnation + 1;
            ++stats_.refutations;
        } else if (left()) {
            return;
        }
        reannounce();
        return;
    }
    if (left()) return;
    if (epoch_newer(epoch, local_.epoch)) {
        local_.epoch = next_epoch(epoch);
        if (!incarnation_newer(local_.incarnation, incarnation)) local_.incarnation = incarnation + 1;
        ++stats_.refutations;
    }
    reannounce();
}

// Each record is applied by its state, and all records share one admission budget. A Left record
// becomes a self-accused Dead, meaning a departure. Suspect and Dead records both only raise a
// suspicion.
void Node::merge(const message::PushPull& state, std::size_t& budget) {
    auto records = state.records();
    while (auto r = records.next()) {
        switch (r->state) {
            case State::Alive: on_alive(r->alive, budget); break;
            case State::Left:
                on_dead(message::Dead{r->alive.incarnation, r->alive.name, r->alive.name, r->alive.epoch});
                break;
            case State::Suspect:
            case State::Dead: merge_suspect_record(r->alive); break;
        }
    }
}

// A suspected member needs a strictly newer incarnation and an Alive one an incarnation that is
// not older. The suspicion starts without an accuser, and only the change from Alive raises an
// event.
void Node::merge_suspect_record(const message::Alive& a) {
    if (a.name == local_.name) {
        about_self(a.incarnation, a.epoch);
        return;
    }
    table::Entry* e = table_.find(a.name);
    if (!e || other_life(e->member.epoch, a.epoch)) return;
    const State state = e->member.state;
    const bool applies =
        (state == State::Suspect && incarnation_newer(a.incarnation, e->member.incarnation)) ||
        (state == State::Alive && !incarnation_older(a.incarnation, e->member.incarnation));
    if (!applies) return;
    const std::uint64_t n = suspicion_size(a.name);
    e = &table_.update(a.name, State::Suspect, a.incarnation, now_);
    suspicions_.insert_or_assign(a.name, suspicion::Suspicion::unreported(config_, n, now_));
    if (state == State::Alive) {
        ++stats_.suspicions;
        emit(Event::MemberSuspect{e->member});
    }
    // Tell the member directly, so it can refute; a record never kills.
    const SockAddr addr = e->member.addr;
    // The local node signs the claim as accuser and sends it straight to the member's address with
    // piggybacked gossip.
    const message::Message claim = message::Suspect{a.incarnation, a.name, local_.name, a.epoch};
    send_to(addr, true, std::span(&claim, 1), true, retransmit_limit());
}

}  // namespace vostrel_core
