// Push-pull sync over streams, joining through seeds, and leaving.
#include <algorithm>

#include "core/node.hpp"

namespace vostrel_core {

using event::CommandError;
using event::CommandOutput;
using message::State;

// Gives each call a fresh outbound id from the post-incremented counter, queues the Connect, and
// records the stream's purpose and deadline; stream_timeouts ends the stream once the deadline
// passes, and end_stream removes the record and settles it by purpose.
io::StreamId Node::connect(const SockAddr& addr, sync::Purpose purpose, bool retried) {
    const io::StreamId id = io::StreamId::outbound(next_stream_++);
    outbox_.push(io::Transmit{io::Transmit::Connect{addr, id}});
    sync::Outbound out;
    out.purpose = purpose;
    out.addr = addr;
    // Saturating add, so a very large tcp_timeout pins the deadline at the maximum instead of
    // wrapping to a time already past.
    out.deadline = sat_add(now_, config_.tcp_timeout.as_nanos());
    out.sent_stamp = outbox_.stamp();
    out.retried = retried;
    outbound_[id] = out;
    return id;
}

namespace {

// The state as records made on demand: the local node's own, then, for a
// full state, the table's entries in name order, never copied into a list.
class StateRecords final : public message::RecordSource {
public:
    // Holds a reference and a pointer, so it must not outlive the member and table it reads;
    // send_state builds and uses it within one call.
    StateRecords(const member::Member& local, const table::Table* table) : local_(local), table_(table) {}

    // One record for the local node plus one per table entry, so a table of 3 entries gives 4
    // records, indices 0 to 3, and a null table gives exactly 1.
    std::size_t size() const override { return 1 + (table_ ? table_->size() : 0); }
    // Index 0 is the local node, which always reports 1 as both lowest and highest; any other
    // index i reads table entry i - 1, so with a null table only index 0 is valid.
    message::Record at(std::size_t i) const override {
        if (i == 0) return record(local_, 1, 1);
        const table::Entry& e = table_->at(i - 1);
        return record(e.member, e.lowest, e.highest);
    }

private:
    // Made whole, field by field, rather than defaulted and then assigned.
    static message::Record record(const member::Member& m, std::uint8_t lowest, std::uint8_t highest) {
        return message::Record{
            message::Alive{m.incarnation, m.name, m.addr, message::Bytes(m.meta.data(), m.meta.size()),
                           lowest, highest, m.epoch},
            m.state};
    }

    const member::Member& local_;
    const table::Table* table_;
};

}  // namespace

// A joining or non-joining PushPull message is built from the records and framed onto the stream;
// on a framing failure it counts state_too_large and returns false, and every caller here then
// ends the stream unhandled.
bool Node::send_state(io::StreamId stream, bool joining, bool full) {
    const StateRecords records(local_, full ? &table_ : nullptr);
    const message::Message state = message::PushPull::from_source(joining, records);
    if (outbox_.frame(stream, std::span(&state, 1))) return true;
    ++stats_.state_too_large;
    return false;
}

// Called for a non-user outbound stream that ended without a handled reply: a join or push-pull
// counts as a push-pull failure, and a join also reports its seed as failed, which can schedule a
// retry or finish the join.
void Node::settle_unanswered(const sync::Outbound& out) {
    switch (out.purpose.tag) {
        case sync::Purpose::Join:
            ++stats_.push_pull_failures;
            seed_done(out.purpose.join_id, out.purpose.seed, false);
            break;
        case sync::Purpose::PushPull: ++stats_.push_pull_failures; break;
        case sync::Purpose::Ping:
        case sync::Purpose::User: break;
    }
}

// The record is copied out and erased before settling, because settling can reach connect or
// seed_done and change outbound_ or joins_; a user stream is always settled as undelivered here,
// whatever handled says.
void Node::end_stream(io::StreamId stream, bool handled) {
    auto it = outbound_.find(stream);
    if (it != outbound_.end()) {
        const sync::Outbound out = it->second;
        outbound_.erase(it);
        if (out.purpose.tag == sync::Purpose::User) user_stream_ended(stream, false);
        else if (!handled) settle_unanswered(out);
    }
    // Pushed even for an unknown stream, and after settlement, so a Connect queued while settling
    // comes before this EndStream in the outbox.
    outbox_.push(io::Transmit{io::Transmit::EndStream{stream}});
}

// Seeds equal to the local wire address are dropped and repeats removed, so seeds a, b, a and the
// local address leave a and b; each remaining seed gets its own stream, carrying a joining full
// state.
void Node::start_join(event::CommandId id, std::vector<SockAddr> seeds) {
    std::vector<SockAddr> unique;
    for (const auto& s : seeds) {
        if (vostrel_platform::same_on_wire(s, local_.addr)) continue;
        if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    }
    // With no seed left, for instance only the local address, the join completes at once with zero
    // answers.
    if (unique.empty()) {
        done(id, CommandOutput{CommandOutput::Joined{0}});
        return;
    }
    sync::PendingJoin join;
    for (const auto& s : unique) {
        sync::SeedState seed;
        seed.addr = s;
        join.seeds.push_back(seed);
    }
    // Registered before any connect, because a failed send ends the stream, and seed_done must
    // then find this join to record the failure.
    joins_.emplace(id, std::move(join));
    // Seed index i here matches join.seeds[i], which seed_done uses to find the seed.
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const auto stream = connect(unique[i], sync::Purpose::join(id, i), false);
        if (!send_state(stream, true, true)) end_stream(stream, false);
    }
}

// Unknown joins and out-of-range indexes are ignored, as after a leave has failed the join; once
// no seed is in flight, any answer completes the join, and failing that it fails only when every
// seed has given up.
void Node::seed_done(event::CommandId id, std::size_t index, bool success) {
    auto it = joins_.find(id);
    if (it == joins_.end() || index >= it->second.seeds.size()) return;
    auto& join = it->second;
    auto& seed = join.seeds[index];
    if (success) {
        seed.status = sync::SeedState::Answered;
        ++join.answered;
        joined_ = true;
    } else if (seed.attempts < config_.join_retries) {
        // One probe interval after the first failure, then doubling, capped
        // at 2^16 intervals; a product past the duration range waits forever.
        const std::uint32_t doubling = std::uint32_t{1} << std::min<std::uint32_t>(seed.attempts - 1, 16);
        seed.status = sync::SeedState::RetryScheduled;
        // The delay is probe_interval times the doubling factor, saturating; with attempts at 3
        // the shift is 2, so the retry waits 4 probe intervals.
        seed.retry_at = sat_add(now_, config_.probe_interval.saturating_mul(doubling).as_nanos());
    } else {
        seed.status = sync::SeedState::GivenUp;
    }
    bool in_flight = false;
    bool all_given_up = true;
    for (const auto& s : join.seeds) {
        in_flight = in_flight || s.status == sync::SeedState::InFlight;
        all_given_up = all_given_up && s.status == sync::SeedState::GivenUp;
    }
    if (in_flight) return;
    // With three seeds, one answered, one given up and one waiting to retry, none is in flight, so
    // the join completes as Joined{1}. The count is copied first because erase destroys the join.
    if (join.answered > 0) {
        const std::uint64_t answered = join.answered;
        joins_.erase(it);
        done(id, CommandOutput{CommandOutput::Joined{answered}});
    } else if (all_given_up) {
        joins_.erase(it);
        done(id, vostrel_platform::unexpected(CommandError::JoinFailed));
    }
}

// Due seeds are collected before any connect, because a failed send runs end_stream and seed_done,
// which can erase from joins_ while it is being walked; joins that already have an answer are
// never retried.
void Node::join_retries() {
    struct Due {
        event::CommandId id;
        std::size_t index;
        SockAddr addr;
    };
    std::vector<Due> due;
    for (auto& [id, join] : joins_) {
        if (join.answered != 0) continue;
        for (std::size_t i = 0; i < join.seeds.size(); ++i) {
            auto& seed = join.seeds[i];
            if (seed.status != sync::SeedState::RetryScheduled || seed.retry_at > now_) continue;
            // Marked in flight and counted before connecting, so a failure reported from inside
            // the connect loop sees the new attempt count.
            seed.status = sync::SeedState::InFlight;
            ++seed.attempts;
            due.push_back({id, i, seed.addr});
        }
    }
    for (const auto& d : due) {
        const auto stream = connect(d.addr, sync::Purpose::join(d.id, d.index), false);
        if (!send_state(stream, true, true)) end_stream(stream, false);
    }
}

// A non-joining full exchange; a failed send counts both state_too_large and, through end_stream,
// a push-pull failure.
void Node::exchange_with(const SockAddr& addr) {
    const auto stream = connect(addr, sync::Purpose::push_pull(), false);
    if (!send_state(stream, false, true)) end_stream(stream, false);
}

// Marks the local node Left, spreads its own dead notice at once, stops probing and fails every
// pending join with Left before waiting for the leave to finish.
void Node::start_leave(event::CommandId id) {
    local_.state = State::Left;
    queue_gossip(broadcast::Gossip::dead(local_.name, local_.name, local_.epoch, local_.incarnation), true);
    gossip();
    cancel_probe();
    // The joins are detached and the moved-from map cleared, so the loop walks a map that nothing
    // done triggers can change.
    auto joins = std::move(joins_);
    joins_.clear();
    for (const auto& [join_id, join] : joins) done(join_id, vostrel_platform::unexpected(CommandError::Left));
    pending_leave_ = id;
    check_leave();
}

// The leave completes once no live member remains or the local node's own gossip has left the
// queue; with an empty table it completes within start_leave. Each timer step repeats this check.
void Node::check_leave() {
    if (!pending_leave_) return;
    if (table_.live() != 0 && gossip_.has(local_.name)) return;
    const auto id = *pending_leave_;
    pending_leave_.reset();
    done(id, CommandOutput{CommandOutput::Done{}});
}

}  // namespace vostrel_core
