/*
 * Simulates a cluster of engines in one process on a single simulated clock. Each node owns an
 * engine, a 10.x.y.z address derived from its index, a lifetime counter and its timer entry. After
 * every call into an engine, drain pulls out what it produced: datagrams and stream frames become
 * Deliveries in a queue, streams become Conn records, and events go to the sink or to the node's
 * list. step advances the clock to the earliest engine deadline or delivery, and run_until and
 * run_for repeat it within limits. All randomness comes from rng_, so one seed replays the same
 * run.
 */
#include "sim.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace vostrel_core {

// Gives the simulator the engine's private member table and joined flag, which install_full_view
// writes directly.
template <>
struct Peek<struct SimView> {
    static table::Table& table(Node& n) { return n.table_; }
    static bool& joined(Node& n) { return n.joined_; }
};

}  // namespace vostrel_core

namespace vostrel_sim {

namespace {

// Fingerprints payloads for the trace kept by note; note records empty payloads as 0 without
// hashing them.
std::uint64_t digest(const std::vector<std::uint8_t>& b) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (auto c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// Every draw the cluster makes comes from this one generator, in call order: engine seeds when
// none is given, loss draws and restart seeds. Reordering calls changes the run.
Cluster::Cluster(std::uint64_t seed) : rng_(seed) {}

namespace {

// Counts only this thread's CPU time, in nanoseconds; for example 2 s and 5 ns gives 2000000005.
std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

}  // namespace

// Const so that timer_at can use it, which means engine_ns_ is written from a const method; only
// the engine calls themselves are charged.
template <class F>
void Cluster::timed(F&& f) const {
    if (!timing_) return f();
    // CPU time, not wall time: a loaded machine must not inflate the figure.
    const std::uint64_t t0 = thread_cpu_ns();
    f();
    engine_ns_ += thread_cpu_ns() - t0;
}

namespace {

// The engine's random bytes follow from its seed, so a run repeats.
Node make_engine(const Config& config, vostrel_core::Identity id, std::uint64_t now, std::uint64_t seed) {
    std::array<std::uint8_t, 32> random;
    // The byte generator's seed is the engine seed XORed with a fixed constant, so the 32 bytes
    // depend only on that seed.
    std::mt19937_64 bytes_rng(seed ^ 0x9E3779B97F4A7C15ull);
    for (auto& b : random) b = static_cast<std::uint8_t>(bytes_rng());
    auto engine = Node::create(config, std::move(id), now, seed, random);
    if (!engine) throw std::runtime_error("sim: engine refused its config: " + engine.error().text());
    return std::move(*engine);
}

}  // namespace

SockAddr Cluster::addr_of(std::size_t index) {
    if (index >= (std::size_t(1) << 24) - 1) throw std::out_of_range("sim: no address for that many engines");
    const std::size_t n = index + 1;
    return SockAddr::v4({10, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}, 7946);
}

// The engine's local clock starts at clock_ahead while the node's start is the cluster clock, and
// timer_at converts between the two. With no seed given, one draw is taken from rng_. The drain
// right after creation collects what the new engine produced and registers its first deadline.
std::size_t Cluster::add(const Config& config, std::string name, std::vector<std::uint8_t> meta,
                         std::optional<std::uint64_t> seed, std::uint64_t clock_ahead) {
    const std::size_t i = nodes_.size();
    SimNode n;
    n.addr = addr_of(i);
    n.start = clock_;
    n.ahead = clock_ahead;
    n.engine.emplace(make_engine(config, {std::move(name), std::move(meta), n.addr, 1'700'000'000'000ull + i},
                                 clock_ahead, seed ? *seed : rng_()));
    nodes_.push_back(std::move(n));
    drain(i);
    return i;
}

// Overwrites the default and every per-pair link, so any earlier per-pair loss is replaced.
void Cluster::set_loss(double loss) {
    default_link_.loss = loss;
    for (auto& [k, l] : links_) l.loss = loss;
}

void Cluster::set_latency(std::uint64_t latency) {
    default_link_.latency = latency;
    for (auto& [k, l] : links_) l.latency = latency;
}

// A down node at either end blocks everything. Under Groups, a node listed in no group reaches
// nobody. Under OneWay, only traffic from group 0 to group 1 is blocked; the reverse direction and
// unlisted nodes pass.
bool Cluster::reachable(std::size_t from, std::size_t to) const {
    if (nodes_.at(from).down || nodes_.at(to).down) return false;
    switch (cut_) {
        case Cut::None: return true;
        case Cut::Groups: {
            const auto a = group_of(from);
            return a != NO_GROUP && a == group_of(to);
        }
        case Cut::OneWay: return !(group_of(from) == 0 && group_of(to) == 1);
    }
    return true;
}

// Only the opener hears of the break, at the current clock, and only once because a_done is set;
// the accepting side gets no event.
void Cluster::cut_streams() {
    // Streams across the cut break: the opener sees Failed.
    for (std::size_t c = 0; c < conns_.size(); ++c) {
        auto& conn = conns_[c];
        if (conn.dead || connected(conn.a, conn.b)) continue;
        conn.dead = true;
        if (!conn.a_done) {
            conn.a_done = true;
            Delivery d{clock_, 0, Kind::Failed, conn.a, {}, c, true, {}};
            schedule(std::move(d));
        }
    }
}

// A node listed in two groups ends up in the later one; an index beyond the current node count
// throws from at().
void Cluster::partition(const std::vector<std::vector<std::size_t>>& groups) {
    group_.assign(nodes_.size(), NO_GROUP);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (auto n : groups[g]) group_.at(n) = std::uint32_t(g);
    cut_ = Cut::Groups;
    cut_streams();
}

// Nodes in both lists end up in group 1.
void Cluster::partition_one_way(const std::vector<std::size_t>& from, const std::vector<std::size_t>& to) {
    group_.assign(nodes_.size(), NO_GROUP);
    for (auto n : from) group_.at(n) = 0;
    for (auto n : to) group_.at(n) = 1;
    cut_ = Cut::OneWay;
    cut_streams();
}

// Impairments stay active, and streams killed by the cut stay dead.
void Cluster::heal() {
    cut_ = Cut::None;
    group_.clear();
}

// The returned id indexes impairments_, which only grows, so ids stay valid. Unimpair only drops
// the id from the active list.
std::size_t Cluster::impair(const std::vector<std::size_t>& nodes, double loss, bool streams,
                            std::uint64_t extra_latency) {
    Impairment imp;
    imp.member.assign(nodes_.size(), false);
    for (auto n : nodes) imp.member.at(n) = true;
    imp.loss = loss;
    imp.streams = streams;
    imp.extra = extra_latency;
    impairments_.push_back(std::move(imp));
    active_.push_back(impairments_.size() - 1);
    return impairments_.size() - 1;
}

void Cluster::unimpair(std::size_t id) {
    active_.erase(std::remove(active_.begin(), active_.end(), id), active_.end());
}

std::optional<std::size_t> Cluster::index_of(const SockAddr& a) const {
    if (!a.is_v4() || a.ip[0] != 10) return std::nullopt;
    const std::size_t n = (std::size_t(a.ip[1]) << 16) | (std::size_t(a.ip[2]) << 8) | a.ip[3];
    if (n == 0 || n > nodes_.size() || nodes_[n - 1].addr != a) return std::nullopt;
    return n - 1;
}

// The engine object is kept, so restart can read its name and epoch; deliveries still queued for
// it are discarded in deliver, and reindex_timer skips it while down.
void Cluster::crash(std::size_t i) {
    auto& n = nodes_.at(i);
    n.down = true;
    if (n.timer) timers_.erase({*n.timer, i});
    n.timer.reset();
}

// Every stream touching the node dies, and only the stream mappings keyed by this node are erased.
// The new epoch is the old one plus 1 plus the time run in MS units: epoch 1000 after 5000 MS
// gives 6001, always above the old epoch. ++life makes deliveries meant for the old engine fail
// their lifetime check, and the new engine's local clock starts at 0.
void Cluster::restart(std::size_t i, const Config& config, std::vector<std::uint8_t> meta) {
    auto& n = nodes_.at(i);
    if (n.timer) timers_.erase({*n.timer, i});
    n.timer.reset();
    for (auto& c : conns_)
        if (c.a == i || c.b == i) c.dead = c.a_done = true;
    for (auto it = conn_by_stream_.begin(); it != conn_by_stream_.end();)
        it = it->first.first == i ? conn_by_stream_.erase(it) : std::next(it);
    const std::string name = n.engine->local_member().name;
    const std::uint64_t epoch = n.engine->local_member().epoch + 1 + (clock_ - n.start) / MS;
    n.start = clock_;
    n.ahead = 0;
    n.down = false;
    ++n.life;
    Node engine = make_engine(config, {name, std::move(meta), n.addr, epoch}, 0, rng_());
    n.engine.reset();
    n.engine.emplace(std::move(engine));
    drain(i);
}

const Link& Cluster::link_at(std::size_t from, std::size_t to) const {
    const auto it = links_.find({from, to});
    return it == links_.end() ? default_link_ : it->second;
}

// Impairment extras do not add: with 50 and 80 active on the pair, 80 is added to the link's
// latency.
std::uint64_t Cluster::latency(std::size_t from, std::size_t to) const {
    std::uint64_t extra = 0;
    for (auto k : active_)
        if (impairments_[k].covers(from, to)) extra = std::max(extra, impairments_[k].extra);
    return link_at(from, to).latency + extra;
}

// Takes one draw for every call, even when p is 0.
bool Cluster::lose(std::size_t from, std::size_t to) {
    double p = link_at(from, to).loss;
    for (auto k : active_)
        if (impairments_[k].covers(from, to)) p = std::max(p, impairments_[k].loss);
    return std::bernoulli_distribution(p)(rng_);
}

// Streams are lossy only if stream_loss_ is set or some active impairment marked for streams
// covers the pair; the link loss counts only under stream_loss_.
bool Cluster::lose_on_stream(std::size_t from, std::size_t to) {
    // Without stream loss no draw is taken, so runs without it keep their
    // sequence of draws.
    bool on = stream_loss_;
    double p = stream_loss_ ? link_at(from, to).loss : 0.0;
    for (auto k : active_)
        if (impairments_[k].streams && impairments_[k].covers(from, to)) {
            on = true;
            p = std::max(p, impairments_[k].loss);
        }
    return on && std::bernoulli_distribution(p)(rng_);
}

// n.timer mirrors this node's (deadline, index) entry in timers_, so it can be found and moved;
// crash and restart rely on it to erase the entry.
void Cluster::reindex_timer(std::size_t i) {
    auto& n = nodes_[i];
    if (n.down) return;
    const std::uint64_t at = timer_at(i);
    if (n.timer == at) return;
    // Nearly every call moves the deadline: the set's node is reused.
    if (n.timer) {
        auto entry = timers_.extract({*n.timer, i});
        entry.value().first = at;
        timers_.insert(std::move(entry));
    } else {
        timers_.insert({at, i});
    }
    n.timer = at;
}

// When deadlines are overdue, the result is the current clock and the lowest overdue index, not
// the earliest deadline. With clock 100 and entries (90,5), (95,2), (120,1), the result is
// (100,2).
std::optional<std::pair<std::uint64_t, std::size_t>> Cluster::next_timer() const {
    if (timers_.empty()) return std::nullopt;
    auto it = timers_.begin();
    if (it->first > clock_) return *it;
    // Every deadline already passed is due now; the lowest index goes first.
    std::size_t lowest = it->second;
    for (; it != timers_.end() && it->first <= clock_; ++it) lowest = std::min(lowest, it->second);
    return std::pair{clock_, lowest};
}

// The engine sees its own local time, and the drain collects what the command produced.
vostrel_core::event::CommandId Cluster::command(std::size_t i, Command c) {
    const auto id = nodes_.at(i).engine->command(local_now(i), std::move(c));
    drain(i);
    return id;
}

// Skips the join protocol: each running engine's table gets the record of every other running peer
// whose own state is Alive and that it does not already hold, stamped with its local time. Every
// running engine is then marked joined.
void Cluster::install_full_view() {
    using P = vostrel_core::Peek<vostrel_core::SimView>;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].down) continue;
        Node& engine = *nodes_[i].engine;
        auto& table = P::table(engine);
        for (std::size_t j = 0; j < nodes_.size(); ++j) {
            if (j == i || nodes_[j].down) continue;
            const auto& peer = nodes_[j].engine->local_member();
            if (peer.state != vostrel_proto::message::State::Alive || table.find(peer.name)) continue;
            vostrel_core::table::Entry e;
            e.member = peer;
            e.changed = local_now(i);
            table.insert(std::move(e));
        }
        P::joined(engine) = true;
    }
}

// Seeds are node indexes, turned into addresses with addr_of.
vostrel_core::event::CommandId Cluster::join(std::size_t i, const std::vector<std::size_t>& seeds) {
    Command::Join j;
    for (auto s : seeds) j.seeds.push_back(addr_of(s));
    return command(i, Command{std::move(j)});
}

// No loss is drawn and no reachability is checked here; in deliver, a cut drops the datagram only
// when `from` maps to a node.
void Cluster::inject(std::size_t to, const SockAddr& from, std::vector<std::uint8_t> bytes,
                     std::uint64_t delay) {
    schedule(Delivery{clock_ + delay, 0, Kind::Datagram, to, from, 0, false, std::move(bytes)});
}

// Only the accepting side is mapped in conn_by_stream_. Both lifetimes are the current one, so a
// restart before delivery drops the frame.
void Cluster::inject_frame(std::size_t to, const SockAddr& from, std::vector<std::uint8_t> frame,
                           std::uint64_t delay) {
    // The opener's side is this node itself, finished at once, so that
    // nothing the node writes back is delivered anywhere.
    Conn c;
    c.a = to;
    c.a_id = StreamId{UINT64_MAX >> 1};
    c.a_done = true;
    c.b = to;
    c.b_id = StreamId::inbound(next_inbound_++);
    c.a_life = c.b_life = nodes_.at(to).life;
    const std::size_t ci = conns_.size();
    conns_.push_back(c);
    conn_by_stream_[{to, c.b_id.value}] = ci;
    schedule(Delivery{clock_ + delay, 0, Kind::Frame, to, from, ci, false, std::move(frame)});
}

// seq stamps insertion order, so deliveries due at the same time leave in the order they were
// scheduled.
void Cluster::schedule(Delivery d) {
    d.seq = seq_++;
    queue_.push(std::move(d));
}

// Does nothing unless records_ is set.
void Cluster::note(std::size_t from, std::string what, std::string to,
                   const std::vector<std::uint8_t>& bytes) {
    if (!records_) return;
    trace_.push_back({clock_, from, std::move(what), std::move(to), bytes.empty() ? 0 : digest(bytes)});
}

// Must follow every call into an engine, or its output, events and deadline are never seen.
void Cluster::drain(std::size_t i) {
    auto& self = nodes_.at(i);
    while (auto t = self.engine->poll_transmit()) {
        std::visit(
            [&](auto& x) {
                using T = std::decay_t<decltype(x)>;
                using vostrel_core::io::Transmit;
                if constexpr (std::is_same_v<T, Transmit::Datagram>) {
                    self.bytes_sent += x.payload.size();
                    if (records_) self.sent.emplace_back(x.payload, x.to);
                    // A loss draw is taken for every datagram to a known node, even one that is
                    // unreachable.
                    const auto to = index_of(x.to);
                    const bool lost = to && lose(i, *to);
                    if (!to || !reachable(i, *to) || lost) {
                        ++dropped_;
                        if (records_) note(i, "drop", x.to.to_string(), x.payload);
                        return;
                    }
                    if (records_) note(i, "datagram", x.to.to_string(), x.payload);
                    schedule(Delivery{clock_ + latency(i, *to), 0, Kind::Datagram, *to, self.addr, 0, false,
                                      std::move(x.payload)});
                } else if constexpr (std::is_same_v<T, Transmit::Connect>) {
                    if (records_) note(i, "connect", x.to.to_string(), {});
                    const auto to = index_of(x.to);
                    Conn c;
                    c.a = i;
                    c.a_id = x.stream;
                    // An unknown address points the connection at the opener itself; the attempt
                    // then fails 1 MS later.
                    c.b = to ? *to : i;
                    c.b_id = StreamId::inbound(next_inbound_++);
                    c.a_life = self.life;
                    c.b_life = to ? nodes_[*to].life : 0;
                    const std::size_t ci = conns_.size();
                    conns_.push_back(c);
                    conn_by_stream_[{i, x.stream.value}] = ci;
                    // The stream loss draw is taken only when the pair is connected.
                    if (!to || !connected(i, *to) || lose_on_stream(i, *to)) {
                        conns_[ci].dead = true;
                        conns_[ci].a_done = true;
                        schedule(Delivery{clock_ + MS, 0, Kind::Failed, i, {}, ci, true, {}});
                        return;
                    }
                    conn_by_stream_[{*to, c.b_id.value}] = ci;
                } else if constexpr (std::is_same_v<T, Transmit::StreamFrame>) {
                    self.bytes_sent += x.bytes.size();
                    if (records_) note(i, "frame", x.stream.debug(), x.bytes);
                    auto it = conn_by_stream_.find({i, x.stream.value});
                    if (it == conn_by_stream_.end()) return;
                    auto& c = conns_[it->second];
                    if (c.dead) return;
                    // Both the node and the id must match, since a connection made by inject_frame
                    // has the same node at both ends.
                    const bool from_opener = c.a == i && c.a_id == x.stream;
                    const std::size_t to = from_opener ? c.b : c.a;
                    if (lose_on_stream(i, to)) {
                        // A lost frame cuts the stream, as a reset would.
                        c.dead = true;
                        if (!c.a_done) {
                            c.a_done = true;
                            schedule(Delivery{
                                clock_ + latency(i, to), 0, Kind::Failed, c.a, {}, it->second, true, {}});
                        }
                        return;
                    }
                    // Strip the length prefix: the driver hands whole frames.
                    x.bytes.erase(x.bytes.begin(), x.bytes.begin() + 4);
                    schedule(Delivery{clock_ + latency(i, to), 0, Kind::Frame, to, self.addr, it->second,
                                      !from_opener, std::move(x.bytes)});
                } else if constexpr (std::is_same_v<T, Transmit::EndStream>) {
                    if (records_) note(i, "end", x.stream.debug(), {});
                    auto it = conn_by_stream_.find({i, x.stream.value});
                    if (it == conn_by_stream_.end()) return;
                    auto& c = conns_[it->second];
                    const bool from_opener = c.a == i && c.a_id == x.stream;
                    // An end from the opener is passed to the accepting side unless the stream is
                    // dead; an end from the accepting side reaches the opener at most once,
                    // guarded by b_closed.
                    if (from_opener) {
                        // The opener's task finishes once its writes are out.
                        c.a_done = true;
                        if (!c.dead)
                            schedule(Delivery{clock_ + latency(i, c.b),
                                              0,
                                              Kind::Close,
                                              c.b,
                                              self.addr,
                                              it->second,
                                              false,
                                              {}});
                    } else if (!c.dead && !c.b_closed) {
                        c.b_closed = true;
                        schedule(Delivery{
                            clock_ + latency(i, c.a), 0, Kind::Close, c.a, self.addr, it->second, true, {}});
                    }
                }
            },
            t->v);
    }
    // With a sink set, events are handed over and not stored on the node.
    while (auto e = self.engine->poll_event()) {
        if (sink_) sink_(i, std::move(*e));
        else self.events.push_back({clock_, std::move(*e)});
    }
    reindex_timer(i);
    if (after_call_) after_call_(i);
}

// Deliveries to a down node are dropped without a drain. The engine is given its own local time.
void Cluster::deliver(Delivery& d) {
    auto& target = nodes_.at(d.to);
    if (target.down) return;
    const std::uint64_t t = local_now(d.to);
    switch (d.kind) {
        case Kind::Datagram:
            if (cut_ != Cut::None) {
                const auto from = index_of(d.from);
                if (from && !reachable(*from, d.to)) {
                    // Sent before the cut, arriving after it.
                    ++dropped_;
                    note(*from, "drop", target.addr.to_string(), d.bytes);
                    return;
                }
            }
            timed([&] { target.engine->handle_datagram(t, d.from, d.bytes); });
            break;
        case Kind::Frame: {
            auto& c = conns_[d.conn];
            // A frame meant for an earlier lifetime of the target is dropped, and each side reads
            // at most one frame.
            if (c.dead || target.life != (d.to_opener ? c.a_life : c.b_life)) return;
            if (d.to_opener) {
                if (c.a_frame || c.a_done) return;  // one frame, then reading stops
                c.a_frame = true;
                timed([&] {
                    target.engine->handle_stream(
                        t, c.a_id,
                        vostrel_core::io::StreamEvent{vostrel_core::io::StreamEvent::Data{d.bytes}});
                });
            } else {
                if (c.b_frame) return;
                c.b_frame = true;
                timed([&] {
                    target.engine->handle_stream(
                        t, c.b_id,
                        vostrel_core::io::StreamEvent{vostrel_core::io::StreamEvent::Data{d.bytes}});
                });
            }
            break;
        }
        case Kind::Close: {
            auto& c = conns_[d.conn];
            // A Close to the accepting side changes nothing beyond the drain that follows.
            if (target.life != (d.to_opener ? c.a_life : c.b_life)) return;
            // The peer closed before answering: a clean end, unanswered.
            if (d.to_opener && !c.a_frame && !c.a_done && !c.dead) {
                c.a_done = true;
                timed([&] {
                    target.engine->handle_stream(
                        t, c.a_id, vostrel_core::io::StreamEvent{vostrel_core::io::StreamEvent::End{}});
                });
            }
            break;
        }
        case Kind::Failed: {
            auto& c = conns_[d.conn];
            // Only the lifetime is checked, since every Failed is scheduled together with marking
            // the stream dead.
            if (target.life != c.a_life) return;
            timed([&] {
                target.engine->handle_stream(
                    t, c.a_id, vostrel_core::io::StreamEvent{vostrel_core::io::StreamEvent::Failed{}});
            });
            break;
        }
    }
    // Collects what the delivery made the engine produce.
    drain(d.to);
}

// With local deadline 5000, start 2000 and ahead 1000, the cluster deadline is 6000. The 128-bit
// sum avoids overflow, and the result is clamped to [0, UINT64_MAX].
std::uint64_t Cluster::timer_at(std::size_t i) const {
    // Engine deadlines are on the engine's own clock: cluster = local + start - ahead.
    const auto& n = nodes_[i];
    std::uint64_t deadline = 0;
    timed([&] { deadline = n.engine->poll_timeout(); });
    const __int128 at = (__int128)deadline + n.start - n.ahead;
    return at < 0 ? 0 : at > (__int128)UINT64_MAX ? UINT64_MAX : std::uint64_t(at);
}

bool Cluster::step() { return step(next_timer()); }

// An engine deadline wins a tie with a delivery. A deadline of UINT64_MAX means nothing is
// scheduled there, so no step is taken.
bool Cluster::step(const std::optional<std::pair<std::uint64_t, std::size_t>>& timer) {
    const bool have_delivery = !queue_.empty();
    if (!timer && !have_delivery) return false;
    ++steps_;
    if (timer && (!have_delivery || timer->first <= queue_.top().at)) {
        if (timer->first == UINT64_MAX) return false;
        clock_ = timer->first;
        timed([&] { nodes_[timer->second].engine->handle_timeout(local_now(timer->second)); });
        drain(timer->second);
        return true;
    }
    // Only the bytes are moved out; the order depends on `at` and `seq`.
    Delivery d = std::move(const_cast<Delivery&>(queue_.top()));
    queue_.pop();
    // The clock never goes back, even for a delivery scheduled before the current time.
    clock_ = std::max(clock_, d.at);
    deliver(d);
    return true;
}

// Afterwards the clock stands at least at the end of the period, even when nothing happened in it;
// the end saturates at UINT64_MAX.
void Cluster::run_for(std::uint64_t duration, std::size_t max_steps) {
    const std::uint64_t until = clock_ + std::min(duration, UINT64_MAX - clock_);
    run_until([] { return false; }, duration, max_steps);
    clock_ = std::max(clock_, until);
}

// The predicate is checked before every step and once more when the run stops. It stops when the
// next timer or delivery lies beyond the limit. With max_steps 3, three steps run and a fourth due
// within the limit throws.
bool Cluster::run_until(const std::function<bool()>& pred, std::uint64_t limit, std::size_t max_steps) {
    const std::uint64_t until = clock_ + std::min(limit, UINT64_MAX - clock_);
    for (std::size_t n = 0;; ++n) {
        if (pred()) return true;
        // Peek: do not step past the limit.
        const auto timer = next_timer();
        std::optional<std::uint64_t> next;
        if (timer) next = timer->first;
        if (!queue_.empty()) next = next ? std::min(*next, queue_.top().at) : queue_.top().at;
        if (!next || *next > until) return pred();
        // Only a run that needs one step more than allowed is refused.
        if (n == max_steps) throw std::runtime_error("sim: run exceeded its step bound");
        if (!step(timer)) return pred();
    }
}

// Names are sorted, so the order members() returns them in does not matter.
std::vector<std::string> Cluster::view(std::size_t i) const {
    std::vector<std::string> out;
    for (const auto& m : nodes_.at(i).engine->members()) out.push_back(m.name);
    std::sort(out.begin(), out.end());
    return out;
}

// True when every running engine's view equals the sorted names of all running engines; with none
// running, it is true.
bool Cluster::converged() const {
    std::vector<std::string> up;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!nodes_[i].down) up.push_back(nodes_[i].engine->local_member().name);
    std::sort(up.begin(), up.end());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!nodes_[i].down && view(i) != up) return false;
    return true;
}

}  // namespace vostrel_sim
