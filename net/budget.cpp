/*
 * Puts the Ledger accounts behind one mutex and adds the waiting. open registers a stream and
 * returns a Held that owns its claim. take may evict other streams and signals each one's Notify.
 * keep and release wake every waiter on the release count. Held forwards to its Budget and
 * releases on destruction or move-assignment.
 */
#include "net/budget.hpp"

#include <list>
#include <mutex>
#include <vector>

namespace vostrel_net::conn {

Budget::Budget(Tag, std::size_t capacity, std::size_t per_ip)
    : capacity_(capacity), per_ip_(per_ip), s_(std::make_shared<State>(capacity, per_ip)) {}

std::shared_ptr<Budget> Budget::for_frames(std::size_t max_stream_frame, std::size_t per_ip_limit) {
    return std::make_shared<Budget>(Tag{}, Ledger::capacity_for(max_stream_frame), per_ip_limit);
}

Held Budget::open(StreamId id, const IpAddr& ip) {
    coro::Notify signal;
    {
        std::lock_guard g(s_->mu);
        s_->ledger.open(id, ip);
        // insert_or_assign replaces the signal of a reused id, just as Ledger::open closes its
        // stale entry.
        s_->signals.insert_or_assign(id, signal);
    }
    // Tag limits construction to for_frames, so the Budget is owned by a shared_ptr and
    // shared_from_this works.
    return Held(shared_from_this(), signal, id);
}

Take Budget::take(StreamId id, std::size_t n) {
    std::vector<StreamId> evicted;
    std::vector<coro::Notify> signals;
    Take out{Take::Refused{}};
    {
        std::lock_guard g(s_->mu);
        out = s_->ledger.take(id, n, evicted);
        for (const auto& v : evicted)
            if (auto it = s_->signals.find(v); it != s_->signals.end()) signals.push_back(it->second);
    }
    // Signals are copied under the lock and fired after it is released, so no notification runs
    // with the budget's mutex held.
    for (auto& signal : signals) signal.notify_one();
    return out;
}

void Budget::keep(StreamId id, std::size_t n) {
    std::list<coro::detail::Waiters::Entry> wake;
    {
        std::lock_guard g(s_->mu);
        // An unknown stream changes no count, so no waiter is woken.
        if (!s_->ledger.keep(id, n)) return;
        wake = s_->waiters.take_all();
    }
    coro::detail::complete_all(std::move(wake));
}

void Budget::release(StreamId id) {
    std::list<coro::detail::Waiters::Entry> wake;
    {
        std::lock_guard g(s_->mu);
        s_->ledger.release(id);
        s_->signals.erase(id);
        // Every waiter is woken and checks its own condition again.
        wake = s_->waiters.take_all();
    }
    coro::detail::complete_all(std::move(wake));
}

std::size_t Budget::free() const {
    std::lock_guard g(s_->mu);
    return s_->ledger.free();
}

std::size_t Budget::pending() const {
    std::lock_guard g(s_->mu);
    return s_->ledger.pending();
}

std::uint64_t Budget::releases() const {
    std::lock_guard g(s_->mu);
    return s_->ledger.releases();
}

std::size_t Budget::held_by(const IpAddr& ip) const {
    std::lock_guard g(s_->mu);
    return s_->ledger.held_by(ip);
}

std::size_t Budget::streams() const {
    std::lock_guard g(s_->mu);
    return s_->ledger.streams();
}

std::optional<Share> Budget::share(StreamId id) const {
    std::lock_guard g(s_->mu);
    if (const Share* sh = s_->ledger.share(id)) return *sh;
    return std::nullopt;
}

bool Budget::check() const {
    std::lock_guard g(s_->mu);
    return s_->ledger.check();
}

// The moved-from Held keeps a null budget_, so its destructor releases nothing.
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
    // Moving budget_ out first makes any later release a no-op.
    if (auto b = std::move(budget_)) b->release(id_);
}

}  // namespace vostrel_net::conn
