#include "net/actor.hpp"

#include "net/actor.ipp"
#include "net/transport.hpp"

namespace vostrel_net::actor {

namespace {

constexpr auto IDLE = std::chrono::seconds(31'536'000);

}  // namespace

std::uint64_t Clock::now() const {
    const auto d = SteadyClock::now() - start;
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Snapshot Snapshot::of(const vostrel_core::Node& engine) {
    Snapshot s;
    const auto table = engine.table_members();
    s.members.reserve(table.size() + 1);
    s.members.push_back(engine.local_member());
    s.members.insert(s.members.end(), table.begin(), table.end());
    return s;
}

KeyChange::Parts KeyChange::command() && {
    const auto id = key.id();
    switch (op) {
        case Install: return {Command{Command::InstallKey{std::move(key)}}, "installed", id};
        case Use: return {Command{Command::UseKey{std::move(key)}}, "now encrypting with", id};
        case Remove: break;
    }
    return {Command{Command::RemoveKey{std::move(key)}}, "removed", id};
}

SteadyClock::time_point turn_deadline(SteadyClock::time_point start, std::uint64_t at,
                                      std::optional<SteadyClock::time_point> accept_pause,
                                      std::optional<SteadyClock::time_point> recv_pause,
                                      SteadyClock::time_point now) {
    SteadyClock::time_point deadline;
    const auto room = SteadyClock::time_point::max() - start;
    if ((unsigned __int128)at >= (unsigned __int128)room.count()) deadline = now + IDLE;
    else deadline = start + std::chrono::nanoseconds(at);
    if (accept_pause) deadline = std::min(deadline, *accept_pause);
    if (recv_pause) deadline = std::min(deadline, *recv_pause);
    return deadline;
}

std::chrono::nanoseconds wake_slack(vostrel_core::Duration probe_interval) {
    constexpr std::uint64_t MOST = 500'000'000;
    const unsigned __int128 half = probe_interval.as_nanos_wide() / 2;
    return std::chrono::nanoseconds(std::int64_t(half < MOST ? std::uint64_t(half) : MOST));
}

std::chrono::nanoseconds wake_slack(const vostrel_core::config::Config& cfg) {
    vostrel_core::Duration shortest = cfg.probe_interval;
    for (const auto& round : {cfg.push_pull_interval, cfg.reconnect_interval})
        if (!round.is_zero() && round < shortest) shortest = round;
    return wake_slack(shortest);
}

asio::awaitable<void> open_outbound(std::shared_ptr<transport::SocketTransport> transport,
                                    conn::Reports::Sender reports, conn::Writes::Receiver writes, SockAddr to,
                                    StreamId id, conn::Limits limits) {
    return conn::outbound(std::move(transport), std::move(reports), std::move(writes), to, id, limits);
}

template class Actor<transport::SocketTransport>;

}  // namespace vostrel_net::actor
