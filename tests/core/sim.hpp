#pragma once
// An in-memory cluster: many engines, one virtual clock, datagrams routed by
// address with per-link loss, latency, partitions (both ways or one way) and
// impaired groups of links, and emulated streams that behave like the network
// node's (one frame each way, End when the peer closes unanswered, Failed when
// refused or cut). Every run is bounded, and
// one harness seed plus one seed per engine make a run repeat exactly. It
// holds thousands of engines: timers, addresses and links are indexed, so a
// step costs a logarithm of the cluster, not a walk over it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/node.hpp"

namespace vostrel_sim {

using vostrel_core::Command;
using vostrel_core::Node;
using vostrel_core::config::Config;
using vostrel_core::event::Event;
using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t SEC = 1'000 * MS;

struct Link {
    double loss = 0.0;           // probability a datagram is dropped
    std::uint64_t latency = MS;  // one-way delay
};

struct TimedEvent {
    std::uint64_t at;  // cluster clock
    Event event;
};

// What the harness saw, for repeatability checks and debugging.
struct TraceEntry {
    std::uint64_t at;
    std::size_t from;
    std::string what;  // "datagram", "drop", "connect", "frame", "end", ...
    std::string to;
    std::uint64_t digest;  // of the bytes carried, 0 when none
    friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

class Cluster {
public:
    explicit Cluster(std::uint64_t seed = 1);

    // Adds an engine at 10.a.b.c:7946, where a.b.c is n = index + 1 in
    // base 256 (10.0.0.<n> for the first 255), created now. Engine
    // seed and random bytes come from the harness unless given. `clock_ahead`
    // starts the engine's own clock that far ahead of the cluster clock.
    std::size_t add(const Config& config, std::string name, std::vector<std::uint8_t> meta = {},
                    std::optional<std::uint64_t> seed = {}, std::uint64_t clock_ahead = 0);
    static SockAddr addr_of(std::size_t index);

    Node& node(std::size_t i) { return *nodes_.at(i).engine; }
    const Node& node(std::size_t i) const { return *nodes_.at(i).engine; }
    std::size_t size() const { return nodes_.size(); }
    std::uint64_t now() const { return clock_; }
    // The engine's own time for node i.
    std::uint64_t local_now(std::size_t i) const { return clock_ + nodes_.at(i).ahead - nodes_.at(i).start; }

    Link& link(std::size_t from, std::size_t to) {
        return links_.try_emplace({from, to}, default_link_).first->second;
    }
    // Streams lose like datagrams when on: a connect fails and a frame cuts
    // its stream (the opener sees Failed) with the link's loss. Off, streams
    // are reliable, as TCP makes them.
    void set_stream_loss(bool on) { stream_loss_ = on; }
    void set_loss(double loss);  // every link
    void set_latency(std::uint64_t latency);
    // Nodes in different groups cannot reach each other; streams across cut.
    void partition(const std::vector<std::vector<std::size_t>>& groups);
    // Nodes in `from` cannot reach nodes in `to`; every other direction
    // stays open. A stream needs both directions, so those between the two
    // sets cut too.
    void partition_one_way(const std::vector<std::size_t>& from, const std::vector<std::size_t>& to);
    void heal();
    // Loss (on streams too when `streams`) and extra one-way latency on the
    // links whose two ends are both in `nodes`, on top of the links' own;
    // the largest loss and latency of those that cover a link apply. Returns
    // the id that lifts it.
    std::size_t impair(const std::vector<std::size_t>& nodes, double loss, bool streams,
                       std::uint64_t extra_latency);
    void unimpair(std::size_t id);
    void crash(std::size_t i);
    // A new life at node i's address: a fresh engine with a newer epoch, made
    // now; streams of the old life are gone, datagrams in flight still arrive.
    void restart(std::size_t i, const Config& config, std::vector<std::uint8_t> meta = {});
    bool reachable(std::size_t from, std::size_t to) const;
    bool connected(std::size_t a, std::size_t b) const { return reachable(a, b) && reachable(b, a); }

    // Every running engine learns every other running one as live and
    // counts as joined, without a message: the state a large cluster
    // reaches once its joins have merged and their gossip has drained,
    // which replaying the bootstrap would take hours of CPU to reach.
    void install_full_view();

    vostrel_core::event::CommandId command(std::size_t i, Command c);
    vostrel_core::event::CommandId join(std::size_t i, const std::vector<std::size_t>& seeds);
    // Hands raw bytes to node `to` as a datagram from `from` after `delay`;
    // a partition applies when `from` is a node's address.
    void inject(std::size_t to, const SockAddr& from, std::vector<std::uint8_t> bytes,
                std::uint64_t delay = 0);
    // Opens an inbound stream to node `to` from outside the cluster and hands
    // it one frame (without its length prefix) after `delay`; what the node
    // answers on it goes nowhere.
    void inject_frame(std::size_t to, const SockAddr& from, std::vector<std::uint8_t> frame,
                      std::uint64_t delay = 0);

    // One input: the earliest due timer or delivery. False when nothing is
    // scheduled at all.
    bool step();
    // Steps until the clock passes now + duration. A run that needs more
    // than max_steps steps throws std::runtime_error, so no test spins.
    void run_for(std::uint64_t duration, std::size_t max_steps = 5'000'000);
    // Steps until pred() holds or the next step would pass now + limit;
    // false when pred() still fails. Throws like run_for.
    bool run_until(const std::function<bool()>& pred, std::uint64_t limit, std::size_t max_steps = 5'000'000);
    std::size_t steps() const { return steps_; }

    const std::vector<TimedEvent>& events(std::size_t i) const { return nodes_.at(i).events; }
    // Events go to the sink, as they come out, instead of into events(i).
    void set_event_sink(std::function<void(std::size_t, Event&&)> sink) { sink_ = std::move(sink); }
    // Called after every engine call on node i, once its output is drained.
    void set_after_call(std::function<void(std::size_t)> f) { after_call_ = std::move(f); }
    void clear_events(std::size_t i) { nodes_.at(i).events.clear(); }
    const std::vector<TraceEntry>& trace() const { return trace_; }
    // Datagrams sent by node i (sealed bytes, destination), in order.
    const std::vector<std::pair<std::vector<std::uint8_t>, SockAddr>>& sent(std::size_t i) const {
        return nodes_.at(i).sent;
    }
    std::size_t datagrams_dropped() const { return dropped_; }
    // Bytes node i handed over: datagram payloads and stream frames.
    std::uint64_t bytes_sent(std::size_t i) const { return nodes_.at(i).bytes_sent; }
    // Off, the trace and the sent datagrams are not kept (large clusters).
    void keep_records(bool on) { records_ = on; }
    // CPU time spent inside engine calls while timing is on (benchmarks).
    void set_timing(bool on) { timing_ = on; }
    std::uint64_t engine_ns() const { return engine_ns_; }

    // Names of the live members node i sees, itself included, sorted.
    std::vector<std::string> view(std::size_t i) const;
    // True when every running node sees exactly the running nodes as live.
    bool converged() const;

private:
    struct SimNode {
        std::optional<Node> engine;
        SockAddr addr;
        std::uint64_t start = 0;  // cluster clock at creation
        std::uint64_t ahead = 0;
        bool down = false;
        std::uint64_t life = 0;
        std::vector<TimedEvent> events;
        std::vector<std::pair<std::vector<std::uint8_t>, SockAddr>> sent;
        std::uint64_t bytes_sent = 0;
        std::optional<std::uint64_t> timer;  // its key in timers_
    };
    struct Conn {
        std::size_t a, b;  // a opened it
        StreamId a_id, b_id;
        std::uint64_t a_life = 0, b_life = 0;
        bool a_done = false;   // a's side finished (ended, reported, failed)
        bool a_frame = false;  // a received its one frame
        bool b_frame = false;
        bool b_closed = false;
        bool dead = false;
    };
    enum class Kind { Datagram, Frame, Close, Failed };
    struct Delivery {
        std::uint64_t at;
        std::uint64_t seq;
        Kind kind;
        std::size_t to;
        SockAddr from;
        std::size_t conn = 0;
        bool to_opener = false;
        std::vector<std::uint8_t> bytes;
        friend bool operator>(const Delivery& x, const Delivery& y) {
            return x.at != y.at ? x.at > y.at : x.seq > y.seq;
        }
    };

    std::optional<std::size_t> index_of(const SockAddr& a) const;
    std::uint64_t timer_at(std::size_t i) const;
    void schedule(Delivery d);
    void drain(std::size_t i);
    void deliver(Delivery& d);
    // Without creating a link entry: an entry per pair would not fit.
    const Link& link_at(std::size_t from, std::size_t to) const;
    std::uint64_t latency(std::size_t from, std::size_t to) const;
    bool lose(std::size_t from, std::size_t to);
    bool lose_on_stream(std::size_t from, std::size_t to);
    struct Impairment {
        std::vector<bool> member;  // by node index
        double loss = 0.0;
        bool streams = false;
        std::uint64_t extra = 0;
        bool covers(std::size_t a, std::size_t b) const {
            return a < member.size() && b < member.size() && member[a] && member[b];
        }
    };
    void cut_streams();
    // Re-reads node i's deadline after the engine was called.
    void reindex_timer(std::size_t i);
    // The earliest timer on the cluster clock and its node, the lowest index
    // among those already due.
    std::optional<std::pair<std::uint64_t, std::size_t>> next_timer() const;
    // step() with next_timer() already looked up.
    bool step(const std::optional<std::pair<std::uint64_t, std::size_t>>& timer);
    void note(std::size_t from, std::string what, std::string to, const std::vector<std::uint8_t>& bytes);

    std::mt19937_64 rng_;
    std::vector<SimNode> nodes_;
    std::map<std::pair<std::size_t, std::size_t>, Link> links_;
    Link default_link_;
    // While cut: node -> group (NO_GROUP for a node that is in none). With
    // groups, only nodes of one group reach each other and a node in none
    // reaches no one; one way, group 0 cannot reach group 1.
    enum class Cut { None, Groups, OneWay };
    static constexpr std::uint32_t NO_GROUP = UINT32_MAX;
    Cut cut_ = Cut::None;
    std::vector<std::uint32_t> group_;
    std::uint32_t group_of(std::size_t i) const { return i < group_.size() ? group_[i] : NO_GROUP; }
    std::vector<Impairment> impairments_;
    std::vector<std::size_t> active_;  // ids of the impairments in force
    std::vector<Conn> conns_;
    std::map<std::pair<std::size_t, std::uint64_t>, std::size_t> conn_by_stream_;
    std::priority_queue<Delivery, std::vector<Delivery>, std::greater<>> queue_;
    std::uint64_t clock_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t next_inbound_ = 0;
    std::size_t steps_ = 0;
    std::size_t dropped_ = 0;
    std::vector<TraceEntry> trace_;
    template <class F>
    void timed(F&& f) const;

    bool records_ = true;
    bool timing_ = false;
    mutable std::uint64_t engine_ns_ = 0;
    bool stream_loss_ = false;
    std::function<void(std::size_t, Event&&)> sink_;
    std::function<void(std::size_t)> after_call_;
    std::set<std::pair<std::uint64_t, std::size_t>> timers_;  // running nodes only
};

}  // namespace vostrel_sim
