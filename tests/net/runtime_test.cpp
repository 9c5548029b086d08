// The runtime's blocking pool: lookups that hang take a bounded share of its
// threads, and the other jobs always find one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "net/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net::BlockingPool;

TEST(BlockingPool, JobsFindAThreadWhileEveryLookupHangs) {
    BlockingPool pool;
    std::promise<void> resolver_back;
    std::shared_future<void> back = resolver_back.get_future().share();
    std::atomic<int> running{0}, most{0}, done{0};
    // Every thread the pool may have, asked for by lookups that hang.
    for (std::size_t i = 0; i < BlockingPool::MAX_THREADS; ++i) {
        pool.submit_lookup([&, back] {
            const int now = ++running;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            back.wait();
            --running;
            ++done;
        });
    }
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "a job waited behind the lookups";
    // The lookups wait their turn, and all run once the resolver answers.
    EXPECT_LE(most.load(), int(BlockingPool::LOOKUP_SHARE));
    resolver_back.set_value();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done < int(BlockingPool::MAX_THREADS) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done.load(), int(BlockingPool::MAX_THREADS));
    EXPECT_LE(most.load(), int(BlockingPool::LOOKUP_SHARE));
    EXPECT_LE(pool.threads(), BlockingPool::MAX_THREADS);
}

}  // namespace
