/*
 * Runs the membership engine without doing I/O itself: the driver hands in datagrams, stream
 * events, timeouts and commands, each with the current time, and drains transmits and events in
 * turn. Each entry point first calls advance, so time never moves backward and the outgoing stamp
 * follows the replay clock. Incoming bytes pass a size limit and a replay-stamp check, are opened
 * by the codec with a Keep that holds decoded messages, and only then have their stamp accepted
 * and go to the handlers. poll_timeout tells the driver when handle_timeout next has work.
 */
#include "core/node.hpp"

#include <algorithm>

#include "core/fault.hpp"

namespace vostrel_core {

using event::CommandError;
using event::CommandOutput;
using event::Event;
using message::State;

namespace {

// A uniform draw over a configured span, as nanoseconds; spans past 2^64 ns
// count as 2^64 - 1.
std::uint64_t jitter(rng::Rng& rng, Duration span) { return rng.uniform(span.as_nanos()); }

// Translates the codec's key-ring errors into command errors one for one; a value outside the four
// known ones is a broken invariant and throws InternalFault.
CommandError ring_error(packet::RingError e) {
    switch (e) {
        case packet::RingError::NotEncrypted: return CommandError::NotEncrypted;
        case packet::RingError::KeyNotInstalled: return CommandError::KeyNotInstalled;
        case packet::RingError::KeyInUse: return CommandError::KeyInUse;
        case packet::RingError::LastKey: return CommandError::LastKey;
    }
    throw InternalFault("unknown ring error");
}

// Tests which alternative a message holds through its MessageVariant view, so callers need not
// unpack the Message.
template <class T>
bool holds(const message::Message& m) {
    return std::holds_alternative<T>(static_cast<const message::MessageVariant&>(m));
}

// Record 0 of a state is its sender's own. Our name and life there mean the
// exchange reached this very node, through an address of its own that is
// not the advertised one (a seed 127.0.0.1 for a node bound to 0.0.0.0).
bool own_state(const message::PushPull& state, const member::Member& local) {
    auto records = state.records();
    const auto first = records.next();
    // An empty record list is never our own state, and both name and epoch must match, so a node
    // restarted under the same name with a new epoch counts as another.
    return first && first->alive.name == local.name && first->alive.epoch == local.epoch;
}

using message::Keep;

// What each handler acts on: a datagram, every kind but a state; an inbound
// frame, its Alives and user messages up to the first state or ping, which
// ends it; an outbound frame, the answer its stream waits for.
constexpr std::uint16_t DATAGRAM_KINDS = Keep::ALL & ~Keep::bit(8);
// INBOUND_LAST names the kinds after which nothing more is kept, matching the dispatch that ends
// an inbound frame at its first state or ping.
constexpr std::uint16_t INBOUND_KINDS =
    Keep::bit(1) | Keep::bit(5) | Keep::bit(8) | Keep::bit(9) | Keep::bit(10);
constexpr std::uint16_t INBOUND_LAST = Keep::bit(1) | Keep::bit(8);

// A join or push-pull stream waits for a state and a ping stream for its ack; a user stream awaits
// no answer, so none of its messages is kept.
std::uint16_t outbound_kinds(const sync::Purpose& purpose) {
    switch (purpose.tag) {
        case sync::Purpose::Join:
        case sync::Purpose::PushPull: return Keep::bit(8);
        case sync::Purpose::Ping: return Keep::bit(3);
        case sync::Purpose::User: return 0;
    }
    return 0;
}

}  // namespace

// Checks run before anything is built: a config error passes through, oversized metadata is
// refused, and both an empty key list and a codec that will not build yield the same security
// error. With no key list the default security stays and the node runs unkeyed.
vostrel_platform::expected<Node, config::ConfigError> Node::create(config::Config config, Identity identity,
                                                                   std::uint64_t now, std::uint64_t seed,
                                                                   std::span<const std::uint8_t, 32> random) {
    if (auto ok = config.validate(); !ok) return vostrel_platform::unexpected(ok.error());
    if (identity.meta.size() > config.max_meta_bytes)
        return vostrel_platform::unexpected(config::ConfigError{"meta", "must be at most max_meta_bytes"});
    const config::ConfigError rejected{"security", "rejected by the codec"};
    packet::Security security;
    if (config.keys) {
        if (config.keys->empty()) return vostrel_platform::unexpected(rejected);
        security = packet::Security::keyed(*config.keys);
    }
    auto codec = packet::Codec::create(config.cluster, config.limits(), std::move(security));
    if (!codec) return vostrel_platform::unexpected(rejected);
    return Node(std::move(config), std::move(identity), std::move(*codec), now, seed, random);
}

namespace {
// Copies the 32 bytes so the outbox owns them once the caller's span is gone.
std::array<std::uint8_t, 32> to_array(std::span<const std::uint8_t, 32> s) {
    std::array<std::uint8_t, 32> a;
    std::copy(s.begin(), s.end(), a.begin());
    return a;
}
}  // namespace

Node::Node(config::Config config, Identity identity, packet::Codec codec, std::uint64_t now,
           std::uint64_t seed, std::span<const std::uint8_t, 32> random)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      replay_(replay::Replay::create(config_.tcp_timeout, now)),
      outbox_(std::move(codec), to_array(random), now / replay::NANOS_PER_MILLI),
      rng_(rng::Rng::create(seed)),
      now_(now) {
    // Each round starts at a random offset within its interval, so nodes started together do not
    // probe and gossip in step.
    probe_at_ = sat_add(now, jitter(rng_, config_.probe_interval));
    gossip_at_ = sat_add(now, jitter(rng_, config_.gossip_interval));
    // A zero push-pull or reconnect interval turns that round off: its deadline stays empty and
    // poll_timeout leaves it out.
    if (!config_.push_pull_interval.is_zero())
        push_pull_at_ = sat_add(now, jitter(rng_, config_.push_pull_interval));
    if (!config_.reconnect_interval.is_zero())
        reconnect_at_ = sat_add(now, jitter(rng_, config_.reconnect_interval));
    local_.name = identity_.name;
    local_.meta = identity_.meta;
    local_.addr = identity_.addr;
    local_.epoch = identity_.epoch;
    // A new node starts at incarnation 0; SetMeta raises it so peers take the changed record as
    // newer.
    local_.incarnation = 0;
    local_.state = State::Alive;
    // The starting size of the decoded buffer, the same size forget_decoded resets it to.
    decoded_.resize(KEPT_MESSAGES / 32);
    // The local Alive is queued for gossip from the start, announcing this node.
    queue_gossip(local_alive(), false);
}

// An earlier now is ignored, so a clock step backward cannot reorder deadlines. The replay window
// moves first, then the outgoing stamp is taken from the replay clock.
void Node::advance(std::uint64_t now) {
    now_ = std::max(now_, now);
    replay_.advance(now_);
    outbox_.set_stamp(replay_.clock(now_));
}

replay::StampCheck Node::check_stamp(bool stream, std::span<const std::uint8_t> packet) const {
    // A stamp means something only under a header the codec accepts and a
    // key id of the ring; anything else goes to the open, which counts it
    // by what is wrong with it.
    const auto& codec = outbox_.codec();
    if (!codec.keyed() || !codec.check_header(stream, packet) || !codec.knows_key_id(packet))
        return {replay::StampCheck::Unchecked{}};
    return replay_.check(true, packet, !joins_.empty(), joined_, now_);
}

// Commits a stamp that check_stamp let through; a refusal counts as a dropped replay. After
// acceptance the outgoing stamp is refreshed from the replay clock.
bool Node::accept_stamp(const replay::StampCheck& check) {
    if (!replay_.accept(check, now_, !joins_.empty(), joined_)) {
        ++stats_.replays_dropped;
        return false;
    }
    outbox_.set_stamp(replay_.clock(now_));
    return true;
}

// Failed decryption is counted apart from every other decode failure.
void Node::count_rejected(const vostrel_proto::error::DecodeError& kind) {
    if (kind.is_decrypt_failure()) ++stats_.decrypt_failures;
    else ++stats_.decode_errors;
}

// A stale or far-ahead stamp drops the datagram before decryption is tried; an unchecked one goes
// on to the open, which reports what is wrong. The sender's address is not used here.
void Node::handle_datagram(std::uint64_t now, const SockAddr&, std::span<const std::uint8_t> bytes) {
    advance(now);
    // refused_ holds only the latest packet's decode error, so each entry clears it first.
    refused_.reset();
    // An oversized packet counts as a decode error and is never opened.
    if (bytes.size() > config_.udp_max_payload) {
        ++stats_.decode_errors;
        return;
    }
    const auto check = check_stamp(false, bytes);
    if (check.is<replay::StampCheck::Stale>() || check.is<replay::StampCheck::TooFarAhead>()) {
        ++stats_.replays_dropped;
        return;
    }
    // Decrypted out of place: the caller's bytes stay untouched. Every
    // message is decoded by the check that the whole payload is sound, which
    // keeps those this handler acts on (a bounded number: any further ones
    // are decoded again as the dispatch reaches them).
    const Keep keep{&decoded_, DATAGRAM_KINDS, 0, kept_for(bytes.size())};
    auto payload = outbox_.codec().open(false, bytes, scratch_, &keep);
    if (!payload) {
        count_rejected(payload.error());
        refused_ = payload.error();
    } else if (accept_stamp(check)) {
        ++stats_.packets_received;
        dispatch_datagram(*payload);
    }
    // allow_ serves one unkeyed packet only and must be empty before the next one.
    allow_.clear();
    forget_decoded();
    check_leave();
}

// Never fewer than KEPT_MESSAGES/16 slots nor more than KEPT_MESSAGES; in between, one slot for
// each 2 * sizeof(Message) bytes, so with a 64-byte Message a 1280-byte packet would get 10 before
// clamping.
std::size_t Node::kept_for(std::size_t packet) {
    // The room for a packet's messages costs at most half the packet beyond
    // what every node holds anyway.
    return std::clamp(packet / (2 * sizeof(message::Message)), KEPT_MESSAGES / 16, KEPT_MESSAGES);
}

// A decoded buffer grown past KEPT_MESSAGES/8 entries is reset to its starting size, and scratch
// is freed once its capacity passes SCRATCH_KEPT; smaller buffers are kept for reuse.
void Node::forget_decoded() {
    // The room for a payload of unusually many messages is not kept, nor a
    // decrypted copy of an unusually large one.
    if (decoded_.size() > KEPT_MESSAGES / 8) decoded_ = std::vector<message::Message>(KEPT_MESSAGES / 32);
    if (scratch_.capacity() > SCRATCH_KEPT) std::vector<std::uint8_t>().swap(scratch_);
}

// The budget is shared by every Alive in the packet and caps how many new members one packet can
// add.
void Node::dispatch_datagram(const message::Payload& payload) {
    std::size_t budget = config_.max_new_members_per_packet;
    // Without keys, the address of each Alive in the packet is gathered into allow_ in a first
    // pass, so the list is complete before any message is handled.
    if (!outbox_.codec().keyed()) {
        message::Walk walk(payload);
        while (const auto* m = walk.next())
            if (const auto* a = std::get_if<message::Alive>(m)) allow_.push_back(a->addr);
    }
    bool has_user = false;
    message::Walk walk(payload);
    while (const auto* p = walk.next()) {
        const auto& m = *p;
        // Gossip is mostly Alives: they skip the visit's jump.
        if (const auto* a = std::get_if<message::Alive>(&m)) {
            on_alive(*a, budget);
            continue;
        }
        // Each other kind goes to its handler; user messages are only noted here, and kinds with
        // no branch, a state among them, are ignored.
        std::visit(
            [&](const auto& msg) {
                using T = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<T, message::Ping>) on_ping(msg);
                else if constexpr (std::is_same_v<T, message::IndirectPing>) on_indirect_ping(msg);
                else if constexpr (std::is_same_v<T, message::Ack>) on_ack(msg);
                else if constexpr (std::is_same_v<T, message::Nack>) on_nack(msg);
                else if constexpr (std::is_same_v<T, message::Suspect>) on_suspect(msg);
                else if constexpr (std::is_same_v<T, message::Dead>) on_dead(msg);
                else if constexpr (std::is_same_v<T, message::UserDirect> ||
                                   std::is_same_v<T, message::UserBroadcast>)
                    has_user = true;
            },
            static_cast<const message::MessageVariant&>(m));
    }
    // User messages go last so that an Alive in the same packet has made
    // their sender known.
    if (has_user) {
        // A fresh walk from the start finds the user messages, handled in packet order.
        message::Walk again(payload);
        while (const auto* m = again.next())
            if (holds<message::UserDirect>(*m) || holds<message::UserBroadcast>(*m)) on_user(*m);
    }
}

// Data on an outbound stream no longer tracked is ignored. Other data passes the frame size limit,
// then the stamp check: a stamp too far ahead is always dropped, while a stale one is dropped on
// an outbound stream but on an inbound one still gets the local state in reply. End and Failed
// close out a tracked outbound stream.
void Node::handle_stream(std::uint64_t now, io::StreamId stream, const io::StreamEvent& ev) {
    advance(now);
    refused_.reset();
    if (const auto* data = std::get_if<io::StreamEvent::Data>(&ev.v)) {
        const bool inbound = stream.is_inbound();
        if (!inbound && !outbound_.contains(stream)) {
            check_leave();
            return;
        }
        bool handled = false;
        const auto frame = data->frame;
        if (frame.size() > config_.max_stream_frame) {
            ++stats_.decode_errors;
        } else {
            const auto check = check_stamp(true, frame);
            const bool stale = check.is<replay::StampCheck::Stale>();
            if (check.is<replay::StampCheck::TooFarAhead>() || (stale && !inbound)) {
                ++stats_.replays_dropped;
            } else {
                const Keep keep = inbound
                                      ? Keep{&decoded_, INBOUND_KINDS, INBOUND_LAST, kept_for(frame.size())}
                                      : Keep{&decoded_, outbound_kinds(outbound_.at(stream).purpose),
                                             Keep::ALL, kept_for(frame.size())};
                auto payload = outbox_.codec().open(true, frame, scratch_, &keep);
                if (!payload) {
                    count_rejected(payload.error());
                    refused_ = payload.error();
                } else if (stale) {
                    // Not merged; the local record alone tells the peer our life.
                    ++stats_.replays_dropped;
                    message::Walk walk(*payload);
                    const message::Message* m = walk.next();
                    while (m && !holds<message::PushPull>(*m)) m = walk.next();
                    // Only a stale frame that carries a state is answered, and whether the reply
                    // went out decides how the stream ends.
                    if (m) handled = send_state(stream, false, false);
                } else if (accept_stamp(check)) {
                    ++stats_.packets_received;
                    handled = inbound ? dispatch_inbound_frame(stream, *payload)
                                      : dispatch_outbound_frame(stream, *payload, check);
                }
                forget_decoded();
            }
        }
        // Each data frame that gets this far ends its stream, passing whether it was handled.
        end_stream(stream, handled);
        check_leave();
        return;
    }
    // End and Failed differ only in delivered, which matters to a user stream; other purposes go
    // to settle_unanswered whichever it is.
    const bool delivered = std::holds_alternative<io::StreamEvent::End>(ev.v);
    auto it = outbound_.find(stream);
    if (it != outbound_.end()) {
        // Copied before erasing, since the entry is gone after erase.
        const sync::Outbound out = it->second;
        outbound_.erase(it);
        if (out.purpose.tag == sync::Purpose::User) user_stream_ended(stream, delivered);
        else settle_unanswered(out);
    }
    check_leave();
}

// Messages are handled in order until a state or ping handles the frame; Alives before it share
// one new-member budget. end counts the messages taken, the one that ended the frame included.
bool Node::dispatch_inbound_frame(io::StreamId stream, const message::Payload& payload) {
    std::size_t budget = config_.max_new_members_per_packet;
    bool handled = false;
    bool has_user = false;
    std::size_t end = 0;
    message::Walk walk(payload);
    for (const message::Message* p = nullptr; !handled && (p = walk.next()); ++end) {
        const auto& m = *p;
        if (const auto* pp = std::get_if<message::PushPull>(&m)) {
            merge(*pp, budget);
            // Our state answers theirs; the exchange counts as served only when the reply is sent.
            if (send_state(stream, false, true)) ++stats_.push_pulls_served;
            // joined_ becomes true once a joining state arrives from a node other than this one,
            // and is never cleared here.
            joined_ = joined_ || (pp->joining && !own_state(*pp, local_));
            handled = true;
        } else if (const auto* ping = std::get_if<message::Ping>(&m)) {
            handled = on_stream_ping(stream, *ping);
        } else if (const auto* alive = std::get_if<message::Alive>(&m)) {
            on_alive(*alive, budget);
        } else if (holds<message::UserDirect>(m) || holds<message::UserBroadcast>(m)) {
            has_user = true;
        }
    }
    if (has_user) {
        // Only the user messages before the one that ended the frame count.
        message::Walk again(payload);
        // Walking only end messages skips all that came after the one that ended the frame; that
        // message is a state or ping, never a user message.
        for (std::size_t i = 0; i < end; ++i) {
            const auto* m = again.next();
            if (holds<message::UserDirect>(*m) || holds<message::UserBroadcast>(*m)) on_user(*m);
        }
    }
    return handled;
}

// Looks for the answer the stream waits for: a state on a join or push-pull stream, or the ack
// whose seq matches a ping stream. Other messages are passed over, and a frame with no matching
// answer returns false.
bool Node::dispatch_outbound_frame(io::StreamId stream, const message::Payload& payload,
                                   replay::StampCheck check) {
    const auto it = outbound_.find(stream);
    if (it == outbound_.end()) return false;
    const sync::Outbound out = it->second;
    message::Walk walk(payload);
    while (const auto* p = walk.next()) {
        const auto& m = *p;
        if (const auto* pp = std::get_if<message::PushPull>(&m)) {
            if (out.purpose.tag != sync::Purpose::Join && out.purpose.tag != sync::Purpose::PushPull)
                continue;
            // Talking to itself is no exchange: ended unhandled, it counts as failed.
            if (own_state(*pp, local_)) return false;
            std::size_t budget = config_.max_new_members_per_packet;
            merge(*pp, budget);
            const auto* fresh = std::get_if<replay::StampCheck::Fresh>(&check.v);
            // With a 5000 ms window, a reply stamped 7000 ms after the request is asked for again
            // once, on a new stream; the retried flag prevents a second retry, so that later reply
            // counts.
            if (fresh && !out.retried &&
                sat_sub(replay::stamp_ms(fresh->stamp), out.sent_stamp) > replay_.window_ms()) {
                // A reply stamped long after the request may be a replay of an
                // old exchange: ask once more rather than count it.
                const auto again = connect(out.addr, out.purpose, true);
                // If the retry's state cannot be sent, its new stream is ended unhandled at once.
                if (!send_state(again, out.purpose.tag == sync::Purpose::Join, true))
                    end_stream(again, false);
            } else {
                ++stats_.push_pulls;
                if (out.purpose.tag == sync::Purpose::Join)
                    seed_done(out.purpose.join_id, out.purpose.seed, true);
            }
            return true;
        }
        if (const auto* ack = std::get_if<message::Ack>(&m)) {
            if (out.purpose.tag != sync::Purpose::Ping || ack->seq != out.purpose.seq) continue;
            // The ack counts for the current probe only if the seq matches and it was not counted
            // before, so a late or repeated ack changes nothing.
            if (probe_ && probe_->seq == ack->seq && !probe_->acked) {
                probe_->acked = true;
                ++stats_.tcp_ping_acks;
            }
            return true;
        }
    }
    return false;
}

// All timed work runs in timer_step, after the clock has advanced.
void Node::handle_timeout(std::uint64_t now) {
    advance(now);
    timer_step();
}

// Ids are taken in arrival order, even for commands that fail at once. After a leave, Join,
// SetMeta, Send and Broadcast fail with Left while a repeated Leave succeeds; key commands go to
// the codec whether or not the node has left. Join, Leave and Send are handed to helpers with no
// result emitted here.
event::CommandId Node::command(std::uint64_t now, Command cmd) {
    advance(now);
    const event::CommandId id = next_command_++;
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::Join>) {
                if (left()) return done(id, vostrel_platform::unexpected(CommandError::Left));
                start_join(id, std::move(c.seeds));
            } else if constexpr (std::is_same_v<T, Command::Leave>) {
                if (left()) return done(id, CommandOutput{CommandOutput::Done{}});
                start_leave(id);
            } else if constexpr (std::is_same_v<T, Command::SetMeta>) {
                if (left()) return done(id, vostrel_platform::unexpected(CommandError::Left));
                if (c.meta.size() > config_.max_meta_bytes)
                    return done(id, vostrel_platform::unexpected(CommandError::MetaTooLarge));
                // Kept in identity_ as well, so the identity holds the current metadata.
                identity_.meta = c.meta;
                local_.meta = std::move(c.meta);
                // The incarnation wraps at 2^32, but incarnation_newer compares by wrapping
                // difference, so the wrapped value still reads as newer.
                local_.incarnation += 1;
                queue_gossip(local_alive(), false);
                done(id, CommandOutput{CommandOutput::Done{}});
            } else if constexpr (std::is_same_v<T, Command::InstallKey> ||
                                 std::is_same_v<T, Command::UseKey> ||
                                 std::is_same_v<T, Command::RemoveKey>) {
                auto& codec = outbox_.codec();
                vostrel_platform::expected<void, packet::RingError> r;
                if constexpr (std::is_same_v<T, Command::InstallKey>) r = codec.install_key(std::move(c.key));
                else if constexpr (std::is_same_v<T, Command::UseKey>) r = codec.use_key(c.key);
                else r = codec.remove_key(c.key);
                if (r) done(id, CommandOutput{CommandOutput::Done{}});
                else done(id, vostrel_platform::unexpected(ring_error(r.error())));
            } else if constexpr (std::is_same_v<T, Command::Send>) {
                if (left()) return done(id, vostrel_platform::unexpected(CommandError::Left));
                // Direct and broadcast messages have separate size limits; an oversized one is
                // counted and refused before any work.
                if (c.data.size() > config_.max_user_message) {
                    ++stats_.user_messages_too_large;
                    return done(id, vostrel_platform::unexpected(CommandError::MessageTooLarge));
                }
                send_user(id, std::move(c));
            } else if constexpr (std::is_same_v<T, Command::Broadcast>) {
                if (left()) return done(id, vostrel_platform::unexpected(CommandError::Left));
                if (c.data.size() > config_.max_user_broadcast) {
                    ++stats_.user_messages_too_large;
                    return done(id, vostrel_platform::unexpected(CommandError::MessageTooLarge));
                }
                ++stats_.user_messages_sent;
                // Each broadcast takes the next sequence number, sent with our name and epoch.
                const std::uint64_t seq = users_.next_sequence++;
                queue_user_broadcast(user::Broadcast{local_.name, std::move(c.data), local_.epoch, seq});
                done(id, CommandOutput{CommandOutput::Done{}});
            }
        },
        cmd.v);
    return id;
}

void Node::done(event::CommandId id, event::CommandResult result) {
    emit(Event::CommandDone{id, std::move(result)});
}

// The probe round always counts; push-pull and reconnect rounds count only when enabled.
std::uint64_t Node::poll_timeout() const {
    std::uint64_t t = std::min(probe_at_, poll_timeout_besides_rounds());
    if (push_pull_at_) t = std::min(t, *push_pull_at_);
    if (reconnect_at_) t = std::min(t, *reconnect_at_);
    return t;
}

// Gathers pending deadlines: an unacked probe until its indirect pings go out, each relay's nack
// or final deadline, the earliest suspicion, each outbound stream, retries of joins no seed has
// answered, and the gossip round only while gossip or user broadcasts wait. UINT64_MAX means none.
std::uint64_t Node::poll_timeout_besides_rounds() const {
    std::uint64_t t = UINT64_MAX;
    const auto take = [&](std::uint64_t d) { t = std::min(t, d); };
    if (probe_ && !probe_->acked && !probe_->indirect_sent) take(probe_->deadline);
    // A relay with a nack time waits for that first.
    for (const auto& [seq, relay] : relays_) take(relay.nack_at ? *relay.nack_at : relay.deadline);
    if (const auto d = suspicions_.next_deadline()) take(*d);
    for (const auto& [id, out] : outbound_) take(out.deadline);
    for (const auto& [id, join] : joins_) {
        if (join.answered != 0) continue;
        for (const auto& seed : join.seeds)
            if (seed.status == sync::SeedState::RetryScheduled) take(seed.retry_at);
    }
    if (!gossip_.empty() || !user_queue_.queue.empty()) take(gossip_at_);
    return t;
}

// True when a timer due by now would judge a peer silent: the probe unacked at the next round or
// past its deadline before indirect pings, a relay past its deadline or nack time, or a due
// suspicion.
bool Node::judges_silence(std::uint64_t now) const {
    if (probe_ && !probe_->acked && (now >= probe_at_ || (!probe_->indirect_sent && now >= probe_->deadline)))
        return true;
    for (const auto& [seq, relay] : relays_)
        if (now >= relay.deadline || (relay.nack_at && now >= *relay.nack_at)) return true;
    const auto d = suspicions_.next_deadline();
    return d && *d <= now;
}

std::optional<io::Transmit> Node::poll_transmit() { return outbox_.pop(); }

std::optional<event::Event> Node::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// The reserve covers every live table entry plus the local member, which comes first when live;
// entries that are not live are left out.
std::vector<member::Member> Node::members() const {
    std::vector<member::Member> out;
    out.reserve(table_.live() + 1);
    if (message::is_live(local_.state)) out.push_back(local_);
    for (const auto& [name, e] : table_.entries())
        if (message::is_live(e.member.state)) out.push_back(e.member);
    return out;
}

// Copied into an owned vector for the caller.
std::vector<packet::KeyId> Node::key_ids() const {
    const auto ids = outbox_.codec().key_ids();
    return {ids.begin(), ids.end()};
}

packet::HeaderCheck Node::header_check() const { return outbox_.codec().header_check(); }

}  // namespace vostrel_core
