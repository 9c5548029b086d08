#include "net/conn.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "net/transport.hpp"
#include "platform/log.hpp"
#include "proto/stream.hpp"
#include "proto/wire.hpp"

namespace vostrel_net::conn {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using vostrel_proto::error::DecodeError;

namespace {

constexpr std::size_t READ_BUFFER = 16384;

Clock::time_point after(vostrel_core::Duration d) {
    // Spans beyond the clock's range count as no limit.
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto ns = d.as_nanos_wide();
    if (ns >= (unsigned __int128)room.count()) return Clock::time_point::max();
    return now + Clock::duration(static_cast<Clock::rep>(ns));
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> never() { co_await sleep_until(Clock::time_point::max()); }

// True when all bytes went out before the limit.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, const std::vector<std::uint8_t>& bytes,
                                vostrel_core::Duration limit) {
    auto write = [&]() -> asio::awaitable<std::error_code> {
        // No structured bindings in coroutines: g++ 12 mishandles them.
        auto r = co_await asio::async_write(socket, asio::buffer(bytes),
                                            asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::get<0>(r);
    };
    auto r = co_await (write() || sleep_until(after(limit)));
    co_return r.index() == 0 && !std::get<0>(r);
}

// An abortive close: the peer's next read or write fails with a reset, so a
// refused frame is never mistaken for one that was delivered, even when all
// of its bytes were read.
void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

unsigned random_start() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<unsigned>(rng() % 5);
}

}  // namespace

asio::awaitable<Outcome> exchange(asio::ip::tcp::socket& socket, StreamId id, Writes::Receiver& writes,
                                  Reports::Sender& reports, Limits limits,
                                  std::vector<std::vector<std::uint8_t>> initial, std::optional<Inbound> in) {
    for (const auto& bytes : initial)
        if (!co_await write_all(socket, bytes, limits.tcp_timeout)) co_return Outcome::Failed;
    initial.clear();

    std::vector<std::uint8_t> buffer(READ_BUFFER, 0);
    std::optional<vostrel_proto::stream::FrameReader> reader(std::in_place, limits.max_stream_frame);
    bool frame_received = false;
    Clock::time_point stream_deadline = after(limits.tcp_timeout);
    std::optional<Clock::time_point> header_deadline;
    if (in) header_deadline = std::min(after(limits.tcp_header_timeout), stream_deadline);
    socket.non_blocking(true);
    const std::string conn = id.debug();
    // Inbound: what was read and what was claimed so far, and the first
    // frame's length prefix and header as they come in.
    std::size_t received = 0, claimed = 0;
    std::array<std::uint8_t, 12> head{};

    // Serves n received bytes; an outcome ends the exchange.
    auto receive = [&](std::size_t n) -> asio::awaitable<std::optional<Outcome>> {
        if (in) {
            for (std::size_t i = received; i < head.size() && i < received + n; ++i) head[i] = buffer[i - received];
            received += n;
            const std::size_t len = received >= 4 ? vostrel_proto::wire::Reader::load_u32(head.data()) : 0;
            // Vetted before anything is claimed or buffered, so a foreign or
            // stale peer is dropped at once and costs the budget nothing.
            if (header_deadline && received >= head.size() && len >= 8) {
                const auto check = in->header_check->load();
                auto ok = check->check(true, std::span<const std::uint8_t>(head.data() + 4, 8));
                if (!ok) {
                    VOSTREL_LOG(Debug, "vostrel_net::conn", "not a frame for this node; dropping connection",
                                ("conn", conn), ("error", ok.error().text()));
                    reports.try_send({id, Report{Report::Rejected{ok.error()}}});
                    co_return Outcome::Failed;
                }
                header_deadline.reset();
            }
            // Once the header passed, the frame's whole declared size is
            // claimed: the reader sizes its buffer from that length, so the
            // memory the stream pins is what it holds in the budget.
            std::size_t want = received;
            if (!header_deadline && len <= limits.max_stream_frame) want = std::max(want, len + 4);
            for (;;) {
                if (want <= claimed) break;
                const auto took = in->held.take(want - claimed);
                if (std::holds_alternative<Take::Taken>(took.v)) {
                    claimed = want;
                    break;
                }
                if (std::holds_alternative<Take::Refused>(took.v)) {
                    VOSTREL_LOG(Debug, "vostrel_net::conn",
                                "no room in the inbound buffer for this address; dropping connection",
                                ("conn", conn));
                    co_return Outcome::Failed;
                }
                const auto seen = std::get<Take::Wait>(took.v).releases;
                auto r = co_await (in->held.async_wait_release(seen) || in->held.async_wait_evicted() ||
                                   sleep_until(stream_deadline));
                if (r.index() != 0) {
                    VOSTREL_LOG(Debug, "vostrel_net::conn",
                                "no room in the inbound buffer for this address; dropping connection",
                                ("conn", conn));
                    co_return Outcome::Failed;
                }
            }
        }
        reader->push(std::span<const std::uint8_t>(buffer.data(), n));
        auto next = reader->next_frame();
        if (!next) {
            VOSTREL_LOG(Debug, "vostrel_net::conn", "bad stream frame", ("conn", conn), ("error", next.error().text()));
            co_return Outcome::Failed;
        }
        if (!*next) co_return std::nullopt;
        if (header_deadline) {
            VOSTREL_LOG(Debug, "vostrel_net::conn", "frame too short to hold a header; dropping connection",
                        ("conn", conn));
            reports.try_send({id, Report{Report::Rejected{DecodeError::EndOfInput}}});
            co_return Outcome::Failed;
        }
        frame_received = true;
        stream_deadline = after(limits.tcp_timeout);
        std::vector<std::uint8_t>().swap(buffer);
        reader.reset();
        auto frame = std::move(**next);
        std::optional<Held> held;
        if (in) {
            in->held.keep(frame.size());
            held.emplace(std::move(in->held));
        }
        reports.try_send({id, Report{Report::Frame{std::move(frame), std::move(held)}}});
        co_return std::nullopt;
    };

    for (;;) {
        // Sources are tried from a random start so that none starves another.
        std::optional<Outcome> outcome;
        bool served = false;
        const unsigned start = random_start();
        for (unsigned k = 0; k < 5 && !served; ++k) {
            switch ((start + k) % 5) {
                case 0: {
                    auto w = writes.try_recv();
                    if (!w && !writes.finished()) break;
                    served = true;
                    if (w && std::holds_alternative<Write::Bytes>(w->v)) {
                        if (!co_await write_all(socket, std::get<Write::Bytes>(w->v).bytes, limits.tcp_timeout))
                            outcome = frame_received ? Outcome::Finished : Outcome::Failed;
                    } else {
                        std::error_code ignored;
                        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                        outcome = Outcome::Finished;
                    }
                    break;
                }
                case 1: {
                    if (frame_received) break;
                    std::error_code ec;
                    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                    served = true;
                    if (ec == asio::error::eof) {
                        outcome = reader->buffered() == 0 ? Outcome::PeerClosed : Outcome::Failed;
                    } else if (ec) {
                        outcome = Outcome::Failed;
                    } else {
                        outcome = co_await receive(n);
                    }
                    break;
                }
                case 2:
                    if (!in || frame_received || !in->held.evicted()) break;
                    served = true;
                    VOSTREL_LOG(Debug, "vostrel_net::conn", "evicted to make room for another address's frame",
                                ("conn", conn));
                    outcome = Outcome::Failed;
                    break;
                case 3:
                    if (!header_deadline || Clock::now() < *header_deadline) break;
                    served = true;
                    VOSTREL_LOG(Debug, "vostrel_net::conn", "no frame header in time; dropping connection",
                                ("conn", conn));
                    outcome = Outcome::Failed;
                    break;
                case 4:
                    if (Clock::now() < stream_deadline) break;
                    served = true;
                    VOSTREL_LOG(Debug, "vostrel_net::conn", "stream timed out", ("conn", conn));
                    outcome = frame_received ? Outcome::Finished : Outcome::Failed;
                    break;
            }
        }
        if (outcome) co_return *outcome;
        if (served) continue;

        const auto wake = std::min(stream_deadline, header_deadline.value_or(Clock::time_point::max()));
        auto readable = [&]() -> asio::awaitable<void> {
            if (frame_received) co_await never();
            co_await socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
        };
        auto evicted = [&]() -> asio::awaitable<void> {
            if (!in || frame_received) co_await never();
            co_await in->held.async_wait_evicted();
        };
        co_await (writes.async_wait_ready() || readable() || evicted() || sleep_until(wake));
    }
}

asio::awaitable<void> inbound(asio::ip::tcp::socket socket, StreamId id, Writes::Receiver writes,
                              Reports::Sender reports, Limits limits, Inbound in) {
    std::vector<std::vector<std::uint8_t>> none;
    std::optional<Inbound> claim(std::move(in));
    const Outcome outcome = co_await exchange(socket, id, writes, reports, limits, std::move(none), std::move(claim));
    if (outcome == Outcome::Failed) reset(socket);
    reports.try_send({id, Report{Report::Closed{}}});
}

asio::awaitable<void> outbound(std::shared_ptr<transport::SocketTransport> transport, Reports::Sender reports,
                               Writes::Receiver writes, vostrel_platform::SockAddr to, StreamId id, Limits limits) {
    const auto deadline = after(limits.tcp_timeout);
    std::vector<std::vector<std::uint8_t>> initial;

    // The connect runs as a child so that writes arriving meanwhile do not
    // interrupt it; it is aborted with this task.
    using Connected = vostrel_platform::expected<asio::ip::tcp::socket, std::error_code>;
    auto done = sync::Oneshot<Connected>::create();
    auto& done_tx = done.first;
    auto& done_rx = done.second;
    const auto ex = co_await asio::this_coro::executor;
    Task child = spawn(asio::strand<asio::any_io_executor>(ex),
                       [transport, to, tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
                           tx.send(co_await transport->connect(to));
                       });
    struct AbortOnExit {
        Task& t;
        ~AbortOnExit() { t.abort(); }
    } guard{child};

    std::optional<Connected> connected;
    for (;;) {
        // The two sources from a random start, as in the exchange.
        const bool connect_first = random_start() % 2 == 0;
        if (connect_first) {
            if (auto c = done_rx.try_recv()) {
                connected = std::move(*c);
                break;
            }
        }
        while (auto w = writes.try_recv()) {
            if (std::holds_alternative<Write::End>(w->v)) {
                reports.try_send({id, Report{Report::Closed{}}});
                co_return;
            }
            initial.push_back(std::move(std::get<Write::Bytes>(w->v).bytes));
        }
        if (writes.finished()) {
            reports.try_send({id, Report{Report::Closed{}}});
            co_return;
        }
        if (auto c = done_rx.try_recv()) {
            connected = std::move(*c);
            break;
        }
        if (Clock::now() >= deadline) break;
        auto wait_connect = [&]() -> asio::awaitable<void> {
            auto c = co_await done_rx.recv();
            if (c) connected = std::move(*c);
            else connected = Connected(vostrel_platform::unexpected(std::make_error_code(std::errc::connection_aborted)));
        };
        co_await (wait_connect() || writes.async_wait_ready() || sleep_until(deadline));
        if (connected) break;
    }
    if (!connected) {
        VOSTREL_LOG(Debug, "vostrel_net::conn", "connect timed out", ("to", to));
        reports.try_send({id, Report{Report::Failed{}}});
        reports.try_send({id, Report{Report::Closed{}}});
        co_return;
    }
    if (!*connected) {
        VOSTREL_LOG(Debug, "vostrel_net::conn", "connect failed", ("to", to), ("error", connected->error().message()));
        reports.try_send({id, Report{Report::Failed{}}});
        reports.try_send({id, Report{Report::Closed{}}});
        co_return;
    }
    asio::ip::tcp::socket socket = std::move(**connected);
    const Outcome outcome = co_await exchange(socket, id, writes, reports, limits, std::move(initial), std::nullopt);
    if (outcome == Outcome::PeerClosed) {
        reports.try_send({id, Report{Report::End{}}});
    } else if (outcome == Outcome::Failed) {
        reset(socket);
        reports.try_send({id, Report{Report::Failed{}}});
    }
    reports.try_send({id, Report{Report::Closed{}}});
}

}  // namespace vostrel_net::conn
