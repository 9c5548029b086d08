#include "net/budget_core.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

namespace vostrel_net::conn {

namespace {

constexpr std::size_t MAX_SIZE = std::numeric_limits<std::size_t>::max();

std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t s;
    return __builtin_add_overflow(a, b, &s) ? MAX_SIZE : s;
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> a) {
    IpAddr ip;
    ip.family = SockAddr::Family::V4;
    std::copy(a.begin(), a.end(), ip.bytes.begin());
    return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& a) {
    IpAddr ip;
    ip.family = SockAddr::Family::V6;
    ip.bytes = a;
    return ip;
}

std::string IpAddr::to_string() const {
    // The address part of the one address formatter, never Asio's text.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == SockAddr::Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

IpAddr canonical_ip(const SockAddr& a) {
    if (a.is_v4()) return IpAddr::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    const bool mapped = std::all_of(a.ip.begin(), a.ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        a.ip[10] == 0xff && a.ip[11] == 0xff;
    if (mapped) return IpAddr::v4({a.ip[12], a.ip[13], a.ip[14], a.ip[15]});
    return IpAddr::v6(a.ip);
}

std::optional<StreamId> evict_for(const InboundOrder& order, const IpAddr& ip, std::size_t per_ip_limit,
                                  std::size_t total_limit) {
    if (order.empty()) return std::nullopt;

    std::map<IpAddr, std::size_t> counts;
    for (const auto& e : order) ++counts[e.ip];
    // Ranks, lowest first: answered; read without a header that passed; a
    // header but no whole frame yet; fresh or a whole frame whose answer is
    // under way, whichever is older (an answer written may not be marked
    // yet when the peer's next connection comes). Among the streams of the
    // addresses chosen, the first in accept order of the lowest rank.
    const auto rank = [](const InboundEntry& e) {
        return e.answered ? 0 : e.frame_received || e.fresh ? 3 : e.header_passed ? 2 : 1;
    };
    const auto victim_among = [&](auto chosen) {
        std::array<const InboundEntry*, 4> first{};
        for (const auto& e : order) {
            if (!chosen(e.ip)) continue;
            const int r = rank(e);
            if (r == 0) return e.id;
            if (!first[std::size_t(r)]) first[std::size_t(r)] = &e;
        }
        for (const InboundEntry* e : first)
            if (e) return e->id;
        return order.front().id;  // not reached: a chosen address has a stream
    };

    if (auto own = counts.find(ip); own != counts.end() && own->second >= per_ip_limit)
        return victim_among([&](const IpAddr& a) { return a == ip; });
    if (order.size() < total_limit) return std::nullopt;

    // Progress first, then the address with the most streams, then age: a
    // peer with two exchanges under way does not lose one to stalled
    // connections spread one to an address.
    int lowest = 3;
    for (const auto& e : order) lowest = std::min(lowest, rank(e));
    const InboundEntry* victim = nullptr;
    for (const auto& e : order)
        if (rank(e) == lowest && (!victim || counts.at(e.ip) > counts.at(victim->ip))) victim = &e;
    return victim->id;
}

void Holdings::hold(const IpAddr& ip, std::size_t n) {
    if (n == 0) return;
    auto& v = m_[ip];
    v = saturating_add(v, n);
}

void Holdings::unhold(const IpAddr& ip, std::size_t n) {
    auto it = m_.find(ip);
    if (it == m_.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) m_.erase(it);
}

std::size_t Holdings::held_by(const IpAddr& ip) const {
    auto it = m_.find(ip);
    return it == m_.end() ? 0 : it->second;
}

std::size_t default_per_ip_limit(std::size_t max_stream_frame) { return saturating_add(max_stream_frame, 4); }

std::size_t Ledger::capacity_for(std::size_t max_stream_frame) {
    std::size_t capacity;
    if (__builtin_mul_overflow(saturating_add(max_stream_frame, 4), std::size_t{2}, &capacity))
        return MAX_SIZE;
    return capacity;
}

Ledger::Ledger(std::size_t capacity, std::size_t per_ip)
    : capacity_(capacity), per_ip_(per_ip), free_(capacity) {}

void Ledger::close(std::map<StreamId, Share>::iterator it) {
    const Share& sh = it->second;
    if (sh.evicted) pending_ -= sh.held;
    else holdings_.unhold(sh.ip, sh.held);
    free_ += sh.held;
    streams_.erase(it);
}

void Ledger::open(StreamId id, const IpAddr& ip) {
    // A stale entry under the same id would keep bytes nobody releases.
    if (auto it = streams_.find(id); it != streams_.end()) close(it);
    streams_.emplace(id, Share{0, ip, false, false});
}

Take Ledger::take(StreamId id, std::size_t n, std::vector<StreamId>& evicted) {
    const Take refused{Take::Refused{}};
    auto me = streams_.find(id);
    if (me == streams_.end() || me->second.evicted) return refused;
    const IpAddr ip = me->second.ip;
    if (saturating_add(holdings_.held_by(ip), n) > per_ip_) return refused;
    if (free_ >= n) {
        free_ -= n;
        holdings_.hold(ip, n);
        me->second.held += n;
        return {Take::Taken{}};
    }
    // free + pending never exceeds the capacity, so these sums cannot wrap.
    if (free_ + pending_ >= n) return {Take::Wait{releases_}};
    // Choose the victims on a copy first: evicting streams and then refusing
    // anyway would cost them their frames for nothing.
    const std::size_t own = holdings_.held_by(ip);
    Holdings after = holdings_;
    std::vector<std::map<StreamId, Share>::iterator> victims;
    std::size_t room = free_ + pending_;
    while (room < n) {
        std::map<StreamId, Share>::iterator victim = streams_.end();
        std::size_t victim_addr = 0;
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            const Share& sh = it->second;
            if (sh.completed || sh.evicted || sh.held == 0 || sh.ip == ip) continue;
            if (std::find(victims.begin(), victims.end(), it) != victims.end()) continue;
            const std::size_t addr = after.held_by(sh.ip);
            // Map order is id order, so strict comparisons keep the smallest id.
            if (victim == streams_.end() || addr > victim_addr ||
                (addr == victim_addr && sh.held > victim->second.held)) {
                victim = it;
                victim_addr = addr;
            }
        }
        if (victim == streams_.end() || victim_addr <= own) return refused;
        victims.push_back(victim);
        after.unhold(victim->second.ip, victim->second.held);
        room += victim->second.held;
    }
    for (auto it : victims) {
        Share& sh = it->second;
        sh.evicted = true;
        holdings_.unhold(sh.ip, sh.held);
        pending_ += sh.held;
        evicted.push_back(it->first);
    }
    return {Take::Wait{releases_}};
}

bool Ledger::keep(StreamId id, std::size_t n) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    Share& sh = it->second;
    sh.completed = true;
    const std::size_t excess = sh.held > n ? sh.held - n : 0;
    sh.held -= excess;
    if (sh.evicted) pending_ -= excess;
    else holdings_.unhold(sh.ip, excess);
    free_ += excess;
    ++releases_;
    return true;
}

bool Ledger::release(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    close(it);
    ++releases_;
    return true;
}

const Share* Ledger::share(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

bool Ledger::check() const {
    using Wide = unsigned __int128;
    Wide total = Wide{free_} + pending_;
    for (const auto& [ip, n] : holdings_.entries()) {
        if (n == 0) return false;
        total += n;
    }
    if (total != capacity_) return false;
    std::map<IpAddr, Wide> by_ip;
    Wide evicted = 0;
    for (const auto& [id, sh] : streams_) {
        if (sh.evicted) evicted += sh.held;
        else if (sh.held > 0) by_ip[sh.ip] += sh.held;
    }
    if (evicted != pending_ || by_ip.size() != holdings_.entries().size()) return false;
    for (const auto& [ip, n] : by_ip)
        if (holdings_.held_by(ip) != n) return false;
    return true;
}

}  // namespace vostrel_net::conn
