#include "net/budget.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <vector>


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

    std::size_t own = 0;
    std::optional<StreamId> own_oldest;
    for (const auto& e : order) {
        if (e.ip != ip) continue;
        if (own++ == 0) own_oldest = e.id;
    }
    if (own > 0 && own >= per_ip_limit) return own_oldest;
    if (order.size() < total_limit) return std::nullopt;

    struct Tally {
        std::size_t count;
        StreamId oldest;
    };
    std::vector<Tally> tallies;  // in order of first appearance
    std::map<IpAddr, std::size_t> index;
    for (const auto& e : order) {
        auto [it, fresh] = index.try_emplace(e.ip, tallies.size());
        if (fresh) tallies.push_back({0, e.id});
        ++tallies[it->second].count;
    }
    const Tally* most = &tallies.front();
    for (const auto& t : tallies)
        if (t.count > most->count) most = &t;
    return most->oldest;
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

Budget::Budget(Tag, std::size_t capacity, std::size_t per_ip)
    : capacity_(capacity), per_ip_(per_ip), s_(std::make_shared<State>()) {
    s_->free = capacity;
}

std::shared_ptr<Budget> Budget::for_frames(std::size_t max_stream_frame, std::size_t per_ip_limit) {
    // Room for two largest frames with their length prefixes at once.
    std::size_t capacity;
    if (__builtin_mul_overflow(saturating_add(max_stream_frame, 4), std::size_t{2}, &capacity)) capacity = MAX_SIZE;
    return std::make_shared<Budget>(Tag{}, capacity, per_ip_limit);
}

Held Budget::open(StreamId id, const IpAddr& ip) {
    sync::Notify signal;
    {
        std::lock_guard g(s_->mu);
        // A stale entry under the same id would keep bytes nobody releases.
        auto it = s_->streams.find(id);
        if (it != s_->streams.end()) {
            Share& old = it->second;
            if (old.evicted) s_->pending -= old.held;
            else s_->holdings.unhold(old.ip, old.held);
            s_->free += old.held;
            s_->streams.erase(it);
        }
        s_->streams.emplace(id, Share{0, signal, ip, false, false});
    }
    return Held(shared_from_this(), signal, id);
}

Take Budget::take(StreamId id, std::size_t n) {
    std::vector<sync::Notify> evicted;
    Take out{Take::Refused{}};
    {
        std::lock_guard g(s_->mu);
        State& s = *s_;
        auto me = s.streams.find(id);
        if (me == s.streams.end() || me->second.evicted) return out;
        const IpAddr ip = me->second.ip;
        if (saturating_add(s.holdings.held_by(ip), n) > per_ip_) return out;
        if (s.free >= n) {
            s.free -= n;
            s.holdings.hold(ip, n);
            me->second.held += n;
            return {Take::Taken{}};
        }
        // free + pending never exceeds the capacity, so these sums cannot wrap.
        if (s.free + s.pending >= n) return {Take::Wait{s.releases}};
        // Choose the victims on a copy first: evicting streams and then
        // refusing anyway would cost them their frames for nothing.
        const std::size_t own = s.holdings.held_by(ip);
        Holdings after = s.holdings;
        std::vector<Share*> victims;
        std::size_t room = s.free + s.pending;
        while (room < n) {
            Share* victim = nullptr;
            std::size_t victim_addr = 0;
            for (auto& [sid, sh] : s.streams) {
                if (sh.completed || sh.evicted || sh.held == 0 || sh.ip == ip) continue;
                if (std::find(victims.begin(), victims.end(), &sh) != victims.end()) continue;
                const std::size_t addr = after.held_by(sh.ip);
                // Map order is id order, so strict comparisons keep the smallest id.
                if (!victim || addr > victim_addr || (addr == victim_addr && sh.held > victim->held)) {
                    victim = &sh;
                    victim_addr = addr;
                }
            }
            if (!victim || victim_addr <= own) return out;
            victims.push_back(victim);
            after.unhold(victim->ip, victim->held);
            room += victim->held;
        }
        for (Share* victim : victims) {
            victim->evicted = true;
            evicted.push_back(victim->notifier);
            s.holdings.unhold(victim->ip, victim->held);
            s.pending += victim->held;
        }
        out = {Take::Wait{s.releases}};
    }
    for (auto& signal : evicted) signal.notify_one();
    return out;
}

void Budget::keep(StreamId id, std::size_t n) {
    std::list<sync::detail::Waiters::Entry> wake;
    {
        std::lock_guard g(s_->mu);
        State& s = *s_;
        auto it = s.streams.find(id);
        if (it == s.streams.end()) return;
        Share& sh = it->second;
        sh.completed = true;
        const std::size_t excess = sh.held > n ? sh.held - n : 0;
        sh.held -= excess;
        if (sh.evicted) s.pending -= excess;
        else s.holdings.unhold(sh.ip, excess);
        s.free += excess;
        ++s.releases;
        wake = s.waiters.take_all();
    }
    sync::detail::complete_all(std::move(wake));
}

void Budget::release(StreamId id) {
    std::list<sync::detail::Waiters::Entry> wake;
    {
        std::lock_guard g(s_->mu);
        State& s = *s_;
        auto it = s.streams.find(id);
        if (it != s.streams.end()) {
            const Share& sh = it->second;
            if (sh.evicted) s.pending -= sh.held;
            else s.holdings.unhold(sh.ip, sh.held);
            s.free += sh.held;
            ++s.releases;
            s.streams.erase(it);
        }
        wake = s.waiters.take_all();
    }
    sync::detail::complete_all(std::move(wake));
}

std::size_t Budget::free() const {
    std::lock_guard g(s_->mu);
    return s_->free;
}

std::size_t Budget::pending() const {
    std::lock_guard g(s_->mu);
    return s_->pending;
}

std::uint64_t Budget::releases() const {
    std::lock_guard g(s_->mu);
    return s_->releases;
}

std::size_t Budget::held_by(const IpAddr& ip) const {
    std::lock_guard g(s_->mu);
    return s_->holdings.held_by(ip);
}

std::size_t Budget::streams() const {
    std::lock_guard g(s_->mu);
    return s_->streams.size();
}

std::optional<Share> Budget::share(StreamId id) const {
    std::lock_guard g(s_->mu);
    auto it = s_->streams.find(id);
    if (it == s_->streams.end()) return std::nullopt;
    return it->second;
}

bool Budget::check() const {
    using Wide = unsigned __int128;
    std::lock_guard g(s_->mu);
    const State& s = *s_;
    Wide total = Wide{s.free} + s.pending;
    for (const auto& [ip, n] : s.holdings.entries()) {
        if (n == 0) return false;
        total += n;
    }
    if (total != capacity_) return false;
    std::map<IpAddr, Wide> by_ip;
    Wide evicted = 0;
    for (const auto& [id, sh] : s.streams) {
        if (sh.evicted) evicted += sh.held;
        else if (sh.held > 0) by_ip[sh.ip] += sh.held;
    }
    if (evicted != s.pending || by_ip.size() != s.holdings.entries().size()) return false;
    for (const auto& [ip, n] : by_ip)
        if (s.holdings.held_by(ip) != n) return false;
    return true;
}

Held::Held(Held&& o) noexcept : budget_(std::move(o.budget_)), evicted_(o.evicted_), id_(o.id_) {}

Held& Held::operator=(Held&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        evicted_ = o.evicted_;
        id_ = o.id_;
    }
    return *this;
}

Held::~Held() { release(); }

Take Held::take(std::size_t n) {
    if (!budget_) return {Take::Refused{}};
    return budget_->take(id_, n);
}

void Held::keep(std::size_t n) {
    if (budget_) budget_->keep(id_, n);
}

bool Held::evicted() const {
    if (!budget_) return false;
    auto s = budget_->share(id_);
    return s && s->evicted;
}

void Held::release() {
    if (auto b = std::move(budget_)) b->release(id_);
}

}  // namespace vostrel_net::conn
