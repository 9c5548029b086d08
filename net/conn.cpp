#include "net/conn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "net/time.hpp"
#include "net/transport.hpp"
#include "platform/log.hpp"

// g++ 12 pairs Asio's frame allocator with its deallocator wrongly when it
// inlines the ramp of a coroutine with a large frame (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vostrel_net::conn {

using Clock = std::chrono::steady_clock;
using vostrel_proto::error::DecodeError;
using asio::experimental::deferred;

namespace {

constexpr std::size_t READ_BUFFER = 16384;

// The first to complete of some operations, each started with `deferred`;
// the others are cancelled and end with an error code, never an exception.
// Every one completes on the calling coroutine's strand, so that none of
// them runs while another tells it to stop. Its index.
template <class... Ops>
asio::awaitable<std::size_t> first_of(Ops... ops) {
    const auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::bind_executor(ex, std::move(ops))...);
    auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::get<0>(done)[0];
}

// True when all bytes went out before the limit.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, asio::steady_timer& timer,
                                const std::vector<std::uint8_t>& bytes, vostrel_core::Duration limit) {
    timer.expires_at(time_after(limit));
    const auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::bind_executor(ex, asio::async_write(socket, asio::buffer(bytes), deferred)),
        asio::bind_executor(ex, timer.async_wait(deferred)));
    auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::get<0>(done)[0] == 0 && !std::get<1>(done);
}

unsigned random_start() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<unsigned>(rng() % 5);
}

}  // namespace

void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<Outcome> exchange(asio::ip::tcp::socket& socket, StreamId id, Writes::Receiver& writes,
                                  Reports::Sender& reports, Limits limits,
                                  std::vector<std::vector<std::uint8_t>> initial, std::optional<Inbound> in,
                                  Progress* progress) {
    asio::steady_timer timer(socket.get_executor());
    for (const auto& bytes : initial)
        if (!co_await write_all(socket, timer, bytes, limits.tcp_timeout)) co_return Outcome::Failed;
    initial.clear();

    // The read buffer is made when the socket first has something to read:
    // a connection that sends nothing holds only its task's state.
    std::vector<std::uint8_t> buffer;
    std::optional<Intake> intake(std::in_place, limits.max_stream_frame,
                                 in ? in->header_check.get() : nullptr, in ? &in->held : nullptr);
    bool frame_received = false;
    // The reactor said so, and no read has would-blocked since; an inbound
    // stream first tries without it, so that bytes that came with the
    // connection are read in the task's first step, before the loop's next
    // accept weighs the stream.
    bool readable = in.has_value();
    bool first_try = readable;
    Clock::time_point stream_deadline = time_after(limits.tcp_timeout);
    std::optional<Clock::time_point> header_deadline;
    if (in) header_deadline = std::min(time_after(limits.tcp_header_timeout), stream_deadline);
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    const std::string conn = id.debug();

    auto no_room = [&] {
        VOSTREL_LOG(Debug, "vostrel_net::conn",
                    "no room in the inbound buffer for this address; dropping connection", ("conn", conn));
        return Outcome::Failed;
    };
    // Serves n received bytes; an outcome ends the exchange.
    auto receive = [&](std::size_t n) -> asio::awaitable<std::optional<Outcome>> {
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
        auto r = intake->push(bytes);
        while (r.kind == Intake::Kind::Wait) {
            // The release wait reads the count again under the budget's lock,
            // so a release since the claim ends it at once.
            timer.expires_at(stream_deadline);
            const auto won =
                co_await first_of(in->held.async_wait_release(r.releases, deferred),
                                  in->held.async_wait_evicted(deferred), timer.async_wait(deferred));
            if (won != 0) co_return no_room();
            r = intake->push(bytes);
        }
        if (header_deadline && intake->header_passed()) {
            header_deadline.reset();
            if (progress) progress->header_passed = true;
        }
        switch (r.kind) {
            case Intake::Kind::More:
            case Intake::Kind::Wait: co_return std::nullopt;
            case Intake::Kind::Refused: co_return no_room();
            case Intake::Kind::Foreign:
                VOSTREL_LOG(Debug, "vostrel_net::conn", "not a frame for this node; dropping connection",
                            ("conn", conn), ("error", r.error.text()));
                reports.try_send({id, Report{Report::Rejected{r.error}}});
                co_return Outcome::Failed;
            case Intake::Kind::BadFrame:
                VOSTREL_LOG(Debug, "vostrel_net::conn", "bad stream frame", ("conn", conn),
                            ("error", r.error.text()));
                co_return Outcome::Failed;
            case Intake::Kind::TooShort:
                VOSTREL_LOG(Debug, "vostrel_net::conn",
                            "frame too short to hold a header; dropping connection", ("conn", conn));
                reports.try_send({id, Report{Report::Rejected{DecodeError::EndOfInput}}});
                co_return Outcome::Failed;
            case Intake::Kind::Frame: break;
        }
        frame_received = true;
        if (progress) progress->frame_received = true;
        stream_deadline = time_after(limits.tcp_timeout);
        auto frame = intake->take_frame();
        intake.reset();
        std::vector<std::uint8_t>().swap(buffer);
        std::optional<Held> held;
        if (in) held.emplace(std::move(in->held));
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
                        if (!co_await write_all(socket, timer, std::get<Write::Bytes>(w->v).bytes,
                                                limits.tcp_timeout))
                            outcome = frame_received ? Outcome::Finished : Outcome::Failed;
                        else if (frame_received && progress)
                            progress->answered = true;  // the one answer a stream carries is out
                    } else {
                        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                        if (progress) progress->answered = true;
                        outcome = Outcome::Finished;
                    }
                    break;
                }
                case 1: {
                    if (frame_received || !readable) break;
                    std::error_code ec;
                    if (std::exchange(first_try, false) && socket.available(ec) == 0 && !ec) {
                        // Nothing yet: no read buffer for a connection that
                        // may never send (a closed peer is seen by the wait).
                        readable = false;
                        break;
                    }
                    if (buffer.empty()) buffer.assign(READ_BUFFER, 0);
                    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) {
                        readable = false;
                        break;
                    }
                    served = true;
                    if (progress) progress->read_any = true;
                    if (ec == asio::error::eof) {
                        outcome = intake->buffered() == 0 ? Outcome::PeerClosed : Outcome::Failed;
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
                    VOSTREL_LOG(Debug, "vostrel_net::conn",
                                "evicted to make room for another address's frame", ("conn", conn));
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

        timer.expires_at(std::min(stream_deadline, header_deadline.value_or(Clock::time_point::max())));
        if (frame_received) {
            (void)co_await first_of(writes.async_wait_ready(deferred), timer.async_wait(deferred));
        } else if (in) {
            const auto won = co_await first_of(
                writes.async_wait_ready(deferred), socket.async_wait(asio::socket_base::wait_read, deferred),
                in->held.async_wait_evicted(deferred), timer.async_wait(deferred));
            readable = won == 1;
        } else {
            const auto won = co_await first_of(writes.async_wait_ready(deferred),
                                               socket.async_wait(asio::socket_base::wait_read, deferred),
                                               timer.async_wait(deferred));
            readable = won == 1;
        }
    }
}

asio::awaitable<void> inbound(std::shared_ptr<Accepted> conn, StreamId id, Writes::Receiver writes,
                              Reports::Sender reports, Limits limits, Inbound in) {
    std::vector<std::vector<std::uint8_t>> none;
    std::optional<Inbound> claim(std::move(in));
    const Outcome outcome = co_await exchange(conn->socket, id, writes, reports, limits, std::move(none),
                                              std::move(claim), &conn->progress);
    if (outcome == Outcome::Failed) {
        reset(conn->socket);
    } else {
        std::error_code ignored;
        conn->socket.close(ignored);
    }
    reports.try_send({id, Report{Report::Closed{}}});
}

asio::awaitable<void> outbound(std::shared_ptr<transport::SocketTransport> transport, Reports::Sender reports,
                               Writes::Receiver writes, vostrel_platform::SockAddr to, StreamId id,
                               Limits limits) {
    const auto deadline = time_after(limits.tcp_timeout);
    std::vector<std::vector<std::uint8_t>> initial;

    // The connect runs as a child so that writes arriving meanwhile do not
    // interrupt it; it is aborted with this task.
    using Connected = vostrel_platform::expected<asio::ip::tcp::socket, std::error_code>;
    auto done = sync::Channel<Connected>::create(1);
    auto& done_tx = done.first;
    auto& done_rx = done.second;
    const auto ex = co_await asio::this_coro::executor;
    Task child = spawn(asio::strand<asio::any_io_executor>(ex),
                       [transport, to, tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
                           (void)tx.try_send(co_await transport->connect(to));
                       });
    struct AbortOnExit {
        Task& t;
        ~AbortOnExit() { t.abort(); }
    } guard{child};

    asio::steady_timer timer(ex, deadline);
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
        if (done_rx.finished()) {
            connected =
                Connected(vostrel_platform::unexpected(std::make_error_code(std::errc::connection_aborted)));
            break;
        }
        if (Clock::now() >= deadline) break;
        (void)co_await first_of(done_rx.async_wait_ready(deferred), writes.async_wait_ready(deferred),
                                timer.async_wait(deferred));
    }
    if (!connected) {
        VOSTREL_LOG(Debug, "vostrel_net::conn", "connect timed out", ("to", to));
        reports.try_send({id, Report{Report::Failed{}}});
        reports.try_send({id, Report{Report::Closed{}}});
        co_return;
    }
    if (!*connected) {
        VOSTREL_LOG(Debug, "vostrel_net::conn", "connect failed", ("to", to),
                    ("error", connected->error().message()));
        reports.try_send({id, Report{Report::Failed{}}});
        reports.try_send({id, Report{Report::Closed{}}});
        co_return;
    }
    asio::ip::tcp::socket socket = std::move(**connected);
    const Outcome outcome =
        co_await exchange(socket, id, writes, reports, limits, std::move(initial), std::nullopt);
    if (outcome != Outcome::Finished) transport->count_unanswered();
    if (outcome == Outcome::PeerClosed) {
        reports.try_send({id, Report{Report::End{}}});
    } else if (outcome == Outcome::Failed) {
        reset(socket);
        reports.try_send({id, Report{Report::Failed{}}});
    }
    reports.try_send({id, Report{Report::Closed{}}});
}

}  // namespace vostrel_net::conn
