#pragma once
// A node's two sockets: one UDP socket and one TCP listener on the same IP
// and port, both non-blocking, close-on-exec and registered with the
// runtime's reactor. The event loop reads, accepts and sends through them;
// connection tasks only connect.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/expected.hpp"
#include "platform/sockaddr.hpp"

// Asio picks its allocator from the standard library's configuration, which
// it can only see once a C++ header came first. A file that included Asio
// after C headers alone would pair allocations and frees differently from
// every other file.
#if defined(_GLIBCXX_HAVE_ALIGNED_ALLOC) && !defined(ASIO_HAS_STD_ALIGNED_ALLOC) && \
    !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
#error "a C++ standard header must come before the first Asio header"
#endif

namespace vostrel_net::transport {

using vostrel_platform::SockAddr;
// Errors are in std::system_category, so they compare with std::errc values
// (a cancelled wait is std::errc::operation_canceled).
template <class T>
using Result = vostrel_platform::expected<T, std::error_code>;

// The address structure of `a` (IPv6 with flow info and scope id); its length.
socklen_t to_native(const SockAddr& a, sockaddr_storage& out);
// Only IPv4 and IPv6 addresses convert.
std::optional<SockAddr> from_native(const sockaddr* sa, socklen_t len);

// A bound UDP socket with a 4 MiB receive buffer where the system allows it.
Result<asio::ip::udp::socket> udp_socket(const asio::any_io_executor& ex, const SockAddr& addr);
// A bound TCP listener with SO_REUSEADDR and a backlog of 1024.
Result<asio::ip::tcp::acceptor> tcp_listener(const asio::any_io_executor& ex, const SockAddr& addr);

namespace detail {
// Stands for the loop's completion handlers in the concept below.
struct AnyHandler {
    void operator()(std::error_code) const {}
};
}  // namespace detail

// What the event loop and the connection tasks use of a transport. The loop
// is a template over it (no dynamic dispatch on the datagram path); the node
// runs SocketTransport, tests a scripted one. The readiness waits take
// nothing and complete a plain handler (an error once closed), so the loop
// keeps them armed across its turns and reads only after one completed.
template <class T>
concept Transport = requires(T& t, std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                             const SockAddr& to) {
    { t.try_recv_datagram(in) } -> std::same_as<Result<std::pair<std::size_t, SockAddr>>>;
    { t.recv_datagram(in) } -> std::same_as<asio::awaitable<Result<std::pair<std::size_t, SockAddr>>>>;
    t.async_wait_readable(detail::AnyHandler{});
    { t.try_accept() } -> std::same_as<Result<std::pair<asio::ip::tcp::socket, SockAddr>>>;
    { t.accept() } -> std::same_as<asio::awaitable<Result<std::pair<asio::ip::tcp::socket, SockAddr>>>>;
    t.async_wait_acceptable(detail::AnyHandler{});
    { t.connect(to) } -> std::same_as<asio::awaitable<Result<asio::ip::tcp::socket>>>;
    { t.send_datagram(out, to) } -> std::same_as<Result<std::size_t>>;
    // Releases the port at once, whoever else still holds the transport.
    { t.close() } -> std::same_as<void>;
};

class SocketTransport {
public:
    // Both sockets on `addr`. For port 0 the two search a free port together
    // (up to 64 tries); the bound address is `addr` with the port bound.
    static Result<std::pair<std::shared_ptr<SocketTransport>, SockAddr>> bind(const asio::any_io_executor& ex,
                                                                              const SockAddr& addr);

    SocketTransport(asio::ip::udp::socket udp, asio::ip::tcp::acceptor listener);
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // Completes when a datagram may be waiting; takes nothing. The wait
    // asks the socket itself, so what arrived after the last receive is
    // reported however that receive ended.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        emptied_ = false;
        return udp_.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
    }
    // One datagram without waiting, or would_block: then wait readable
    // before the next try. Refused, reset and interrupted receives are tried
    // again at once, never returned. A read asks for several datagrams, so
    // one that finds fewer knows the socket is empty and the next try says
    // would_block without a call that fails.
    Result<std::pair<std::size_t, SockAddr>> try_recv_datagram(std::span<std::uint8_t> buf);
    // Waits for one datagram; errors as above.
    asio::awaitable<Result<std::pair<std::size_t, SockAddr>>> recv_datagram(std::span<std::uint8_t> buf);

    // Completes when a connection may be waiting; takes nothing.
    template <class Token>
    auto async_wait_acceptable(Token&& token) {
        return listener_.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
    }
    // One connection without waiting (TCP_NODELAY set), or would_block. A
    // stream that refuses TCP_NODELAY is closed and that error returned.
    Result<std::pair<asio::ip::tcp::socket, SockAddr>> try_accept();
    asio::awaitable<Result<std::pair<asio::ip::tcp::socket, SockAddr>>> accept();

    // A TCP connection on the calling coroutine's executor, TCP_NODELAY set
    // (a stream that refuses it is closed and that error returned); no time
    // limit of its own. Safe to call from any strand at once.
    asio::awaitable<Result<asio::ip::tcp::socket>> connect(SockAddr to);

    // One send call without flags; a full buffer is would_block.
    Result<std::size_t> send_datagram(std::span<const std::uint8_t> bytes, const SockAddr& to);

    // Outbound streams that connected and then ended without a frame: a
    // peer listened yet sent nothing this node could take, which a failed
    // join tells apart from seeds that are not there. Any strand.
    void count_unanswered() { unanswered_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t unanswered() const { return unanswered_.load(std::memory_order_relaxed); }

    // Closes both sockets, so the port is free when the loop's stop is
    // answered, though outbound tasks may still hold the transport for
    // `connect`, which uses neither. Only the loop's strand calls it.
    void close() {
        std::error_code ignored;
        udp_.close(ignored);
        listener_.close(ignored);
    }

private:
    asio::ip::udp::socket udp_;
    asio::ip::tcp::acceptor listener_;
    // A read asks for this many datagrams; the first goes to the caller's
    // buffer, the others wait here for the next tries.
    static constexpr std::size_t BATCH = 4;
    static constexpr std::size_t SPARE = 65536;  // room for the largest datagram
    struct Spare {
        std::size_t len = 0;
        std::optional<SockAddr> from;
    };
    std::unique_ptr<std::uint8_t[]> spare_;
    std::array<Spare, BATCH - 1> spares_;
    std::size_t spare_next_ = 0, spare_count_ = 0;
    // The last read left the socket empty.
    bool emptied_ = false;
    std::atomic<std::uint64_t> unanswered_{0};
};

// The address to announce for a bound address: itself unless its IP is
// unspecified; then the local IP of the route to the outside, or loopback.
SockAddr default_advertise(const SockAddr& bound);

// The local address a UDP socket of the family gets when connected to
// probe_target at port 53 (nothing is sent).
SockAddr probe_target(SockAddr::Family family);
using RouteProbe = std::function<Result<SockAddr>(SockAddr::Family)>;
Result<SockAddr> route_probe(SockAddr::Family family);
SockAddr default_advertise(const SockAddr& bound, const RouteProbe& probe);

static_assert(Transport<SocketTransport>);

namespace detail {

// The socket makers of the port search, replaceable to test it.
struct Binders {
    std::function<Result<asio::ip::udp::socket>(const SockAddr&)> udp;
    std::function<Result<asio::ip::tcp::acceptor>(const SockAddr&)> tcp;
};
struct BoundPair {
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor listener;
    SockAddr bound;
};
Result<BoundPair> bind_pair(const SockAddr& addr, const Binders& binders);

}  // namespace detail

}  // namespace vostrel_net::transport
