#pragma once
// The Python node API: the shared node state and its operations, the Node
// and EventSub classes, and the value conversions between native members,
// events, metadata and seeds and their Python forms.
#include <sys/types.h>

#include <atomic>

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/duration.hpp"
#include "core/member.hpp"
#include "net/events.hpp"
#include "net/node_handle.hpp"
#include "net/seed.hpp"
#include "net/coro.hpp"
#include "proto/packet.hpp"
#include "py/bridge.hpp"
#include "py/config.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/python_free/values.hpp"

namespace vostrel_py::node {

using vostrel_core::Duration;
using vostrel_net::seed::Seed;
// A metadata change: a value sets the key, none removes it.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

using vostrel_net::coro::AsyncMutex;

// The shared node state: one per started node, shared by the Node object and
// every operation in progress. Never changes after the start.
struct Inner {
    std::vector<Seed> seeds;                        // configured order; join() without seeds
    std::unique_ptr<vostrel_net::NodeHandle> list;  // the node handle
    std::uint64_t max_meta_bytes = 0;
    AsyncMutex meta_lock;  // held across every metadata change

    // The tag bytes of `pairs` (encode_meta), refused as the Python API
    // reports it.
    static Result<std::vector<std::uint8_t>> encode(const Pairs& pairs, std::uint64_t limit);

    // Operations own their reference to the state for as long as they run.
    static bridge::Op<std::uint64_t> join(std::shared_ptr<Inner> self,
                                          std::optional<std::vector<Seed>> seeds);
    static bridge::Op<bridge::Nothing> send(std::shared_ptr<Inner> self, std::string name,
                                            std::uint64_t epoch, std::vector<std::uint8_t> data);
    static bridge::Op<bridge::Nothing> broadcast(std::shared_ptr<Inner> self, std::vector<std::uint8_t> data);
    static bridge::Op<bridge::Nothing> set_meta(std::shared_ptr<Inner> self, Pairs pairs);
    static bridge::Op<bridge::Nothing> update_meta(std::shared_ptr<Inner> self, Changes changes);
    // True when the leave ran out of time; a node that had left already gives false.
    static bridge::Op<bool> leave(std::shared_ptr<Inner> self, Duration timeout);
    // The leave (any failure counts as false), then the close.
    static bridge::Op<bool> shutdown(std::shared_ptr<Inner> self, Duration timeout);
    static bridge::Op<bridge::Nothing> keyring(std::shared_ptr<Inner> self,
                                               vostrel_net::actor::KeyChange::Op op,
                                               vostrel_proto::packet::Key key);
    static bridge::Op<bridge::Nothing> close(std::shared_ptr<Inner> self);
};

// The record inside a Python Node.
struct Node {
    std::shared_ptr<Inner> inner;
    pid_t pid = 0;  // the process that made the record

    // The start: build the config (warning on), bind, start the network node.
    static bridge::Op<Node> spawn(config::Fields fields);
    // A new Python Node holding the record; nullptr with an error set.
    static PyObject* wrap(Node&& record);
};

// One subscription, read by one reader at a time.
struct Subscription {
    explicit Subscription(vostrel_net::events::Events e) : events(std::move(e)) {}
    AsyncMutex mu;
    vostrel_net::events::Events events;
    // Reads asked for that do not hold `mu` yet: a read answered at once or
    // try_next never overtakes them.
    std::atomic<std::size_t> asked{0};
    // Of those, the coroutine reads whose start waits for their loop's next
    // pass: each one's future and loop, borrowed from its call, which gives
    // them up only after the read has left this list. Touched with the
    // interpreter attached.
    struct Unstarted {
        PyObject* future;
        PyObject* loop;
    };
    std::mutex unstarted_mu;
    std::vector<Unstarted> unstarted;
};

// The outcome of one read. An event it carries is still the subscription's
// until it is handed over: a Next released with its event (a cancelled
// future, an interrupted wait) puts it back, and keeps the reader lock until
// then, so that no later read can overtake it.
class Next {
public:
    // Why a read carries no event.
    enum class Without : std::uint8_t { Ended, TimedOut };

    Next() = default;
    explicit Next(Without why) : without_(why) {}
    Next(vostrel_net::events::Event e, std::shared_ptr<Subscription> from, AsyncMutex::Guard held);
    Next(Next&& o) noexcept;
    Next& operator=(Next&& o) noexcept;
    ~Next();

    const vostrel_net::events::Event* event() const { return event_ ? &*event_ : nullptr; }
    bool timed_out() const { return !event_ && without_ == Without::TimedOut; }
    // The event is the caller's now; the reader lock is released.
    void hand_over();

private:
    void give_back();
    Without without_ = Without::Ended;
    std::optional<vostrel_net::events::Event> event_;
    std::shared_ptr<Subscription> from_;
    std::unique_ptr<AsyncMutex::Guard> held_;
};

// Waits for the mutex, then for the next event under the optional limit
// (started once the mutex is held). KError::Failed when the node stopped on
// an internal error.
bridge::Op<Next> next(std::shared_ptr<Subscription> sub, std::optional<Duration> timeout);

// New Python objects (nullptr with an error set).
PyObject* to_python(const RawMember& m);
PyObject* to_python(const RawEvent& e);
PyObject* to_python(const Pairs& pairs);

// True when the calling process is not `pid`.
bool forked(pid_t pid);
// Raises the fork error; returns nullptr.
PyObject* fork_error();

// A new Python EventSub over `sub` for a Node made in process `pid`.
PyObject* wrap_events(std::shared_ptr<Subscription> sub, pid_t pid);
// The EventSub class for `module`, a new reference; nullptr with an error set.
PyObject* make_eventsub_type(PyObject* module);

// The record inside a Python Node, or nullptr when `o` is no Node.
Node* record_of(PyObject* o);

// The Node class for `module`, a new reference; nullptr with an error set.
PyObject* make_type(PyObject* module);

}  // namespace vostrel_py::node
