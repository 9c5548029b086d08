/*
 * Tests SocketTransport, which binds a UDP socket and a TCP listener on one shared port, and the
 * helpers around it. The port search in detail::bind_pair is driven through injected Binders that
 * record each call and fail on demand. Other tests cover datagram send and receive (awaited and
 * non-blocking), stream accept and connect, and default_advertise with injected route probes.
 * Raw-socket helpers check from outside whether a port is taken. Each test makes its own
 * runtime(), and run() hands a coroutine to that runtime and returns its result.
 */
#include "net/transport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "runtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using vostrel_net_test::run;
using vostrel_net_test::runtime;
using namespace asio::experimental::awaitable_operators;
using vostrel_net::transport::Result;
using vostrel_net::transport::SocketTransport;
using vostrel_platform::SockAddr;
namespace transport = vostrel_net::transport;

// Port 0 lets the system pick a free port; each test then reads the real port from the address
// that bind returns.
const SockAddr LOOPBACK = SockAddr::v4({127, 0, 0, 1}, 0);

// Builds ::1 by setting only the last of the sixteen bytes; loopback6(0) asks for a free port.
SockAddr loopback6(std::uint16_t port) {
    std::array<std::uint8_t, 16> ip{};
    ip[15] = 1;
    return SockAddr::v6(ip, port);
}

// A copy with only the port changed, used to compare a bound address with the one asked for, or to
// aim at another port of the same host.
SockAddr with_port(SockAddr a, std::uint16_t port) {
    a.port = port;
    return a;
}

// A plain descriptor that closes itself.
struct Fd {
    // -1 means there is nothing to close; every check in this file tests fd >= 0 or fd < 0.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // The moved-from object is left at -1, so exactly one of the two closes the descriptor.
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// 0, or the errno with which a fresh socket of `type` cannot bind there.
// SO_REUSEADDR, as the node's own listener sets it, so that a connection of
// an earlier test in TIME-WAIT on the port does not count as taking it.
int bind_error(int type, const SockAddr& at) {
    // The family follows the address, so an IPv6 address is tested with an AF_INET6 socket.
    Fd s(::socket(at.is_v4() ? AF_INET : AF_INET6, type, 0));
    // A socket that cannot be made reports its errno, which a test then sees as a failure to bind
    // rather than as a free port.
    if (s.fd < 0) return errno;
    const int one = 1;
    if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
    sockaddr_storage ss;
    // to_native fills the storage and returns the length that bind expects for that family.
    const socklen_t len = transport::to_native(at, ss);
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

// True only if a UDP socket can bind ::1 on a free port; IPv6 cases are skipped when it fails.
bool ipv6_works() {
    Fd s(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (s.fd < 0) return false;
    sockaddr_storage ss;
    const socklen_t len = transport::to_native(loopback6(0), ss);
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// Turns a bind error into an exception, so a test can destructure the transport and the actually
// bound address in one line.
std::pair<std::shared_ptr<SocketTransport>, SockAddr> bind_or_throw(vostrel_net::Runtime& rt,
                                                                    const SockAddr& at) {
    auto r = SocketTransport::bind(rt.executor(), at);
    if (!r) throw std::system_error(r.error());
    return std::move(*r);
}

// A view over the string's own bytes with no copy, valid only while the string lives; each call
// here uses it within the same statement.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Bind, PortZeroPutsBothSocketsOnOnePort) {
    auto rt = runtime();
    for (const SockAddr& at : {LOOPBACK, loopback6(0)}) {
        if (at.is_v6() && !ipv6_works()) continue;
        auto [t, bound] = bind_or_throw(*rt, at);
        EXPECT_NE(bound.port, 0);
        // Only the port may differ from the address asked for.
        EXPECT_EQ(bound, with_port(at, bound.port));
        // EADDRINUSE even with SO_REUSEADDR shows the transport holds the port on both protocols.
        EXPECT_EQ(bind_error(SOCK_DGRAM, bound), EADDRINUSE) << bound.to_string();
        EXPECT_EQ(bind_error(SOCK_STREAM, bound), EADDRINUSE) << bound.to_string();
        // Leave a connection in TIME-WAIT on the port: the accepted end
        // closes first.
        {
            Fd client(::socket(at.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, 0));
            sockaddr_storage ss;
            const socklen_t len = transport::to_native(bound, ss);
            ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
            // try_accept does not wait, so this polls: up to 200 tries, 5 ms apart, about 1 s in
            // all.
            Result<std::pair<asio::ip::tcp::socket, SockAddr>> accepted = t->try_accept();
            for (int i = 0; i < 200 && !accepted; ++i) {
                std::this_thread::sleep_for(5ms);
                accepted = t->try_accept();
            }
            ASSERT_TRUE(accepted.has_value());
            // Closing the accepted end first makes the server side the one that closes actively,
            // which is the side left in TIME-WAIT.
            accepted->first.close();
            char byte;
            // recv returning 0 means end of stream: the server's close has reached the client
            // before the transport is dropped.
            EXPECT_EQ(::recv(client.fd, &byte, 1, 0), 0);  // its FIN arrived
        }
        t.reset();  // the last holder closes both
        // Both binds succeed after the reset despite the TIME-WAIT connection, since bind_error
        // sets SO_REUSEADDR.
        EXPECT_EQ(bind_error(SOCK_DGRAM, bound), 0);
        EXPECT_EQ(bind_error(SOCK_STREAM, bound), 0);
    }
}

// A plain listener holds the TCP side of a port whose UDP side is free, so the transport's UDP
// bind succeeds and its TCP bind must fail.
TEST(Bind, FixedPortWithTakenTcpSideFailsAndKeepsNoUdpSocket) {
    auto rt = runtime();
    // Another program's listener.
    Fd other(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_storage ss;
    socklen_t len = transport::to_native(LOOPBACK, ss);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(::listen(other.fd, 1), 0);
    // getsockname reads len as the buffer size and writes back the real length, so len must be
    // reset after the bind above.
    len = sizeof ss;
    // Learns which port the system gave the listener.
    ASSERT_EQ(::getsockname(other.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const SockAddr taken = *transport::from_native(reinterpret_cast<sockaddr*>(&ss), len);
    // Without a free UDP side, a failure could come from UDP instead of TCP, and the test would
    // prove nothing.
    ASSERT_EQ(bind_error(SOCK_DGRAM, taken), 0) << "UDP side must be free for the test";

    auto r = SocketTransport::bind(rt->executor(), taken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::address_in_use) << r.error().message();
    EXPECT_EQ(bind_error(SOCK_DGRAM, taken), 0);  // the UDP socket made first is closed again
}

// The injected binders make TCP fail on whatever port UDP got first. Traced: udp 0 gets port P,
// tcp P fails, the next attempt binds tcp 0 and gets Q, then udp Q succeeds, giving four calls.
TEST(Bind, PortSearchHoldsFailedPortsUntilTheEnd) {
    auto rt = runtime();
    auto ex = rt->executor();
    std::vector<std::string> calls;
    std::uint16_t first_udp_port = 0;
    int still_held = -1;
    transport::detail::Binders binders{
        [&](const SockAddr& a) -> Result<asio::ip::udp::socket> {
            calls.push_back("udp " + std::to_string(a.port));
            // Checked only on the later UDP call: at that moment, EADDRINUSE on port P means the
            // first UDP socket has not been released yet.
            if (a.port != 0) still_held = bind_error(SOCK_DGRAM, with_port(a, first_udp_port));
            auto s = transport::udp_socket(ex, a);
            // Records only the first UDP port, the one the TCP binder refuses.
            if (s && first_udp_port == 0) first_udp_port = s->local_endpoint().port();
            return s;
        },
        [&](const SockAddr& a) -> Result<asio::ip::tcp::acceptor> {
            calls.push_back("tcp " + std::to_string(a.port));
            // The first call is always UDP, so first_udp_port is already set here; the later tcp 0
            // passes because P is never 0.
            if (a.port == first_udp_port)
                return vostrel_platform::unexpected(std::make_error_code(std::errc::address_in_use));
            return transport::tcp_listener(ex, a);
        },
    };
    auto r = transport::detail::bind_pair(LOOPBACK, binders);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::uint16_t port = r->bound.port;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "udp 0");
    EXPECT_EQ(calls[1], "tcp " + std::to_string(first_udp_port));
    EXPECT_EQ(calls[2], "tcp 0");  // the next attempt starts with TCP
    EXPECT_EQ(calls[3], "udp " + std::to_string(port));
    EXPECT_EQ(still_held, EADDRINUSE);  // the first port was still held then
    EXPECT_EQ(bind_error(SOCK_DGRAM, with_port(LOOPBACK, first_udp_port)), 0);  // and released after
    EXPECT_EQ(r->udp.local_endpoint().port(), port);
    EXPECT_EQ(r->listener.local_endpoint().port(), port);
}

// Each attempt here ends at its first call, so the 64 attempts alternate u, t, u, t, giving 32
// calls of each. UDP's permission_denied is retried like address_in_use.
TEST(Bind, PortSearchGivesUpAfter64AttemptsOrAtAnotherError) {
    int udp_calls = 0, tcp_calls = 0;
    std::string order;
    transport::detail::Binders busy{
        [&](const SockAddr&) -> Result<asio::ip::udp::socket> {
            ++udp_calls;
            order += 'u';
            return vostrel_platform::unexpected(std::make_error_code(std::errc::permission_denied));
        },
        [&](const SockAddr&) -> Result<asio::ip::tcp::acceptor> {
            ++tcp_calls;
            order += 't';
            return vostrel_platform::unexpected(std::make_error_code(std::errc::address_in_use));
        },
    };
    auto r = transport::detail::bind_pair(LOOPBACK, busy);
    ASSERT_FALSE(r.has_value());
    // The error reported is that of the last attempt, number 63 counting from 0; odd attempts
    // start with TCP.
    EXPECT_EQ(r.error(), std::errc::address_in_use);  // attempt 63 started with TCP
    EXPECT_EQ(udp_calls, 32);
    EXPECT_EQ(tcp_calls, 32);
    EXPECT_EQ(order.substr(0, 4), "utut");

    udp_calls = tcp_calls = 0;
    // A copy of busy keeps its TCP binder, which still counts into tcp_calls.
    transport::detail::Binders broken = busy;
    broken.udp = [&](const SockAddr&) -> Result<asio::ip::udp::socket> {
        ++udp_calls;
        return vostrel_platform::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    };
    // address_family_not_supported ends the search at the first call: one UDP call, no TCP call,
    // and that error returned.
    r = transport::detail::bind_pair(LOOPBACK, broken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::address_family_not_supported);
    EXPECT_EQ(udp_calls, 1);
    EXPECT_EQ(tcp_calls, 0);
}

TEST(Datagram, RoundTripBetweenTwoTransports) {
    auto rt = runtime();
    auto [a, a_addr] = bind_or_throw(*rt, LOOPBACK);
    auto [b, b_addr] = bind_or_throw(*rt, LOOPBACK);
    const std::string ping = "ping from a", pong = "pong";
    // send_datagram completes at once and returns the byte count, here all 11 bytes of ping.
    auto sent = a->send_datagram(bytes_of(ping), b_addr);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*sent, ping.size());
    const auto got =
        run(*rt, [](std::shared_ptr<SocketTransport> t) -> asio::awaitable<std::pair<std::string, SockAddr>> {
            // 65536 bytes hold any UDP datagram, so nothing is cut off.
            std::vector<std::uint8_t> buf(65536);
            auto r = co_await t->recv_datagram(buf);
            if (!r) throw std::system_error(r.error());
            co_return std::pair{std::string(buf.begin(), buf.begin() + std::ptrdiff_t(r->first)), r->second};
        }(b));
    EXPECT_EQ(got.first, ping);
    // The sender seen by b is a's bound address, so datagrams leave from the socket that holds a's
    // shared port.
    EXPECT_EQ(got.second, a_addr);

    ASSERT_TRUE(b->send_datagram(bytes_of(pong), got.second).has_value());
    std::vector<std::uint8_t> buf(16);
    Result<std::pair<std::size_t, SockAddr>> r;
    // Breaks on success or on any error other than would-block; otherwise polls every 5 ms, at
    // most 200 times.
    for (int i = 0; i < 200; ++i) {  // sent on loopback: it arrives at once
        r = a->try_recv_datagram(buf);
        if (r || r.error() != std::errc::operation_would_block) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(r->first)), pong);
    EXPECT_EQ(r->second, b_addr);
}

TEST(Datagram, EmptySocketWouldBlock) {
    auto rt = runtime();
    auto [t, addr] = bind_or_throw(*rt, LOOPBACK);
    std::vector<std::uint8_t> buf(64);
    auto r = t->try_recv_datagram(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::operation_would_block);
}

// A read takes several datagrams and says would-block itself once it found
// the socket empty: nothing is lost or reordered, and a wait started after
// that still reports what arrived since.
TEST(Datagram, BatchedReadsKeepOrderAndAWaitSeesWhatCameAfter) {
    auto rt = runtime();
    auto [t, addr] = bind_or_throw(*rt, LOOPBACK);
    auto [peer, peer_addr] = bind_or_throw(*rt, LOOPBACK);
    const auto got =
        run(*rt,
            [](std::shared_ptr<SocketTransport> tr, std::shared_ptr<SocketTransport> from, SockAddr to,
               SockAddr from_addr) -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> seen;
                std::vector<std::uint8_t> b(64);
                // Waits, then reads n datagrams without waiting again.
                auto take = [&](int n) -> asio::awaitable<void> {
                    std::error_code ec;
                    co_await tr->async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
                    for (int i = 0; i < n; ++i) {
                        auto r = tr->try_recv_datagram(b);
                        if (!r) {
                            seen.push_back(r.error().message());
                            co_return;
                        }
                        if (r->second != from_addr) throw std::runtime_error("wrong sender");
                        seen.emplace_back(b.begin(), b.begin() + std::ptrdiff_t(r->first));
                    }
                };
                // Sent on loopback: all are queued before the first read, more than
                // one read takes.
                for (const char* m : {"1", "2", "3", "4", "5", "6", "7"})
                    if (!from->send_datagram(bytes_of(m), to)) throw std::runtime_error("send");
                // Seven reads after one wait: all seven must come out in sending order although
                // the transport reads in batches.
                co_await take(7);
                if (!from->send_datagram(bytes_of("after"), to)) throw std::runtime_error("send");
                // The socket was found empty by the last read, yet this wait must still wake for
                // "after".
                co_await take(1);
                // A final read must report would-block, which shows that nothing beyond the eight
                // datagrams was delivered.
                auto last = tr->try_recv_datagram(b);
                seen.push_back(last                                               ? "more"
                               : last.error() == std::errc::operation_would_block ? "empty"
                                                                                  : "error");
                co_return seen;
            }(t, peer, addr, peer_addr));
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "after", "empty"}));
}

// The send to a port nobody listens on succeeds, and later reads show no refusal: the first gives
// would-block, and a real datagram sent after a second refused send still arrives.
TEST(Datagram, RefusedPortIsNeverReportedAndDoesNotBlockTheNext) {
    auto rt = runtime();
    auto [t, addr] = bind_or_throw(*rt, LOOPBACK);
    auto [peer, peer_addr] = bind_or_throw(*rt, LOOPBACK);
    // A port nobody listens on: bound once and closed again.
    SockAddr closed;
    {
        // Dropping the only holder at the end of this scope closes the transport and frees the
        // port.
        auto [gone, gone_addr] = bind_or_throw(*rt, LOOPBACK);
        closed = gone_addr;
    }
    const std::string junk = "to nobody", real = "real";
    ASSERT_TRUE(t->send_datagram(bytes_of(junk), closed).has_value());
    // Time for an answer from the closed port to come back before the read.
    std::this_thread::sleep_for(20ms);  // time for an ICMP answer to come back
    std::vector<std::uint8_t> buf(64);
    auto r = t->try_recv_datagram(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::operation_would_block) << r.error().message();

    ASSERT_TRUE(t->send_datagram(bytes_of(junk), closed).has_value());
    ASSERT_TRUE(peer->send_datagram(bytes_of(real), addr).has_value());
    const auto got = run(*rt, [](std::shared_ptr<SocketTransport> tr) -> asio::awaitable<std::string> {
        std::vector<std::uint8_t> b(64);
        auto res = co_await tr->recv_datagram(b);
        if (!res) throw std::system_error(res.error());
        co_return std::string(b.begin(), b.begin() + std::ptrdiff_t(res->first));
    }(t));
    EXPECT_EQ(got, real);
}

TEST(Stream, AcceptAndConnectMakeANoDelayPair) {
    auto rt = runtime(3);
    auto [server, server_addr] = bind_or_throw(*rt, LOOPBACK);
    auto [client, client_addr] = bind_or_throw(*rt, LOOPBACK);
    struct Out {
        bool nodelay_accepted;
        bool nodelay_connected;
        SockAddr peer;
        SockAddr client_local;
        std::string received;
    };
    const auto out =
        run(*rt,
            [](std::shared_ptr<SocketTransport> s, std::shared_ptr<SocketTransport> c,
               SockAddr to) -> asio::awaitable<Out> {
                // The && operator runs accept and connect together and waits for both; each
                // returns a Result that is checked separately.
                auto [accepted, connected] = co_await (s->accept() && c->connect(to));
                if (!accepted) throw std::system_error(accepted.error());
                if (!connected) throw std::system_error(connected.error());
                // The accepted value is the stream together with the address of its peer.
                auto& [stream, peer] = *accepted;
                asio::ip::tcp::no_delay nd, nd_connected;
                stream.get_option(nd);
                connected->get_option(nd_connected);
                const std::string msg = "frame";
                co_await asio::async_write(*connected, asio::buffer(msg), asio::use_awaitable);
                std::string got(msg.size(), '\0');
                co_await asio::async_read(stream, asio::buffer(got), asio::use_awaitable);
                // The client's local endpoint is turned into a SockAddr, so it can be compared
                // with the peer address the server saw.
                const auto local = connected->local_endpoint();
                co_return Out{nd.value(), nd_connected.value(), peer,
                              SockAddr::v4(local.address().to_v4().to_bytes(), local.port()), got};
            }(server, client, server_addr));
    EXPECT_TRUE(out.nodelay_accepted);
    EXPECT_TRUE(out.nodelay_connected);
    EXPECT_EQ(out.peer, out.client_local);
    EXPECT_EQ(out.received, "frame");
}

TEST(Stream, TryAcceptWithoutAConnectionWouldBlockAndConnectReportsRefusal) {
    auto rt = runtime();
    auto [t, addr] = bind_or_throw(*rt, LOOPBACK);
    auto r = t->try_accept();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::operation_would_block);

    SockAddr closed;
    {
        // A transport bound and dropped again leaves a port with no listener, so connect is
        // refused.
        auto [gone, gone_addr] = bind_or_throw(*rt, LOOPBACK);
        closed = gone_addr;
    }
    const auto err =
        run(*rt, [](std::shared_ptr<SocketTransport> tr, SockAddr to) -> asio::awaitable<std::error_code> {
            auto c = co_await tr->connect(to);
            co_return c ? std::error_code{} : c.error();
        }(t, closed));
    EXPECT_EQ(err, std::errc::connection_refused) << err.message();
}

TEST(Advertise, SpecifiedAddressIsItselfWithoutAProbe) {
    int probes = 0;
    // Counts calls, so the test can show that a specific address is returned without a probe.
    const transport::RouteProbe counting = [&](SockAddr::Family) -> Result<SockAddr> {
        ++probes;
        return SockAddr::v4({192, 168, 1, 7}, 5555);
    };
    const SockAddr specific = SockAddr::v4({10, 1, 2, 3}, 7946);
    EXPECT_EQ(transport::default_advertise(specific, counting), specific);
    EXPECT_EQ(transport::default_advertise(specific), specific);
    // ::1 is specific as well, so it too comes back unchanged.
    EXPECT_EQ(transport::default_advertise(loopback6(7946), counting), loopback6(7946));
    EXPECT_EQ(probes, 0);
}

TEST(Advertise, UnspecifiedAddressTakesTheProbeOrLoopback) {
    const SockAddr any4 = SockAddr::v4({0, 0, 0, 0}, 7946);
    SockAddr any6 = loopback6(7946);
    // Clearing the one set byte of ::1 gives ::, the unspecified IPv6 address.
    any6.ip[15] = 0;
    // Wraps a fixed answer in a RouteProbe that ignores the family asked for.
    auto answer = [](Result<SockAddr> r) {
        return transport::RouteProbe([r](SockAddr::Family) { return r; });
    };
    const auto err = vostrel_platform::unexpected(std::make_error_code(std::errc::network_unreachable));
    std::array<std::uint8_t, 16> v6ip{0x20, 0x01, 0x0d, 0xb8};
    v6ip[15] = 5;
    struct Case {
        SockAddr bound;
        Result<SockAddr> probe;
        SockAddr want;
    };
    // The probe's port (5555) is never kept, only the bound one (7946). An error or an unspecified
    // answer falls back to loopback, and the two extra arguments of the IPv6 answer do not carry
    // into the result.
    const Case cases[] = {
        {any4, SockAddr::v4({192, 168, 1, 7}, 5555), SockAddr::v4({192, 168, 1, 7}, 7946)},
        {any4, err, SockAddr::v4({127, 0, 0, 1}, 7946)},
        {any4, SockAddr::v4({0, 0, 0, 0}, 5555), SockAddr::v4({127, 0, 0, 1}, 7946)},
        {any6, SockAddr::v6(v6ip, 5555, 7, 3), SockAddr::v6(v6ip, 7946)},
        {any6, err, loopback6(7946)},
        {any6, SockAddr::v6({}, 5555), loopback6(7946)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transport::default_advertise(c.bound, answer(c.probe)), c.want) << c.bound.to_string();
}

TEST(Advertise, ProbeTargetsAreDocumentationAddresses) {
    // 192.0.2.0/24 and 2001:db8::/32: a test run points no socket at a real host.
    const auto v4 = transport::probe_target(SockAddr::Family::V4);
    EXPECT_TRUE(v4.is_v4());
    // Only the first three bytes are compared: the last byte is set to 0 on both sides.
    EXPECT_EQ(SockAddr::v4({v4.ip[0], v4.ip[1], v4.ip[2], 0}, 0), SockAddr::v4({192, 0, 2, 0}, 0))
        << v4.to_string();
    const auto v6 = transport::probe_target(SockAddr::Family::V6);
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ((std::array<std::uint8_t, 4>{v6.ip[0], v6.ip[1], v6.ip[2], v6.ip[3]}),
              (std::array<std::uint8_t, 4>{0x20, 0x01, 0x0d, 0xb8}))
        << v6.to_string();
}

// Uses the default probe: an unspecified bound address must become a specific address of the same
// family, with the bound port kept.
TEST(Advertise, RealProbeGivesAUsableAddressOfTheFamily) {
    const auto v4 = transport::default_advertise(SockAddr::v4({0, 0, 0, 0}, 7946));
    EXPECT_TRUE(v4.is_v4());
    EXPECT_EQ(v4.port, 7946);
    EXPECT_NE(SockAddr::v4({v4.ip[0], v4.ip[1], v4.ip[2], v4.ip[3]}, 0), SockAddr::v4({0, 0, 0, 0}, 0));
    if (!ipv6_works()) GTEST_SKIP() << "no IPv6 on this machine";
    SockAddr any6 = loopback6(7946);
    any6.ip[15] = 0;
    const auto v6 = transport::default_advertise(any6);
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ(v6.port, 7946);
    EXPECT_NE(v6.ip, (std::array<std::uint8_t, 16>{}));
}

}  // namespace
