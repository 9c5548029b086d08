#pragma once
// Real nodes on 127.0.0.1 for the network node's tests.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; its header is not always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "../core/config_support.hpp"
#include "log_support.hpp"
#include "net/node_handle.hpp"
#include "net/runtime.hpp"
#include "net/transport.hpp"
#include "proto/message.hpp"
#include "proto/packet.hpp"
#include "runtime_support.hpp"

// What the loop published, read the way the handle's own readers do.
namespace vostrel_net {
template <>
struct Peek<struct HandleView> {
    static std::shared_ptr<const actor::Snapshot> snapshot(const NodeHandle& h) {
        return h.shared_->snapshot.load();
    }
    static actor::Requests::Sender requests(const NodeHandle& h) { return h.requests_; }
};
}  // namespace vostrel_net

namespace vostrel_net_test {

using namespace std::chrono_literals;
using PeekHandle = vostrel_net::Peek<vostrel_net::HandleView>;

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

inline std::unique_ptr<vostrel_net::NodeHandle> start(
    vostrel_net::Runtime& rt, vostrel_net::Settings settings,
    const vostrel_platform::SockAddr& bind = vostrel_platform::SockAddr::v4({127, 0, 0, 1}, 0)) {
    auto bound = vostrel_net::transport::SocketTransport::bind(rt.executor(), bind);
    if (!bound) throw std::system_error(bound.error());
    auto h = run(rt, vostrel_net::NodeHandle::start(rt, bound->first, bound->second, std::move(settings)));
    if (!h) throw std::runtime_error("start failed: " + h.error().text());
    return std::move(*h);
}

// Heap in use by the whole process, in bytes.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

inline vostrel_platform::SockAddr loopback(std::uint16_t port = 0, std::uint8_t last = 1) {
    return vostrel_platform::SockAddr::v4({127, 0, 0, last}, port);
}

// An address on loopback where nothing listens (both sockets were bound
// there and released), so connects to it are refused.
inline vostrel_platform::SockAddr free_addr(vostrel_net::Runtime& rt) {
    auto bound = vostrel_net::transport::SocketTransport::bind(rt.executor(), loopback());
    if (!bound) throw std::system_error(bound.error());
    return bound->second;
}

// A plain TCP connection driven from the test thread; every wait is bounded.
class RawTcp {
public:
    explicit RawTcp(int fd) : fd_(fd) {}
    RawTcp(RawTcp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    RawTcp& operator=(RawTcp&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~RawTcp() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

    // Throws when the connect fails.
    static RawTcp connect(const vostrel_platform::SockAddr& to,
                          std::optional<vostrel_platform::SockAddr> from = std::nullopt) {
        RawTcp c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (c.fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_storage ss{};
        if (from) {
            const socklen_t n = vostrel_net::transport::to_native(*from, ss);
            if (::bind(c.fd_, reinterpret_cast<sockaddr*>(&ss), n) != 0)
                throw std::system_error(errno, std::generic_category(), "bind");
        }
        const socklen_t n = vostrel_net::transport::to_native(to, ss);
        if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&ss), n) != 0)
            throw std::system_error(errno, std::generic_category(), "connect");
        return c;
    }

    vostrel_platform::SockAddr local() const {
        sockaddr_storage ss{};
        socklen_t n = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &n);
        return *vostrel_net::transport::from_native(reinterpret_cast<sockaddr*>(&ss), n);
    }

    void send(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            done += std::size_t(n);
        }
    }

    // Exactly n bytes, or nullopt at the end of the stream, on an error or
    // when the limit passes.
    std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::vector<std::uint8_t> out(n);
        std::size_t got = 0;
        while (got < n) {
            if (!wait_readable(until)) return std::nullopt;
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += std::size_t(r);
        }
        return out;
    }

    // One whole frame without its length prefix.
    std::optional<std::vector<std::uint8_t>> read_frame(std::chrono::milliseconds limit) {
        auto prefix = read_exact(4, limit);
        if (!prefix) return std::nullopt;
        const std::size_t len = std::size_t((*prefix)[0]) << 24 | std::size_t((*prefix)[1]) << 16 |
                                std::size_t((*prefix)[2]) << 8 | (*prefix)[3];
        return read_exact(len, limit);
    }

    enum class End { Eof, Reset, StillOpen };
    // How the peer ended the connection, waiting at most `limit`; bytes that
    // arrive meanwhile are skipped.
    End wait_end(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::uint8_t buf[4096];
        for (;;) {
            if (!wait_readable(until)) return End::StillOpen;
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r == 0) return End::Eof;
            if (r < 0) return End::Reset;
        }
    }
    bool closed_within(std::chrono::milliseconds limit) { return wait_end(limit) != End::StillOpen; }
    // Closes abortively: the other end sees a reset.
    void reset() {
        const linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(std::exchange(fd_, -1));
    }
    // Open, with nothing to read at this moment.
    bool open_now() { return wait_end(std::chrono::milliseconds(0)) == End::StillOpen; }

private:
    bool wait_readable(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, int(std::max<std::int64_t>(0, left.count())));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }
    int fd_ = -1;
};

// A plain TCP listener on loopback.
class RawListener {
public:
    RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage ss{};
        const socklen_t n = vostrel_net::transport::to_native(loopback(), ss);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), n) != 0 || ::listen(fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "listener");
        socklen_t len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        addr_ = *vostrel_net::transport::from_native(reinterpret_cast<sockaddr*>(&ss), len);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    const vostrel_platform::SockAddr& addr() const { return addr_; }
    std::optional<RawTcp> accept(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        return RawTcp(c);
    }

private:
    int fd_;
    vostrel_platform::SockAddr addr_;
};

// True once a node's two sockets are gone: both bind again at its address
// (its UDP socket does not share a port).
inline bool released(vostrel_net::Runtime& rt, const vostrel_platform::SockAddr& addr) {
    return vostrel_net::transport::SocketTransport::bind(rt.executor(), addr).has_value();
}

inline void send_datagram(const vostrel_platform::SockAddr& to, std::span<const std::uint8_t> bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const socklen_t n = vostrel_net::transport::to_native(to, ss);
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), n);
    ::close(fd);
    if (sent != ssize_t(bytes.size())) throw std::system_error(errno, std::generic_category(), "sendto");
}

// A codec of the node's cluster label and limits with the given ring (none:
// plaintext), as a peer of that cluster would hold it.
inline vostrel_proto::packet::Codec peer_codec(const vostrel_core::config::Config& cfg,
                                               std::vector<vostrel_proto::packet::Key> ring) {
    auto security = ring.empty() ? vostrel_proto::packet::Security::plaintext()
                                 : vostrel_proto::packet::Security::keyed(std::move(ring));
    auto c = vostrel_proto::packet::Codec::create(cfg.cluster, cfg.limits(), std::move(security));
    if (!c) throw std::runtime_error("codec");
    return std::move(*c);
}

// A nonce whose stamp is a little ahead of any young node's cluster clock,
// with random bytes after it so that no two frames share it.
inline vostrel_proto::packet::Nonce fresh_nonce() {
    static const auto origin = std::chrono::steady_clock::now();
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin)
            .count() +
        60'000);
    vostrel_proto::packet::Nonce n{};
    for (std::size_t i = 0; i < 8; ++i) n[i] = std::uint8_t(ms >> (56 - 8 * i));
    for (std::size_t i = 8; i < n.size(); ++i) n[i] = std::uint8_t(rng());
    return n;
}

// A push-pull request frame without records.
inline std::vector<std::uint8_t> push_pull_frame(const vostrel_proto::packet::Codec& codec) {
    const vostrel_proto::message::Message m = vostrel_proto::message::PushPull::from_records(false, {});
    std::vector<std::uint8_t> out;
    if (!codec.seal_frame(std::span(&m, 1), fresh_nonce(), out)) throw std::runtime_error("seal");
    return out;
}

// The member names of the push-pull state in a frame (without its prefix),
// with its joining flag; nullopt when it does not open or holds none.
struct PushPullSeen {
    bool joining = false;
    std::vector<std::string> names;
};
inline std::optional<PushPullSeen> push_pull_in(const vostrel_proto::packet::Codec& codec,
                                                std::vector<std::uint8_t> packet) {
    auto payload = codec.open(true, std::span<std::uint8_t>(packet));
    if (!payload) return std::nullopt;
    auto walk = payload->messages();
    while (auto m = walk.next()) {
        const auto* pp = std::get_if<vostrel_proto::message::PushPull>(&*m);
        if (!pp) continue;
        PushPullSeen seen{pp->joining, {}};
        auto records = pp->records();
        while (auto r = records.next()) seen.names.emplace_back(r->alive.name);
        return seen;
    }
    return std::nullopt;
}

}  // namespace vostrel_net_test
