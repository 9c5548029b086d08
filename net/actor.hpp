#pragma once
// The node's event loop: completion handlers on one strand per node that
// alone own the engine, both sockets, the table of open streams, the spawned
// tasks and the replies of commands in progress. Everything else reaches it
// through queues.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/node.hpp"
#include "net/budget.hpp"
#include "net/conn.hpp"
#include "net/error.hpp"
#include "net/events.hpp"
#include "net/refusals.hpp"
#include "net/runtime.hpp"
#include "net/seed.hpp"
#include "net/coro.hpp"
#include "net/tasks.hpp"

#include "net/transport.hpp"
#include "net/wake.hpp"

namespace vostrel_net {
template <class Area>
struct Peek;
}

namespace vostrel_net::actor {

using vostrel_core::io::StreamId;
using vostrel_core::member::Member;
using vostrel_platform::SockAddr;

// Engine time: nanoseconds since the node was spawned.
struct Clock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t now() const;
};

// The member list readers see: the local member first, then the table in
// name order, dead and left entries included until reclaimed. The table's
// members are kept in runs of consecutive names, each shared by every
// snapshot it is part of, so a new snapshot copies only the runs that hold
// a changed name and the pointers to the others: work in proportion to the
// change, not to the table.
struct Snapshot {
    // Members per run as built; a run that gained members is split again.
    static constexpr std::size_t RUN = 64;
    using Run = std::vector<Member>;

    Member local;
    std::vector<std::shared_ptr<const Run>> runs;
    std::size_t others = 0;  // members in the runs

    // Every member, the local one first.
    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        using reference = const Member&;
        using pointer = const Member*;
        iterator() = default;
        iterator(const Snapshot* s, std::size_t run, std::size_t at) : s_(s), run_(run), at_(at) {}
        const Member& operator*() const { return run_ == 0 ? s_->local : (*s_->runs[run_ - 1])[at_]; }
        const Member* operator->() const { return &**this; }
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        const Snapshot* s_ = nullptr;
        std::size_t run_ = 0;  // 0: the local member; else runs[run_ - 1]
        std::size_t at_ = 0;
    };
    iterator begin() const { return {this, 0, 0}; }
    iterator end() const { return {this, runs.size() + 1, 0}; }
    std::size_t size() const { return others + 1; }
    const Member& front() const { return local; }
    // The member of that name, the local one included; none when absent.
    const Member* find(std::string_view name) const;

    static Snapshot of(const vostrel_core::Node& engine);
    // The engine's members now, sharing with `before` every run that holds
    // none of the names the table lists as changed since `before` was built
    // (all of them when it lists none but says all changed).
    static Snapshot renewed(const Snapshot& before, const vostrel_core::Node& engine);
};

struct KeyChange {
    enum Op : std::uint8_t { Install = 0, Use = 1, Remove = 2 };
    Op op;
    vostrel_proto::packet::Key key;

    struct Parts {
        vostrel_core::Command command;
        const char* word;
        vostrel_proto::packet::KeyId id;
    };
    Parts command() &&;
};

using UnitResult = vostrel_platform::expected<void, Error>;
using CountResult = vostrel_platform::expected<std::size_t, Error>;
using UnitReply = coro::Oneshot<UnitResult>;
using CountReply = coro::Oneshot<CountResult>;

struct Request {
    struct Join {
        std::vector<SockAddr> addrs;
        CountReply::Sender reply;
    };
    struct Leave {
        UnitReply::Sender reply;
    };
    struct SetMeta {
        std::vector<std::uint8_t> meta;
        UnitReply::Sender reply;
    };
    struct Send {
        std::string to;
        std::vector<std::uint8_t> data;
        std::uint64_t epoch = 0;
        UnitReply::Sender reply;
    };
    struct Broadcast {
        std::vector<std::uint8_t> data;
        UnitReply::Sender reply;
    };
    struct Keyring {
        KeyChange change;
        UnitReply::Sender reply;
    };
    struct Close {
        coro::Oneshot<std::monostate>::Sender reply;
    };
    std::variant<Join, Leave, SetMeta, Send, Broadcast, Keyring, Close> v;
};

using Requests = coro::Channel<Request>;
inline constexpr std::size_t REQUEST_QUEUE = 256;

// What every handle reads without asking the loop.
struct Shared {
    explicit Shared(std::size_t event_buffer, std::shared_ptr<const Snapshot> snapshot,
                    std::shared_ptr<const std::vector<vostrel_proto::packet::KeyId>> key_ids)
        : hub(event_buffer), snapshot(std::move(snapshot)), key_ids(std::move(key_ids)) {}

    // The loop alone writes the counters, under the lock.
    mutable std::mutex stats_mu;
    vostrel_core::Stats stats;
    std::uint32_t local_health = 0;
    events::Hub hub;
    Cell<Snapshot> snapshot;
    Cell<std::vector<vostrel_proto::packet::KeyId>> key_ids;
};

struct Options {
    std::vector<seed::Seed> seeds;
    vostrel_core::Duration rejoin_interval;
    std::size_t max_stream_frame = 0;
    vostrel_core::Duration tcp_timeout;
    vostrel_core::Duration tcp_header_timeout;
    std::size_t max_inbound_streams = 0;
    std::size_t max_inbound_streams_per_ip = 0;
    // How much later than its deadline the loop may wake, to share another
    // loop's wake-up (0: never).
    std::chrono::nanoseconds wake_slack{0};
};

// The wake slack of a node: half its shortest round (the probe tick, a
// push-pull or reconnect round), at most 500 ms, so that no round is served
// so late that one of its grid is skipped; half a round lets any two loops'
// probe ticks meet, however they were drawn.
std::chrono::nanoseconds wake_slack(const vostrel_core::config::Config& cfg);
// Half of one interval, at most 500 ms.
std::chrono::nanoseconds wake_slack(vostrel_core::Duration interval);

struct Pending {
    struct Join {
        CountReply::Sender reply;
    };
    struct Unit {
        UnitReply::Sender reply;
    };
    struct Keyring {
        UnitReply::Sender reply;
        const char* word;
        vostrel_proto::packet::KeyId id;
    };
    struct Rejoin {
        bool alone = false;
    };
    std::variant<Join, Unit, Keyring, Rejoin> v;
};

struct Conn {
    conn::Writes::Sender writes;
    Task task;
    std::shared_ptr<conn::Accepted> accepted;  // inbound streams only
};

// A transport's outbound stream task; found by argument lookup, so a test's
// transport brings its own.
asio::awaitable<void> open_outbound(std::shared_ptr<transport::SocketTransport> transport,
                                    conn::Reports::Sender reports, conn::Writes::Receiver writes, SockAddr to,
                                    StreamId id, conn::Limits limits);

// The event loop, generic over the transport so that tests can drive it
// through a scripted one; the node runs it over SocketTransport, whose
// instantiation is compiled once in actor.cpp.
//
// Its turns run from completion handlers on its strand. Each source's wait
// stays armed across turns and is started again only once it completed, from
// memory of its own, so an idle wake-up allocates nothing, throws nothing
// and makes no system call that fails; a socket is read only after the
// reactor reported it ready, and then until it would block.
//
// Watch brackets each call into the engine with a Watch::Scope: nothing for
// the node, while a test or a benchmark can tell the engine's own costs from
// the loop's.
struct Unwatched {
    struct Scope {};
};

template <class Tr, class Watch = Unwatched>
class Actor {
    static_assert(transport::Transport<Tr>);

public:
    struct Parts {
        Runtime* runtime;
        vostrel_core::Node engine;
        std::shared_ptr<Tr> transport;
        std::shared_ptr<Shared> shared;
        Requests::Receiver requests;
        std::shared_ptr<conn::Budget> budget;
        std::shared_ptr<conn::HeaderCell> header_check;
        Options options;
        Clock clock;
        std::optional<std::uint64_t> rejoin_at;
    };
    explicit Actor(Parts p);

    // The strand run() must be spawned on: the loop's handlers and its
    // inbound streams' tasks run there too.
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // The loop; returns when it stops (Close, or every handle gone).
    static asio::awaitable<void> run(std::unique_ptr<Actor> self);

private:
    template <class Area>
    friend struct ::vostrel_net::Peek;

    using TimePoint = std::chrono::steady_clock::time_point;
    struct Stop {
        std::optional<coro::Oneshot<std::monostate>::Sender> reply;
    };
    // How the turns ended, for run(): a stop, or a fault.
    struct Ended {
        std::optional<Stop> stop;
        std::exception_ptr fault;
    };
    // The loop's sources; Next is the turn that follows one that did not
    // wait.
    enum Source : std::uint8_t { Udp, Listener, Reports, Requests, Rejoin, Timer, Next, SOURCES };
    // After the datagram socket, in the order a turn tests them: a turn
    // serves the first that holds something, and after a drain each serves
    // one, so that a flood of datagrams starves none of them.
    static constexpr Source OTHERS[] = {Reports, Listener, Requests, Rejoin};
    enum class Took : std::uint8_t { Nothing, One, Stop };
    struct Waits;
    struct Wake;
    struct QueueWake;
    // Sliced: a drain gave the worker back and goes on at the next turn.
    enum class Turn : std::uint8_t { Idle, Served, Sliced, Stopped };

    void begin();
    // Whether a queue may hold something: not while its wait is armed and
    // has not reported (an arrival completes the wait, and a turn follows).
    bool may_hold(Source s) const { return !armed_[s]; }
    void woke(Source s, std::uint64_t generation);
    void turns(bool waited);
    Turn turn();
    Turn end_turn();
    void arm_sockets();
    void sleep();
    wake::Deadlines deadlines() const;
    void yield();
    void end(Ended e);
    // One item of a source of OTHERS, if it holds one (a failed accept is
    // one); Stop, with stop_ set, when the loop is to stop.
    Took serve(Source s);
    // Whether the drain ended (false: its slice did, and it goes on).
    bool drain();
    enum class Received : std::uint8_t { Nothing, Datagram, Failed };
    Received receive();
    void after_drain();
    bool read_unreported();
    void datagram(std::span<const std::uint8_t> bytes, const SockAddr& from);
    void recv_failed(const std::error_code& ec);
    // A connection served or a failed accept: true; nothing waiting: false.
    bool take_connection();
    void flush(bool after_timer);
    void transmit(vostrel_core::io::Transmit&& t);
    void report(StreamId id, conn::Report&& r);
    void stream_event(StreamId id, vostrel_core::io::StreamEvent&& e);
    // Tells of traffic from this stream's or datagram's sender that the node
    // cannot open.
    void refused(StreamId id, const vostrel_proto::error::DecodeError& why);
    vostrel_core::event::CommandId command(std::uint64_t now, vostrel_core::Command&& c);
    void accept(asio::ip::tcp::socket socket, const SockAddr& peer);
    std::optional<Stop> request(Request&& r);
    void issue_send(std::uint64_t now, Request::Send&& x);
    void release_sends();
    void complete(Pending&& p, vostrel_core::event::CommandResult&& result);
    void rejoin_tick(std::uint64_t now);
    void rejoin_resolved(std::vector<SockAddr> addrs);
    void publish_counters();
    void publish_keys();
    void teardown(bool failed);

    Runtime* runtime_;
    std::optional<vostrel_core::Node> engine_;
    std::shared_ptr<Tr> transport_;
    std::shared_ptr<Shared> shared_;
    Requests::Receiver requests_;
    conn::Reports::Sender reports_tx_;
    conn::Reports::Receiver reports_rx_;
    std::map<StreamId, Conn> conns_;
    conn::InboundOrder inbound_order_;
    std::shared_ptr<conn::Budget> budget_;
    std::shared_ptr<conn::HeaderCell> header_check_;
    TaskSet tasks_;
    std::map<vostrel_core::event::CommandId, Pending> pending_;
    // Sends that would wait for room behind their member's stream wait
    // here, where a caller that gave up is seen: they are dropped unsent.
    std::deque<Request::Send> held_sends_;
    bool releasing_ = false;
    Options options_;
    coro::Channel<std::vector<SockAddr>>::Sender rejoin_tx_;
    coro::Channel<std::vector<SockAddr>>::Receiver rejoin_rx_;
    std::vector<events::Event> scratch_;
    Refusals refusals_;

    Clock clock_;
    std::optional<TimePoint> accept_pause_;
    std::optional<TimePoint> recv_pause_;
    std::optional<std::uint64_t> rejoin_at_;
    std::uint64_t next_inbound_ = 0;
    // What the loop last published: the snapshot and the engine's change
    // count it was built at.
    std::shared_ptr<const Snapshot> snapshot_;
    std::uint64_t published_changes_ = 0;
    bool rejoin_in_flight_ = false;

    // The waiting machinery. One strand, seen through two executor types.
    asio::strand<asio::io_context::executor_type> io_strand_;
    asio::strand<asio::any_io_executor> strand_;
    // Over the io_context's own executor: no type-erased executor to query
    // at every wait.
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                               asio::io_context::executor_type>
        timer_;
    std::shared_ptr<Waits> waits_;
    std::optional<typename coro::Oneshot<Ended>::Sender> ended_;
    std::array<bool, SOURCES> armed_{};
    // The reactor reported the socket ready and it has not yet would-blocked;
    // unknown at the start, so tried once.
    bool udp_ready_ = true;
    bool accept_ready_ = true;
    bool in_turns_ = false;
    bool draining_ = false;
    std::size_t drain_passes_ = 0;  // of the drain under way
    wake::Deadlines due_{};         // of the last turn
    wake::Deadlines timer_for_{};   // what the armed timer was planned for
    std::size_t wake_place_ = 0;    // on the runtime's board of planned wake-ups
    std::uint64_t timer_generation_ = 0;
    std::optional<Stop> stop_;
};

// The deadline of one turn's wait: the earliest of the engine time `at`
// (as an instant after `start`) and the two pauses; `now` + 365 days when
// `at` lies past the clock's range.
std::chrono::steady_clock::time_point turn_deadline(
    std::chrono::steady_clock::time_point start, std::uint64_t at,
    std::optional<std::chrono::steady_clock::time_point> accept_pause,
    std::optional<std::chrono::steady_clock::time_point> recv_pause,
    std::chrono::steady_clock::time_point now);

extern template class Actor<transport::SocketTransport>;

}  // namespace vostrel_net::actor
