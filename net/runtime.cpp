#include "net/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/post.hpp>

namespace vostrel_net {

void name_this_thread() { pthread_setname_np(pthread_self(), "vostrel-io"); }

namespace {
constexpr auto KEEP_ALIVE = std::chrono::seconds(10);
}  // namespace

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::deque<std::function<void()>> lookups;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t lookups_running = 0;
    // Threads inside a job, its captures' release included: the jobs post
    // into the runtime's io_context, which must outlive every such post.
    std::size_t busy = 0;
    bool closed = false;
    std::condition_variable drained;

    bool lookup_may_run() const { return !lookups.empty() && lookups_running < LOOKUP_SHARE; }
    bool work() const { return !jobs.empty() || lookup_may_run(); }
};

BlockingPool::BlockingPool() : s_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { close(); }

void BlockingPool::close() {
    std::deque<std::function<void()>> jobs, lookups;
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    jobs.swap(s_->jobs);
    lookups.swap(s_->lookups);
    s_->cv.notify_all();
    lock.unlock();
    // Released here, on the closing thread, so whatever their captures post
    // lands in a runtime that is still whole.
    jobs.clear();
    lookups.clear();
    lock.lock();
    s_->drained.wait(lock, [&] { return s_->busy == 0; });
}

std::size_t BlockingPool::threads() const {
    std::lock_guard g(s_->mu);
    return s_->threads;
}

// Starts a thread that runs job first (called without the lock); false,
// with the job given back, when none can be started.
bool BlockingPool::start(std::function<void()>& job, Kind kind) {
    auto holder = std::make_shared<std::function<void()>>(std::move(job));
    try {
        // Threads hold the state, so they may outlive the pool object.
        std::thread([s = s_, holder, kind] {
            name_this_thread();
            run(s, std::move(*holder), kind);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        job = std::move(*holder);
        return false;
    }
}

bool BlockingPool::try_submit(std::function<void()>& job) {
    {
        std::lock_guard g(s_->mu);
        if (s_->closed) return false;
        if (s_->idle > 0 || s_->threads >= MAX_THREADS) {
            s_->jobs.push_back(std::move(job));
            s_->cv.notify_one();
            return true;
        }
        ++s_->threads;
        ++s_->busy;
    }
    if (start(job, Kind::Job)) return true;
    std::lock_guard g(s_->mu);
    --s_->threads;
    --s_->busy;
    if (s_->threads == 0) return false;
    s_->jobs.push_back(std::move(job));  // a running thread takes it
    s_->cv.notify_one();
    return true;
}

void BlockingPool::submit(std::function<void()> job) { (void)try_submit(job); }

void BlockingPool::submit_lookup(std::function<void()> job) {
    {
        std::lock_guard g(s_->mu);
        if (s_->closed) return;  // dropped, as one that cannot run
        if (s_->lookups_running >= LOOKUP_SHARE || s_->idle > 0 || s_->threads >= MAX_THREADS) {
            s_->lookups.push_back(std::move(job));
            s_->cv.notify_one();
            return;
        }
        ++s_->threads;
        ++s_->busy;
        ++s_->lookups_running;
    }
    if (start(job, Kind::Lookup)) return;
    std::lock_guard g(s_->mu);
    --s_->threads;
    --s_->busy;
    --s_->lookups_running;
    if (s_->threads > 0) s_->lookups.push_back(std::move(job));
}

void BlockingPool::run(const std::shared_ptr<State>& s, std::function<void()> first, Kind kind) {
    first();
    first = nullptr;
    std::unique_lock lock(s->mu);
    for (;;) {
        if (kind == Kind::Lookup) --s->lookups_running;
        if (--s->busy == 0 && s->closed) s->drained.notify_all();
        if (s->closed) break;
        if (!s->work()) {
            ++s->idle;
            const bool woke = s->cv.wait_for(lock, KEEP_ALIVE, [&] { return s->work() || s->closed; });
            --s->idle;
            if (!woke || s->closed) break;
        }
        // Other jobs first: they are short, and lookups wait their turn.
        std::function<void()> next;
        if (!s->jobs.empty()) {
            next = std::move(s->jobs.front());
            s->jobs.pop_front();
            kind = Kind::Job;
        } else {
            next = std::move(s->lookups.front());
            s->lookups.pop_front();
            ++s->lookups_running;
            kind = Kind::Lookup;
        }
        ++s->busy;
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
    }
    --s->threads;
}

std::size_t WakeBoard::join() {
    std::lock_guard g(mu_);
    if (!free_.empty()) {
        const std::size_t place = free_.back();
        free_.pop_back();
        return place;
    }
    // The place's two map nodes, made once and moved in and out of the maps.
    Ats ats;
    Nexts nexts;
    spare_ats_.push_back(ats.extract(ats.emplace(TimePoint::min(), 0).first));
    spare_nexts_.push_back(
        nexts.extract(nexts.emplace(std::pair(TimePoint::min(), TimePoint::min()), 0).first));
    plans_.emplace_back();
    return plans_.size() - 1;
}

void WakeBoard::take_out(Plan& p) {
    if (p.at && --p.at_it->second == 0) spare_ats_.push_back(ats_.extract(p.at_it));
    if (p.next && --p.next_it->second == 0) spare_nexts_.push_back(nexts_.extract(p.next_it));
    p.at = p.next = false;
}

void WakeBoard::leave(std::size_t place) {
    std::lock_guard g(mu_);
    take_out(plans_[place]);
    free_.push_back(place);
}

// The other places' wake-ups, read under the board's lock.
class WakeBoard::Offers final : public wake::Offers {
public:
    Offers(WakeBoard& b, TimePoint now) : b_(b), now_(now) {}
    std::optional<TimePoint> earliest(TimePoint from, TimePoint upto) override {
        std::optional<TimePoint> best;
        if (auto it = b_.ats_.lower_bound(from); it != b_.ats_.end() && it->first <= upto) best = it->first;
        for (auto it = b_.nexts_.lower_bound({from, TimePoint::min()});
             it != b_.nexts_.end() && it->first.first <= upto; ++it) {
            // A loop due by now plans its next round itself: guessing it from
            // this one would carry a late round on to every round after.
            if (it->first.second > now_) {
                if (!best || it->first.first < *best) best = it->first.first;
                break;
            }
        }
        return best;
    }

private:
    WakeBoard& b_;
    TimePoint now_;
};

namespace {

// Counts one more place at key k, with a spare node when k is new.
template <class Map>
typename Map::iterator count_in(Map& m, std::vector<typename Map::node_type>& spare,
                                const typename Map::key_type& k) {
    auto it = m.lower_bound(k);
    if (it != m.end() && it->first == k) {
        ++it->second;
        return it;
    }
    auto node = std::move(spare.back());
    spare.pop_back();
    node.key() = k;
    node.mapped() = 1;
    return m.insert(it, std::move(node));
}

}  // namespace

wake::Plan WakeBoard::plan(std::size_t place, const wake::Deadlines& d, std::chrono::nanoseconds slack,
                           TimePoint now, TimePoint armed) {
    std::lock_guard g(mu_);
    Plan& mine = plans_[place];
    take_out(mine);
    Offers offers(*this, now);
    const wake::Plan p = wake::plan(d, slack, now, armed, offers);
    mine.at_it = count_in(ats_, spare_ats_, p.at);
    mine.at = true;
    if (p.recurs && p.at <= TimePoint::max() - (p.at - now)) {
        mine.next_it = count_in(nexts_, spare_nexts_, std::pair(wake::ceil_ms(p.at + (p.at - now)), p.at));
        mine.next = true;
    }
    return p;
}

void WakeBoard::clear(std::size_t place) {
    std::lock_guard g(mu_);
    take_out(plans_[place]);
}

void TimerResync::request() {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(io_, [this] {
        pending_.store(false, std::memory_order_release);
        arm();
    });
}

void TimerResync::arm() {
    std::lock_guard g(mu_);
    // Far off, so that it never wakes anybody itself; moving it cancels the
    // wait armed before.
    timer_.expires_after(std::chrono::hours(24));
    timer_.async_wait([](const std::error_code&) {});
}

vostrel_platform::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(std::size_t threads) {
    std::unique_ptr<Runtime> rt(new Runtime());
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
            rt->workers_.emplace_back([io = &rt->io_] {
                name_this_thread();
                io->run();
            });
        }
    } catch (const std::system_error& e) {
        return vostrel_platform::unexpected(e.code());
    }
    return rt;
}

Runtime::~Runtime() {
    // The pool first, while the workers still run: a job may wait on the
    // io_context, and none may post into it once it is gone.
    blocking_.close();
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

}  // namespace vostrel_net
