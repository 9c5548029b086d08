/*
 * Checks a simulated cluster of engines against a record of every engine run ("life"), fed by
 * harness callbacks for starts, stops, leaves, faults, sends, events and each engine call. Each
 * node has a slot pointing at its current life and at an observer that replays that engine's
 * member events into its own view of every member. Events are checked against the recorded lives,
 * tables against that view, and engine internals against memory bounds. Eligible direct messages
 * are checked against delivery deadlines. Every fault is counted and timed so that liveness checks
 * apply only where nothing faulty happened within a window set by Bounds::of. `started` must
 * precede the other per-node callbacks, which return early for a node with no life.
 */
#include "invariants.hpp"

#include <algorithm>
#include <bit>
#include <sstream>

#include "core/suspicion.hpp"

namespace vostrel_core {

// Reads the engine's internal members directly, so that bounds and scans can check the replay
// guard, gossip queue, user broadcast queue, waiting bytes, broadcast windows and suspicion
// timers.
template <>
struct Peek<struct InvariantsView> {
    static const replay::Replay& replay(const Node& n) { return n.replay_; }
    static std::size_t stamps(const Node& n) { return n.replay_.seen().size(); }
    static std::size_t gossip(const Node& n) { return n.gossip_.size(); }
    static std::size_t user_queue(const Node& n) { return n.user_queue_.queue.size(); }
    static std::uint64_t waiting_bytes(const Node& n) { return n.users_.waiting_bytes; }
    static const auto& windows(const Node& n) { return n.users_.seen; }
    static const auto& suspicions(const Node& n) { return n.suspicions_; }
};

}  // namespace vostrel_core

namespace vostrel_sim {

namespace {

namespace core = vostrel_core;
using core::event::Event;
using core::member::incarnation_newer;
using core::member::incarnation_older;
using core::member::Member;
using vostrel_proto::message::is_live;
using vostrel_proto::message::State;
using P = core::Peek<core::InvariantsView>;

// Returns "?" for any value outside the four named states.
const char* state_name(State s) {
    switch (s) {
        case State::Alive: return "alive";
        case State::Suspect: return "suspect";
        case State::Dead: return "dead";
        case State::Left: return "left";
    }
    return "?";
}

// Formats a member as "name (epoch E, incarnation I, state)" for failure texts.
std::string record(const Member& m) {
    std::ostringstream out;
    out << m.name << " (epoch " << m.epoch << ", incarnation " << m.incarnation << ", " << state_name(m.state)
        << ")";
    return out.str();
}

// Formats nanoseconds as seconds with three decimals, e.g. 1'500'000'000 gives "1.500 s".
std::string secs(std::uint64_t ns) {
    std::ostringstream out;
    out.precision(3);
    out << std::fixed << double(ns) / 1e9 << " s";
    return out.str();
}

// Reads up to the first eight payload bytes as a big-endian number, so message payloads must begin
// with their id; {0x01, 0x02} gives 258 and an empty payload gives 0.
std::uint64_t id_of(const std::vector<std::uint8_t>& data) {
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8 && i < data.size(); ++i) id = id << 8 | data[i];
    return id;
}

}  // namespace

// Derives the checker's timing limits from the engine config and cluster size: a probe round, the
// suspicion timer's max, and a gossip spread time together make the death window.
Bounds Bounds::of(const core::config::Config& cfg, std::size_t cluster_size) {
    Bounds b;
    const std::uint64_t probe = cfg.probe_interval.as_nanos();
    const std::uint64_t round = probe * (std::uint64_t(cfg.awareness_max) + 1);
    const std::uint64_t suspicion =
        core::suspicion::Suspicion::unreported(cfg, cluster_size, 0).max.as_nanos();
    // An item leaves each holder within limit / fan-out rounds and crosses
    // the cluster in about log2 n hops; four times that is slack for holders
    // whose datagrams are full of other news.
    std::uint64_t digits = 1;
    // Counts the decimal digits of cluster_size; for 100, p takes 10 and 100 (both below 101) and
    // stops at 1000, so digits is 3.
    for (std::uint64_t p = 10; p < cluster_size + 1; p *= 10) ++digits;
    const std::uint64_t limit = std::uint64_t(cfg.retransmit_mult) * digits;
    const std::uint64_t fan = std::max<std::uint64_t>(cfg.gossip_nodes, 1);
    const std::uint64_t hops = std::bit_width(cluster_size);
    // E.g. retransmit_mult 4 and 3 digits give limit 12; with gossip_nodes 3 that takes 4 rounds,
    // and bit_width(100) adds 7 hops, so spread is 4 * 11 = 44 gossip intervals.
    const std::uint64_t spread = 4 * ((limit + fan - 1) / fan + hops) * cfg.gossip_interval.as_nanos();
    // A member that ran cleanly for this long before being declared dead counts as a false death.
    b.death_window = round + suspicion + spread;
    // The reclaim window is at least 30 s, or twice the TCP timeout if that is longer.
    const std::uint64_t window =
        std::max<std::uint64_t>(30 * 1'000'000'000ull, 2 * cfg.tcp_timeout.as_nanos());
    b.reclaim = std::max(cfg.dead_reclaim.as_nanos(), window);
    // Allows one more probe round and 1 ms past reclaim before scan reports an ended entry as
    // still held.
    b.reclaimed_by = b.reclaim + round + 1'000'000;
    b.delivery = 2 * cfg.tcp_timeout.as_nanos();
    return b;
}

// Keeps only the first failure of each invariant, and at most max_failures_ in all, so later
// repeats of the same breach are dropped.
void Invariants::fail(const std::string& invariant, std::uint64_t at, std::string what) {
    if (failed_.contains(invariant) || failures_.size() >= max_failures_) return;
    failed_.insert(invariant);
    failures_.push_back({invariant, at, std::move(what)});
}

std::string Invariants::describe(const Life& l) const {
    return l.name + " (epoch " + std::to_string(l.epoch) + ")";
}

bool Invariants::running(std::size_t node) const {
    const Slot* s = slot_of(node);
    return s && s->life;
}

// True only if the node's current life began at or before `since`.
bool Invariants::ran_since(std::size_t node, std::uint64_t since) const {
    const Slot* s = slot_of(node);
    return s && s->life && lives_[*s->life].start <= since;
}

// Clean since `since` means no fault is active or ended after it, globally, on this node, or as a
// clock split of its running life's cluster; a node with no slot counts as clean.
bool Invariants::clean(std::size_t node, std::uint64_t since) const {
    if (global_.faults || global_.since > since) return false;
    const Slot* s = slot_of(node);
    if (!s) return true;
    if (s->life) {
        const auto c = clocks_.find(lives_[*s->life].cluster);
        if (c != clocks_.end() && (c->second.apart || c->second.since > since)) return false;
    }
    return s->clean.faults == 0 && s->clean.since <= since;
}

// Keeps one entry per running keyed life in its cluster's apart_by multiset, and marks the cluster
// apart while the largest and smallest entries differ by more than the widest replay window seen.
// E.g. entries 1000 and 1300 with a 250 ms window differ by 300, so the cluster is apart.
void Invariants::set_clock(Life& l, std::uint64_t at, std::uint64_t window_ms) {
    // Stamps keep a cluster's clocks together, and a packet stamped more
    // than a window behind a receiver's clock is dropped as stale: while two
    // running members' clocks are further apart than that (a new life not
    // yet stamped, a group that ran apart and lost its faster clocks with
    // their lives), some of them cannot hear each other however clean the
    // links. That counts as a fault of the whole cluster.
    Clocks& c = clocks_[l.cluster];
    // find removes just this life's one copy, leaving equal values of other lives in the multiset.
    if (l.clock) c.apart_by.erase(c.apart_by.find(*l.clock));
    if (l.stop) {
        l.clock.reset();
    } else {
        // The cluster clock runs with engine time, which starts at zero with
        // the life, so this difference moves only when the offset does.
        l.clock = std::int64_t(l.offset) - std::int64_t(l.start / 1'000'000);
        c.apart_by.insert(*l.clock);
    }
    // The window only ever grows, so a stop passing 0 keeps the cluster's widest window.
    c.window_ms = std::max<std::uint64_t>(c.window_ms, window_ms);
    const bool apart =
        !c.apart_by.empty() && std::uint64_t(*c.apart_by.rbegin() - *c.apart_by.begin()) > c.window_ms;
    // Marks when the split ended, so clean() needs `since` to be at or after that moment.
    if (c.apart && !apart) c.since = at;
    c.apart = apart;
}

// A node answers if it is clean and either is keyed or has listed every running peer of its
// cluster since `since`; mute is tracked only for unkeyed lives.
bool Invariants::answers(std::size_t node, std::uint64_t since) const {
    if (!clean(node, since)) return false;
    const Slot* s = slot_of(node);
    return !s || !s->life || lives_[*s->life].keyed || (!s->mute && s->spoke_since <= since);
}

// Recomputes mute only when the table's change counter moved. A life is mute while its table lacks
// any running peer of its cluster, and spoke_since records when that last ended.
void Invariants::hear_table(Slot& slot, const core::Node& engine, std::uint64_t at) {
    if (engine.table().changes() == slot.table_changes) return;
    slot.table_changes = engine.table().changes();
    const Life& l = lives_[*slot.life];
    bool all = true;
    for (const auto& other : slots_) {
        if (!other.life || &other == &slot) continue;
        const Life& o = lives_[*other.life];
        if (o.cluster == l.cluster && !engine.table().find(o.name)) {
            all = false;
            break;
        }
    }
    if (!all) {
        slot.mute = true;
    } else if (slot.mute) {
        slot.mute = false;
        slot.spoke_since = at;
    }
}

// The cluster-wide form of clean(): no global fault, no split cluster clock and no node fault
// active or ended after `since`.
bool Invariants::all_clean(std::uint64_t since) const {
    if (global_.faults || global_.since > since) return false;
    for (const auto& [cluster, c] : clocks_)
        if (c.apart || c.since > since) return false;
    for (const auto& s : slots_)
        if (s.clean.faults || s.clean.since > since) return false;
    return true;
}

// An empty node list means a fault on everything. Counts nest, so overlapping faults each need
// their own fault_ended.
void Invariants::fault_began(const std::vector<std::size_t>& nodes, std::uint64_t) {
    if (nodes.empty()) {
        ++global_.faults;
        return;
    }
    for (auto n : nodes) ++slot(n).clean.faults;
}

// Records when the fault ended, so clean() looks only at windows that start after it.
void Invariants::fault_ended(const std::vector<std::size_t>& nodes, std::uint64_t at) {
    if (nodes.empty()) {
        --global_.faults;
        global_.since = at;
        return;
    }
    for (auto n : nodes) {
        auto& c = slot(n).clean;
        --c.faults;
        c.since = at;
    }
}

// A restart of a running node closes its old life first. Lives are only appended, so a life id
// stays a valid index for good. The history starts with the engine's current incarnation and
// metadata, and the new slot starts mute until its table lists every running peer.
void Invariants::started(std::size_t node, const core::Node& engine, std::uint64_t at, unsigned cluster) {
    if (running(node)) stopped(node, at);
    const Member& m = engine.local_member();
    Life l;
    l.node = node;
    l.name = m.name;
    l.epoch = m.epoch;
    l.addr = m.addr;
    l.cluster = cluster;
    l.start = at;
    l.keyed = engine.config().keys.has_value();
    l.history = {{m.incarnation, m.meta}};
    l.counters = engine.counters().stats.values();
    lives_.push_back(std::move(l));
    const std::size_t id = lives_.size() - 1;
    // Only keyed lives carry a replay offset and take part in the cluster clock check.
    if (lives_[id].keyed) {
        lives_[id].offset = P::replay(engine).offset();
        set_clock(lives_[id], at, P::replay(engine).window_ms());
    }
    by_name_[m.name].push_back(id);
    Slot& s = slot(node);
    s.life = id;
    s.observer = Observer{id, {}, {}};
    s.mute = true;
    // Who runs changed: every table is looked at again on its next call.
    for (auto& other : slots_) other.table_changes = UINT64_MAX;
}

// A second stop on a node without a life does nothing. Removing a keyed life's clock may end or
// start a clock split of its cluster.
void Invariants::stopped(std::size_t node, std::uint64_t at) {
    Slot& s = slot(node);
    if (!s.life) return;
    lives_[*s.life].stop = at;
    if (lives_[*s.life].clock) set_clock(lives_[*s.life], at, 0);
    s.life.reset();
    s.observer.reset();
    for (auto& other : slots_) other.table_changes = UINT64_MAX;
}

// Records the leave once, then, only when the leave must be heard by all, marks each observer that
// held the leaver Alive at this epoch. A later Dead from those observers then counts as a failure.
void Invariants::leaving(std::size_t node, const core::Node& engine, std::uint64_t at) {
    const Slot& slot = this->slot(node);
    if (!slot.life || lives_[*slot.life].leave) return;
    const std::size_t id = *slot.life;
    Life& l = lives_[id];
    l.leave = at;
    // Only a leave told to everyone is one that all must hear: nothing was
    // faulty for long enough that no suspicion of it can be pending, and it
    // holds every other running life of its cluster alive, so its news
    // goes to all of them and their helpers know it too.
    const std::uint64_t since = at > bounds_.death_window ? at - bounds_.death_window : 0;
    if (!all_clean(since)) return;
    for (std::size_t n = 0; n < slots_.size(); ++n) {
        const Slot& other = slots_[n];
        if (!other.life || *other.life == id) continue;
        const Life& o = lives_[*other.life];
        if (o.cluster != l.cluster || o.leave) continue;
        // Every helper an observer may ask must be able to answer it.
        if (!answers(n, since)) return;
        // The leaver itself must also hold each peer Alive at that peer's running epoch, or the
        // leave need not reach everyone.
        const auto* e = engine.table().find(o.name);
        if (!e || e->member.epoch != o.epoch || e->member.state != State::Alive) return;
    }
    // knew_alive_ holds (leaving life, observer life) pairs, and each pair adds to the tally.
    for (const auto& other : slots_) {
        if (!other.observer) continue;
        const auto s = other.observer->seen.find(l.name);
        if (s != other.observer->seen.end() && s->second.epoch == l.epoch && s->second.state == State::Alive)
            knew_alive_.insert({id, other.observer->life}), ++tally_.leaves;
    }
}

// Records when the leave finished; member_event needs both leave and left before a Dead counts as
// misreporting a leave.
void Invariants::left(std::size_t node, std::uint64_t at) {
    const Slot& s = slot(node);
    if (s.life) lives_[*s.life].left = at;
}

// Of the lives with this name, returns the first with a matching epoch, or null.
const Invariants::Life* Invariants::life_of(std::string_view name, std::uint64_t epoch) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    for (auto id : it->second)
        if (lives_[id].epoch == epoch) return &lives_[id];
    return nullptr;
}

// Events on a node without an observer are ignored. A name conflict is always a failure, and
// CommandDone is neither counted nor checked.
void Invariants::event(std::size_t node, std::uint64_t at, const Event& e) {
    Slot& s = slot(node);
    if (!s.observer) return;
    Observer& o = *s.observer;
    if (const auto* u = std::get_if<Event::UserMessage>(&e.v)) {
        ++tally_.events;
        return user_event(o, at, *u);
    }
    if (const auto* c = std::get_if<Event::NameConflict>(&e.v))
        return fail("events agree with lives", at,
                    lives_[o.life].name + " saw a name conflict over " + record(c->member) + " from " +
                        c->addr.to_string());
    if (std::holds_alternative<Event::CommandDone>(e.v)) return;
    ++tally_.events;
    member_event(o, at, e);
}

// Takes the member from any event alternative that has one and ignores the rest. It checks the
// record against its life, then the event against the observer's view of that member, and updates
// the view.
void Invariants::member_event(Observer& o, std::uint64_t at, const Event& e) {
    const Member* m = nullptr;
    std::visit(
        [&](const auto& x) {
            if constexpr (requires { x.member; }) m = &x.member;
        },
        e.v);
    if (!m) return;
    const Life& self = lives_[o.life];
    const auto who = [&] { return describe(self); };
    const std::string_view kind = event_kind(e);
    const auto bad = [&](const std::string& why) {
        fail("events agree with lives", at,
             who() + " raised " + std::string(kind) + " for " + record(*m) + ": " + why);
    };
    if (m->name == self.name) return bad("an event about itself");
    const Life* life = life_of(m->name, m->epoch);
    if (!life) {
        if (by_name_.contains(m->name)) return bad("no life of that name has that epoch");
        return bad("no engine has that name");
    }
    if (life->cluster != self.cluster)
        return fail("no member from a cluster without a common key", at,
                    who() + " raised " + std::string(kind) + " for " + record(*m) + " of the other cluster");
    if (life->start > at) return bad("that life has not started");
    if (m->addr != life->addr) return bad("the address is not that life's " + life->addr.to_string());
    // Metadata enters a record only with an Alive of that life; a Suspect or
    // Dead claim may raise the incarnation after it.
    bool meta_known = false;
    // History is in incarnation order. E.g. with {(1, a), (3, b)}, an event at incarnation 2 with
    // meta a is known; with meta b the loop breaks at 3 first, so it is not.
    for (const auto& [inc, meta] : life->history) {
        if (incarnation_newer(inc, m->incarnation)) break;
        meta_known = meta_known || meta == m->meta;
    }
    if (!meta_known) return bad("that life never had this metadata at or before this incarnation");
    if (incarnation_newer(m->incarnation, life->history.back().first))
        return bad("that life has only reached incarnation " + std::to_string(life->history.back().first));

    auto s = o.seen.find(m->name);
    Seen* was = s == o.seen.end() ? nullptr : &s->second;
    const bool joined = std::holds_alternative<Event::MemberJoined>(e.v);
    // A recovery that changed metadata leaves recovered_to set, and only a MemberUpdated may come
    // next.
    if (was && was->recovered_to && !std::holds_alternative<Event::MemberUpdated>(e.v))
        return bad("a recovery with new metadata was not followed by its update");
    if (joined) {
        if (was && is_live(was->state))
            return bad("joined while it holds it " + std::string(state_name(was->state)));
        // Within the reclaim time the old entry may still be held, so a return must be a newer
        // incarnation of the same life or a newer epoch.
        if (was && at - was->at < bounds_.reclaim) {
            if (was->epoch == m->epoch && !incarnation_newer(m->incarnation, was->incarnation))
                return bad("back in the same life without a newer incarnation before it could be reclaimed");
            if (core::member::epoch_older(m->epoch, was->epoch))
                return bad("an older life came back before the newer one could be reclaimed");
        }
        // Back after it could have been reclaimed, or a new life: a broadcast
        // window of the old entry is gone.
        const bool forgot = was && (was->epoch != m->epoch || at - was->at >= bounds_.reclaim);
        // forgets counts how many times this observer's entry for the name was lost, and
        // user_event uses it to decide when a repeated broadcast is allowed.
        Seen next{m->epoch, State::Alive, m->incarnation, m->meta, at, {}, (was ? was->forgets : 0) + forgot};
        o.seen.insert_or_assign(m->name, std::move(next));
        return;
    }
    if (!was) return bad("it never saw that member join");
    if (was->epoch != m->epoch) return bad("it holds the life of epoch " + std::to_string(was->epoch));
    if (incarnation_older(m->incarnation, was->incarnation))
        return bad("incarnation went back from " + std::to_string(was->incarnation));
    // A recovery may carry new metadata; it is then checked through recovered_to.
    const bool updated = std::holds_alternative<Event::MemberUpdated>(e.v);
    if (!updated && m->meta != was->meta && !std::holds_alternative<Event::MemberRecovered>(e.v))
        return bad("metadata changed without an update");
    // Suspect is only allowed from Alive.
    if (std::holds_alternative<Event::MemberSuspect>(e.v)) {
        if (was->state != State::Alive) return bad("suspect while " + std::string(state_name(was->state)));
        was->state = State::Suspect;
        was->at = at;
    } else if (std::holds_alternative<Event::MemberRecovered>(e.v)) {
        if (was->state != State::Suspect || !incarnation_newer(m->incarnation, was->incarnation))
            return bad("recovered while " + std::string(state_name(was->state)) +
                       " or without a newer incarnation");
        was->state = State::Alive;
        was->at = at;
        if (m->meta != was->meta) {
            was->recovered_to = m->meta;
            ++o.recovering;
        }
    } else if (std::holds_alternative<Event::MemberUpdated>(e.v)) {
        // An update after a recovery with new metadata may share the recovery's incarnation;
        // otherwise it must be newer.
        const auto& u = std::get<Event::MemberUpdated>(e.v);
        const bool newer = incarnation_newer(m->incarnation, was->incarnation) ||
                           (was->recovered_to && m->incarnation == was->incarnation);
        if (!is_live(was->state) || !newer)
            return bad("updated while " + std::string(state_name(was->state)) +
                       " or without a newer incarnation");
        if (u.previous != was->meta) return bad("the previous metadata is not the one it held");
        if (u.previous == m->meta) return bad("updated to the same metadata");
        if (was->recovered_to && *was->recovered_to != m->meta)
            return bad("updated to other metadata than it recovered with");
        was->recovered_to.reset();
        was->meta = m->meta;
    } else {
        // Any other member event ends the member: Dead if it is MemberDead, else Left.
        const bool dead = std::holds_alternative<Event::MemberDead>(e.v);
        if (!is_live(was->state)) return bad("while " + std::string(state_name(was->state)));
        if (!dead) {
            // Left: the life said so, or a newer life of that name replaced it.
            bool replaced = false;
            // Replaced means some life of the name with a newer epoch had started by this time.
            for (auto id : by_name_.at(m->name))
                replaced = replaced ||
                           (core::member::epoch_newer(lives_[id].epoch, m->epoch) && lives_[id].start <= at);
            if (!(life->leave && *life->leave <= at) && !replaced) return bad("that life never left");
        } else {
            ++tally_.deaths;
            const std::uint64_t w = bounds_.death_window;
            // The dead life must not have stopped or begun a leave, and must have run for the
            // whole death window, answering throughout it.
            const bool ran = !life->stop && !life->leave && life->start + w <= at;
            if (ran && answers(life->node, at > w ? at - w : 0))
                fail("no false death", at,
                     who() + " declared " + describe(*life) +
                         " dead, though it ran, its links were clean and it " + "could answer everyone for " +
                         secs(w) + " before");
            // A leave heard by everyone it could reach is a leave to all who
            // probe it before their helpers forget it.
            if (life->leave && life->left &&
                knew_alive_.contains({std::size_t(life - lives_.data()), o.life}) &&
                at < *life->leave + bounds_.reclaim && all_clean(*life->leave > w ? *life->leave - w : 0))
                fail("a leave is reported as a leave", at,
                     who() + " declared " + describe(*life) + " dead, though it left at " +
                         secs(*life->leave) + " with nothing faulty");
        }
        was->state = dead ? State::Dead : State::Left;
        was->at = at;
    }
    // Reached only on accepted non-join events, so the view keeps the latest incarnation heard.
    was->incarnation = m->incarnation;
}

// The sender must be a life of the receiver's cluster. A direct message must have been sent to
// this node, to this epoch when target_epoch is nonzero, by that life, and arrive once. A
// broadcast must come from the life that sent it, not from the receiver's own name, and arrives
// once per remembered entry of its origin.
void Invariants::user_event(Observer& o, std::uint64_t at, const Event::UserMessage& u) {
    const Life& self = lives_[o.life];
    const Life* from = life_of(u.from.name, u.from.epoch);
    const std::string who = describe(self);
    if (!from || from->cluster != self.cluster)
        return fail("user messages", at,
                    who + " took a user message from " + record(u.from) + ", no life of its cluster");
    const std::uint64_t id = id_of(u.data);
    if (!u.broadcast) {
        const auto it = directs_.find(id);
        if (it == directs_.end())
            return fail("user messages", at, who + " took a direct message nobody sent");
        Direct& d = it->second;
        const Life& to = lives_[d.to_life];
        if (to.node != self.node || (d.target_epoch != 0 && d.target_epoch != self.epoch))
            return fail("user messages", at,
                        who + " took message " + std::to_string(id) + " sent to " + describe(to));
        if (from != &lives_[d.from_life])
            return fail("user messages", at,
                        who + " took message " + std::to_string(id) + " as from " + record(u.from));
        if (++d.delivered > 1)
            fail("user messages", at, who + " took direct message " + std::to_string(id) + " more than once");
        return;
    }
    const auto it = broadcast_from_.find(id);
    if (it == broadcast_from_.end() || &lives_[it->second] != from)
        return fail("user messages", at, who + " took a broadcast nobody of that life sent");
    if (from->name == self.name)
        return fail("user messages", at, who + " took its own name's broadcast " + std::to_string(id));
    const auto s = o.seen.find(from->name);
    const std::uint64_t forgets = s == o.seen.end() ? 0 : s->second.forgets;
    // The first sighting stores the current forgets count. E.g. seen at 0 and again at 1, after
    // the origin's entry was forgotten, passes and stores 1; seen again at 1 fails.
    const auto [b, first] = o.broadcasts.try_emplace(id, forgets);
    // The origin's duplicate window goes with its entry, reclaimed or given
    // to another life.
    if (!first && b->second == forgets)
        fail("user messages", at, who + " took broadcast " + std::to_string(id) + " more than once");
    b->second = forgets;
}

// The target life is the destination's current life, else the latest past life on that node; a
// send to a node that never ran is not tracked. Eligible sends get a deadline at send time plus
// the delivery bound.
void Invariants::sent(std::uint64_t id, std::size_t from, std::size_t to, std::uint64_t target_epoch,
                      std::uint64_t at, bool eligible) {
    const Slot& f = slot(from);
    if (!f.life) return;
    std::size_t to_life = SIZE_MAX;
    if (const Slot& t = slot(to); t.life) to_life = *t.life;
    else if (const auto n =
                 std::find_if(lives_.rbegin(), lives_.rend(), [&](const Life& l) { return l.node == to; });
             n != lives_.rend())
        to_life = std::size_t(&*n - lives_.data());
    if (to_life == SIZE_MAX) return;
    directs_[id] = Direct{*f.life, to_life, target_epoch, at, eligible};
    if (eligible) due_.emplace(at + bounds_.delivery, id), ++tally_.must_arrive;
}

// Only eligible messages may not be refused. Clearing eligible also keeps deadlines() from
// reporting the same message again.
void Invariants::send_refused(std::uint64_t id) {
    const auto it = directs_.find(id);
    if (it == directs_.end() || !it->second.eligible) return;
    fail("user messages", it->second.at,
         "message " + std::to_string(id) + " from " + describe(lives_[it->second.from_life]) + " to " +
             describe(lives_[it->second.to_life]) + " was refused, though each held the other alive");
    it->second.eligible = false;
}

void Invariants::broadcast_sent(std::uint64_t id, std::size_t from) {
    // Broadcasts from a node without a life are not recorded, so their receipt then fails as sent
    // by nobody.
    if (const Slot& f = slot(from); f.life) broadcast_from_[id] = *f.life;
}

// Pops deadlines up to `at` in time order; every id in due_ was put in directs_ by sent() first.
void Invariants::deadlines(std::uint64_t at) {
    while (!due_.empty() && due_.begin()->first <= at) {
        const std::uint64_t id = due_.begin()->second;
        due_.erase(due_.begin());
        const Direct& d = directs_.at(id);
        if (!d.eligible || d.delivered) continue;
        const Life& a = lives_[d.from_life];
        const Life& b = lives_[d.to_life];
        const std::uint64_t w = bounds_.death_window;
        // Links must have been clean for a death window before the send, so that neither side
        // could still hold the other in doubt.
        const std::uint64_t since = d.at > w ? d.at - w : 0;
        // Both ran all along and nothing touched their links.
        if (a.stop || b.stop || a.leave || b.leave || !clean(a.node, since) || !clean(b.node, since))
            continue;
        fail("user messages", at,
             "message " + std::to_string(id) + " from " + describe(a) + " to " + describe(b) + " sent at " +
                 secs(d.at) + " never arrived, with both running and their links clean");
    }
}

// Runs after each engine call. It updates mute tracking for unkeyed lives and checks that the
// epoch is fixed and that own-record changes bring a newer incarnation. It also follows the clock
// offset, keeps counters rising and keeps internal queues within bounds, then settles pending
// recoveries.
void Invariants::after_call(std::size_t node, const core::Node& engine, std::uint64_t at) {
    Slot& slot = this->slot(node);
    if (!slot.life) return;
    Life& l = lives_[*slot.life];
    const Member& m = engine.local_member();
    const auto who = [&] { return describe(l); };
    if (!l.keyed) hear_table(slot, engine, at);
    if (m.epoch != l.epoch || m.name != l.name) {
        // A life is its epoch: the harness never lets a claim from a newer
        // life of the same name reach it.
        fail("events agree with lives", at, who() + " now holds epoch " + std::to_string(m.epoch));
        // Adopts the new epoch so the failure is not raised on every later call.
        l.epoch = m.epoch;
    }
    if (m.incarnation != l.history.back().first || m.meta != l.history.back().second) {
        if (!incarnation_newer(m.incarnation, l.history.back().first))
            fail("events agree with lives", at,
                 who() + " changed its own record without a newer incarnation (" +
                     std::to_string(m.incarnation) + ")");
        // Even a failed change is recorded, so later events about it still match the history.
        l.history.emplace_back(m.incarnation, m.meta);
    }
    if (l.keyed) {
        const auto& replay = P::replay(engine);
        if (replay.offset() != l.offset) {
            l.offset = replay.offset();
            set_clock(l, at, replay.window_ms());
        }
    }
    const auto counters = engine.counters().stats.values();
    for (std::size_t k = 0; k < counters.size(); ++k)
        if (counters[k] < l.counters[k])
            fail("counters never go back", at,
                 who() + ": " + core::Stats::NAMES[k] + " went from " + std::to_string(l.counters[k]) +
                     " to " + std::to_string(counters[k]));
    l.counters = counters;

    const auto& cfg = engine.config();
    const auto& table = engine.table();
    const auto bound = [&](const char* what, std::uint64_t value, std::uint64_t limit) {
        if (value > limit)
            fail(
                "memory within bounds", at,
                who() + ": " + what + " holds " + std::to_string(value) + ", above " + std::to_string(limit));
    };
    // The table does not list the engine itself, hence one below max_members.
    bound("the member table", table.size(), cfg.max_members - 1);
    bound("the replay guard", P::stamps(engine), 131072);
    // One item per subject, and claims may outlive their subject's entry.
    bound("the gossip queue", P::gossip(engine), by_name_.size());
    bound("the broadcast queue", P::user_queue(engine), cfg.user_broadcast_queue);
    bound("the waiting user messages", P::waiting_bytes(engine), cfg.max_stream_frame);
    // Each suspicion timer needs a live table entry, so there can be no more timers than live
    // members.
    bound("the suspicion timers", P::suspicions(engine).size(), table.live());
    // A recovery that brings new metadata is followed by its update in the
    // same call.
    Observer& o = *slot.observer;
    if (o.recovering)
        for (auto& [name, s] : o.seen)
            if (s.recovered_to) {
                fail("events agree with lives", at,
                     who() + " raised a recovery of " + name + " with new metadata and no update after it");
                s.recovered_to.reset();
            }
    // Cleared for each call, since a recovery and its update must fall in the same call.
    o.recovering = 0;
}

// Compares the engine's table with the observer's view: ended entries must be reclaimed in time,
// and each entry must match the view in epoch, state and metadata, with an incarnation no older.
// Each loop reports its first mismatch and stops. engine_now is the engine's clock, while `at` is
// the time reported.
void Invariants::scan(std::size_t node, const core::Node& engine, std::uint64_t engine_now,
                      std::uint64_t at) {
    const Slot& slot = this->slot(node);
    if (!slot.life) return;
    const Life& l = lives_[*slot.life];
    const std::string who = describe(l);
    const auto& table = engine.table();
    const Observer& o = *slot.observer;
    ++tally_.scans;
    for (const auto& [name, e] : table.entries()) {
        // The engine_now > e.changed test keeps the unsigned subtraction from wrapping.
        if (!is_live(e.member.state) && engine_now > e.changed &&
            engine_now - e.changed > bounds_.reclaimed_by)
            fail("memory within bounds", at,
                 who + " still holds " + record(e.member) + " " + secs(engine_now - e.changed) +
                     " after it ended; it is reclaimed after " + secs(bounds_.reclaim));
        const auto s = o.seen.find(name);
        if (s == o.seen.end() || s->second.epoch != e.member.epoch || s->second.state != e.member.state ||
            s->second.meta != e.member.meta ||
            incarnation_older(e.member.incarnation, s->second.incarnation)) {
            fail("events agree with lives", at,
                 who + " holds " + record(e.member) + ", but its events say " +
                     (s == o.seen.end()
                          ? std::string("nothing")
                          : "epoch " + std::to_string(s->second.epoch) + ", " + state_name(s->second.state)));
            break;
        }
    }
    // A member the events left live must still have an entry in the table.
    for (const auto& [name, s] : o.seen)
        if (is_live(s.state) && !table.find(name)) {
            fail("events agree with lives", at,
                 who + " has no entry for " + name + ", whose last event left it " + state_name(s.state));
            break;
        }
    // Broadcast windows are kept per origin and must not outlive its table entry.
    for (const auto& [origin, w] : P::windows(engine))
        if (!table.find(origin)) {
            fail("memory within bounds", at,
                 who + " keeps a broadcast window for " + origin + ", not in its table");
            break;
        }
    for (const auto& [name, s] : P::suspicions(engine)) {
        const auto* e = table.find(name);
        if (!e || e->member.state != State::Suspect) {
            fail("memory within bounds", at, who + " keeps a suspicion timer for " + name + ", not suspect");
            break;
        }
    }
}

// Returns the first way in which the running, non-leaving engines disagree, or an empty string
// once they agree. Each one must list every other such engine of its cluster as Alive with that
// engine's own epoch, incarnation and metadata. engines is indexed by node.
std::string Invariants::divergence(const std::vector<const core::Node*>& engines) const {
    for (std::size_t node = 0; node < slots_.size(); ++node) {
        if (!slots_[node].life) continue;
        const Life& l = lives_[*slots_[node].life];
        if (l.leave) continue;
        const core::Node& engine = *engines.at(node);
        std::size_t expected = 0;
        for (std::size_t other = 0; other < slots_.size(); ++other) {
            if (!slots_[other].life) continue;
            const Life& t = lives_[*slots_[other].life];
            if (other == node || t.cluster != l.cluster || t.leave) continue;
            ++expected;
            const Member& truth = engines.at(other)->local_member();
            const auto* e = engine.table().find(truth.name);
            if (!e) return describe(l) + " does not list " + describe(t);
            if (e->member.epoch != truth.epoch || e->member.state != State::Alive ||
                e->member.incarnation != truth.incarnation || e->member.meta != truth.meta)
                return describe(l) + " lists " + record(e->member) + " where it runs as " + record(truth) +
                       (e->member.meta != truth.meta ? " with other metadata" : "");
        }
        // A count above `expected` means the table still holds extra live members beyond the
        // running ones.
        if (engine.table().live() != expected)
            return describe(l) + " lists " + std::to_string(engine.table().live()) + " live members; " +
                   std::to_string(expected) + " run";
    }
    return {};
}

}  // namespace vostrel_sim
