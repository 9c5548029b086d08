/*
 * Runs a node from outside its event loop: each operation builds a one-shot reply pair, queues one
 * request to the loop and awaits the answer. The readers load what the loop published into the
 * shared state, without a request. start checks the settings, creates the engine and spawns the
 * loop on its strand, then joins the seeds through the handle it has just built. close sends
 * Close, takes the loop task under loop_mu_ and waits for it; a handle dropped while its loop
 * still takes requests aborts the loop instead.
 */
#include "net/node_handle.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "net/identity.hpp"
#include "net/time.hpp"
#include "net/transport.hpp"
#include "platform/log.hpp"
#include "sodium.h"

namespace vostrel_net {

using namespace asio::experimental::awaitable_operators;
using actor::Request;

namespace {
// Attached as the cause to a failed startup join only when unanswered connections, decrypt
// failures or decode errors grew during that join.
constexpr const char* UNOPENED =
    "the seeds answered but sent nothing this node could open; compare its keys, cluster and "
    "insecure_plaintext with theirs";
}

// ---------------------------------------------------------------------------
// Requests

// In these coroutines every request is built as a named local before it is
// awaited: g++ 12 destroys temporaries of a co_await expression twice.
template <class Result>
asio::awaitable<Result> NodeHandle::call(Request req, typename coro::Oneshot<Result>::Receiver reply) {
    // A result from send that tests true is treated as the request not getting in, so the loop is
    // closed.
    auto back = co_await requests_.send(std::move(req));
    if (back) co_return vostrel_platform::unexpected(Error(Error::Closed));
    // An empty reply means the loop dropped the sender without answering, which is also reported
    // as Closed.
    auto r = co_await reply.recv();
    if (!r) co_return vostrel_platform::unexpected(Error(Error::Closed));
    co_return std::move(*r);
}

asio::awaitable<CountResult> NodeHandle::join_seeds(std::vector<seed::Seed> seeds) {
    seed::Lookup lookup = seed::system_lookup;
    // Names are resolved here, outside the loop, within resolve_timeout_; a resolve failure such
    // as Unresolved comes back unchanged and no request is sent.
    auto addrs = co_await seed::resolve_for_join(*runtime_, seeds, resolve_timeout_, std::move(lookup));
    if (!addrs) co_return vostrel_platform::unexpected(addrs.error());
    auto tx_rx = actor::CountReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // The loop gets only resolved addresses, never seed names.
    Request req{Request::Join{std::move(*addrs), std::move(tx)}};
    co_return co_await call<CountResult>(std::move(req), std::move(rx));
}

asio::awaitable<UnitResult> NodeHandle::send(std::string name, std::vector<std::uint8_t> data,
                                             std::uint64_t epoch) {
    auto tx_rx = actor::UnitReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Request req{Request::Send{std::move(name), std::move(data), epoch, std::move(tx)}};
    co_return co_await call<UnitResult>(std::move(req), std::move(rx));
}

asio::awaitable<UnitResult> NodeHandle::broadcast(std::vector<std::uint8_t> data) {
    auto tx_rx = actor::UnitReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Request req{Request::Broadcast{std::move(data), std::move(tx)}};
    co_return co_await call<UnitResult>(std::move(req), std::move(rx));
}

asio::awaitable<UnitResult> NodeHandle::set_meta(std::vector<std::uint8_t> meta) {
    auto tx_rx = actor::UnitReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Request req{Request::SetMeta{std::move(meta), std::move(tx)}};
    co_return co_await call<UnitResult>(std::move(req), std::move(rx));
}

asio::awaitable<UnitResult> NodeHandle::leave(vostrel_core::Duration timeout) {
    auto tx_rx = actor::UnitReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // Waiting for room in the queue does not count against the timeout.
    Request req{Request::Leave{std::move(tx)}};
    auto back = co_await requests_.send(std::move(req));
    if (back) co_return vostrel_platform::unexpected(Error(Error::Closed));
    // Races the reply against the timer; index 1 means the timer finished first, and the Leave
    // request stays with the loop.
    auto r = co_await (rx.recv() || sleep_for(timeout));
    if (r.index() == 1) co_return vostrel_platform::unexpected(Error(Error::Timeout));
    auto& reply = std::get<0>(r);
    // The loop ended without answering the leave.
    if (!reply) co_return vostrel_platform::unexpected(Error(Error::Closed));
    co_return std::move(*reply);
}

asio::awaitable<void> NodeHandle::close() {
    auto tx_rx = coro::Oneshot<std::monostate>::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Request req{Request::Close{std::move(tx)}};
    auto back = co_await requests_.send(std::move(req));
    // The acknowledgement is awaited only when Close got into the queue; otherwise the loop is
    // already stopping and is simply waited for.
    if (!back) (void)co_await rx.recv();
    std::optional<Task> loop;
    {
        std::lock_guard g(loop_mu_);
        // Taking the task under the lock lets only the first close wait for the loop; later
        // closes, and the destructor, find loop_ empty.
        loop.swap(loop_);
    }
    if (!loop) co_return;
    // A wait that returns true is logged as a panic; close still returns normally.
    if (co_await loop->wait()) VOSTREL_LOG(Error, "vostrel_net", "the node's actor panicked");
}

asio::awaitable<UnitResult> Keyring::change(actor::KeyChange change) {
    auto tx_rx = actor::UnitReply::create();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Request req{Request::Keyring{std::move(change), std::move(tx)}};
    // The same send-then-receive pattern as NodeHandle::call, with an empty reply or a closed
    // queue both reported as Closed.
    auto back = co_await requests_.send(std::move(req));
    if (back) co_return vostrel_platform::unexpected(Error(Error::Closed));
    auto r = co_await rx.recv();
    if (!r) co_return vostrel_platform::unexpected(Error(Error::Closed));
    co_return std::move(*r);
}

asio::awaitable<UnitResult> Keyring::install(vostrel_proto::packet::Key key) {
    // Not a coroutine itself: it returns change's awaitable, with the key moved into the
    // KeyChange.
    return change(actor::KeyChange{actor::KeyChange::Install, std::move(key)});
}
asio::awaitable<UnitResult> Keyring::use_key(vostrel_proto::packet::Key key) {
    return change(actor::KeyChange{actor::KeyChange::Use, std::move(key)});
}
asio::awaitable<UnitResult> Keyring::remove(vostrel_proto::packet::Key key) {
    return change(actor::KeyChange{actor::KeyChange::Remove, std::move(key)});
}

// Returns a copy of the list the loop last published.
std::vector<vostrel_proto::packet::KeyId> Keyring::key_ids() const { return *shared_->key_ids.load(); }

// ---------------------------------------------------------------------------
// Readers

Member NodeHandle::local() const { return shared_->snapshot.load()->front(); }

std::optional<Member> NodeHandle::member(std::string_view name) const {
    const auto snap = shared_->snapshot.load();
    // Finds a member in any state, while members() keeps only live ones.
    if (const Member* m = snap->find(name)) return *m;
    return std::nullopt;
}

std::vector<Member> NodeHandle::members() const {
    const auto snap = shared_->snapshot.load();
    std::vector<Member> out;
    out.reserve(snap->size());
    for (const auto& m : *snap)
        if (vostrel_proto::message::is_live(m.state)) out.push_back(m);
    return out;
}

events::Events NodeHandle::events() const { return shared_->hub.subscribe(); }

// Both values are copied under one lock, so they come from the same moment.
NodeStats NodeHandle::stats() const {
    std::lock_guard g(shared_->stats_mu);
    return {shared_->stats, shared_->local_health};
}

// ---------------------------------------------------------------------------
// Start and drop

asio::awaitable<vostrel_platform::expected<std::unique_ptr<NodeHandle>, Error>> NodeHandle::start(
    Runtime& runtime, std::shared_ptr<transport::SocketTransport> transport, SockAddr bound,
    Settings settings) {
    using vostrel_platform::unexpected;
    const auto& engine_cfg = settings.engine;
    // Saturates instead of wrapping: a max_stream_frame of 65536 gives 65540, one within 4 of
    // SIZE_MAX gives SIZE_MAX.
    const std::size_t frame_and_prefix =
        engine_cfg.max_stream_frame > SIZE_MAX - 4 ? SIZE_MAX : engine_cfg.max_stream_frame + 4;
    // The network settings, in a fixed order: a start refused names the
    // first one at fault.
    if (settings.max_inbound_streams == 0)
        co_return unexpected(Error::config("max_inbound_streams", "must be at least 1"));
    if (settings.max_inbound_streams_per_ip == 0)
        co_return unexpected(Error::config("max_inbound_streams_per_ip", "must be at least 1"));
    if (settings.max_inbound_bytes_per_ip && *settings.max_inbound_bytes_per_ip < frame_and_prefix)
        co_return unexpected(Error::config(
            "max_inbound_bytes_per_ip", "must hold one max_stream_frame frame and its 4-byte length prefix"));
    if (settings.tcp_header_timeout.is_zero())
        co_return unexpected(Error::config("tcp_header_timeout", "must be positive"));
    if (settings.event_buffer == 0) co_return unexpected(Error::config("event_buffer", "must be at least 1"));
    auto seeds = all_seeds(settings.seed_addrs, settings.seed_hosts);
    const std::size_t per_ip = settings.max_inbound_bytes_per_ip.value_or(frame_and_prefix);
    // Without an explicit advertise address, one is derived from the bound address.
    const SockAddr advertise = settings.advertise ? *settings.advertise : transport::default_advertise(bound);
    if (settings.name.empty() || settings.name.size() > 64)
        co_return unexpected(Error::config("name", "must be 1 to 64 bytes"));

    // Epoch 0 never appears here, and a restart within the same millisecond still gets a newer
    // epoch.
    const std::uint64_t epoch = life_epoch();
    vostrel_core::Identity identity{settings.name, settings.meta, advertise, epoch};
    // The first 8 bytes seed the engine and the other 32 are passed as a key span; the buffer is
    // wiped on both the failure and success paths.
    std::array<std::uint8_t, 40> random{};
    if (auto ok = random_bytes(random); !ok) {
        sodium_memzero(random.data(), random.size());
        co_return unexpected(ok.error());
    }
    std::uint64_t seed = 0;
    // Big-endian: bytes 01 02 03 04 05 06 07 08 give 0x0102030405060708.
    for (int i = 0; i < 8; ++i) seed = seed << 8 | random[std::size_t(i)];
    actor::Clock clock;
    auto engine = vostrel_core::Node::create(engine_cfg, std::move(identity), clock.now(), seed,
                                             std::span<const std::uint8_t, 32>(random.data() + 8, 32));
    sodium_memzero(random.data(), random.size());
    if (!engine) co_return unexpected(Error::config(engine.error()));
    VOSTREL_LOG(Info, "vostrel_net", "node started", ("name", settings.name), ("addr", advertise),
                ("bind", bound));

    // The first snapshot and key ids are published before the loop starts, so the readers work as
    // soon as the handle exists.
    auto snapshot = std::make_shared<const actor::Snapshot>(actor::Snapshot::of(*engine));
    auto key_ids = std::make_shared<const std::vector<vostrel_proto::packet::KeyId>>(engine->key_ids());
    auto shared =
        std::make_shared<actor::Shared>(settings.event_buffer, std::move(snapshot), std::move(key_ids));
    auto requests_tx_requests_rx = actor::Requests::create(actor::REQUEST_QUEUE);
    auto& requests_tx = requests_tx_requests_rx.first;
    auto& requests_rx = requests_tx_requests_rx.second;
    std::optional<std::uint64_t> rejoin_at;
    const auto rejoin = engine_cfg.rejoin_interval;
    // A periodic rejoin needs both a nonzero interval and at least one seed; sat_add keeps the
    // deadline from wrapping.
    if (!rejoin.is_zero() && !seeds.empty())
        rejoin_at = vostrel_core::sat_add(clock.now(), rejoin.as_nanos());
    // The actor takes `transport`; the start still reads its count.
    const std::shared_ptr<const transport::SocketTransport> sockets = transport;
    auto budget = conn::Budget::for_frames(engine_cfg.max_stream_frame, per_ip);
    auto header = std::make_shared<conn::HeaderCell>(
        std::make_shared<const vostrel_proto::packet::HeaderCheck>(engine->header_check()));
    actor::Options options{seeds,
                           rejoin,
                           engine_cfg.max_stream_frame,
                           engine_cfg.tcp_timeout,
                           settings.tcp_header_timeout,
                           settings.max_inbound_streams,
                           settings.max_inbound_streams_per_ip,
                           actor::wake_slack(engine_cfg)};
    auto a = std::make_unique<actor::Actor<transport::SocketTransport>>(
        actor::Actor<transport::SocketTransport>::Parts{
            &runtime, std::move(*engine), std::move(transport), shared, std::move(requests_rx),
            std::move(budget), std::move(header), std::move(options), clock, rejoin_at});
    // Read before `a` is moved into run.
    const auto strand = a->strand();
    Task loop = spawn(strand, actor::Actor<transport::SocketTransport>::run(std::move(a)));

    std::unique_ptr<NodeHandle> h(new NodeHandle());
    h->runtime_ = &runtime;
    h->bound_ = bound;
    // Both fields hold the same task: close takes loop_, while abort_ stays for the destructor.
    h->loop_ = loop;
    h->abort_ = loop;
    h->requests_ = std::move(requests_tx);
    h->shared_ = std::move(shared);
    h->resolve_timeout_ = settings.resolve_timeout;

    // Joined once the handle exists: a startup join that fails closes the
    // node through it.
    if (!seeds.empty()) {
        // What the seeds sent that this node could not open, or whether they
        // took a connection and sent nothing: the likely cause of a failed
        // join is then a key, label or plaintext setting that differs.
        const auto unopened = [&] {
            // Each term grows when seed traffic could not be opened or a seed connection got no
            // answer.
            const auto c = h->stats().stats;
            return sockets->unanswered() + c.decrypt_failures + c.decode_errors;
        };
        // Taken before the join, so only what grows during it is blamed on mismatched settings.
        const std::uint64_t unopened_before = unopened();
        auto joined = co_await h->join_seeds(seeds);
        if (joined) {
            VOSTREL_LOG(Debug, "vostrel_net", "joined", ("seeds", *joined));
        } else if (joined.error().kind() == Error::Unresolved) {
            VOSTREL_LOG(Error, "vostrel_net", "no seed resolved; stopping");
            co_await h->close();
            co_return unexpected(joined.error());
        } else if (joined.error().kind() == Error::Closed) {
            // The loop is already gone, so there is nothing to close.
            co_return unexpected(joined.error());
        } else if (rejoin.is_zero()) {
            // Nothing would ever try again: a node alone for good is no start.
            if (unopened() != unopened_before)
                VOSTREL_LOG(Error, "vostrel_net", "startup join failed; stopping",
                            ("error", joined.error().text()), ("cause", UNOPENED));
            else
                VOSTREL_LOG(Error, "vostrel_net", "startup join failed; stopping",
                            ("error", joined.error().text()));
            // Closing through the handle stops the loop before the error is returned.
            co_await h->close();
            co_return unexpected(joined.error());
        } else if (unopened() != unopened_before) {
            // With a nonzero rejoin interval, the loop retries later and the start still succeeds.
            VOSTREL_LOG(Warn, "vostrel_net", "startup join failed; retrying in the background",
                        ("error", joined.error().text()), ("cause", UNOPENED));
        } else {
            VOSTREL_LOG(Warn, "vostrel_net", "startup join failed; retrying in the background",
                        ("error", joined.error().text()));
        }
    }
    // A handle is returned after a successful join, with no seeds, or after a failed join that a
    // nonzero rejoin interval will retry.
    co_return h;
}

NodeHandle::~NodeHandle() {
    std::lock_guard g(loop_mu_);
    if (!loop_) return;
    // A closed queue means the loop no longer takes requests, so there is nothing to abort.
    if (requests_.closed()) return;
    // No warning is given when the local member has already left.
    if (shared_ && local().state != vostrel_proto::message::State::Left)
        VOSTREL_LOG(Warn, "vostrel_net", "node dropped without leave() or close(); peers will see a crash");
    // Aborts the loop without the Close handshake.
    abort_.abort();
}

}  // namespace vostrel_net
