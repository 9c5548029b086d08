#include "net/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vostrel_net {

void name_this_thread() { pthread_setname_np(pthread_self(), "vostrel-io"); }

namespace {
// Completions are short and lookups few; a burst queues instead of
// growing the pool by a thread per job.
constexpr std::size_t MAX_BLOCKING_THREADS = 64;
constexpr auto KEEP_ALIVE = std::chrono::seconds(10);
}  // namespace

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

BlockingPool::BlockingPool() : s_(std::make_shared<State>()) {}

std::size_t BlockingPool::threads() const {
    std::lock_guard g(s_->mu);
    return s_->threads;
}

bool BlockingPool::try_submit(std::function<void()>& job) {
    {
        std::lock_guard g(s_->mu);
        if (s_->idle > 0 || s_->threads >= MAX_BLOCKING_THREADS) {
            s_->jobs.push_back(std::move(job));
            s_->cv.notify_one();
            return true;
        }
        ++s_->threads;
    }
    // The new thread runs the job first; the holder gives it back when the
    // thread cannot be started.
    auto holder = std::make_shared<std::function<void()>>(std::move(job));
    try {
        // Threads hold the state, so they may outlive the pool object.
        std::thread([s = s_, holder] {
            name_this_thread();
            run(s, std::move(*holder));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        job = std::move(*holder);
        std::lock_guard g(s_->mu);
        --s_->threads;
        if (s_->threads == 0) return false;
        s_->jobs.push_back(std::move(job));  // a running thread takes it
        s_->cv.notify_one();
        return true;
    }
}

void BlockingPool::submit(std::function<void()> job) { (void)try_submit(job); }

void BlockingPool::run(const std::shared_ptr<State>& s, std::function<void()> first) {
    first();
    first = nullptr;
    std::unique_lock lock(s->mu);
    for (;;) {
        if (s->jobs.empty()) {
            ++s->idle;
            const bool woke = s->cv.wait_for(lock, KEEP_ALIVE, [&] { return !s->jobs.empty(); });
            --s->idle;
            if (!woke) break;
        }
        auto next = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
    }
    --s->threads;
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
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

}  // namespace vostrel_net
