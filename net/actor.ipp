// The event loop's body, a template over the transport. actor.cpp compiles
// it for SocketTransport; tests include it for their scripted transport.
#pragma once
#include <algorithm>
#include <memory>
#include <span>
#include <unordered_set>
#include <stdexcept>

#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/actor.hpp"
#include "net/time.hpp"
#include "platform/log.hpp"

namespace vostrel_net::actor {

namespace loop_detail {

using SteadyClock = std::chrono::steady_clock;
using vostrel_core::Command;
using vostrel_core::event::CommandError;
using vostrel_core::event::CommandOutput;
inline constexpr std::size_t RECV_BUFFER = 65536;
inline constexpr std::size_t DRAIN_PASSES = 16384;
// Passes after which a drain gives the worker back and goes on in a later
// handler: a flood's whole drain holds the worker for a good part of a
// second on a busy machine, and a stream that needs a handful of steps on
// that worker would wait that long for each.
inline constexpr std::size_t DRAIN_SLICE = 256;
inline constexpr auto RECV_PAUSE = std::chrono::milliseconds(10);
inline constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// An aborted stream task ends at its next wait; this only bounds a fault.
inline constexpr auto STREAMS_END = std::chrono::seconds(5);

// One receive buffer per thread, not per loop: a datagram is handled before
// its loop gives the thread back, and a thousand loops of one process would
// otherwise keep 64 MiB resident for it.
inline std::span<std::uint8_t> recv_buffer() {
    thread_local const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[RECV_BUFFER]);
    return {buf.get(), RECV_BUFFER};
}

inline bool would_block(const std::error_code& ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

inline bool retry_receive(const std::error_code& ec) {
    return ec == std::errc::connection_refused || ec == std::errc::connection_reset ||
           ec == std::errc::interrupted;
}

inline bool same_member(const Member& a, const Member& b) {
    return a.incarnation == b.incarnation && a.epoch == b.epoch && a.name == b.name && a.addr == b.addr &&
           a.meta == b.meta && a.state == b.state;
}

}  // namespace loop_detail

using namespace loop_detail;
using namespace asio::experimental::awaitable_operators;

template <class Tr, class Watch>
Actor<Tr, Watch>::Actor(Parts p)
    : runtime_(p.runtime),
      engine_(std::move(p.engine)),
      transport_(std::move(p.transport)),
      shared_(std::move(p.shared)),
      requests_(std::move(p.requests)),
      budget_(std::move(p.budget)),
      header_check_(std::move(p.header_check)),
      options_(std::move(p.options)),
      clock_(p.clock),
      rejoin_at_(p.rejoin_at),
      io_strand_(asio::make_strand(p.runtime->io())),
      strand_(io_strand_),
      timer_(p.runtime->io().get_executor()) {
    published_changes_ = engine_->changes();
    snapshot_ = shared_->snapshot.load();
    // The first snapshot was built from the engine as it stands.
    engine_->forget_changes();
    auto [rtx, rrx] = conn::Reports::create();
    reports_tx_ = std::move(rtx);
    reports_rx_ = std::move(rrx);
    auto [jtx, jrx] = coro::Channel<std::vector<SockAddr>>::create();
    rejoin_tx_ = std::move(jtx);
    rejoin_rx_ = std::move(jrx);
}

// What the loop's completion handlers share with it. It outlives the loop
// while a wait is still on its way, which then finds `actor` gone.
template <class Tr, class Watch>
struct Actor<Tr, Watch>::Waits {
    Waits(Actor* a, const asio::strand<asio::io_context::executor_type>& s)
        : actor(a), strand(s), queue_strand(s) {}
    Actor* actor;
    // The loop's strand over the io_context's own executor type: completions
    // hand it the handler's allocator, so a handler reaches the strand
    // through memory of its own. (Over a type-erased executor the allocator
    // is dropped, and a property applied makes a new strand target.)
    asio::strand<asio::io_context::executor_type> strand;
    // Type-erased once, for the queue waits, which keep an executor of that
    // kind; they complete only when something arrives.
    asio::any_io_executor queue_strand;
    std::array<HandlerMemory, SOURCES> memory;
    // The queue waits, cancelled when the loop stops.
    std::array<asio::cancellation_signal, 3> queues;
};

// The handler of the socket, timer and next-turn waits. Asio may ask a
// handler it has moved from for its executor or allocator, so those are
// reached through `at`, which a move leaves in place; `waits` keeps them
// alive.
template <class Tr, class Watch>
struct Actor<Tr, Watch>::Wake {
    Wake(const std::shared_ptr<Waits>& w, Source s, std::uint64_t g = 0)
        : waits(w), at(w.get()), source(s), generation(g) {}
    std::shared_ptr<Waits> waits;
    Waits* at;
    Source source;
    std::uint64_t generation;

    using executor_type = asio::strand<asio::io_context::executor_type>;
    executor_type get_executor() const noexcept { return at->strand; }
    using allocator_type = HandlerAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(at->memory[source]); }
    void operator()(std::error_code = {}) const {
        if (Actor* a = at->actor) a->woke(source, generation);
    }
};

// The handler of the queue waits: cancellable, so that a stopped loop leaves
// no wait behind in a queue that outlives it.
template <class Tr, class Watch>
struct Actor<Tr, Watch>::QueueWake {
    QueueWake(const std::shared_ptr<Waits>& w, Source s) : waits(w), at(w.get()), source(s) {}
    std::shared_ptr<Waits> waits;
    Waits* at;
    Source source;

    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return at->queue_strand; }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return at->queues[source - Reports].slot();
    }
    void operator()(std::error_code = {}) const {
        if (Actor* a = at->actor) a->woke(source, 0);
    }
};

template <class Tr, class Watch>
asio::awaitable<void> Actor<Tr, Watch>::run(std::unique_ptr<Actor> self) {
    auto ends = coro::Oneshot<Ended>::create();
    self->ended_.emplace(std::move(ends.first));
    self->begin();
    std::optional<Ended> ended;
    try {
        ended = co_await ends.second.recv();
    } catch (...) {
        // Aborted: the handle was dropped. The state is released as for any
        // stop.
        const bool failed = !is_cancellation(std::current_exception());
        self->teardown(failed);
        self.reset();
        if (failed) throw;
        co_return;
    }
    if (!ended || ended->fault) {
        // An internal fault: only it marks the subscriptions.
        self->teardown(true);
        self.reset();
        if (ended) std::rethrow_exception(ended->fault);
        throw std::logic_error("the event loop ended without a stop");
    }
    // The streams' tasks are aborted by the teardown; their ends are awaited
    // here, so that after a stop no stream of this node is open any more and
    // no task of it is left for a runtime that goes away to strand.
    std::vector<Task> streams;
    for (const auto& c : self->conns_) streams.push_back(c.second.task);
    self->teardown(false);
    self.reset();
    auto all_ended = [&]() -> asio::awaitable<void> {
        for (const auto& t : streams) (void)co_await t.wait();
    };
    co_await (all_ended() || sleep_until(SteadyClock::now() + STREAMS_END));
    if (ended->stop && ended->stop->reply) ended->stop->reply->send(std::monostate{});
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::begin() {
    wake_place_ = runtime_->wakes().join();
    waits_ = std::make_shared<Waits>(this, io_strand_);
    yield();
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::woke(Source s, std::uint64_t generation) {
    // A timer wait that was replaced by a later one.
    if (s == Timer && generation != timer_generation_) return;
    if (s == Timer) runtime_->wakes().clear(wake_place_);
    armed_[s] = false;
    if (s == Udp) udp_ready_ = true;
    if (s == Listener) accept_ready_ = true;
    // A turn still to come looks at what this wait reported.
    if (in_turns_ || (s != Next && armed_[Next])) return;
    turns(s != Next);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::turns(bool waited) {
    in_turns_ = true;
    try {
        for (;;) {
            const Turn t = turn();
            if (t == Turn::Stopped) {
                in_turns_ = false;
                end(Ended{std::move(stop_), nullptr});
                return;
            }
            if (t == Turn::Idle) {
                sleep();
                break;
            }
            if (t == Turn::Sliced) {
                yield();
                break;
            }
            // After a turn that did not wait, the worker goes to whatever
            // else is queued on it before the next turn: a flood of one
            // source never holds the thread that other tasks share.
            if (!waited) {
                yield();
                break;
            }
            waited = false;
        }
    } catch (...) {
        in_turns_ = false;
        end(Ended{std::nullopt, std::current_exception()});
        return;
    }
    in_turns_ = false;
}

template <class Tr, class Watch>
typename Actor<Tr, Watch>::Turn Actor<Tr, Watch>::turn() {
    if (draining_) return drain() ? end_turn() : Turn::Sliced;
    due_ = deadlines();

    // Serve the first ready source, in fixed order; a failed receive or
    // accept is that source's turn too. A fixed order is fair here, unlike
    // in a connection task, because every turn then drains datagrams and
    // reports one for one and serves one of each other ready source: the
    // order only says who goes first, and datagrams, which carry the probes
    // and acks whose delay would look like a failure, do.
    bool served = !recv_pause_ && udp_ready_ && receive() != Received::Nothing;
    for (std::size_t i = 0; !served && i < std::size(OTHERS); ++i) {
        const Took t = serve(OTHERS[i]);
        if (t == Took::Stop) return Turn::Stopped;
        served = t == Took::One;
    }
    if (!served && SteadyClock::now() < due_.first) return Turn::Idle;

    // Drain; then one of each other ready source, so that a flood of
    // datagrams (always first in the order above) cannot starve them; then
    // the timer step and the bookkeeping.
    draining_ = true;
    drain_passes_ = 0;
    return drain() ? end_turn() : Turn::Sliced;
}

template <class Tr, class Watch>
typename Actor<Tr, Watch>::Turn Actor<Tr, Watch>::end_turn() {
    draining_ = false;
    for (const Source o : OTHERS)
        if (serve(o) == Took::Stop) return Turn::Stopped;
    after_drain();
    return Turn::Served;
}

// A socket that would block is watched again at once, not only when the
// loop sleeps: a datagram that arrives while turns go on must be seen by the
// next turn, ahead of the sources after it.
template <class Tr, class Watch>
void Actor<Tr, Watch>::arm_sockets() {
    if (!recv_pause_ && !udp_ready_ && !armed_[Udp]) {
        armed_[Udp] = true;
        transport_->async_wait_readable(Wake{waits_, Udp});
    }
    if (!accept_pause_ && !accept_ready_ && !armed_[Listener]) {
        armed_[Listener] = true;
        transport_->async_wait_acceptable(Wake{waits_, Listener});
    }
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::sleep() {
    arm_sockets();
    if (!armed_[Reports]) {
        armed_[Reports] = true;
        reports_rx_.async_wait_ready(QueueWake{waits_, Reports});
    }
    if (!armed_[Requests]) {
        armed_[Requests] = true;
        requests_.async_wait_ready(QueueWake{waits_, Requests});
    }
    if (!armed_[Rejoin]) {
        armed_[Rejoin] = true;
        rejoin_rx_.async_wait_ready(QueueWake{waits_, Rejoin});
    }
    // A plan is made again only when a deadline it depends on moved.
    if (!armed_[Timer] || timer_for_.first != due_.first || timer_for_.exact != due_.exact) {
        armed_[Timer] = true;
        timer_for_ = due_;
        const wake::Plan p = runtime_->wakes().plan(wake_place_, due_, options_.wake_slack,
                                                    SteadyClock::now(), timer_.expiry());
        // Moving the expiry cancels the wait armed before, whose completion
        // the generation then tells apart.
        timer_.expires_at(p.at);
        timer_.async_wait(Wake{waits_, Timer, ++timer_generation_});
        if (p.resync) runtime_->timer_resync().request();
    }
}

template <class Tr, class Watch>
wake::Deadlines Actor<Tr, Watch>::deadlines() const {
    std::uint64_t first = engine_->poll_timeout();
    std::uint64_t exact = engine_->poll_timeout_besides_rounds();
    if (rejoin_at_) {
        first = std::min(first, *rejoin_at_);
        exact = std::min(exact, *rejoin_at_);
    }
    const auto now = SteadyClock::now();
    const auto start = clock_.start;
    return wake::Deadlines::of(turn_deadline(start, first, accept_pause_, recv_pause_, now),
                               turn_deadline(start, exact, accept_pause_, recv_pause_, now),
                               turn_deadline(start, engine_->probe_at(), std::nullopt, std::nullopt, now),
                               first == engine_->probe_at(), options_.wake_slack);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::yield() {
    armed_[Next] = true;
    asio::post(waits_->strand, Wake{waits_, Next});
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::end(Ended e) {
    // No turn runs after this; run() tears the loop down.
    waits_->actor = nullptr;
    if (ended_) ended_->send(std::move(e));
    ended_.reset();
}

template <class Tr, class Watch>
typename Actor<Tr, Watch>::Took Actor<Tr, Watch>::serve(Source s) {
    switch (s) {
        case Reports:
            if (!may_hold(Reports)) return Took::Nothing;
            if (auto rep = reports_rx_.try_recv()) {
                report(rep->first, std::move(rep->second));
                return Took::One;
            }
            return Took::Nothing;
        case Listener:
            return !accept_pause_ && accept_ready_ && take_connection() ? Took::One : Took::Nothing;
        case Requests:
            if (!may_hold(Requests)) return Took::Nothing;
            if (auto req = requests_.try_recv()) {
                if ((stop_ = request(std::move(*req)))) return Took::Stop;
                return Took::One;
            }
            if (!requests_.finished()) return Took::Nothing;
            stop_ = Stop{};
            return Took::Stop;
        case Rejoin:
            if (!may_hold(Rejoin)) return Took::Nothing;
            if (auto addrs = rejoin_rx_.try_recv()) {
                rejoin_resolved(std::move(*addrs));
                return Took::One;
            }
            return Took::Nothing;
        default: return Took::Nothing;
    }
}

template <class Tr, class Watch>
typename Actor<Tr, Watch>::Received Actor<Tr, Watch>::receive() {
    for (;;) {
        const auto buf = recv_buffer();
        auto r = transport_->try_recv_datagram(buf);
        if (r) {
            datagram(buf.first(r->first), r->second);
            return Received::Datagram;
        }
        // Stale ICMP reports of earlier sends and signals say nothing about
        // the next datagram: never logged, never a pause.
        if (retry_receive(r.error())) continue;
        udp_ready_ = false;
        if (would_block(r.error())) {
            arm_sockets();
            return Received::Nothing;
        }
        recv_failed(r.error());
        return Received::Failed;
    }
}

template <class Tr, class Watch>
bool Actor<Tr, Watch>::take_connection() {
    auto a = transport_->try_accept();
    if (a) {
        accept(std::move(a->first), a->second);
        return true;
    }
    accept_ready_ = false;
    if (would_block(a.error())) {
        arm_sockets();
        return false;
    }
    VOSTREL_LOG(Warn, "vostrel_net::actor", "accepting a connection failed", ("error", a.error().message()));
    accept_pause_ = SteadyClock::now() + ACCEPT_PAUSE;
    return true;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::datagram(std::span<const std::uint8_t> bytes, const SockAddr& from) {
    {
        [[maybe_unused]] const typename Watch::Scope in_engine;
        engine_->handle_datagram(clock_.now(), from, bytes);
    }
    if (const auto& why = engine_->last_refused())
        refusals_.refused(conn::canonical_ip(from), *why, SteadyClock::now());
    flush(false);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::recv_failed(const std::error_code& ec) {
    VOSTREL_LOG(Warn, "vostrel_net::actor", "receiving a datagram failed", ("error", ec.message()));
    recv_pause_ = SteadyClock::now() + RECV_PAUSE;
}

template <class Tr, class Watch>
bool Actor<Tr, Watch>::drain() {
    for (std::size_t slice = 0; slice < DRAIN_SLICE; ++slice) {
        if (drain_passes_ == DRAIN_PASSES) return true;
        ++drain_passes_;
        bool any = !recv_pause_ && udp_ready_ && receive() == Received::Datagram;
        if (may_hold(Reports)) {
            if (auto rep = reports_rx_.try_recv()) {
                report(rep->first, std::move(rep->second));
                any = true;
            }
        }
        if (!any) return true;
    }
    return drain_passes_ == DRAIN_PASSES;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::after_drain() {
    std::uint64_t now = clock_.now();
    if (engine_->poll_timeout() <= now && engine_->judges_silence(now) && read_unreported())
        now = clock_.now();
    if (engine_->poll_timeout() <= now) {
        {
            [[maybe_unused]] const typename Watch::Scope in_engine;
            engine_->handle_timeout(now);
        }
        flush(true);
    }
    if (rejoin_at_ && now >= *rejoin_at_) rejoin_tick(now);
    const auto instant = SteadyClock::now();
    if (accept_pause_ && *accept_pause_ <= instant) accept_pause_.reset();
    if (recv_pause_ && *recv_pause_ <= instant) recv_pause_.reset();
    arm_sockets();
    publish_counters();
}

// On a worker busy with other loops an Ack can arrive after the reactor
// last looked and before this turn: the socket holds it, but its readiness
// is reported only after the timer step that would count the probe failed.
// Read, within one drain's slice, what the socket already holds.
template <class Tr, class Watch>
bool Actor<Tr, Watch>::read_unreported() {
    if (recv_pause_ || udp_ready_) return false;
    udp_ready_ = true;
    bool any = false;
    for (std::size_t i = 0; i < DRAIN_SLICE && receive() == Received::Datagram; ++i) any = true;
    return any;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::publish_counters() {
    // Only this loop writes them, so it may read them without the lock.
    const auto c = engine_->counters();
    if (c.stats == shared_->stats && c.local_health == shared_->local_health) return;
    std::lock_guard g(shared_->stats_mu);
    shared_->stats = c.stats;
    shared_->local_health = c.local_health;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::flush(bool after_timer) {
    while (auto t = engine_->poll_transmit()) transmit(std::move(*t));
    std::vector<std::pair<Pending, vostrel_core::event::CommandResult>> completions;
    while (auto e = engine_->poll_event()) {
        if (auto* d = std::get_if<vostrel_core::event::Event::CommandDone>(&e->v)) {
            auto it = pending_.find(d->id);
            if (it == pending_.end()) continue;
            completions.emplace_back(std::move(it->second), std::move(d->result));
            pending_.erase(it);
            continue;
        }
        scratch_.push_back(events::from_engine(std::move(*e)));
    }
    // Only this loop publishes a snapshot after the start.
    const auto& current = snapshot_;
    // The change count covers table records that changed without an event
    // (a newer incarnation with the same metadata, a suspicion refreshed, an
    // epoch filled in); the local record is compared field by field.
    bool rebuild = !scratch_.empty() || engine_->changes() != published_changes_;
    if (!rebuild) rebuild = !same_member(current->front(), engine_->local_member());
    if (!rebuild && after_timer) rebuild = current->size() != engine_->table().size() + 1;
    if (rebuild) {
        snapshot_ = std::make_shared<const Snapshot>(Snapshot::renewed(*current, *engine_));
        shared_->snapshot.store(snapshot_);
        published_changes_ = engine_->changes();
        engine_->forget_changes();
    }
    // After the snapshot: a subscriber that reads the members on an event
    // sees at least what the event tells.
    shared_->hub.publish(scratch_);
    scratch_.clear();
    // Completions, last: a reply never overtakes what it caused.
    for (auto& [p, result] : completions) complete(std::move(p), std::move(result));
    // What the engine did may have made room for Sends held back.
    if (!held_sends_.empty() && !releasing_) release_sends();
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::transmit(vostrel_core::io::Transmit&& t) {
    using vostrel_core::io::Transmit;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Transmit::Datagram>) {
                auto sent = transport_->send_datagram(x.payload, x.to);
                if (!sent)
                    VOSTREL_LOG(Trace, "vostrel_net::actor", "datagram not sent", ("to", x.to),
                                ("error", sent.error().message()));
            } else if constexpr (std::is_same_v<T, Transmit::Connect>) {
                auto [wtx, wrx] = conn::Writes::create();
                const conn::Limits limits{options_.max_stream_frame, options_.tcp_timeout,
                                          options_.tcp_header_timeout};
                Task task = spawn(runtime_->executor(), open_outbound(transport_, reports_tx_, std::move(wrx),
                                                                      x.to, x.stream, limits));
                tasks_.add(task);
                conns_.insert_or_assign(x.stream, Conn{std::move(wtx), task, nullptr});
            } else if constexpr (std::is_same_v<T, Transmit::StreamFrame>) {
                auto it = conns_.find(x.stream);
                if (it != conns_.end())
                    (void)it->second.writes.try_send(conn::Write{conn::Write::Bytes{std::move(x.bytes)}});
            } else if constexpr (std::is_same_v<T, Transmit::EndStream>) {
                auto it = conns_.find(x.stream);
                if (it != conns_.end()) (void)it->second.writes.try_send(conn::Write{conn::Write::End{}});
            }
        },
        t.v);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::stream_event(StreamId id, vostrel_core::io::StreamEvent&& e) {
    [[maybe_unused]] const typename Watch::Scope in_engine;
    engine_->handle_stream(clock_.now(), id, std::move(e));
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::refused(StreamId id, const vostrel_proto::error::DecodeError& why) {
    auto it =
        std::find_if(inbound_order_.begin(), inbound_order_.end(), [&](const auto& e) { return e.id == id; });
    if (it != inbound_order_.end()) refusals_.refused(it->ip, why, SteadyClock::now());
}

template <class Tr, class Watch>
vostrel_core::event::CommandId Actor<Tr, Watch>::command(std::uint64_t now, vostrel_core::Command&& c) {
    [[maybe_unused]] const typename Watch::Scope in_engine;
    return engine_->command(now, std::move(c));
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::report(StreamId id, conn::Report&& r) {
    using vostrel_core::io::StreamEvent;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, conn::Report::Frame>) {
                stream_event(id, StreamEvent{StreamEvent::Data{x.data}});
                if (const auto& why = engine_->last_refused()) refused(id, *why);
                flush(false);
                // x.held goes with the report, after the engine had the frame.
            } else if constexpr (std::is_same_v<T, conn::Report::Rejected>) {
                engine_->count_rejected(x.kind);
                refused(id, x.kind);
            } else if constexpr (std::is_same_v<T, conn::Report::End>) {
                stream_event(id, StreamEvent{StreamEvent::End{}});
                flush(false);
            } else if constexpr (std::is_same_v<T, conn::Report::Failed>) {
                stream_event(id, StreamEvent{StreamEvent::Failed{}});
                flush(false);
            } else if constexpr (std::is_same_v<T, conn::Report::Closed>) {
                conns_.erase(id);
                if (id.is_inbound()) {
                    auto it = std::find_if(inbound_order_.begin(), inbound_order_.end(),
                                           [&](const auto& e) { return e.id == id; });
                    if (it != inbound_order_.end()) inbound_order_.erase(it);
                }
                tasks_.reap();
            }
        },
        r.v);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::accept(asio::ip::tcp::socket socket, const SockAddr& peer) {
    const conn::IpAddr ip = conn::canonical_ip(peer);
    // How far each stream's task has come: the tasks run on this strand, so
    // what they wrote is current.
    for (auto& e : inbound_order_)
        if (auto it = conns_.find(e.id); it != conns_.end() && it->second.accepted) {
            e.header_passed = it->second.accepted->progress.header_passed;
            e.fresh = !it->second.accepted->progress.read_any;
            e.frame_received = it->second.accepted->progress.frame_received;
            e.answered = it->second.accepted->progress.answered;
        }
    if (auto victim = conn::evict_for(inbound_order_, ip, options_.max_inbound_streams_per_ip,
                                      options_.max_inbound_streams)) {
        std::erase_if(inbound_order_, [&](const auto& e) { return e.id == *victim; });
        if (auto it = conns_.find(*victim); it != conns_.end()) {
            // Reset here, not when the aborted task next runs: a peer that
            // churns connections must not pile up descriptors meanwhile.
            SockAddr from;
            if (it->second.accepted) {
                from = it->second.accepted->peer;
                conn::reset(it->second.accepted->socket);
            }
            it->second.task.abort();
            conns_.erase(it);
            VOSTREL_LOG(Debug, "vostrel_net::actor", "too many inbound connections; dropped one",
                        ("from", from));
        }
    }
    // Streams dropped for the limits end without a report, so only here are
    // their tasks forgotten; a peer churning connections would grow the set.
    tasks_.reap();
    const StreamId id = StreamId::inbound(next_inbound_++);
    auto [wtx, wrx] = conn::Writes::create();
    conn::Held held = budget_->open(id, ip);
    const conn::Limits limits{options_.max_stream_frame, options_.tcp_timeout, options_.tcp_header_timeout};
    auto accepted = std::make_shared<conn::Accepted>(std::move(socket), peer);
    Task task = spawn(strand_, conn::inbound(accepted, id, std::move(wrx), reports_tx_, limits,
                                             conn::Inbound{std::move(held), header_check_}));
    tasks_.add(task);
    conns_.insert_or_assign(id, Conn{std::move(wtx), task, std::move(accepted)});
    inbound_order_.push_back({id, ip, false, true});
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::publish_keys() {
    auto ids = engine_->key_ids();
    shared_->key_ids.store(std::make_shared<const std::vector<vostrel_proto::packet::KeyId>>(std::move(ids)));
    header_check_->store(std::make_shared<const vostrel_proto::packet::HeaderCheck>(engine_->header_check()));
}

template <class Tr, class Watch>
std::optional<typename Actor<Tr, Watch>::Stop> Actor<Tr, Watch>::request(Request&& r) {
    if (auto* c = std::get_if<Request::Close>(&r.v)) return Stop{std::move(c->reply)};
    const std::uint64_t now = clock_.now();
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Request::Join>) {
                const auto id = command(now, Command{Command::Join{std::move(x.addrs)}});
                pending_.insert_or_assign(id, Pending{Pending::Join{std::move(x.reply)}});
            } else if constexpr (std::is_same_v<T, Request::Leave>) {
                const auto id = command(now, Command{Command::Leave{}});
                pending_.insert_or_assign(id, Pending{Pending::Unit{std::move(x.reply)}});
            } else if constexpr (std::is_same_v<T, Request::SetMeta>) {
                const auto id = command(now, Command{Command::SetMeta{std::move(x.meta)}});
                pending_.insert_or_assign(id, Pending{Pending::Unit{std::move(x.reply)}});
            } else if constexpr (std::is_same_v<T, Request::Send>) {
                const bool behind = std::any_of(held_sends_.begin(), held_sends_.end(),
                                                [&](const Request::Send& s) { return s.to == x.to; });
                if (behind || engine_->send_waits(x.to, x.data)) {
                    // Callers that gave up leave in the flush below.
                    held_sends_.push_back(std::move(x));
                } else {
                    issue_send(now, std::move(x));
                }
            } else if constexpr (std::is_same_v<T, Request::Broadcast>) {
                const auto id = command(now, Command{Command::Broadcast{std::move(x.data)}});
                pending_.insert_or_assign(id, Pending{Pending::Unit{std::move(x.reply)}});
            } else if constexpr (std::is_same_v<T, Request::Keyring>) {
                auto parts = std::move(x.change).command();
                const auto id = command(now, std::move(parts.command));
                pending_.insert_or_assign(
                    id, Pending{Pending::Keyring{std::move(x.reply), parts.word, parts.id}});
                // Published before the answer, so a stream sealed with a new
                // key passes the first-frame check at once.
                publish_keys();
            }
        },
        r.v);
    flush(false);
    return std::nullopt;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::issue_send(std::uint64_t now, Request::Send&& x) {
    const auto id = command(now, Command{Command::Send{std::move(x.to), std::move(x.data), x.epoch}});
    pending_.insert_or_assign(id, Pending{Pending::Unit{std::move(x.reply)}});
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::release_sends() {
    releasing_ = true;
    const std::uint64_t now = clock_.now();
    std::deque<Request::Send> still;
    // Targets with a Send still held: one set, not a scan of `still` per
    // Send, so that thousands held for one busy member cost each flush a
    // pass, not its square. A deque keeps its elements in place as it grows.
    std::unordered_set<std::string_view> blocked;
    bool issued = false;
    for (auto& x : held_sends_) {
        if (x.reply.receiver_gone()) continue;
        if (blocked.contains(x.to) || engine_->send_waits(x.to, x.data)) {
            still.push_back(std::move(x));
            blocked.insert(still.back().to);
        } else {
            issue_send(now, std::move(x));
            issued = true;
        }
    }
    held_sends_ = std::move(still);
    if (issued) flush(false);
    releasing_ = false;
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::complete(Pending&& p, vostrel_core::event::CommandResult&& result) {
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Pending::Join>) {
                if (result) {
                    const auto* joined = std::get_if<CommandOutput::Joined>(&result->v);
                    x.reply.send(CountResult(joined ? static_cast<std::size_t>(joined->count) : 0));
                } else {
                    x.reply.send(vostrel_platform::unexpected(Error::from(result.error())));
                }
            } else if constexpr (std::is_same_v<T, Pending::Unit>) {
                if (result) x.reply.send(UnitResult());
                else x.reply.send(vostrel_platform::unexpected(Error::from(result.error())));
            } else if constexpr (std::is_same_v<T, Pending::Keyring>) {
                if (result) {
                    const std::string key = x.id.text();
                    const std::string_view word = x.word;
                    if (word == "installed")
                        VOSTREL_LOG(Info, "vostrel_net::actor", "keyring: installed key", ("key", key));
                    else if (word == "removed")
                        VOSTREL_LOG(Info, "vostrel_net::actor", "keyring: removed key", ("key", key));
                    else
                        VOSTREL_LOG(Info, "vostrel_net::actor", "keyring: now encrypting with key",
                                    ("key", key));
                    x.reply.send(UnitResult());
                } else {
                    VOSTREL_LOG(Warn, "vostrel_net::actor", "keyring: change refused", ("key", x.id.text()),
                                ("error", vostrel_core::event::text(result.error())));
                    x.reply.send(vostrel_platform::unexpected(Error::from(result.error())));
                }
            } else if constexpr (std::is_same_v<T, Pending::Rejoin>) {
                rejoin_in_flight_ = false;
                if (result && x.alone) {
                    VOSTREL_LOG(Info, "vostrel_net::actor", "rejoined the cluster through the seeds");
                } else if (result) {
                    VOSTREL_LOG(Debug, "vostrel_net::actor",
                                "push-pulled with seeds that were not live members");
                } else {
                    VOSTREL_LOG(Debug, "vostrel_net::actor", "rejoin failed; trying again later",
                                ("error", vostrel_core::event::text(result.error())));
                }
            }
        },
        p.v);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::rejoin_tick(std::uint64_t now) {
    if (options_.rejoin_interval.is_zero()) {
        rejoin_at_.reset();
        return;
    }
    rejoin_at_ = vostrel_core::next_on_grid(*rejoin_at_, now, options_.rejoin_interval);
    if (rejoin_in_flight_ || engine_->local_member().state == vostrel_proto::message::State::Left) return;
    const bool literal_only = std::all_of(options_.seeds.begin(), options_.seeds.end(),
                                          [](const seed::Seed& s) { return s.is_addr(); });
    if (literal_only) {
        std::vector<SockAddr> addrs;
        for (const auto& s : options_.seeds) addrs.push_back(std::get<seed::Seed::Addr>(s.v).addr);
        rejoin_resolved(std::move(addrs));
        return;
    }
    rejoin_in_flight_ = true;
    auto* rt = runtime_;
    tasks_.add(spawn(
        rt->executor(), [rt, seeds = options_.seeds, tx = rejoin_tx_]() mutable -> asio::awaitable<void> {
            // Class values go in as named locals (see the note on g++ 12 in DESIGN.md).
            seed::Lookup lookup = seed::system_lookup;
            auto resolved =
                co_await seed::resolve(*rt, std::move(seeds), vostrel_core::Duration::from_secs(5),
                                       seed::Mode::Rejoin, std::move(lookup));
            (void)tx.try_send(std::move(resolved.addrs));
        }));
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::rejoin_resolved(std::vector<SockAddr> addrs) {
    rejoin_in_flight_ = false;
    tasks_.reap();
    const auto& local = engine_->local_member();
    if (local.state == vostrel_proto::message::State::Left) return;
    // Seeds that are live members stay out, each found by one lookup, so a
    // node of a large cluster whose seeds are all in it pays nothing more.
    const bool local_live = vostrel_proto::message::is_live(local.state);
    const auto& table = engine_->table();
    std::vector<SockAddr> kept;
    for (const auto& a : addrs)
        if (!(local_live && a == local.addr) && !table.live_at(a)) kept.push_back(a);
    if (kept.empty()) return;
    // Alone: one live address among the local record and the table (two
    // live records at one address count once).
    std::optional<SockAddr> only;
    if (local_live) only = local.addr;
    bool alone = local_live;
    for (const auto& [name, e] : table.entries()) {
        if (!vostrel_proto::message::is_live(e.member.state)) continue;
        if (!only) {
            only = e.member.addr;
            alone = true;
        } else if (e.member.addr != *only) {
            alone = false;
            break;
        }
    }
    VOSTREL_LOG(Debug, "vostrel_net::actor", "rejoining seeds that are not live members",
                ("seeds", kept.size()), ("alone", alone));
    const auto id = command(clock_.now(), Command{Command::Join{std::move(kept)}});
    pending_.insert_or_assign(id, Pending{Pending::Rejoin{alone}});
    rejoin_in_flight_ = true;
    flush(false);
}

template <class Tr, class Watch>
void Actor<Tr, Watch>::teardown(bool failed) {
    // Waits still armed complete with an error and find no loop.
    if (waits_) {
        waits_->actor = nullptr;
        for (auto& q : waits_->queues) q.emit(asio::cancellation_type::terminal);
        runtime_->wakes().leave(wake_place_);
    }
    timer_.cancel();
    shared_->hub.close(failed);
    engine_.reset();
    // Outbound tasks still hold the transport until their abort lands; the
    // port must be free before the stop is answered all the same.
    if (transport_) transport_->close();
    transport_.reset();
    shared_.reset();
    requests_.close();
    reports_rx_.close();
    reports_tx_ = {};
    conns_.clear();
    inbound_order_.clear();
    budget_.reset();
    header_check_.reset();
    tasks_.abort_all();
    pending_.clear();
    held_sends_.clear();
    rejoin_rx_.close();
    rejoin_tx_ = {};
    scratch_.clear();
}

}  // namespace vostrel_net::actor
