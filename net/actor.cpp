/*
 * Builds the member snapshots the loop publishes, maps key changes to engine commands, computes
 * the loop's wait deadline and wake slack, and compiles the SocketTransport instantiation of
 * Actor. A snapshot copies the engine's name-ordered table into shared runs of at most RUN
 * members. renewed rebuilds only the runs whose name ranges hold changed names and reuses the
 * rest. It falls back to a full rebuild when everything changed or the runs grow too many. find
 * searches first over the runs' first names, then inside one run.
 */
#include "net/actor.hpp"

#include <algorithm>

#include "net/actor.ipp"
#include "net/transport.hpp"

namespace vostrel_net::actor {

namespace {

// 365 days in seconds, the wait used when the engine's next time has no instant.
constexpr auto IDLE = std::chrono::seconds(31'536'000);

}  // namespace

std::uint64_t Clock::now() const {
    const auto d = SteadyClock::now() - start;
    // A reading at or before start yields 0, so engine time never goes negative.
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Snapshot::iterator& Snapshot::iterator::operator++() {
    // From the local member (run_ 0) the next is runs[0] at index 0. With no runs that is {1, 0},
    // which equals end().
    if (run_ == 0) {
        run_ = 1;
        at_ = 0;
    } else if (++at_ == s_->runs[run_ - 1]->size()) {
        ++run_;
        at_ = 0;
    }
    // Runs are never empty, but the end is one past the last.
    return *this;
}

const Member* Snapshot::find(std::string_view name) const {
    if (local.name == name) return &local;
    // The last run whose first name is at or before `name`.
    auto it = std::upper_bound(runs.begin(), runs.end(), name, [](std::string_view n, const auto& run) {
        return n < std::string_view(run->front().name);
    });
    // A name below the first run's first name is in no run; the same holds when there are no runs.
    if (it == runs.begin()) return nullptr;
    const Run& run = **std::prev(it);
    auto m = std::lower_bound(run.begin(), run.end(), name, [](const Member& a, std::string_view n) {
        return std::string_view(a.name) < n;
    });
    // lower_bound gives the first name at or after `name`; only an exact match counts.
    return m != run.end() && m->name == name ? &*m : nullptr;
}

namespace {

using vostrel_core::table::Table;

// The first entry of `table` whose name is at or after `name`.
std::size_t table_lower_bound(const Table& table, std::string_view name) {
    // Binary search, relying on the table being in name order.
    std::size_t lo = 0, hi = table.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(table.at(mid).member.name) < name) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Entries [from, to) of the table as runs of at most RUN members, of even
// sizes.
void add_runs(Snapshot& s, const Table& table, std::size_t from, std::size_t to) {
    const std::size_t n = to - from;
    if (n == 0) return;
    // Example: n = 130 gives 3 pieces, split at 43 and 86 into sizes 43, 43 and 44.
    const std::size_t pieces = (n + Snapshot::RUN - 1) / Snapshot::RUN;
    for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t a = from + n * p / pieces, b = from + n * (p + 1) / pieces;
        auto run = std::make_shared<Snapshot::Run>();
        run->reserve(b - a);
        for (std::size_t i = a; i < b; ++i) run->push_back(table.at(i).member);
        s.runs.push_back(std::move(run));
    }
}

}  // namespace

Snapshot Snapshot::of(const vostrel_core::Node& engine) {
    Snapshot s;
    s.local = engine.local_member();
    const Table& table = engine.table();
    s.runs.reserve(table.size() / RUN + 1);
    add_runs(s, table, 0, table.size());
    // The local member is not counted here; size() adds it.
    s.others = table.size();
    return s;
}

Snapshot Snapshot::renewed(const Snapshot& before, const vostrel_core::Node& engine) {
    const Table& table = engine.table();
    // With no runs there is nothing to share, so everything is read again.
    if (table.changed_all() || before.runs.empty()) return of(engine);
    std::vector<std::string_view> changed(table.changed_names().begin(), table.changed_names().end());
    // Sorted, so the changed names can be consumed in one pass alongside the runs in order.
    std::sort(changed.begin(), changed.end());
    Snapshot s;
    s.local = engine.local_member();
    s.runs.reserve(before.runs.size() + 1);
    // The runs split the names into ranges, each from a run's first name to
    // the next run's (the first from the lowest name, the last to the
    // highest): a range with a changed name is read again from the table.
    std::size_t c = 0;
    for (std::size_t r = 0; r < before.runs.size(); ++r) {
        const bool last = r + 1 == before.runs.size();
        const std::string_view upto =
            last ? std::string_view() : std::string_view(before.runs[r + 1]->front().name);
        bool touched = false;
        // Each changed name falls to the first range bounded above it; the last range takes every
        // remaining one.
        while (c < changed.size() && (last || changed[c] < upto)) {
            touched = true;
            ++c;
        }
        if (!touched) {
            s.runs.push_back(before.runs[r]);
            continue;
        }
        // Range 0 starts at the table's start, so names added below the old first name are read
        // too.
        const std::size_t from = r == 0 ? 0 : table_lower_bound(table, before.runs[r]->front().name);
        // Entries up to the next run's first name are read, so members added between runs land
        // here.
        const std::size_t to = last ? table.size() : table_lower_bound(table, upto);
        add_runs(s, table, from, to);
    }
    s.others = table.size();
    // Runs that removals left small are gathered again once they are many.
    if (s.runs.size() > 2 * (s.others / RUN + 1)) return of(engine);
    return s;
}

KeyChange::Parts KeyChange::command() && {
    // The id is read before the key is moved into the command.
    const auto id = key.id();
    switch (op) {
        case Install: return {Command{Command::InstallKey{std::move(key)}}, "installed", id};
        case Use: return {Command{Command::UseKey{std::move(key)}}, "now encrypting with", id};
        // Remove leaves the switch, so the return below also handles any value outside the three.
        case Remove: break;
    }
    return {Command{Command::RemoveKey{std::move(key)}}, "removed", id};
}

SteadyClock::time_point turn_deadline(SteadyClock::time_point start, std::uint64_t at,
                                      std::optional<SteadyClock::time_point> accept_pause,
                                      std::optional<SteadyClock::time_point> recv_pause,
                                      SteadyClock::time_point now) {
    // When `at` has no instant, the wait falls back to a year from now.
    SteadyClock::time_point deadline = instant_after(start, at).value_or(now + IDLE);
    if (accept_pause) deadline = std::min(deadline, *accept_pause);
    if (recv_pause) deadline = std::min(deadline, *recv_pause);
    return deadline;
}

std::chrono::nanoseconds wake_slack(vostrel_core::Duration probe_interval) {
    constexpr std::uint64_t MOST = 500'000'000;
    // Halved in 128 bits, then capped: 1 s gives 500 ms, and 200 ms gives 100 ms.
    const unsigned __int128 half = probe_interval.as_nanos_wide() / 2;
    return std::chrono::nanoseconds(std::int64_t(half < MOST ? std::uint64_t(half) : MOST));
}

std::chrono::nanoseconds wake_slack(const vostrel_core::config::Config& cfg) {
    vostrel_core::Duration shortest = cfg.probe_interval;
    // A zero push-pull or reconnect interval is skipped and never becomes the shortest.
    for (const auto& round : {cfg.push_pull_interval, cfg.reconnect_interval})
        if (!round.is_zero() && round < shortest) shortest = round;
    return wake_slack(shortest);
}

asio::awaitable<void> open_outbound(std::shared_ptr<transport::SocketTransport> transport,
                                    conn::Reports::Sender reports, conn::Writes::Receiver writes, SockAddr to,
                                    StreamId id, conn::Limits limits) {
    return conn::outbound(std::move(transport), std::move(reports), std::move(writes), to, id, limits);
}

// Matches the extern template in the header, so other units use this one instantiation.
template class Actor<transport::SocketTransport>;

}  // namespace vostrel_net::actor
