/*
 * Opens the node's UDP socket and TCP listener with raw POSIX calls and hands each descriptor to
 * Asio only once it is configured and bound. `bind` joins the two through a shared port search,
 * then `SocketTransport` serves receives, accepts, connects and sends on them. Receives take up to
 * four datagrams per system call and keep the extras for later tries. Each error leaving the file
 * is converted to std::system_category. The route probe and `default_advertise` choose the address
 * to announce when the bound IP is unspecified.
 */
#include "net/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/addr.hpp"

namespace vostrel_net::transport {

namespace {

using vostrel_platform::unexpected;

// Requested on each UDP socket; the setsockopt result is ignored, so a system cap leaves a smaller
// buffer in place.
constexpr int RECV_BUFFER = 4 * 1024 * 1024;
constexpr int BACKLOG = 1024;
// Counts all tries of the port search together: even tries start with UDP and odd tries with TCP,
// so each order gets 32.
constexpr int PORT_ATTEMPTS = 64;

// Callers read errno into a local before calling close, because close may overwrite errno.
std::error_code os_error(int e) { return {e, std::system_category()}; }
std::error_code last_error() { return os_error(errno); }
// Asio's own system category does not compare equal to std::errc values;
// every error handed out is in the standard one.
std::error_code standard(std::error_code ec) {
    // For example, EAGAIN in Asio's category comes back as the same value in the standard
    // category, so it then matches std::errc::resource_unavailable_try_again.
    if (ec.category() == asio::error::get_system_category()) return os_error(ec.value());
    return ec;
}

int family_of(const SockAddr& a) { return a.is_v4() ? AF_INET : AF_INET6; }

bool would_block(const std::error_code& ec) {
    // Both names are checked because POSIX allows EAGAIN and EWOULDBLOCK to be distinct values.
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

// 0, or the errno of the failure.
int set_non_blocking(int fd) {
    // The current flags are read first so F_SETFL keeps them; a descriptor that is already
    // non-blocking costs no second call.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

// Hands the descriptor to Asio; on failure it is closed here.
template <class Socket, class Protocol>
Result<Socket> adopt(const asio::any_io_executor& ex, const Protocol& protocol, int fd) {
    // On success the socket owns fd and closes it; on failure it is closed below. Either way,
    // callers must not close fd after calling adopt.
    Socket s(ex);
    std::error_code ec;
    s.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return unexpected(standard(ec));
    }
    return s;
}

// Only the family's address bytes are checked, 4 for IPv4 and 16 for IPv6; the port is ignored.
bool unspecified(const SockAddr& a) {
    for (std::size_t i = 0; i < (a.is_v4() ? 4u : 16u); ++i)
        if (a.ip[i] != 0) return false;
    return true;
}

// These errors mean only that this port cannot be taken, so the search moves on; any other error
// ends it at once.
bool next_port_attempt(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::address_in_use;
}

}  // namespace

// The storage is zeroed first so unused fields and padding are zero. The returned length is that
// of the family's own struct, which bind, connect and sendto need.
socklen_t to_native(const SockAddr& a, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (a.is_v4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.ip.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_flowinfo = htonl(a.flowinfo);
    s->sin6_scope_id = a.scope_id;
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    return sizeof(sockaddr_in6);
}

// The bytes are copied into a typed struct instead of read through a cast. The length must cover
// the whole struct, and any other family or a shorter length gives nullopt.
std::optional<SockAddr> from_native(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in s;
        std::memcpy(&s, sa, sizeof s);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &s.sin_addr, 4);
        return SockAddr::v4(ip, ntohs(s.sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 s;
        std::memcpy(&s, sa, sizeof s);
        std::array<std::uint8_t, 16> ip;
        std::memcpy(ip.data(), &s.sin6_addr, 16);
        return SockAddr::v6(ip, ntohs(s.sin6_port), ntohl(s.sin6_flowinfo), s.sin6_scope_id);
    }
    return std::nullopt;
}

Result<asio::ip::udp::socket> udp_socket(const asio::any_io_executor& ex, const SockAddr& addr) {
    // SOCK_CLOEXEC is set at creation, so there is no moment when an exec could inherit the
    // descriptor.
    const int fd = ::socket(family_of(addr), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return unexpected(last_error());
    // Bursts of gossip outrun the default buffer; less is still workable.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECV_BUFFER, sizeof RECV_BUFFER);
    // Until adopt succeeds nothing owns fd, so every failure path here closes it by hand.
    if (const int e = set_non_blocking(fd)) {
        ::close(fd);
        return unexpected(os_error(e));
    }
    sockaddr_storage ss;
    const socklen_t len = to_native(addr, ss);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        // errno is saved before close, which could change it.
        const int e = errno;
        ::close(fd);
        return unexpected(os_error(e));
    }
    return adopt<asio::ip::udp::socket>(ex, addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd);
}

Result<asio::ip::tcp::acceptor> tcp_listener(const asio::any_io_executor& ex, const SockAddr& addr) {
    const int fd = ::socket(family_of(addr), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return unexpected(last_error());
    // Captures fd by value; closes it and wraps the given errno.
    auto fail = [fd](int e) -> Result<asio::ip::tcp::acceptor> {
        ::close(fd);
        return unexpected(os_error(e));
    };
    const int one = 1;
    // Must come before bind so a restarted node can take a port whose old connections still
    // linger.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
    if (const int e = set_non_blocking(fd)) return fail(e);
    sockaddr_storage ss;
    const socklen_t len = to_native(addr, ss);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(errno);
    // Listening needs a bound address, so listen comes after bind.
    if (::listen(fd, BACKLOG) != 0) return fail(errno);
    return adopt<asio::ip::tcp::acceptor>(ex, addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd);
}

namespace detail {

Result<BoundPair> bind_pair(const SockAddr& addr, const Binders& binders) {
    // For a fixed port both sockets use exactly that port; if TCP fails, the UDP socket is
    // destroyed as `udp` goes out of scope.
    if (addr.port != 0) {
        auto udp = binders.udp(addr);
        if (!udp) return unexpected(udp.error());
        auto tcp = binders.tcp(addr);
        if (!tcp) return unexpected(tcp.error());  // the UDP socket closes with `udp`
        return BoundPair{std::move(*udp), std::move(*tcp), addr};
    }
    // Sockets whose port the other kind could not take stay open until the
    // search ends, so the system cannot offer those ports again meanwhile.
    std::vector<asio::ip::udp::socket> held_udp;
    std::vector<asio::ip::tcp::acceptor> held_tcp;
    SockAddr any = addr;
    any.port = 0;
    std::error_code last;
    // Trace: on k=0 the system gives UDP port 40000, TCP on 40000 fails with address_in_use, and
    // UDP is held. On k=1 TCP takes a new port and UDP follows it.
    for (int k = 0; k < PORT_ATTEMPTS; ++k) {
        std::error_code ec;
        // Alternating which kind picks first: a port the system offers one kind may be busy for
        // the other.
        if (k % 2 == 0) {
            auto udp = binders.udp(any);
            if (!udp) {
                if (!next_port_attempt(udp.error())) return unexpected(udp.error());
                last = udp.error();
                continue;
            }
            // Asks the socket for the port the system chose for `any`.
            const auto local = udp->local_endpoint(ec);
            // On this early return every held socket closes with its vector.
            if (ec) return unexpected(standard(ec));
            SockAddr at = addr;
            at.port = local.port();
            auto tcp = binders.tcp(at);
            if (!tcp) {
                if (!next_port_attempt(tcp.error())) return unexpected(tcp.error());
                last = tcp.error();
                // Keeping the socket open stops the system from offering this port again during
                // the search.
                held_udp.push_back(std::move(*udp));
                continue;
            }
            return BoundPair{std::move(*udp), std::move(*tcp), at};
        }
        auto tcp = binders.tcp(any);
        if (!tcp) {
            if (!next_port_attempt(tcp.error())) return unexpected(tcp.error());
            last = tcp.error();
            continue;
        }
        const auto local = tcp->local_endpoint(ec);
        if (ec) return unexpected(standard(ec));
        SockAddr at = addr;
        at.port = local.port();
        auto udp = binders.udp(at);
        if (!udp) {
            if (!next_port_attempt(udp.error())) return unexpected(udp.error());
            last = udp.error();
            held_tcp.push_back(std::move(*tcp));
            continue;
        }
        return BoundPair{std::move(*udp), std::move(*tcp), at};
    }
    // Reached only if all 64 tries failed with retryable errors, so `last` holds the most recent
    // one.
    return unexpected(last);
}

}  // namespace detail

// The spare area holds (BATCH-1)*SPARE = 3*65536 = 196608 bytes, since the first datagram of each
// batch goes to the caller's buffer.
SocketTransport::SocketTransport(asio::ip::udp::socket udp, asio::ip::tcp::acceptor listener)
    : udp_(std::move(udp)), listener_(std::move(listener)), spare_(new std::uint8_t[(BATCH - 1) * SPARE]) {}

Result<std::pair<std::shared_ptr<SocketTransport>, SockAddr>> SocketTransport::bind(
    const asio::any_io_executor& ex, const SockAddr& addr) {
    // The lambdas capture ex by reference, so they must not outlive this call; bind_pair uses them
    // only before it returns.
    detail::Binders binders{
        [&ex](const SockAddr& a) { return udp_socket(ex, a); },
        [&ex](const SockAddr& a) { return tcp_listener(ex, a); },
    };
    auto made = detail::bind_pair(addr, binders);
    if (!made) return unexpected(made.error());
    auto t = std::make_shared<SocketTransport>(std::move(made->udp), std::move(made->listener));
    return std::pair{std::move(t), made->bound};
}

Result<std::pair<std::size_t, SockAddr>> SocketTransport::try_recv_datagram(std::span<std::uint8_t> buf) {
    for (;;) {
        // Kept datagrams are served before any new system call. Each is copied up to buf.size(),
        // so a smaller buffer cuts off the rest; a datagram without an IP sender is skipped.
        while (spare_next_ < spare_count_) {
            const Spare& k = spares_[spare_next_];
            const std::size_t n = std::min(k.len, buf.size());
            std::memcpy(buf.data(), spare_.get() + spare_next_ * SPARE, n);
            ++spare_next_;
            if (k.from) return std::pair{n, *k.from};  // not an IP sender otherwise: nothing to answer
        }
        // The last batch came back short, so the socket is known empty. EAGAIN is returned once
        // and the flag cleared, so the next try calls the system again; async_wait_readable clears
        // it as well.
        if (emptied_) {
            emptied_ = false;
            return unexpected(os_error(EAGAIN));
        }
        std::array<sockaddr_storage, BATCH> ss;
        std::array<iovec, BATCH> io;
        std::array<mmsghdr, BATCH> m{};
        for (std::size_t i = 0; i < BATCH; ++i) {
            // Entry 0 points at the caller's buffer; entries 1 to 3 point at slices of the spare
            // area starting at (i-1)*SPARE.
            io[i] = i == 0 ? iovec{buf.data(), buf.size()} : iovec{spare_.get() + (i - 1) * SPARE, SPARE};
            m[i].msg_hdr.msg_name = &ss[i];
            // The kernel rewrites namelen, so it is set again to the full size before every call.
            m[i].msg_hdr.msg_namelen = sizeof ss[i];
            m[i].msg_hdr.msg_iov = &io[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(udp_.native_handle(), m.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            const int e = errno;
            // ICMP errors of earlier sends and signals say nothing about the
            // next datagram.
            if (e == ECONNREFUSED || e == ECONNRESET || e == EINTR) continue;
            return unexpected(os_error(e));
        }
        // For example, got=2 sets emptied_, leaves one spare taken from m[1], and returns m[0];
        // got=4 leaves three spares and emptied_ false.
        emptied_ = std::size_t(got) < BATCH;
        spare_next_ = 0;
        spare_count_ = std::size_t(got) - 1;
        for (std::size_t i = 1; i < std::size_t(got); ++i) {
            const auto* sa = reinterpret_cast<const sockaddr*>(&ss[i]);
            spares_[i - 1] = {m[i].msg_len, from_native(sa, m[i].msg_hdr.msg_namelen)};
        }
        // If the first datagram has no IP sender, the loop starts over and serves the spares
        // first.
        if (auto first = from_native(reinterpret_cast<const sockaddr*>(&ss[0]), m[0].msg_hdr.msg_namelen))
            return std::pair{std::size_t(m[0].msg_len), *first};
    }
}

asio::awaitable<Result<std::pair<std::size_t, SockAddr>>> SocketTransport::recv_datagram(
    std::span<std::uint8_t> buf) {
    for (;;) {
        auto r = try_recv_datagram(buf);
        // Success and any error other than would_block are returned; would_block waits for
        // readiness and then tries again.
        if (r || !would_block(r.error())) co_return r;
        std::error_code ec;
        co_await async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled wait or a closed socket ends the receive with that error.
        if (ec) co_return unexpected(standard(ec));
    }
}

Result<std::pair<asio::ip::tcp::socket, SockAddr>> SocketTransport::try_accept() {
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // The accepted descriptor gets CLOEXEC and NONBLOCK atomically at creation.
        const int fd = ::accept4(listener_.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Interrupted accepts are retried; EAGAIN goes back to the caller as would_block.
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        const int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            const int e = errno;
            ::close(fd);
            return unexpected(os_error(e));
        }
        const auto peer = from_native(reinterpret_cast<const sockaddr*>(&ss), len);
        // A peer of a family other than IPv4 or IPv6 cannot be described as a SockAddr, so the
        // stream is closed.
        if (!peer) {
            ::close(fd);
            return unexpected(os_error(EAFNOSUPPORT));
        }
        const auto protocol = ss.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
        // The accepted stream runs on the listener's executor.
        auto stream = adopt<asio::ip::tcp::socket>(listener_.get_executor(), protocol, fd);
        if (!stream) return unexpected(stream.error());
        return std::pair{std::move(*stream), *peer};
    }
}

asio::awaitable<Result<std::pair<asio::ip::tcp::socket, SockAddr>>> SocketTransport::accept() {
    for (;;) {
        auto r = try_accept();
        if (r || !would_block(r.error())) co_return std::move(r);
        std::error_code ec;
        co_await async_wait_acceptable(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return unexpected(standard(ec));
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> SocketTransport::connect(SockAddr to) {
    const auto ex = co_await asio::this_coro::executor;
    // Non-blocking from creation, so async_connect waits through the reactor instead of blocking
    // the strand.
    const int fd = ::socket(family_of(to), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) co_return unexpected(last_error());
    auto stream =
        adopt<asio::ip::tcp::socket>(ex, to.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd);
    if (!stream) co_return unexpected(stream.error());
    std::error_code ec;
    co_await stream->async_connect(to_endpoint<asio::ip::tcp::endpoint>(to),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(standard(ec));
    // Frames are written whole; waiting to coalesce them only adds latency.
    const int one = 1;
    if (::setsockopt(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        co_return unexpected(last_error());  // the stream closes with `stream`
    co_return std::move(*stream);
}

Result<std::size_t> SocketTransport::send_datagram(std::span<const std::uint8_t> bytes, const SockAddr& to) {
    sockaddr_storage ss;
    // One sendto call: EINTR is not retried, and n counts the bytes sent.
    const socklen_t len = to_native(to, ss);
    const ssize_t n = ::sendto(udp_.native_handle(), bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&ss), len);
    if (n < 0) return unexpected(last_error());
    return std::size_t(n);
}

SockAddr probe_target(SockAddr::Family family) {
    // Documentation ranges: routed through the default route like any
    // outside address, but nobody's real host.
    if (family == SockAddr::Family::V4) return SockAddr::v4({192, 0, 2, 1}, 53);
    return SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53);
}

Result<SockAddr> route_probe(SockAddr::Family family) {
    const bool v4 = family == SockAddr::Family::V4;
    const SockAddr target = probe_target(family);
    // Connecting a UDP socket sends nothing but makes the system choose a route and a source
    // address, which getsockname then reads.
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return unexpected(last_error());
    auto fail = [fd](int e) -> Result<SockAddr> {
        ::close(fd);
        return unexpected(os_error(e));
    };
    SockAddr any;
    any.family = family;
    sockaddr_storage ss;
    socklen_t len = to_native(any, ss);
    // The socket is bound to the family's `any` address before connecting.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(errno);
    len = to_native(target, ss);
    // Only interrupted connects are repeated; any other failure closes fd and returns its errno.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
        if (errno != EINTR) return fail(errno);
    sockaddr_storage local;
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return fail(errno);
    ::close(fd);
    const auto out = from_native(reinterpret_cast<const sockaddr*>(&local), local_len);
    if (!out) return unexpected(os_error(EAFNOSUPPORT));
    return *out;
}

SockAddr default_advertise(const SockAddr& bound, const RouteProbe& probe) {
    // A specific IP is announced unchanged, port included.
    if (!unspecified(bound)) return bound;
    const auto found = probe(bound.family);
    // The probe result counts only if it has the bound family and a specific IP; only its IP is
    // taken, and the bound port is kept.
    if (found && found->family == bound.family && !unspecified(*found)) {
        if (bound.is_v4())
            return SockAddr::v4({found->ip[0], found->ip[1], found->ip[2], found->ip[3]}, bound.port);
        return SockAddr::v6(found->ip, bound.port);
    }
    if (bound.is_v4()) return SockAddr::v4({127, 0, 0, 1}, bound.port);
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return SockAddr::v6(loopback, bound.port);
}

// The two-argument form takes any probe; this one uses the real route probe.
SockAddr default_advertise(const SockAddr& bound) { return default_advertise(bound, route_probe); }

}  // namespace vostrel_net::transport
