#pragma once
// The handle of a running node: cheap readers of what its event loop
// published, and operations that each send one request to the loop and
// await its one-shot reply.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/actor.hpp"
#include "net/error.hpp"
#include "net/events.hpp"
#include "net/runtime.hpp"
#include "net/seed.hpp"
#include "net/settings.hpp"
#include "net/tasks.hpp"

namespace vostrel_net {

namespace transport {
class SocketTransport;
}

// White-box access for the node's own tests and test hooks: each area
// specialises Peek for a tag of its own. Nothing else names it.
template <class Area>
struct Peek;

using actor::CountResult;
using actor::UnitResult;
using vostrel_core::member::Member;
using vostrel_platform::SockAddr;

struct NodeStats {
    vostrel_core::Stats stats;
    std::uint32_t local_health = 0;
};

// Key changes of a running node, and the ids of its installed keys.
class Keyring {
public:
    asio::awaitable<UnitResult> install(vostrel_proto::packet::Key key);
    asio::awaitable<UnitResult> use_key(vostrel_proto::packet::Key key);
    asio::awaitable<UnitResult> remove(vostrel_proto::packet::Key key);
    asio::awaitable<UnitResult> change(actor::KeyChange change);
    // The key in use first; empty without keys.
    std::vector<vostrel_proto::packet::KeyId> key_ids() const;

private:
    friend class NodeHandle;
    Keyring(actor::Requests::Sender requests, std::shared_ptr<actor::Shared> shared)
        : requests_(std::move(requests)), shared_(std::move(shared)) {}
    actor::Requests::Sender requests_;
    std::shared_ptr<actor::Shared> shared_;
};

class NodeHandle {
public:
    // Checks the network settings, creates the engine, publishes the first
    // state, spawns the event loop and joins the configured seeds.
    static asio::awaitable<vostrel_platform::expected<std::unique_ptr<NodeHandle>, Error>> start(
        Runtime& runtime, std::shared_ptr<transport::SocketTransport> transport, SockAddr bound,
        Settings settings);

    ~NodeHandle();
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    asio::awaitable<CountResult> join_seeds(std::vector<seed::Seed> seeds);
    asio::awaitable<UnitResult> send(std::string name, std::vector<std::uint8_t> data, std::uint64_t epoch);
    asio::awaitable<UnitResult> broadcast(std::vector<std::uint8_t> data);
    asio::awaitable<UnitResult> set_meta(std::vector<std::uint8_t> meta);
    // Error::Timeout when the reply does not come in time; the leave goes on.
    asio::awaitable<UnitResult> leave(vostrel_core::Duration timeout);
    // Stops the loop and waits for it; never fails.
    asio::awaitable<void> close();

    Keyring keyring() const { return Keyring(requests_, shared_); }
    Member local() const;
    std::optional<Member> member(std::string_view name) const;
    std::vector<Member> members() const;
    events::Events events() const;
    NodeStats stats() const;
    bool is_closed() const { return requests_.closed(); }
    SockAddr local_addr() const { return bound_; }

private:
    template <class Area>
    friend struct Peek;

    NodeHandle() = default;
    template <class Result>
    asio::awaitable<Result> call(actor::Request req,
                                 typename vostrel_net::coro::Oneshot<Result>::Receiver reply);

    Runtime* runtime_ = nullptr;
    SockAddr bound_;
    mutable std::mutex loop_mu_;
    std::optional<Task> loop_;  // taken by the first close
    actor::Requests::Sender requests_;
    std::shared_ptr<actor::Shared> shared_;
    Task abort_;
    vostrel_core::Duration resolve_timeout_;
};

}  // namespace vostrel_net
