#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/broadcast.hpp"
#include "core/command.hpp"
#include "core/config.hpp"
#include "core/event.hpp"
#include "core/io.hpp"
#include "core/member.hpp"
#include "core/outbox.hpp"
#include "core/probe.hpp"
#include "core/replay.hpp"
#include "core/rng.hpp"
#include "core/stats.hpp"
#include "core/suspicion.hpp"
#include "core/sync.hpp"
#include "core/table.hpp"
#include "core/user.hpp"
#include "proto/message.hpp"
#include "proto/packet.hpp"

namespace vostrel_core {

using vostrel_platform::SockAddr;
namespace message = vostrel_proto::message;
namespace packet = vostrel_proto::packet;

// The local node as the engine is created with it.
struct Identity {
    std::string name;                // 1 to 64 bytes
    std::vector<std::uint8_t> meta;  // tag-encoded, at most max_meta_bytes
    SockAddr addr;                   // what peers use for UDP and TCP
    std::uint64_t epoch = 0;         // wall-clock ms at start, at least 1
};

// White-box access for the engine's own tests: each test area specialises
// Peek for a tag of its own. Nothing outside tests/ names it.
template <class Area>
struct Peek;

struct Counters {
    Stats stats;
    std::uint32_t local_health = 0;
};

// The membership protocol of one node as a state machine without I/O: one
// driver hands it inputs with the time and drains transmits and events after
// each. It reads no clock, starts no thread and takes no lock.
class Node {
public:
    static vostrel_platform::expected<Node, config::ConfigError> create(
        config::Config config, Identity identity, std::uint64_t now, std::uint64_t seed,
        std::span<const std::uint8_t, 32> random);

    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;

    void handle_datagram(std::uint64_t now, const SockAddr& from, std::span<const std::uint8_t> bytes);
    void handle_stream(std::uint64_t now, io::StreamId stream, const io::StreamEvent& event);
    void handle_timeout(std::uint64_t now);
    event::CommandId command(std::uint64_t now, Command command);

    // The earliest engine deadline.
    std::uint64_t poll_timeout() const;
    std::optional<io::Transmit> poll_transmit();
    std::optional<event::Event> poll_event();

    const member::Member& local_member() const { return local_; }
    std::vector<member::Member> table_members() const { return table_.members(); }
    // Moves whenever a table record changes, with or without an event.
    std::uint64_t changes() const noexcept { return table_.changes(); }
    // The table's list of changed names (`table().changed_names()`) starts
    // afresh.
    void forget_changes() noexcept { table_.forget_changes(); }
    // Live members: the local record first when live, then the table's live
    // entries in name order.
    std::vector<member::Member> members() const;
    Counters counters() const { return {stats_, local_health_}; }
    std::vector<packet::KeyId> key_ids() const;
    packet::HeaderCheck header_check() const;

    // Inbound connections the network node refused on their first frame
    // header count like packets that failed to open.
    void count_rejected(const vostrel_proto::error::DecodeError& kind);
    // Why the codec refused the datagram or stream frame last handed in, or
    // nothing when it opened (or was dropped before the open): the driver
    // tells its operator which peers it cannot open.
    const std::optional<vostrel_proto::error::DecodeError>& last_refused() const { return refused_; }

    // Read-only views for drivers and tests.
    const config::Config& config() const { return config_; }
    const table::Table& table() const { return table_; }
    std::uint64_t now() const { return now_; }
    // The next probe tick, and the earliest deadline but the periodic
    // rounds: the probe tick, push-pull and reconnect (UINT64_MAX: none). A
    // driver that shares wake-ups between nodes may serve a round a little
    // late, never the others.
    std::uint64_t probe_at() const { return probe_at_; }
    std::uint64_t poll_timeout_besides_rounds() const;
    // Whether a timer step at `now` would judge a silence that a datagram
    // may end: a probe round or a relay still without its Ack, a suspicion
    // without its refutation. A driver that was kept from reading its
    // socket reads it first, so that an answer already there counts.
    bool judges_silence(std::uint64_t now) const;
    bool joined() const { return joined_; }
    // Whether a Send of `data` to `name` would now wait for room behind
    // the member's open stream, so that a driver can hold it back while its
    // caller may still give up.
    bool send_waits(std::string_view name, std::span<const std::uint8_t> data) const;
    std::size_t pending_joins() const { return joins_.size(); }

private:
    template <class Area>
    friend struct Peek;

    Node(config::Config config, Identity identity, packet::Codec codec, std::uint64_t now, std::uint64_t seed,
         std::span<const std::uint8_t, 32> random);

    // The clock step every entry point but poll_timeout runs first.
    void advance(std::uint64_t now);

    // Replay protection.
    replay::StampCheck check_stamp(bool stream, std::span<const std::uint8_t> packet) const;
    bool accept_stamp(const replay::StampCheck& check);

    // Dispatch.
    void dispatch_datagram(const message::Payload& payload);
    bool dispatch_inbound_frame(io::StreamId stream, const message::Payload& payload);
    bool dispatch_outbound_frame(io::StreamId stream, const message::Payload& payload,
                                 replay::StampCheck check);
    static std::size_t kept_for(std::size_t packet);
    void forget_decoded();

    // Probing.
    void on_ping(const message::Ping& m);
    void on_indirect_ping(const message::IndirectPing& m);
    void on_ack(const message::Ack& m);
    void on_nack(const message::Nack& m);
    bool on_stream_ping(io::StreamId stream, const message::Ping& m);
    void relay_timers();
    void indirect_stage();
    void probe_tick();
    void probation_tick(bool unheard_failed, bool hearing);
    void start_round(const table::Entry& target);
    void cancel_probe();
    // While names this node never heard from fail to answer, its regular
    // rounds pass over those that stand accused (their suspicion decides
    // them) and leave those awaiting a first probe to the probation Pings:
    // a flood of such names must not take the rounds from the members that
    // answer. Otherwise every live member takes its turn, so that a crash
    // is confirmed by all who probe it.
    bool passed_over(const table::Entry& e) const {
        return probation_rate_ > 0 && !e.heard && (e.probation || e.member.state == message::State::Suspect);
    }
    // Names never heard from fail to answer, stand accused or are gone:
    // helpers and gossip targets are then drawn among the members heard
    // from first. Otherwise the draws are the plain ones.
    bool wary() const {
        return probation_rate_ > 0 || table_.unheard_suspects() > 0 || table_.unheard_gone() > 0;
    }

    // Member state changes.
    // Inlined into the dispatch: most Alives received are of known members
    // and need nothing more than this lookup and compare.
    [[gnu::always_inline]] void on_alive(const message::Alive& m, std::size_t& budget) {
        table::Entry* e = table_.find(m.name);
        if (e && table::adds_nothing(m, *e)) return;
        alive_news(m, e, budget);
    }
    void alive_news(const message::Alive& m, table::Entry* e, std::size_t& budget);
    void on_suspect(const message::Suspect& m);
    void on_dead(const message::Dead& m);
    void about_self(std::uint32_t incarnation, std::uint64_t epoch);
    void merge(const message::PushPull& state, std::size_t& budget);
    void merge_suspect_record(const message::Alive& a);
    void reannounce();
    void drop_suspicion(std::string_view name);

    // Dissemination.
    broadcast::Gossip local_alive() const;
    void queue_gossip(broadcast::Gossip item, bool leave);
    bool send_to(const SockAddr& addr, bool target_live, std::span<const message::Message> lead,
                 bool piggyback, std::uint32_t limit);
    bool may_send(const SockAddr& addr) const;
    void gossip();
    std::uint32_t retransmit_limit() const;
    std::uint64_t datagram_budget() const;
    std::uint64_t frame_budget() const;

    // Push-pull, join and leave.
    io::StreamId connect(const SockAddr& addr, sync::Purpose purpose, bool retried);
    bool send_state(io::StreamId stream, bool joining, bool full);
    void end_stream(io::StreamId stream, bool handled);
    // A join or push-pull stream that ended without a reply.
    void settle_unanswered(const sync::Outbound& out);
    void seed_done(event::CommandId join, std::size_t seed, bool success);
    void check_leave();
    void start_join(event::CommandId id, std::vector<SockAddr> seeds);
    void start_leave(event::CommandId id);
    void exchange_with(const SockAddr& addr);

    // User messages.
    void send_user(event::CommandId id, Command::Send&& send, bool released = false);
    void settle_user_stream(io::StreamId stream, bool delivered);
    void release_parked();
    void open_user_stream(const std::string& name, const SockAddr& addr, std::vector<user::Waiting> batch);
    void user_stream_ended(io::StreamId stream, bool delivered);
    void queue_user_broadcast(user::Broadcast b);
    std::optional<member::Member> sender(std::string_view name, std::uint64_t epoch) const;
    void on_user(const message::Message& m);

    // Timers.
    void timer_step();
    void suspicion_expiry();
    void stream_timeouts();
    void join_retries();
    void forget_reaped_senders();

    void done(event::CommandId id, event::CommandResult result);
    void emit(event::Event::Variant e) { events_.push_back(event::Event{std::move(e)}); }
    std::uint32_t next_sequence();
    std::uint64_t cluster_size() const { return table_.live() + 1; }
    // The cluster size a suspicion of `subject` scales with: other members
    // never heard from that stand accused are left out, as they may not
    // exist.
    std::uint64_t suspicion_size(std::string_view subject) const;
    bool left() const { return local_.state == message::State::Left; }

    config::Config config_;
    Identity identity_;
    member::Member local_;

    table::Table table_;
    std::size_t cursor_ = 0;
    std::optional<probe::Probe> probe_;
    std::uint64_t probe_at_ = 0;
    std::uint32_t next_seq_ = 0;
    std::map<std::uint32_t, probe::Relay> relays_;
    // First Pings to members admitted on others' word, by sequence number,
    // and how many go out per tick: the cap once such a member failed to
    // answer, halved at each tick where none failed. While they go out,
    // the regular rounds leave those members to them.
    std::map<std::uint32_t, probe::Probation> probation_pings_;
    std::uint32_t probation_rate_ = 0;
    static constexpr std::uint32_t MAX_PROBATIONS_PER_TICK = 64;
    std::uint32_t local_health_ = 0;
    // When this node last had an answer from a member, and when its last
    // probe tick ran. A node that heard from nobody for a whole round is
    // likely the one cut off: the discounts for members never heard from
    // are then off, as their silence is more likely its own fault.
    std::uint64_t heard_at_ = 0;
    std::uint64_t tick_at_ = 0;
    void heard_someone() { heard_at_ = now_; }

    suspicion::Suspicions suspicions_;

    broadcast::Broadcasts gossip_;
    std::uint64_t gossip_at_ = 0;

    user::Users users_;
    user::UserQueue user_queue_;

    std::map<io::StreamId, sync::Outbound> outbound_;
    std::map<event::CommandId, sync::PendingJoin> joins_;
    std::optional<event::CommandId> pending_leave_;
    bool joined_ = false;
    std::optional<std::uint64_t> push_pull_at_;
    std::optional<std::uint64_t> reconnect_at_;

    replay::Replay replay_;
    broadcast::Outbox outbox_;
    rng::Rng rng_;

    std::deque<event::Event> events_;
    Stats stats_;
    std::optional<vostrel_proto::error::DecodeError> refused_;
    std::uint64_t now_ = 0;
    event::CommandId next_command_ = 0;
    std::uint64_t next_stream_ = 0;
    std::vector<std::uint8_t> scratch_;  // a keyed packet's plaintext
    static constexpr std::size_t SCRATCH_KEPT = 256 * 1024;
    // The messages of the packet being handled that it acts on, as its
    // check decoded them; past KEPT_MESSAGES they are decoded again.
    std::vector<message::Message> decoded_;
    static constexpr std::size_t KEPT_MESSAGES = 1024;
    std::vector<SockAddr> allow_;
};

}  // namespace vostrel_core
