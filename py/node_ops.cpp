// The node operations behind the Python methods and the start of a node.
// These coroutines never touch Python. Class values are built as named
// locals before they are awaited (g++ 12).
#include <unistd.h>

#include <cstddef>  // before Asio, so that it sees the standard library's configuration

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "net/transport.hpp"
#include "py/node.hpp"

// g++ 12 pairs Asio's frame allocator with its deallocator wrongly when it
// inlines the ramp of a coroutine with a large frame (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vostrel_py::node {

using vostrel_platform::unexpected;
using bridge::Nothing;
using bridge::Op;

// ---------------------------------------------------------------------------
// Operations

namespace {

Result<Nothing> unit(const vostrel_net::UnitResult& r) {
    if (!r) return unexpected(from_net(r.error()));
    return Nothing{};
}

}  // namespace

Op<std::uint64_t> Inner::join(std::shared_ptr<Inner> self, std::optional<std::vector<Seed>> seeds) {
    // An empty list still goes to the loop, so a closed or left node says so.
    std::vector<Seed> list = seeds ? std::move(*seeds) : self->seeds;
    auto r = co_await self->list->join_seeds(std::move(list));
    if (!r) co_return unexpected(from_net(r.error()));
    co_return static_cast<std::uint64_t>(*r);
}

Op<Nothing> Inner::send(std::shared_ptr<Inner> self, std::string name, std::uint64_t epoch,
                        std::vector<std::uint8_t> data) {
    auto r = co_await self->list->send(std::move(name), std::move(data), epoch);
    co_return unit(r);
}

Op<Nothing> Inner::broadcast(std::shared_ptr<Inner> self, std::vector<std::uint8_t> data) {
    auto r = co_await self->list->broadcast(std::move(data));
    co_return unit(r);
}

Op<Nothing> Inner::set_meta(std::shared_ptr<Inner> self, Pairs pairs) {
    // Refused before the lock, so a bad mapping never waits behind others.
    auto bytes = encode(pairs, self->max_meta_bytes);
    if (!bytes) co_return unexpected(std::move(bytes.error()));
    auto guard = co_await self->meta_lock.lock();
    auto r = co_await self->list->set_meta(std::move(*bytes));
    co_return unit(r);
}

Op<Nothing> Inner::update_meta(std::shared_ptr<Inner> self, Changes changes) {
    auto guard = co_await self->meta_lock.lock();
    // Every earlier change has been answered, and the loop republishes the
    // local member before it answers.
    Pairs pairs = meta_pairs(self->list->local().meta);
    for (auto& change : changes) {
        auto it = pairs.begin();
        while (it != pairs.end() && it->first != change.first) ++it;
        if (it != pairs.end()) {
            if (change.second) it->second = std::move(*change.second);
            else pairs.erase(it);
        } else if (change.second) {
            pairs.emplace_back(std::move(change.first), std::move(*change.second));
        }
    }
    auto bytes = encode(pairs, self->max_meta_bytes);
    if (!bytes) co_return unexpected(std::move(bytes.error()));
    auto r = co_await self->list->set_meta(std::move(*bytes));
    co_return unit(r);
}

Op<bool> Inner::leave(std::shared_ptr<Inner> self, Duration timeout) {
    auto r = co_await self->list->leave(timeout);
    if (r) co_return false;
    switch (r.error().kind()) {
        case vostrel_net::Error::Left: co_return false;
        case vostrel_net::Error::Timeout: co_return true;
        case vostrel_net::Error::Closed: co_return unexpected(KError(KError::Closed));
        default: co_return unexpected(KError(r.error()));
    }
}

Op<bool> Inner::shutdown(std::shared_ptr<Inner> self, Duration timeout) {
    auto left = co_await leave(self, timeout);
    const bool ran_out = left ? *left : false;
    co_await self->list->close();
    co_return ran_out;
}

Op<Nothing> Inner::keyring(std::shared_ptr<Inner> self, vostrel_net::actor::KeyChange::Op op,
                           vostrel_proto::packet::Key key) {
    // A named change: made a temporary inside the co_await, g++ 12 built code that
    // corrupted the heap when several such calls ran at once.
    vostrel_net::actor::KeyChange change{op, std::move(key)};
    auto ring = self->list->keyring();
    vostrel_net::UnitResult r = co_await ring.change(std::move(change));
    co_return unit(r);
}

Op<Nothing> Inner::close(std::shared_ptr<Inner> self) {
    co_await self->list->close();
    co_return Nothing{};
}

// ---------------------------------------------------------------------------
// Start

Op<Node> Node::spawn(config::Fields fields) {
    auto built = fields.build(true);
    if (!built) co_return unexpected(KError(vostrel_net::Error::config(built.error())));
    std::vector<Seed> seeds = fields.seeds();
    auto rt = runtime::get();
    if (!rt) co_return unexpected(std::move(rt.error()));
    auto bound = vostrel_net::transport::SocketTransport::bind((*rt)->executor(), built->bind);
    if (!bound) co_return unexpected(KError(vostrel_net::Error::io(bound.error())));
    auto transport = std::move(bound->first);
    const auto addr = bound->second;
    auto settings = std::move(built->settings);
    auto handle =
        co_await vostrel_net::NodeHandle::start(**rt, std::move(transport), addr, std::move(settings));
    if (!handle) co_return unexpected(from_net(handle.error()));
    auto inner = std::make_shared<Inner>();
    inner->seeds = std::move(seeds);
    inner->list = std::move(*handle);
    inner->max_meta_bytes = fields.max_meta_bytes();
    co_return Node{std::move(inner), ::getpid()};
}

}  // namespace vostrel_py::node
