#pragma once
// A runtime, a coroutine run to its end on it, and waits on a condition: what
// every test of the network layer needs.
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.hpp"

namespace vostrel_net_test {

using namespace std::chrono_literals;

inline std::unique_ptr<vostrel_net::Runtime> runtime(std::size_t threads = 2) {
    auto rt = vostrel_net::Runtime::create(threads);
    if (!rt) throw std::system_error(rt.error());
    return std::move(*rt);
}

// Runs a coroutine to its end on a strand of the runtime and returns its
// value. The promise is shared with the completion, which may come after a
// run that gave up.
template <class T>
T run(vostrel_net::Runtime& rt, asio::awaitable<T> body, std::chrono::seconds limit = 30s) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(rt.io()), std::move(body), [p](std::exception_ptr e, T v) {
        if (e) p->set_exception(e);
        else p->set_value(std::move(v));
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
}

inline void run(vostrel_net::Runtime& rt, asio::awaitable<void> body, std::chrono::seconds limit = 30s) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(rt.io()), std::move(body), [p](std::exception_ptr e) {
        if (e) p->set_exception(e);
        else p->set_value();
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    f.get();
}

// f's value, computed on a worker of the runtime.
template <class F>
auto on_worker(vostrel_net::Runtime& rt, F f) {
    std::promise<decltype(f())> p;
    auto r = p.get_future();
    asio::post(rt.io(), [&] { p.set_value(f()); });
    return r.get();
}

// How often the calling thread went to sleep: each sleep of a worker ends in
// one wake-up.
inline long sleeps_of_this_thread() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

inline asio::awaitable<void> sleep(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Whether pred() comes true within the limit, asked every `poll`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms, std::chrono::microseconds poll = 10ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(poll);
    }
    return pred();
}

}  // namespace vostrel_net_test
