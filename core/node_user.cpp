// User messages: direct messages by datagram or stream, user broadcasts,
// and the receiving side's checks and duplicate windows.
#include "core/node.hpp"

namespace vostrel_core {

using event::CommandError;
using event::CommandOutput;
using event::Event;

namespace {

// Caps how many waiting messages settle_user_stream moves into one new stream; the first message
// is always taken whatever its size.
constexpr std::size_t MAX_BATCH = 16000;

message::UserDirect direct(std::string_view target, std::uint64_t target_epoch, const member::Member& self,
                           const std::vector<std::uint8_t>& data) {
    message::UserDirect m;
    m.target = target;
    m.target_epoch = target_epoch;
    m.sender = self.name;
    m.sender_epoch = self.epoch;
    m.data = message::Bytes(data.data(), data.size());
    return m;
}

}  // namespace

// Predicts whether a Send would be parked by send_user: false if it is refused, would fit in a
// datagram or would open a new stream; true when a stream is open and others are parked or its
// bytes would overflow max_stream_frame.
bool Node::send_waits(std::string_view name, std::span<const std::uint8_t> data) const {
    if (left() || data.size() > config_.max_user_message) return false;
    const table::Entry* e = table_.find(name);
    if (!e || !message::is_live(e->member.state)) return false;
    message::UserDirect ud;
    ud.target = e->member.name;
    ud.target_epoch = e->member.epoch;
    ud.sender = local_.name;
    ud.sender_epoch = local_.epoch;
    ud.data = message::Bytes(data.data(), data.size());
    if (message::Message(ud).encoded_len() <= datagram_budget()) return false;
    const auto it = users_.targets.find(e->member.name);
    if (it == users_.targets.end() || !it->second.stream) return false;
    return !users_.parked.empty() || users_.waiting_bytes + data.size() > config_.max_stream_frame;
}

// A live member is required, and the epochs must match unless either is 0: member epoch 5 with
// send epoch 4 fails, with 0 succeeds. A datagram is used when it fits; otherwise the message
// opens a stream, queues behind an open one, or parks.
void Node::send_user(event::CommandId id, Command::Send&& send, bool released) {
    const table::Entry* e = table_.find(send.name);
    if (!e || !message::is_live(e->member.state) ||
        (e->member.epoch != 0 && send.epoch != 0 && e->member.epoch != send.epoch)) {
        done(id, vostrel_platform::unexpected(CommandError::NotAMember));
        return;
    }
    const SockAddr addr = e->member.addr;
    const std::uint64_t epoch = e->member.epoch;
    const std::string name = e->member.name;
    const std::uint64_t budget = datagram_budget();
    const message::Message ud = direct(name, epoch, local_, send.data);
    const std::uint64_t ud_size = ud.encoded_len();

    const broadcast::Gossip self = local_alive();
    std::vector<message::Message> msgs;
    if (gossip_.has(local_.name)) {
        const message::Message alive = self.message();
        // The local alive notice is carried only if both fit: with a budget of 1400, an alive of
        // 60 and a message of 1350, the total of 1410 leaves the alive out and the message goes
        // alone.
        if (alive.encoded_len() + ud_size <= budget) msgs.push_back(alive);
    }
    msgs.push_back(ud);
    std::uint64_t total = 0;
    for (const auto& m : msgs) total += m.encoded_len();
    if (total <= budget) {
        // The command completes Done even when send_to reports failure; only the sent counter
        // depends on its result.
        if (send_to(addr, true, msgs, false, retransmit_limit())) ++stats_.user_messages_sent;
        done(id, CommandOutput{CommandOutput::Done{}});
        return;
    }

    // Creates the target entry if there is none.
    auto& target = users_.targets[name];
    if (!target.stream) {
        std::vector<user::Waiting> batch;
        batch.push_back(user::Waiting{std::move(send.data), epoch});
        open_user_stream(name, addr, std::move(batch));
    } else if ((!released && !users_.parked.empty()) ||
               users_.waiting_bytes + send.data.size() > config_.max_stream_frame) {
        // No room: the Send waits for it, behind those already waiting, and
        // succeeds only once its message is queued.
        users_.parked.push_back(user::Parked{id, std::move(send.name), std::move(send.data), send.epoch});
        return;
    } else {
        // waiting_bytes counts raw data bytes of queued messages across all targets, not their
        // encoded size.
        users_.waiting_bytes += send.data.size();
        target.waiting.push_back(user::Waiting{std::move(send.data), epoch});
    }
    done(id, CommandOutput{CommandOutput::Done{}});
}

// Opens a User stream and frames the local alive notice followed by one direct message per batch
// item; on success it maps the stream to its target and message count for settle_user_stream.
void Node::open_user_stream(const std::string& name, const SockAddr& addr, std::vector<user::Waiting> batch) {
    const auto stream = connect(addr, sync::Purpose::user(), false);
    const broadcast::Gossip self = local_alive();
    std::vector<message::Message> msgs;
    msgs.reserve(batch.size() + 1);
    msgs.push_back(self.message());
    std::uint64_t total = msgs.front().encoded_len();
    for (const auto& w : batch) {
        msgs.push_back(direct(name, w.epoch, local_, w.data));
        total += msgs.back().encoded_len();
    }
    // The alive notice is dropped first when the whole frame would exceed the frame budget; if the
    // messages alone still do not fit, framing fails below.
    if (total > frame_budget()) msgs.erase(msgs.begin());
    const std::uint64_t count = batch.size();
    if (!outbox_.frame(stream, msgs)) {
        stats_.user_messages_dropped += count;
        // Ended directly, not through end_stream, so no settlement or parked release runs from
        // inside this call.
        outbound_.erase(stream);
        outbox_.push(io::Transmit{io::Transmit::EndStream{stream}});
        if (auto it = users_.targets.find(name); it != users_.targets.end()) {
            // The waiting messages go with the target: lost like the batch,
            // and no longer holding budget.
            stats_.user_messages_dropped += it->second.waiting.size();
            for (const auto& w : it->second.waiting) users_.waiting_bytes -= w.data.size();
            users_.targets.erase(it);
        }
        return;
    }
    // Counted as sent once framed; settle_user_stream adds the same count to dropped if the stream
    // later ends undelivered.
    stats_.user_messages_sent += count;
    users_.streams[stream] = {name, count};
    users_.targets[name].stream = stream;
}

// Settling can lower waiting_bytes or clear the target's stream, so parked sends are retried right
// after.
void Node::user_stream_ended(io::StreamId stream, bool delivered) {
    settle_user_stream(stream, delivered);
    release_parked();
}

void Node::release_parked() {
    // Strictly first in, first out: it stops at the first head that still has no room, which holds
    // only for a live target with an open stream whose bytes would overflow.
    while (!users_.parked.empty()) {
        const auto& p = users_.parked.front();
        if (!left()) {
            const table::Entry* e = table_.find(p.name);
            if (e && message::is_live(e->member.state)) {
                const auto it = users_.targets.find(e->member.name);
                if (it != users_.targets.end() && it->second.stream &&
                    users_.waiting_bytes + p.data.size() > config_.max_stream_frame)
                    return;
            }
        }
        user::Parked q = std::move(users_.parked.front());
        users_.parked.pop_front();
        // After leaving, every parked send fails with Left; a head whose target is gone reaches
        // send_user and fails there as NotAMember.
        if (left()) {
            done(q.id, vostrel_platform::unexpected(CommandError::Left));
            continue;
        }
        send_user(q.id, Command::Send{std::move(q.name), std::move(q.data), q.epoch}, true);
    }
}

// Forgets the ended stream, counts its messages dropped if undelivered and, if no other stream
// serves the target, starts the next stream from its waiting queue, or drops that queue when the
// member is no longer live.
void Node::settle_user_stream(io::StreamId stream, bool delivered) {
    auto sit = users_.streams.find(stream);
    if (sit == users_.streams.end()) return;
    const std::string name = sit->second.first;
    const std::uint64_t carried = sit->second.second;
    users_.streams.erase(sit);
    if (!delivered) stats_.user_messages_dropped += carried;
    auto tit = users_.targets.find(name);
    if (tit != users_.targets.end() && tit->second.stream == stream) tit->second.stream.reset();

    const table::Entry* e = table_.find(name);
    const bool live = e && message::is_live(e->member.state);
    // A stream still set here is a different, newer stream, which will drain the queue itself.
    if (tit == users_.targets.end() || tit->second.stream) return;
    auto& target = tit->second;
    if (!live) {
        stats_.user_messages_dropped += target.waiting.size();
        for (const auto& w : target.waiting) users_.waiting_bytes -= w.data.size();
        users_.targets.erase(tit);
        return;
    }
    const std::uint64_t epoch = e->member.epoch;
    const SockAddr addr = e->member.addr;
    const std::uint64_t room = frame_budget();
    std::vector<user::Waiting> batch;
    std::uint64_t used = 0;
    while (!target.waiting.empty()) {
        auto& w = target.waiting.front();
        if (w.epoch != 0 && epoch != 0 && w.epoch != epoch) {
            // Written for an earlier life of the member.
            ++stats_.user_messages_dropped;
            users_.waiting_bytes -= w.data.size();
            target.waiting.pop_front();
            continue;
        }
        // Sized with the same epoch that the message will carry once the batch is sent.
        const std::uint64_t size =
            message::Message(direct(name, std::max(epoch, w.epoch), local_, w.data)).encoded_len();
        // With a room of 1000 and messages of 400, 400 and 300, the first two are taken for 800
        // and the third would make 1100, so it stays waiting.
        if (!batch.empty() && (batch.size() >= MAX_BATCH || used + size > room)) break;
        used += size;
        users_.waiting_bytes -= w.data.size();
        batch.push_back(std::move(w));
        target.waiting.pop_front();
    }
    if (batch.empty()) {
        users_.targets.erase(tit);
        return;
    }
    // A message written with epoch 0 takes the member's current epoch, for example 7; otherwise
    // the larger of the two.
    for (auto& w : batch) w.epoch = std::max(epoch, w.epoch);
    open_user_stream(name, addr, std::move(batch));
}

// Each broadcast gets a rank with a rising id and a cached encoded size; past the configured
// capacity the entry ordered last is erased and an overflow is counted.
void Node::queue_user_broadcast(user::Broadcast b) {
    const user::Rank rank{0, user_queue_.next_id++};
    const std::uint64_t size = b.message().encoded_len();
    user_queue_.queue.emplace(rank, user::Queued{std::move(b), size});
    if (user_queue_.queue.size() > config_.user_broadcast_queue) {
        user_queue_.queue.erase(std::prev(user_queue_.queue.end()));
        ++stats_.user_queue_overflow;
    }
}

// Gives a copy of the table's member only when its epoch passes same_life against the one given.
std::optional<member::Member> Node::sender(std::string_view name, std::uint64_t epoch) const {
    const table::Entry* e = table_.find(name);
    if (!e || !member::same_life(e->member.epoch, epoch)) return std::nullopt;
    return e->member;
}

// A direct message must name the local node with epoch 0, its current epoch or its identity epoch;
// a broadcast is deduplicated per origin over a 256-sequence window and, once accepted, delivered
// and queued again to be relayed with its origin, epoch and sequence.
void Node::on_user(const message::Message& m) {
    if (const auto* d = std::get_if<message::UserDirect>(&m)) {
        if (d->data.size() > config_.max_user_message) {
            ++stats_.user_messages_too_large;
            return;
        }
        const bool for_us =
            d->target == local_.name &&
            (d->target_epoch == 0 || d->target_epoch == local_.epoch || d->target_epoch == identity_.epoch);
        auto from = for_us ? sender(d->sender, d->sender_epoch) : std::nullopt;
        if (!from) {
            ++stats_.user_messages_dropped;
            return;
        }
        ++stats_.user_messages_received;
        emit(Event::UserMessage{std::move(*from), std::vector<std::uint8_t>(d->data.begin(), d->data.end()),
                                false});
        return;
    }
    const auto* b = std::get_if<message::UserBroadcast>(&m);
    if (!b) return;
    if (b->data.size() > config_.max_user_broadcast) {
        ++stats_.user_messages_too_large;
        return;
    }
    // The local node's own broadcast coming back is ignored without counting.
    if (b->origin == local_.name) return;
    auto from = sender(b->origin, b->origin_epoch);
    if (!from) {
        ++stats_.user_messages_dropped;
        return;
    }
    const std::uint64_t s = b->sequence;
    auto it = users_.seen.find(b->origin);
    if (it == users_.seen.end()) {
        user::Seen seen;
        seen.reset(b->origin_epoch, s);
        users_.seen.emplace(std::string(b->origin), seen);
    } else if (auto& seen = it->second; seen.epoch != b->origin_epoch) {
        seen.reset(b->origin_epoch, s);
    } else if (s <= seen.top) {
        if (seen.top - s >= 256) {
            ++stats_.user_messages_dropped;
            return;
        }
        if (seen.test(s)) return;
        seen.set(s);
    } else {
        // With top at 1000 and sequence 1003, bits 1001 and 1002 are cleared so those can still be
        // accepted, and top becomes 1003; a jump of 256 or more clears the whole window.
        if (s - seen.top < 256) {
            for (std::uint64_t q = seen.top + 1; q < s; ++q) seen.clear(q);
        } else {
            seen.window = {};
        }
        seen.top = s;
        seen.set(s);
    }
    ++stats_.user_messages_received;
    // Copied once: one copy goes to the event, the other is moved into the relay queue.
    std::vector<std::uint8_t> data(b->data.begin(), b->data.end());
    emit(Event::UserMessage{std::move(*from), data, true});
    queue_user_broadcast(user::Broadcast{std::string(b->origin), std::move(data), b->origin_epoch, s});
}

}  // namespace vostrel_core
