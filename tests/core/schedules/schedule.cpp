/*
 * Drives one seeded, randomized run of the simulated cluster and collects each broken invariant.
 * run picks a size, keying, timings and an optional second cluster, then queues timed work:
 * staggered starts and joins, random actions at exponentially spaced moments, and a scan of every
 * engine each minute. settle pops timers in time order, and before each one advance_to moves the
 * cluster clock there, handing command completions to finish_commands so each purpose takes effect
 * at its own simulated time. Every event, start, stop, fault and send is reported to one
 * Invariants object. After the active phase every fault is healed, the anchors are started again,
 * and the run waits for the engines to agree and to stay in agreement.
 */
#include "schedule.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>

#include "config_support.hpp"
#include "sim.hpp"

namespace vostrel_sim {

namespace {

namespace core = vostrel_core;
using core::Command;
using core::Duration;
using core::config::Config;
using core::event::CommandId;
using core::event::Event;
using vostrel_proto::packet::Key;
using vostrel_proto::message::State;

// new_join stops once names_ reaches MAX_ENGINES, and run clamps its initial size to these bounds.
constexpr std::size_t MAX_ENGINES = 200;
constexpr std::size_t MIN_ENGINES = 3;

// config_of passes keyed as true for cluster 1, so the other cluster always runs keyed.
Config timings(bool keyed, bool local) {
    Config c = core::config::test_config(keyed);
    if (local) {
        // The local preset: a cluster on one host.
        c.probe_interval = Duration::from_millis(200);
        c.probe_timeout = Duration::from_millis(100);
        c.tcp_fallback_ping = false;
        c.suspicion_mult = 3;
        c.push_pull_interval = Duration::from_secs(15);
    }
    return c;
}

// Uses 32 draws of rng_, one byte from each, so any added call shifts every later draw of the same
// seed.
Key key_from(std::mt19937_64& rng) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = std::uint8_t(rng());
    return Key::from_bytes(b);
}

// Timers due at the same time run in the order they were scheduled, by seq. With std::greater the
// priority queue pops the earliest first.
struct Timer {
    std::uint64_t at;
    std::uint64_t seq;
    std::function<void()> run;
    friend bool operator>(const Timer& a, const Timer& b) {
        return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
};

// Holds the whole state of one seeded run: the draws, the cluster, the harness's view of each
// engine, the faults in force and the timer queue.
class Run {
public:
    Run(std::uint64_t seed, unsigned minutes, std::ostream* log, std::string follow)
        : seed_(seed),
          minutes_(minutes),
          log_(log),
          follow_(std::move(follow)),
          rng_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull),
          cl_(seed) {}

    RunResult run();

private:
    enum class Purpose { Join, Rejoin, Leave, Send, Key, Other };
    // The harness's view of one engine index, kept apart from what the engine itself believes.
    struct Info {
        unsigned cluster = 0;  // 0 the main cluster, 1 the one without a common key
        bool up = false;
        bool leaving = false;
        std::uint64_t life = 0;  // the harness's count of lives at this node
        bool rejoining = false;
        std::map<CommandId, std::pair<Purpose, std::uint64_t>> pending;  // id -> what for, message id
    };

    // Draws.
    std::uint64_t below(std::uint64_t n) {
        // A bound of 0 returns 0 without drawing. Otherwise the range is 0 to n - 1. The standard
        // distributions are implementation-defined, so a seed replays only with the same standard
        // library.
        return n ? std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_) : 0;
    }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Spreads values evenly over orders of magnitude: for 2 s to 180 s, half the draws fall below
    // about 19 s.
    std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
        return std::uint64_t(std::exp(uniform(std::log(double(lo)), std::log(double(hi)))));
    }
    std::vector<std::uint8_t> meta();
    std::vector<std::size_t> pick(const std::vector<std::size_t>& from, std::size_t k);

    // seq_ grows with each call, which gives the tie order for timers due at the same time.
    void at(std::uint64_t t, std::function<void()> f) { timers_.push(Timer{t, seq_++, std::move(f)}); }
    void finish_commands();
    void say(const std::string& what);
    void follow(std::size_t i, const Event& e);
    void advance_to(std::uint64_t t);
    void settle();

    // Lives and commands.
    Config config_of(unsigned cluster) const;
    std::size_t add(unsigned cluster);
    void began(std::size_t i);
    void ended(std::size_t i);
    CommandId command(std::size_t i, Command c, Purpose p, std::uint64_t message = 0);
    void join(std::size_t i, std::vector<std::size_t> seeds, Purpose p);
    void arm_rejoin(std::size_t i);
    void rejoin(std::size_t i);
    void count_hours();
    std::vector<std::size_t> up(unsigned cluster, bool leaving_too = false) const;
    std::vector<std::size_t> everyone() const;
    // Every engine of a cluster is configured with its first three as
    // seeds; the other cluster's engines also list the main cluster's.
    std::vector<std::size_t> seeds_of(unsigned cluster) const {
        std::vector<std::size_t> v = anchors_[cluster];
        if (cluster == 1) v.insert(v.end(), anchors_[0].begin(), anchors_[0].end());
        return v;
    }

    // The schedule.
    void action();
    void crash();
    void restart(std::optional<std::size_t> which = {});
    void leave();
    void new_join();
    void partition();
    void impair(bool latency);
    void set_meta();
    void send();
    void broadcast();
    void rotate_keys();
    void foreign_join();
    void fault(std::vector<std::size_t> nodes, std::uint64_t duration, std::string what,
               std::function<void()> heal);
    void heal_all();
    std::uint64_t quiet_bound() const;

    std::uint64_t seed_;
    unsigned minutes_;
    std::ostream* log_;
    std::string follow_;
    std::uint32_t followed_incarnation_ = UINT32_MAX;
    std::mt19937_64 rng_;
    Cluster cl_;
    std::unique_ptr<Invariants> inv_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t seq_ = 0;

    bool keyed_ = false, local_ = false;
    std::vector<Key> ring_;  // the main cluster's keys, primary first
    Key foreign_key_ = Key::from_bytes(std::array<std::uint8_t, 32>{});
    std::vector<Info> info_;
    std::vector<std::size_t> anchors_[2];  // every engine of a cluster rejoins through these
    std::size_t names_ = 0;
    std::vector<std::pair<std::size_t, Event::CommandDone>> dones_;
    std::uint64_t next_message_ = 1;
    bool rotating_ = false;
    bool partitioned_ = false;
    bool quiet_ = false;
    std::size_t impairments_ = 0;
    struct Active {
        std::vector<std::size_t> nodes;
        std::function<void()> heal;
    };
    std::map<std::uint64_t, Active> faults_;  // id -> fault in force
    std::uint64_t next_fault_ = 0;
    std::uint64_t partition_fault_ = 0;
    std::uint64_t end_ = 0;  // settle() runs the timers up to here

    double node_ns_ = 0;  // running engines times nanoseconds
    std::size_t running_ = 0;
    std::uint64_t counted_at_ = 0;
};

// Does nothing without a log stream. Each line is prefixed with the simulated time in seconds.
void Run::say(const std::string& what) {
    if (log_) *log_ << "  " << double(cl_.now()) / 1e9 << " s: " << what << "\n";
}

// The requires-check picks out the event kinds that carry a member. Other events, and members with
// other names, are ignored.
void Run::follow(std::size_t i, const Event& e) {
    const core::member::Member* m = nullptr;
    std::visit(
        [&](const auto& x) {
            if constexpr (requires { x.member; }) m = &x.member;
        },
        e.v);
    if (!m || m->name != follow_) return;
    say("  " + cl_.node(i).local_member().name + ": " + std::string(event_kind(e)) + " " + m->name +
        " (epoch " + std::to_string(m->epoch) + ", incarnation " + std::to_string(m->incarnation) + ")");
}

// Each string is prefixed by its length in one byte. The role text is at most 119 bytes, so every
// length fits.
std::vector<std::uint8_t> Run::meta() {
    // Tag-encoded pairs: a zone, and sometimes a longer role text.
    std::vector<std::uint8_t> out;
    const auto put = [&](const std::string& s) {
        out.push_back(std::uint8_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    };
    put("zone");
    put(std::string(1, char('a' + below(26))) + std::to_string(below(100)));
    if (chance(0.3)) {
        put("role");
        put(std::string(below(120), char('r' + below(4))));
    }
    return out;
}

// Returns at most k distinct entries in ascending order. When k is at least the size of from, all
// entries are returned, sorted.
std::vector<std::size_t> Run::pick(const std::vector<std::size_t>& from, std::size_t k) {
    std::vector<std::size_t> v = from;
    std::shuffle(v.begin(), v.end(), rng_);
    v.resize(std::min(k, v.size()));
    std::sort(v.begin(), v.end());
    return v;
}

// Cluster 1 holds only foreign_key_, so it shares no key with the main cluster. The main cluster
// uses the current ring_ when keyed, so a restart during a rotation gets the keys in force at that
// moment.
Config Run::config_of(unsigned cluster) const {
    Config c = timings(keyed_ || cluster == 1, local_);
    if (cluster == 1) c.keys = std::vector<Key>{foreign_key_};
    else if (keyed_) c.keys = ring_;
    return c;
}

// Adds running engines times elapsed nanoseconds, and must run before running_ changes: 3 engines
// for 2 s add 6e9.
void Run::count_hours() {
    node_ns_ += double(running_) * double(cl_.now() - counted_at_);
    counted_at_ = cl_.now();
}

// Raising life makes timers captured in an earlier life ignore themselves. Clearing pending drops
// completions of commands from that earlier life.
void Run::began(std::size_t i) {
    count_hours();
    ++running_;
    auto& n = info_[i];
    n.up = true;
    n.leaving = false;
    n.rejoining = false;
    n.pending.clear();
    ++n.life;
    inv_->started(i, cl_.node(i), cl_.now(), n.cluster);
    arm_rejoin(i);
}

// Returns at once for an engine already down, so crash, leave, timeout and restart can each call
// it without counting a stop twice.
void Run::ended(std::size_t i) {
    auto& n = info_[i];
    if (!n.up) return;
    count_hours();
    --running_;
    n.up = false;
    n.pending.clear();
    cl_.crash(i);
    inv_->stopped(i, cl_.now());
}

std::size_t Run::add(unsigned cluster) {
    // Main-cluster engines take names from names_ (n0, n1, ...), while engines of the other
    // cluster are named after their index.
    const std::string name = (cluster ? "f" : "n") + std::to_string(cluster ? info_.size() : names_++);
    const std::size_t i = cl_.add(config_of(cluster), name, meta(), rng_());
    info_.push_back(Info{});
    info_[i].cluster = cluster;
    // New nodes sit in no group of a partition already in force: cut off.
    if (partitioned_ && faults_.contains(partition_fault_)) {
        faults_[partition_fault_].nodes.push_back(i);
        inv_->fault_began({i}, cl_.now());
    }
    // The first three engines of each cluster become its anchors for good. Later engines never
    // replace them.
    if (anchors_[cluster].size() < 3) anchors_[cluster].push_back(i);
    began(i);
    return i;
}

CommandId Run::command(std::size_t i, Command c, Purpose p, std::uint64_t message) {
    // A completion that comes inside the call waits in dones_ until the
    // purpose is known.
    const CommandId id = cl_.command(i, std::move(c));
    // The purpose is noted before finish_commands runs, so a completion that came during
    // cl_.command finds it.
    info_[i].pending[id] = {p, message};
    finish_commands();
    return id;
}

// Completions are taken in arrival order. A completion with no matching pending entry is dropped.
void Run::finish_commands() {
    while (!dones_.empty()) {
        auto [i, d] = std::move(dones_.front());
        dones_.erase(dones_.begin());
        auto& n = info_[i];
        const auto it = n.pending.find(d.id);
        if (it == n.pending.end()) continue;  // issued in an earlier life, or its purpose not noted yet
        const auto [purpose, message] = it->second;
        n.pending.erase(it);
        switch (purpose) {
            case Purpose::Rejoin: n.rejoining = false; break;
            case Purpose::Leave:
                say(cl_.node(i).local_member().name + " has left; it stops");
                inv_->left(i, cl_.now());
                ended(i);
                break;
            case Purpose::Send:
                if (!d.result) inv_->send_refused(message);
                break;
            case Purpose::Key:
                // The throw ends the whole run, and main reports it as a stopped run.
                if (!d.result)
                    throw std::runtime_error(std::string("schedule: a key change failed: ") +
                                             core::event::text(d.result.error()));
                break;
            default: break;
        }
    }
}

// An engine never lists itself as a seed. Seeds are given as network addresses, not names.
void Run::join(std::size_t i, std::vector<std::size_t> seeds, Purpose p) {
    Command::Join j;
    for (auto s : seeds)
        if (s != i) j.seeds.push_back(Cluster::addr_of(s));
    // Set before the command, so a completion that comes inside the call clears it again.
    if (p == Purpose::Rejoin) info_[i].rejoining = true;
    command(i, Command{std::move(j)}, p);
}

void Run::arm_rejoin(std::size_t i) {
    // The network node's background rejoin: every rejoin_interval, the
    // seeds that are not live members are joined again.
    const std::uint64_t life = info_[i].life;
    at(cl_.now() + config_of(info_[i].cluster).rejoin_interval.as_nanos(), [this, i, life] {
        // A timer from an earlier life, or for a stopped engine, neither rejoins nor re-arms. This
        // keeps one chain of rejoin timers for each life.
        if (!info_[i].up || info_[i].life != life) return;
        arm_rejoin(i);
        rejoin(i);
    });
}

void Run::rejoin(std::size_t i) {
    auto& n = info_[i];
    // At most one rejoin is outstanding at a time, and an engine that is leaving never rejoins.
    if (n.rejoining || n.leaving) return;
    // Names and addresses go together here, so a seed is live when its
    // name is a live member.
    const auto& table = cl_.node(i).table();
    std::vector<std::size_t> kept;
    for (auto s : seeds_of(n.cluster)) {
        if (s == i) continue;
        const auto* e = table.find(cl_.node(s).local_member().name);
        if (!e || !vostrel_proto::message::is_live(e->member.state)) kept.push_back(s);
    }
    // When every seed is already a live member, no join is sent.
    if (kept.empty()) return;
    join(i, kept, Purpose::Rejoin);
}

// Lists running engines of one cluster. Leaving engines are left out unless leaving_too is set.
std::vector<std::size_t> Run::up(unsigned cluster, bool leaving_too) const {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < info_.size(); ++i)
        if (info_[i].up && info_[i].cluster == cluster && (leaving_too || !info_[i].leaving)) v.push_back(i);
    return v;
}

std::vector<std::size_t> Run::everyone() const {
    std::vector<std::size_t> v(info_.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

// Runs the cluster until a completion is queued or t is reached, then handles it and continues.
// This way a leave or a rejoin completion changes the harness state at the simulated moment it
// happened.
void Run::advance_to(std::uint64_t t) {
    while (cl_.now() < t) {
        cl_.run_until([&] { return !dones_.empty(); }, t - cl_.now(), SIZE_MAX);
        if (!dones_.empty()) {
            finish_commands();
            continue;
        }
        cl_.run_for(t - cl_.now(), SIZE_MAX);  // nothing due before t: the clock moves on
        finish_commands();
    }
}

void Run::settle() {
    // Timers in order; each may add more.
    while (!timers_.empty()) {
        Timer t = timers_.top();
        // Timers beyond end_ stay queued. The quiet phase raises end_ and settles again, so they
        // can still run.
        if (t.at > end_) break;
        timers_.pop();
        advance_to(t.at);
        t.run();
        // Deadline checks run after each timer, at the simulated time that timer ran.
        inv_->deadlines(cl_.now());
    }
}

void Run::fault(std::vector<std::size_t> nodes, std::uint64_t duration, std::string what,
                std::function<void()> heal) {
    // Ids only grow, so faults_ iterates in the order faults began.
    const std::uint64_t id = next_fault_++;
    say(what + " for " + std::to_string(duration / MS) + " ms");
    inv_->fault_began(nodes, cl_.now());
    faults_[id] = Active{std::move(nodes), std::move(heal)};
    at(cl_.now() + duration, [this, id] {
        const auto it = faults_.find(id);
        // A fault already healed by heal_all makes its own heal timer do nothing.
        if (it == faults_.end()) return;
        it->second.heal();
        inv_->fault_ended(it->second.nodes, cl_.now());
        faults_.erase(it);
    });
    // The first fault registered after partition() set the marker is the partition itself. add()
    // extends that fault's node list with engines that start later.
    if (partitioned_ && partition_fault_ == UINT64_MAX) partition_fault_ = id;
}

// Heals every fault at once, in the order they began, and tells the invariants each one ended.
void Run::heal_all() {
    while (!faults_.empty()) {
        auto it = faults_.begin();
        it->second.heal();
        inv_->fault_ended(it->second.nodes, cl_.now());
        faults_.erase(it);
    }
}

void Run::crash() {
    const auto live = up(0, true);
    // Always leaves at least two running main-cluster engines, counting those that are leaving.
    if (live.size() <= 2) return;
    const std::size_t i = live[below(live.size())];
    say("crash " + cl_.node(i).local_member().name);
    ended(i);
}

void Run::restart(std::optional<std::size_t> which) {
    std::size_t i;
    if (which) {
        i = *which;
    } else {
        std::vector<std::size_t> down;
        for (std::size_t k = 0; k < info_.size(); ++k)
            if (!info_[k].up && info_[k].cluster == 0) down.push_back(k);
        const auto live = up(0, true);
        // A down engine is preferred 70% of the time, and always when two or fewer are running.
        // With nothing down and two or fewer running, nothing is restarted.
        if (!down.empty() && (chance(0.7) || live.size() <= 2)) i = down[below(down.size())];
        else if (live.size() > 2) i = live[below(live.size())];
        else return;
    }
    const bool was_up = info_[i].up;
    // A running engine is stopped first, so the invariants see its old life end before the new one
    // starts.
    if (was_up) ended(i);
    say(std::string(was_up ? "restart " : "start again ") + cl_.node(i).local_member().name +
        " as a new life");
    cl_.restart(i, config_of(info_[i].cluster), meta());
    began(i);
    join(i, seeds_of(info_[i].cluster), Purpose::Join);
}

void Run::leave() {
    const auto live = up(0);
    // Two or fewer engines that are not leaving means no leave, so the cluster does not shrink
    // below that by leaving.
    if (live.size() <= 2) return;
    const std::size_t i = live[below(live.size())];
    say("leave " + cl_.node(i).local_member().name);
    info_[i].leaving = true;
    inv_->leaving(i, cl_.node(i), cl_.now());
    command(i, Command{Command::Leave{}}, Purpose::Leave);
    // One that cannot finish its leave is stopped anyway.
    const std::uint64_t life = info_[i].life;
    // After 60 simulated seconds, an engine of the same life still leaving is stopped as if it had
    // crashed.
    at(cl_.now() + 60 * SEC, [this, i, life] {
        if (info_[i].up && info_[i].life == life && info_[i].leaving) {
            say(cl_.node(i).local_member().name + " did not finish its leave; it stops");
            ended(i);
        }
    });
}

void Run::new_join() {
    // names_ counts every main-cluster name ever created, so restarts do not count against the
    // limit.
    if (names_ >= MAX_ENGINES) return;
    const std::size_t i = add(0);
    say("new engine " + cl_.node(i).local_member().name + " joins");
    join(i, seeds_of(0), Purpose::Join);
}

void Run::partition() {
    // Only one partition at a time. Its heal clears partitioned_ again.
    if (partitioned_) return;
    const auto all = everyone();
    const std::uint64_t duration = log_uniform(2 * SEC, 180 * SEC);
    std::vector<std::size_t> order = all;
    std::shuffle(order.begin(), order.end(), rng_);
    partitioned_ = true;
    partition_fault_ = UINT64_MAX;
    const auto heal = [this] {
        cl_.heal();
        partitioned_ = false;
    };
    if (chance(0.6)) {
        // Both ways, two or three groups: the smaller ones are of any size
        // up to half of what is left, most often a rack rather than half
        // the cluster.
        const std::size_t k = 2 + below(2);
        std::vector<std::vector<std::size_t>> groups(k);
        std::size_t next = 0;
        for (std::size_t g = 0; g + 1 < k; ++g) {
            // With 10 engines and next = 0, the size is drawn from [1, 6). The check next + 1 <
            // size leaves at least one engine for the last group.
            const std::size_t size = log_uniform(1, std::max<std::size_t>(2, (order.size() - next) / 2 + 1));
            for (std::size_t j = 0; j < size && next + 1 < order.size(); ++j)
                groups[g].push_back(order[next++]);
        }
        groups[k - 1].assign(order.begin() + next, order.end());
        cl_.partition(groups);
        std::string sizes;
        for (const auto& g : groups) sizes += (sizes.empty() ? "" : "/") + std::to_string(g.size());
        // A two-way partition marks every engine as under the fault.
        fault(all, duration, "partition " + sizes, heal);
    } else {
        // One way: some nodes cannot reach others, which still reach them.
        const std::size_t a = log_uniform(1, std::max<std::size_t>(2, order.size() / 2 + 1));
        const std::size_t b = log_uniform(1, order.size() - a + 1);
        std::vector<std::size_t> from(order.begin(), order.begin() + a),
            to(order.begin() + a, order.begin() + a + b);
        cl_.partition_one_way(from, to);
        std::vector<std::size_t> touched = from;
        touched.insert(touched.end(), to.begin(), to.end());
        fault(touched, duration, "one-way partition " + std::to_string(a) + " -/-> " + std::to_string(b),
              heal);
    }
}

void Run::impair(bool latency) {
    // At most three impairments are in force at once. Each heal lowers the count again.
    if (impairments_ >= 3) return;
    const auto all = everyone();
    const bool global = chance(0.3);
    // Picks 2 + below(n - 1) engines: between 2 and n. With 5 engines, that is 2 to 5.
    std::vector<std::size_t> nodes = global ? all : pick(all, 2 + below(all.size() - 1));
    const double loss = latency ? 0.0 : uniform(0.0, 0.3);
    const bool streams = !latency && chance(0.5);
    // Latency runs add 5 ms to 2 s and lose nothing. Loss runs lose up to 30%, and half of them
    // also affect streams.
    const std::uint64_t extra = latency ? log_uniform(5 * MS, 2 * SEC) : 0;
    const std::uint64_t duration = latency ? log_uniform(SEC, 60 * SEC) : log_uniform(SEC, 120 * SEC);
    const std::size_t id = cl_.impair(nodes, loss, streams, extra);
    ++impairments_;
    std::string what =
        latency ? "latency +" + std::to_string(extra / MS) + " ms"
                : "loss " + std::to_string(int(loss * 100)) + " %" + (streams ? " on streams too" : "");
    what += global ? " everywhere" : " among " + std::to_string(nodes.size()) + " engines";
    // A global impairment is reported with an empty node list. A local one names the engines it
    // covers.
    fault(global ? std::vector<std::size_t>{} : nodes, duration, what, [this, id] {
        cl_.unimpair(id);
        --impairments_;
    });
}

void Run::set_meta() {
    const auto live = up(0);
    if (live.empty()) return;
    const std::size_t i = live[below(live.size())];
    say("new metadata on " + cl_.node(i).local_member().name);
    command(i, Command{Command::SetMeta{meta()}}, Purpose::Other);
}

void Run::send() {
    const auto live = up(0);
    // Needs at least two running main-cluster engines that are not leaving.
    if (live.size() < 2) return;
    const std::size_t from = live[below(live.size())];
    std::size_t to = from;
    while (to == from) {
        // Nine times in ten the target is a live engine. Otherwise it is any index, down or
        // leaving ones too, so some sends are expected to fail. Targets in the other cluster are
        // drawn again.
        to = chance(0.9) ? live[below(live.size())] : below(info_.size());
        if (info_[to].cluster != 0) to = from;
    }
    const std::uint64_t id = next_message_++;
    // Seven in ten messages are 8 to 607 bytes. The rest are 1500 to 61499 bytes.
    const std::size_t size = chance(0.7) ? 8 + below(600) : 1500 + below(60000);
    std::vector<std::uint8_t> data(size, std::uint8_t(id));
    // The first 8 bytes hold the message id, most significant byte first. The remaining bytes
    // repeat its low byte.
    for (std::size_t k = 0; k < 8; ++k) data[k] = std::uint8_t(id >> (56 - 8 * k));
    const std::string name = cl_.node(to).local_member().name;
    const auto* at_sender = cl_.node(from).table().find(name);
    // known is the target epoch the sender currently holds, or 0 if the sender has no entry for
    // the target.
    const std::uint64_t known = at_sender ? at_sender->member.epoch : 0;
    // Each holds the other alive in its current life, both have run and
    // nothing touched their links for a whole death window: it must arrive.
    const std::uint64_t w = inv_->bounds().death_window;
    const std::uint64_t since = cl_.now() > w ? cl_.now() - w : 0;
    const auto alive_at = [&](std::size_t a, std::size_t b) {
        const auto* e = cl_.node(a).table().find(cl_.node(b).local_member().name);
        return e && e->member.state == State::Alive && e->member.epoch == cl_.node(b).local_member().epoch;
    };
    const bool eligible = info_[to].up && !info_[to].leaving && alive_at(from, to) && alive_at(to, from) &&
                          inv_->clean(from, since) && inv_->clean(to, since) &&
                          inv_->ran_since(from, since) && inv_->ran_since(to, since);
    // Half the sends name that epoch and the rest name 0, so both forms of Send are used.
    const std::uint64_t epoch = chance(0.5) ? known : 0;
    say("message " + std::to_string(id) + " of " + std::to_string(size) + " bytes from " +
        cl_.node(from).local_member().name + " to " + name + (eligible ? "" : " (may be lost)"));
    inv_->sent(id, from, to, known, cl_.now(), eligible);
    command(from, Command{Command::Send{name, std::move(data), epoch}}, Purpose::Send, id);
}

void Run::broadcast() {
    const auto live = up(0);
    if (live.empty()) return;
    const std::size_t from = live[below(live.size())];
    const std::uint64_t id = next_message_++;
    // Broadcast payloads are 16 to 195 bytes, with the id in the first 8 bytes, as for sends.
    std::vector<std::uint8_t> data(16 + below(180), std::uint8_t(id));
    for (std::size_t k = 0; k < 8; ++k) data[k] = std::uint8_t(id >> (56 - 8 * k));
    say("broadcast " + std::to_string(id) + " from " + cl_.node(from).local_member().name);
    inv_->broadcast_sent(id, from);
    command(from, Command{Command::Broadcast{std::move(data)}}, Purpose::Other);
}

void Run::rotate_keys() {
    if (!keyed_ || rotating_) return;
    rotating_ = true;
    // Installed everywhere, then used everywhere, then the old one removed;
    // each step waits out every stream sealed under the step before.
    const Key next = key_from(rng_);
    const Key old = ring_.front();
    // Twice the TCP timeout gives every stream sealed before a step time to end before the next
    // step. Each step then waits a further 1 to 60 s.
    const std::uint64_t gap = 2 * config_of(0).tcp_timeout.as_nanos();
    say("key rotation: install");
    ring_.push_back(next);
    for (auto i : up(0, true)) command(i, Command{Command::InstallKey{next}}, Purpose::Key);
    const std::uint64_t use_at = cl_.now() + gap + log_uniform(SEC, 60 * SEC);
    at(use_at, [this, next, old, gap] {
        // Once the quiet phase has begun, the remaining steps are skipped. rotating_ stays set, so
        // no new rotation starts.
        if (quiet_) return;
        say("key rotation: use");
        // The new key goes first as primary, and the old one is still held, so config_of gives a
        // restart the keys in force.
        ring_ = {next, old};
        for (auto i : up(0, true)) command(i, Command{Command::UseKey{next}}, Purpose::Key);
        at(cl_.now() + gap + log_uniform(SEC, 60 * SEC), [this, next, old] {
            if (quiet_) return;
            say("key rotation: remove the old key");
            ring_ = {next};
            for (auto i : up(0, true)) command(i, Command{Command::RemoveKey{old}}, Purpose::Key);
            rotating_ = false;
        });
    });
}

void Run::foreign_join() {
    const auto live = up(0);
    const auto other = up(1, true);
    if (live.empty() || other.empty()) return;
    const std::size_t i = live[below(live.size())];
    say(cl_.node(i).local_member().name + " tries to join the other cluster");
    // The outcome is not tracked: Purpose::Other completions change no harness state.
    join(i, {other[below(other.size())]}, Purpose::Other);
}

void Run::action() {
    enum Kind {
        Crash,
        Restart,
        Leave,
        Join,
        Partition,
        Loss,
        Latency,
        Meta,
        Send,
        Broadcast,
        Rotate,
        Foreign
    };
    // The weights follow the order of Kind and add up to 19.3: a send is chosen about 21% of the
    // time, a foreign join under 2%.
    static constexpr double weight[] = {2, 2, 1, 1, 1.5, 2, 1, 2, 4, 2, 0.5, 0.3};
    switch (std::discrete_distribution<int>(std::begin(weight), std::end(weight))(rng_)) {
        case Crash: return crash();
        case Restart: return restart();
        case Leave: return leave();
        case Join: return new_join();
        case Partition: return partition();
        case Loss: return impair(false);
        case Latency: return impair(true);
        case Meta: return set_meta();
        case Send: return send();
        case Broadcast: return broadcast();
        case Rotate: return rotate_keys();
        case Foreign: return foreign_join();
    }
}

std::uint64_t Run::quiet_bound() const {
    // Long enough for what the configured timers allow after every fault is
    // healed: a cut-off engine's next rejoin with its retries, local health
    // easing back from its ceiling, the probe that finds each crash, its
    // suspicion and the verdict's spread, reclaim of the lives nobody
    // holds any more, and push-pull rounds enough to carry any change the
    // gossip missed to everyone.
    const Config cfg = config_of(0);
    const std::uint64_t probe = cfg.probe_interval.as_nanos();
    std::uint64_t ease = 0;
    // Each level of awareness from 1 to awareness_max costs (s + 1) probe intervals: a maximum of
    // 8 gives 44 intervals.
    for (std::uint64_t s = 1; s <= cfg.awareness_max; ++s) ease += (s + 1) * probe;
    // join_retries attempts, each with a TCP timeout plus a probe interval times 2^join_retries,
    // after waiting out one rejoin interval.
    const std::uint64_t rejoin =
        cfg.rejoin_interval.as_nanos() +
        cfg.join_retries * (cfg.tcp_timeout.as_nanos() + probe * (1u << cfg.join_retries));
    // bit_width grows with the log of the engine count: 20 engines give 5 + 4 = 9 push-pull
    // rounds.
    const std::uint64_t rounds = std::bit_width(info_.size()) + 4;
    return rejoin + ease + 30 * probe + inv_->bounds().death_window + inv_->bounds().reclaim +
           rounds * cfg.push_pull_interval.as_nanos();
}

RunResult Run::run() {
    RunResult out;
    // Sizes fall off as n^-2: each doubling of the size gets the same share
    // of node-hours, so the small clusters, where most edge cases live and
    // a node-second costs least, run most often, and clusters near 200 still
    // run every hundred seeds or so. The local preset is for one host, which
    // runs tens of engines, not hundreds.
    const double power = 1.0 - 2.0, lo = std::pow(double(MIN_ENGINES), power),
                 hi = std::pow(double(MAX_ENGINES) + 0.5, power);
    // Inverse-CDF sampling for density n^-2: n = 1 / (lo + u(hi - lo)) with lo = 1/3 and hi =
    // 1/200.5. At u = 0.5 that is about 5.9, truncated to 5.
    const std::size_t engines = std::clamp<std::size_t>(
        std::size_t(std::pow(lo + uniform(0, 1) * (hi - lo), 1.0 / power)), MIN_ENGINES, MAX_ENGINES);
    keyed_ = chance(0.5);
    // The local preset is used only for clusters of 64 engines or fewer.
    local_ = engines <= 64 && chance(0.4);
    // The second cluster is either absent or has 2 to 4 engines.
    const std::size_t foreign = chance(0.5) ? 2 + below(3) : 0;
    if (keyed_) ring_ = {key_from(rng_)};
    foreign_key_ = key_from(rng_);
    const double rate = uniform(0.5, 6);  // actions per simulated minute
    // to_string of the truncated rate gives text like "2.300000", and the first three characters
    // keep one decimal.
    out.setup =
        std::to_string(engines) + " engines, " + (keyed_ ? "keyed" : "plaintext") + ", " +
        (local_ ? "local" : "lan") + " timings" +
        (foreign ? ", " + std::to_string(foreign) + " engines of a cluster without a common key" : "") +
        ", " + std::to_string(int(rate * 10) / 10.0).substr(0, 3) + " actions a minute";
    if (log_) *log_ << "seed " << seed_ << ", " << minutes_ << " minutes: " << out.setup << "\n";

    // Simulated times are in nanoseconds.
    end_ = std::uint64_t(minutes_) * 60 * SEC;
    // Engines start 20 to 99 ms apart.
    const std::uint64_t stagger = 20 * MS + below(80) * MS;
    // Actions begin only 20 s after the last engine has started, so the cluster can form first.
    const std::uint64_t faults_from = engines * stagger + 20 * SEC;
    std::vector<std::uint64_t> moments;
    for (std::uint64_t t = faults_from;;) {
        // Gaps between actions are exponential with a mean of 60 / rate seconds: at 3 actions a
        // minute, 20 s on average.
        t += std::uint64_t(std::exponential_distribution<double>(rate / 60.0)(rng_) * 1e9);
        if (t >= end_) break;
        moments.push_back(t);
    }
    // No engine sees more members than there are names, and each action
    // adds at most one.
    inv_ = std::make_unique<Invariants>(
        Bounds::of(config_of(0), std::min(MAX_ENGINES, engines + moments.size()) + 1));
    cl_.keep_records(false);

    // Every event goes to the invariants. Completions are only queued here and are handled by
    // finish_commands outside the engine call.
    cl_.set_event_sink([this](std::size_t i, Event&& e) {
        if (!follow_.empty()) follow(i, e);
        inv_->event(i, cl_.now(), e);
        if (auto* d = std::get_if<Event::CommandDone>(&e.v)) dones_.emplace_back(i, std::move(*d));
    });
    cl_.set_after_call([this](std::size_t i) {
        // Skips indexes that info_ has no entry for yet, and stopped engines.
        if (i >= info_.size() || !info_[i].up) return;
        inv_->after_call(i, cl_.node(i), cl_.now());
        const auto& m = cl_.node(i).local_member();
        if (!follow_.empty() && m.name == follow_ && m.incarnation != followed_incarnation_) {
            followed_incarnation_ = m.incarnation;
            say(m.name + " (epoch " + std::to_string(m.epoch) + ") is at incarnation " +
                std::to_string(m.incarnation));
        }
    });

    // The cluster forms: each engine starts and joins through the first
    // three, one after another.
    for (std::size_t k = 0; k < engines; ++k)
        at(k * stagger, [this, k] {
            // Engine 0 starts alone and the rest join through the anchors. seeds_of then holds
            // only the anchors started so far.
            const std::size_t i = add(0);
            if (k > 0) join(i, seeds_of(0), Purpose::Join);
        });
    for (std::size_t k = 0; k < foreign; ++k)
        at(k * stagger + SEC, [this, k] {
            const std::size_t i = add(1);
            if (k > 0) join(i, seeds_of(1), Purpose::Join);
        });
    for (auto t : moments) at(t, [this] { action(); });
    // The slower checks of every engine.
    const std::uint64_t every = 60 * SEC;
    // Re-arms itself one minute after each run. It captures run's locals by reference, so it only
    // works while run is active.
    std::function<void()> scan = [&] {
        for (std::size_t i = 0; i < info_.size(); ++i)
            if (info_[i].up) inv_->scan(i, cl_.node(i), cl_.local_now(i), cl_.now());
        at(cl_.now() + every, scan);
    };
    at(every, scan);
    settle();
    // settle stops at the last timer due, and this moves the clock on to end_ itself.
    advance_to(end_);

    // Quiet: every fault healed, each cluster's first engines running again.
    quiet_ = true;
    say("quiet: every fault healed");
    heal_all();
    // Anchors are started again so that rejoins and rejoining engines have seeds to reach.
    for (unsigned c = 0; c < 2; ++c)
        for (auto a : anchors_[c])
            if (!info_[a].up) restart(a);
    const std::uint64_t bound = quiet_bound();
    const std::uint64_t quiet_from = cl_.now();
    const auto engines_now = [&] {
        std::vector<const core::Node*> v;
        for (std::size_t i = 0; i < info_.size(); ++i) v.push_back(&cl_.node(i));
        return v;
    };
    std::string diverged = "not checked";
    // Checks agreement once per simulated second, up to the bound, and stops at the first second
    // with no divergence.
    for (end_ = cl_.now(); end_ < quiet_from + bound;) {
        end_ += SEC;
        settle();
        advance_to(end_);
        if ((diverged = inv_->divergence(engines_now())).empty()) break;
    }
    if (!diverged.empty()) {
        inv_->fail("convergence", cl_.now(),
                   "not settled " + std::to_string((cl_.now() - quiet_from) / SEC) +
                       " s after every fault was healed: " + diverged);
    } else {
        say("settled after " + std::to_string((cl_.now() - quiet_from) / MS) + " ms");
        // And it stays settled for a push-pull round.
        end_ = cl_.now() + config_of(0).push_pull_interval.as_nanos();
        settle();
        advance_to(end_);
        diverged = inv_->divergence(engines_now());
        if (!diverged.empty()) inv_->fail("convergence", cl_.now(), "settled, then came apart: " + diverged);
    }
    // A last full scan and deadline check at the final time.
    for (std::size_t i = 0; i < info_.size(); ++i)
        if (info_[i].up) inv_->scan(i, cl_.node(i), cl_.local_now(i), cl_.now());
    inv_->deadlines(cl_.now());
    count_hours();
    // 3.6e12 nanoseconds make one hour.
    out.node_hours = node_ns_ / 3.6e12;
    out.failures = inv_->failures();
    out.checked = inv_->tally();
    return out;
}

}  // namespace

// Each call builds a fresh Run, so a seed always starts from the same state.
RunResult run_schedule(std::uint64_t seed, unsigned minutes, std::ostream* log, const std::string& follow) {
    return Run(seed, minutes, log, follow).run();
}

}  // namespace vostrel_sim
