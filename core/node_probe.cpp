// Probing and failure detection: probe rounds, indirect probes for others,
// the TCP fallback and the local health score.
#include <algorithm>
#include <string_view>

#include "core/node.hpp"

namespace vostrel_core {

using message::State;

namespace {

// d x (score + 1), saturating.
Duration stretched(Duration d, std::uint32_t score) {
    const std::uint32_t factor = score == UINT32_MAX ? UINT32_MAX : score + 1;
    return d.saturating_mul(factor);
}

}  // namespace

std::uint32_t Node::next_sequence() { return ++next_seq_; }

void Node::on_ping(const message::Ping& m) {
    if (m.target != local_.name) {
        ++stats_.misdirected;
        return;
    }
    auto* sender = table_.find(m.sender);
    const bool live = sender && message::is_live(sender->member.state);
    if (sender && sender->member.addr == m.sender_addr) {
        table_.hear(*sender);
        heard_someone();
    }
    const message::Message ack = message::Ack{m.seq};
    send_to(m.sender_addr, live, std::span(&ack, 1), true, retransmit_limit());
}

void Node::on_indirect_ping(const message::IndirectPing& m) {
    if (!may_send(m.requester_addr)) return;
    const auto* target = table_.find(m.target);
    if (target && target->member.state == State::Left) {
        // The member's own departure, so the requester applies it as one.
        const message::Message dead =
            message::Dead{target->member.incarnation, m.target, m.target, target->member.epoch};
        send_to(m.requester_addr, false, std::span(&dead, 1), true, retransmit_limit());
        return;
    }
    const bool live = target && message::is_live(target->member.state);
    const std::uint32_t own = next_sequence();
    const message::Message ping = message::Ping{own, m.target, local_.name, local_.addr};
    send_to(m.target_addr, live, std::span(&ping, 1), true, retransmit_limit());
    probe::Relay relay;
    relay.requester = m.requester_addr;
    relay.requester_seq = m.seq;
    relay.deadline = sat_add(now_, config_.probe_timeout.as_nanos());
    if (m.nack) {
        const auto interval = config_.probe_interval.as_nanos_wide();
        const auto timeout = config_.probe_timeout.as_nanos_wide();
        const unsigned __int128 gap = interval > timeout ? interval - timeout : 0;
        const unsigned __int128 base = std::min(gap, timeout);
        const unsigned __int128 wait = base * 4 / 5;
        relay.nack_at = sat_add(now_, wait > UINT64_MAX ? UINT64_MAX : std::uint64_t(wait));
    }
    relays_[own] = relay;
}

std::uint64_t Node::suspicion_size(std::string_view subject) const {
    std::uint64_t accused = table_.unheard_suspects();
    if (const auto* e = table_.find(subject); e && !e->heard && e->member.state == State::Suspect) --accused;
    return table_.live() - accused + 1;
}

void Node::on_ack(const message::Ack& m) {
    if (probe_ && probe_->seq == m.seq) {
        probe_->acked = true;
        heard_someone();
        return;
    }
    if (auto it = probation_pings_.find(m.seq); it != probation_pings_.end()) {
        if (auto* e = table_.find(it->second.name); e && e->member.addr == it->second.addr) table_.hear(*e);
        probation_pings_.erase(it);
        heard_someone();
        return;
    }
    auto it = relays_.find(m.seq);
    if (it == relays_.end()) return;
    heard_someone();
    const probe::Relay relay = it->second;
    relays_.erase(it);
    const message::Message ack = message::Ack{relay.requester_seq};
    send_to(relay.requester, false, std::span(&ack, 1), true, retransmit_limit());
}

void Node::on_nack(const message::Nack& m) {
    if (probe_ && probe_->seq == m.seq) {
        ++probe_->nacks;
        heard_someone();
    }
}

bool Node::on_stream_ping(io::StreamId stream, const message::Ping& m) {
    if (m.target == local_.name) {
        const message::Message ack = message::Ack{m.seq};
        outbox_.frame(stream, std::span(&ack, 1));
    } else {
        ++stats_.misdirected;
    }
    return true;
}

void Node::relay_timers() {
    std::vector<std::pair<SockAddr, std::uint32_t>> nacks;
    for (auto it = relays_.begin(); it != relays_.end();) {
        auto& relay = it->second;
        if (relay.nack_at && now_ >= *relay.nack_at) {
            relay.nack_at.reset();
            nacks.emplace_back(relay.requester, relay.requester_seq);
        }
        if (now_ >= relay.deadline) it = relays_.erase(it);
        else ++it;
    }
    for (const auto& [requester, seq] : nacks) {
        const message::Message nack = message::Nack{seq};
        send_to(requester, false, std::span(&nack, 1), false, retransmit_limit());
    }
}

void Node::indirect_stage() {
    if (!probe_ || probe_->acked || probe_->indirect_sent) return;
    if (now_ < probe_->deadline || now_ >= probe_at_) return;
    probe_->indirect_sent = true;
    const std::string target = probe_->target;
    // Helpers this node has heard from first: one that was never heard from
    // may not exist, and its silence would be charged to this node.
    const std::size_t k = config_.indirect_checks;
    const bool plain = !wary();
    const auto first = table_.random(
        [&](const table::Entry& e) {
            return e.member.state == State::Alive && (plain || e.heard) && e.member.name != target;
        },
        k, rng_);
    std::vector<SockAddr> addrs;
    addrs.reserve(first.size());
    std::uint32_t heard = 0;
    for (const auto* h : first) {
        addrs.push_back(h->member.addr);
        heard += h->heard;
    }
    if (first.size() < k && !plain) {
        const auto rest = table_.random(
            [&](const table::Entry& e) {
                return e.member.state == State::Alive && !e.heard && e.member.name != target;
            },
            k - first.size(), rng_);
        for (const auto* h : rest) addrs.push_back(h->member.addr);
    }
    const std::uint32_t limit = retransmit_limit();
    const message::Message req =
        message::IndirectPing{probe_->seq, target, probe_->addr, local_.addr, config_.nacks};
    for (const auto& addr : addrs) {
        send_to(addr, true, std::span(&req, 1), true, limit);
        ++stats_.indirect_probes;
    }
    probe_->expected_nacks = static_cast<std::uint32_t>(std::min<std::size_t>(addrs.size(), UINT32_MAX));
    probe_->heard_helpers = heard;
    if (config_.tcp_fallback_ping) {
        const auto stream = connect(probe_->addr, sync::Purpose::ping(probe_->seq), false);
        const message::Message ping = message::Ping{probe_->seq, target, local_.name, local_.addr};
        outbox_.frame(stream, std::span(&ping, 1));
        ++stats_.tcp_pings;
        probe_->stream = stream;
    }
}

void Node::probation_tick(bool unheard_failed, bool hearing) {
    // Pings not answered since the last tick accuse their member, as a
    // failed round would; one heard from meanwhile is spared.
    auto judged = std::move(probation_pings_);
    probation_pings_.clear();
    if (!hearing) {
        // Silence all round long is this node's own: it accuses no one
        // early, and those it pinged take their turn in the rounds.
        probation_rate_ = 0;
        return;
    }
    const std::uint32_t limit = retransmit_limit();
    const auto ping = [&](probe::Probation p) {
        const std::uint32_t seq = next_sequence();
        const message::Message m = message::Ping{seq, p.name, local_.name, local_.addr};
        send_to(p.addr, true, std::span(&m, 1), false, limit);
        ++stats_.probes_sent;
        probation_pings_.emplace(seq, std::move(p));
    };
    std::vector<probe::Probation> again;
    for (auto& [seq, p] : judged) {
        const auto* e = table_.find(p.name);
        if (!e || e->heard || e->member.addr != p.addr || e->member.state != State::Alive) continue;
        unheard_failed = true;
        ++stats_.probes_failed;
        if (!p.retried) {
            p.retried = true;
            again.push_back(std::move(p));
        } else {
            on_suspect(message::Suspect{p.incarnation, p.name, local_.name, p.epoch});
        }
    }
    if (left()) return;
    for (auto& p : again) ping(std::move(p));
    probation_rate_ = unheard_failed ? MAX_PROBATIONS_PER_TICK : probation_rate_ / 2;
    if (probation_rate_ == 0 || table_.on_probation() == 0) return;
    // From a random place in name order, so that nodes given the same names
    // by the same gossip ping different ones.
    const std::size_t n = table_.size();
    const std::size_t from = std::size_t(rng_.uniform(n));
    std::uint32_t sent = 0;
    for (std::size_t i = 0; i < n && sent < probation_rate_ && table_.on_probation() > 0; ++i) {
        auto* e = table_.find(table_.at((from + i) % n).member.name);
        if (!e->probation) continue;
        table_.end_probation(*e);
        // Accused by another node meanwhile: its suspicion decides it.
        if (e->member.state != State::Alive) continue;
        ping(probe::Probation{e->member.name, e->member.addr, e->member.epoch, e->member.incarnation});
        ++sent;
    }
}

void Node::cancel_probe() {
    probation_pings_.clear();
    if (!probe_) return;
    const auto stream = probe_->stream;
    probe_.reset();
    if (stream && outbound_.erase(*stream) > 0) outbox_.push(io::Transmit{io::Transmit::EndStream{*stream}});
}

void Node::probe_tick() {
    auto round = std::move(probe_);
    probe_.reset();
    if (round && round->stream && outbound_.erase(*round->stream) > 0)
        outbox_.push(io::Transmit{io::Transmit::EndStream{*round->stream}});
    const std::uint32_t cap = config_.awareness_max;
    const bool hearing = heard_at_ > tick_at_;
    tick_at_ = now_;
    bool unheard_failed = false;
    if (round && !round->acked) {
        ++stats_.probes_failed;
        // The silence of a member this node never heard from, target or
        // helper, says nothing about this node's own health while others
        // answer it: that member may never have existed. A node that heard
        // from nobody all round is charged in full.
        const auto* probed = table_.find(round->target);
        const bool target_heard = !hearing || (probed && probed->heard && probed->member.addr == round->addr);
        if (config_.nacks && round->expected_nacks > 0) {
            const std::uint32_t missed =
                round->expected_nacks > round->nacks ? round->expected_nacks - round->nacks : 0;
            stats_.missed_nacks += missed;
            const std::uint32_t heard_helpers = hearing ? round->heard_helpers : round->expected_nacks;
            const std::uint32_t charged = heard_helpers > round->nacks ? heard_helpers - round->nacks : 0;
            const std::uint32_t rise = heard_helpers > 0 ? charged : target_heard ? 1 : 0;
            if (config_.local_health)
                local_health_ =
                    std::uint32_t(std::min<std::uint64_t>(std::uint64_t(local_health_) + rise, cap));
        } else if (config_.local_health && target_heard) {
            local_health_ = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(local_health_) + 1, cap));
        }
        unheard_failed = !target_heard;
        on_suspect(message::Suspect{round->incarnation, round->target, local_.name, round->epoch});
    } else if (round) {
        if (auto* probed = table_.find(round->target); probed && probed->member.addr == round->addr)
            table_.hear(*probed);
        if (config_.local_health) local_health_ = local_health_ == 0 ? 0 : std::min(local_health_ - 1, cap);
    }

    // Reclaim, once per tick.
    const Duration age = std::max(config_.dead_reclaim, replay_.window());
    table_.reap(now_, age);
    forget_reaped_senders();

    probe_at_ = sat_add(now_, stretched(config_.probe_interval, local_health_).as_nanos());
    if (left()) return;

    auto& order = table_.order;
    auto newcomers = std::move(table_.newcomers);
    table_.newcomers.clear();
    if (cursor_ < order.size() && !newcomers.empty()) {
        // One pass over the unvisited names looks each up among the sorted
        // newcomers, instead of a search of the order for each newcomer:
        // while a large cluster starts, a tick brings dozens of newcomers
        // into an order of a thousand names. The places are drawn first,
        // then the names put in the same way.
        std::vector<std::string_view> names(newcomers.begin(), newcomers.end());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::vector<bool> taken(names.size(), false);
        const auto slot = [&](std::string_view name) {
            return std::size_t(std::lower_bound(names.begin(), names.end(), name) - names.begin());
        };
        for (auto it = order.begin() + std::ptrdiff_t(cursor_); it != order.end(); ++it) {
            const std::size_t k = slot(*it);
            if (k < names.size() && names[k] == *it) taken[k] = true;
        }
        std::vector<std::pair<std::size_t, std::size_t>> places;  // (newcomer, position)
        std::size_t length = order.size();
        for (std::size_t i = 0; i < newcomers.size(); ++i) {
            const std::size_t k = slot(newcomers[i]);
            if (taken[k]) continue;
            taken[k] = true;
            places.emplace_back(i, cursor_ + rng_.uniform(length - cursor_ + 1));
            ++length;
        }
        // Where each lands once the later ones are in: a later insertion at
        // or before an earlier one's place moves it one on. Then one pass
        // builds the new order instead of moving the rest for each insertion.
        std::vector<std::size_t> at(places.size());
        for (std::size_t j = 0; j < places.size(); ++j) {
            at[j] = places[j].second;
            for (std::size_t m = j + 1; m < places.size(); ++m)
                if (places[m].second <= at[j]) ++at[j];
        }
        if (!places.empty()) {
            std::vector<std::string> merged(length);
            std::vector<bool> filled(length, false);
            for (std::size_t j = 0; j < places.size(); ++j) {
                merged[at[j]] = std::move(newcomers[places[j].first]);
                filled[at[j]] = true;
            }
            std::size_t from = 0;
            for (std::size_t p = 0; p < length; ++p)
                if (!filled[p]) merged[p] = std::move(order[from++]);
            order = std::move(merged);
        }
    }

    const auto pick = [&]() -> const table::Entry* {
        while (cursor_ < order.size()) {
            const auto* e = table_.find(order[cursor_++]);
            if (e && message::is_live(e->member.state) && !passed_over(*e)) return e;
        }
        return nullptr;
    };
    const table::Entry* target = pick();
    if (!target) {
        order.clear();
        for (const auto& [name, e] : table_.entries())
            if (message::is_live(e.member.state)) order.push_back(name);
        for (std::size_t i = order.size(); i >= 2; --i) std::swap(order[i - 1], order[rng_.uniform(i)]);
        cursor_ = 0;
        table_.newcomers.clear();
        target = pick();
    }
    if (target) start_round(*target);
    probation_tick(unheard_failed, hearing);
}

void Node::start_round(const table::Entry& entry) {
    const table::Entry* target = &entry;
    probe::Probe next;
    next.target = target->member.name;
    next.addr = target->member.addr;
    next.epoch = target->member.epoch;
    next.incarnation = target->member.incarnation;
    next.seq = next_sequence();
    next.deadline = sat_add(now_, stretched(config_.probe_timeout, local_health_).as_nanos());
    const bool suspect = target->member.state == State::Suspect;
    probe_ = std::move(next);
    // The messages view the round's own copy of the name.
    const auto& p = *probe_;
    std::vector<message::Message> lead;
    if (config_.buddy_system && suspect)
        lead.push_back(message::Suspect{p.incarnation, p.target, local_.name, p.epoch});
    lead.push_back(message::Ping{p.seq, p.target, local_.name, local_.addr});
    send_to(p.addr, true, lead, true, retransmit_limit());
    ++stats_.probes_sent;
}

}  // namespace vostrel_core
