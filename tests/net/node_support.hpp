#pragma once
// Real nodes on 127.0.0.1 for the network node's tests.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "../core/config_support.hpp"
#include "net/node_handle.hpp"
#include "net/runtime.hpp"
#include "net/transport.hpp"

namespace vostrel_net_test {

using namespace std::chrono_literals;

inline std::unique_ptr<vostrel_net::Runtime> runtime(std::size_t threads = 2) {
    auto rt = vostrel_net::Runtime::create(threads);
    if (!rt) throw std::system_error(rt.error());
    return std::move(*rt);
}

// Runs a coroutine to its end on the runtime and returns its value.
template <class T>
T run(vostrel_net::Runtime& rt, asio::awaitable<T> body, std::chrono::seconds limit = 30s) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(rt.io()), std::move(body), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
}

inline void run(vostrel_net::Runtime& rt, asio::awaitable<void> body, std::chrono::seconds limit = 30s) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(rt.io()), std::move(body), [&p](std::exception_ptr e) {
        if (e) p.set_exception(e);
        else p.set_value();
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    f.get();
}

// Settings of a fast local node: short probe and gossip intervals.
inline vostrel_net::Settings local_settings(std::string name, bool keyed = false) {
    vostrel_net::Settings s;
    s.engine = vostrel_core::config::test_config(keyed);
    s.engine.probe_interval = vostrel_core::Duration::from_millis(200);
    s.engine.probe_timeout = vostrel_core::Duration::from_millis(100);
    s.engine.suspicion_mult = 3;
    s.engine.tcp_fallback_ping = false;
    s.engine.push_pull_interval = vostrel_core::Duration::from_secs(15);
    s.name = std::move(name);
    s.resolve_timeout = vostrel_core::Duration::from_secs(5);
    s.tcp_header_timeout = vostrel_core::Duration::from_secs(1);
    s.max_inbound_streams = 64;
    s.max_inbound_streams_per_ip = 16;
    s.event_buffer = 1024;
    return s;
}

inline std::unique_ptr<vostrel_net::NodeHandle> start(vostrel_net::Runtime& rt, vostrel_net::Settings settings,
                                                      const vostrel_platform::SockAddr& bind =
                                                          vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 0)) {
    auto bound = vostrel_net::transport::SocketTransport::bind(rt.executor(), bind);
    if (!bound) throw std::system_error(bound.error());
    auto h = run(rt, vostrel_net::NodeHandle::start(rt, bound->first, bound->second, std::move(settings)));
    if (!h) throw std::runtime_error("start failed: " + h.error().text());
    return std::move(*h);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

}  // namespace vostrel_net_test
