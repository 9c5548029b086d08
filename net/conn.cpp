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

unsigned random_start(unsigned sources) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<unsigned>(rng() % sources);
}

}  // namespace

void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

namespace {

// The sources one pass of the exchange waits on.
enum class Source : std::uint8_t { Writes, Read, Eviction, HeaderDeadline, StreamDeadline };
constexpr unsigned SOURCES = 5;

// One stream's exchange, step by step: each pass serves the first ready
// source, and a pass with none ready waits for one.
class Exchange {
public:
    Exchange(asio::ip::tcp::socket& socket, StreamId id, Writes::Receiver& writes, Reports::Sender& reports,
             Limits limits, std::optional<Inbound> in, Progress* progress)
        : socket_(socket),
          id_(id),
          writes_(writes),
          reports_(reports),
          limits_(limits),
          in_(std::move(in)),
          progress_(progress),
          timer_(socket.get_executor()),
          intake_(std::in_place, limits.max_stream_frame, in_ ? in_->header_check.get() : nullptr,
                  in_ ? &in_->held : nullptr),
          readable_(in_.has_value()),
          first_try_(readable_),
          conn_(id.debug()) {}

    asio::awaitable<Outcome> run(std::vector<std::vector<std::uint8_t>> initial) {
        for (const auto& bytes : initial)
            if (!co_await write_all(socket_, timer_, bytes, limits_.tcp_timeout)) co_return Outcome::Failed;
        initial.clear();
        stream_deadline_ = time_after(limits_.tcp_timeout);
        if (in_) header_deadline_ = std::min(time_after(limits_.tcp_header_timeout), stream_deadline_);
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
        for (;;) {
            std::optional<Outcome> end;
            if (!co_await serve_one(end)) co_await wait();
            if (end) co_return *end;
        }
    }

private:
    struct Read {
        std::size_t n = 0;
        std::error_code ec;
    };

    // Whether a source was ready; `end` is set when serving it ended the
    // exchange. Sources are tried from a random start, so that no ready one
    // is always served first: in a fixed order, a peer that keeps sending
    // would keep the deadlines and the eviction from ever being served. The
    // event loop may use a fixed order because each of its turns gives
    // every other ready source a go; a pass here serves one source only.
    asio::awaitable<bool> serve_one(std::optional<Outcome>& end) {
        const unsigned start = random_start(SOURCES);
        for (unsigned k = 0; k < SOURCES; ++k) {
            switch (Source((start + k) % SOURCES)) {
                case Source::Writes:
                    if (auto w = next_write()) {
                        end = co_await write(std::move(*w));
                        co_return true;
                    }
                    break;
                case Source::Read:
                    if (auto r = try_read()) {
                        end = co_await read(*r);
                        co_return true;
                    }
                    break;
                case Source::Eviction:
                    if (in_ && !frame_received_ && in_->held.evicted()) {
                        VOSTREL_LOG(Debug, "vostrel_net::conn",
                                    "evicted to make room for another address's frame", ("conn", conn_));
                        end = Outcome::Failed;
                        co_return true;
                    }
                    break;
                case Source::HeaderDeadline:
                    if (header_deadline_ && Clock::now() >= *header_deadline_) {
                        VOSTREL_LOG(Debug, "vostrel_net::conn",
                                    "no frame header in time; dropping connection", ("conn", conn_));
                        end = Outcome::Failed;
                        co_return true;
                    }
                    break;
                case Source::StreamDeadline:
                    if (Clock::now() >= stream_deadline_) {
                        VOSTREL_LOG(Debug, "vostrel_net::conn", "stream timed out", ("conn", conn_));
                        end = frame_received_ ? Outcome::Finished : Outcome::Failed;
                        co_return true;
                    }
                    break;
            }
        }
        co_return false;
    }

    // The next item of the write queue; a closed queue is an end marker.
    std::optional<Write> next_write() {
        if (auto w = writes_.try_recv()) return w;
        if (writes_.finished()) return Write{Write::End{}};
        return std::nullopt;
    }

    asio::awaitable<std::optional<Outcome>> write(Write w) {
        if (auto* b = std::get_if<Write::Bytes>(&w.v)) {
            if (!co_await write_all(socket_, timer_, b->bytes, limits_.tcp_timeout))
                co_return frame_received_ ? Outcome::Finished : Outcome::Failed;
            if (frame_received_ && progress_)
                progress_->answered = true;  // the one answer a stream carries is out
            co_return std::nullopt;
        }
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        if (progress_) progress_->answered = true;
        co_return Outcome::Finished;
    }

    // A read that found bytes, the end or an error; nothing when the socket
    // has nothing to give.
    std::optional<Read> try_read() {
        if (frame_received_ || !readable_) return std::nullopt;
        Read r;
        if (std::exchange(first_try_, false) && socket_.available(r.ec) == 0 && !r.ec) {
            // Nothing yet: no read buffer for a connection that may never
            // send (a closed peer is seen by the wait).
            readable_ = false;
            return std::nullopt;
        }
        // The read buffer is made when the socket first has something to
        // read: a connection that sends nothing holds only its task's state.
        if (buffer_.empty()) buffer_.assign(READ_BUFFER, 0);
        r.n = socket_.read_some(asio::buffer(buffer_), r.ec);
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            readable_ = false;
            return std::nullopt;
        }
        if (progress_) progress_->read_any = true;
        return r;
    }

    asio::awaitable<std::optional<Outcome>> read(Read r) {
        if (r.ec == asio::error::eof)
            co_return intake_->buffered() == 0 ? Outcome::PeerClosed : Outcome::Failed;
        if (r.ec) co_return Outcome::Failed;
        co_return co_await receive(r.n);
    }

    // Serves n received bytes.
    asio::awaitable<std::optional<Outcome>> receive(std::size_t n) {
        const std::span<const std::uint8_t> bytes(buffer_.data(), n);
        auto r = intake_->push(bytes);
        while (r.kind == Intake::Kind::Wait) {
            // The release wait reads the count again under the budget's lock,
            // so a release since the claim ends it at once.
            timer_.expires_at(stream_deadline_);
            const auto won =
                co_await first_of(in_->held.async_wait_release(r.releases, deferred),
                                  in_->held.async_wait_evicted(deferred), timer_.async_wait(deferred));
            if (won != 0) co_return no_room();
            r = intake_->push(bytes);
        }
        if (header_deadline_ && intake_->header_passed()) {
            header_deadline_.reset();
            if (progress_) progress_->header_passed = true;
        }
        switch (r.kind) {
            case Intake::Kind::More:
            case Intake::Kind::Wait: co_return std::nullopt;
            case Intake::Kind::Refused: co_return no_room();
            case Intake::Kind::Foreign:
                VOSTREL_LOG(Debug, "vostrel_net::conn", "not a frame for this node; dropping connection",
                            ("conn", conn_), ("error", r.error.text()));
                reports_.try_send({id_, Report{Report::Rejected{r.error}}});
                co_return Outcome::Failed;
            case Intake::Kind::BadFrame:
                VOSTREL_LOG(Debug, "vostrel_net::conn", "bad stream frame", ("conn", conn_),
                            ("error", r.error.text()));
                co_return Outcome::Failed;
            case Intake::Kind::TooShort:
                VOSTREL_LOG(Debug, "vostrel_net::conn",
                            "frame too short to hold a header; dropping connection", ("conn", conn_));
                reports_.try_send({id_, Report{Report::Rejected{DecodeError::EndOfInput}}});
                co_return Outcome::Failed;
            case Intake::Kind::Frame: frame_arrived(); co_return std::nullopt;
        }
        co_return std::nullopt;
    }

    // From now on only writes, the end marker and the stream deadline.
    void frame_arrived() {
        frame_received_ = true;
        if (progress_) progress_->frame_received = true;
        stream_deadline_ = time_after(limits_.tcp_timeout);
        auto frame = intake_->take_frame();
        intake_.reset();
        std::vector<std::uint8_t>().swap(buffer_);
        std::optional<Held> held;
        if (in_) held.emplace(std::move(in_->held));
        reports_.try_send({id_, Report{Report::Frame{std::move(frame), std::move(held)}}});
    }

    // Until a source can be served.
    asio::awaitable<void> wait() {
        timer_.expires_at(std::min(stream_deadline_, header_deadline_.value_or(Clock::time_point::max())));
        if (frame_received_) {
            (void)co_await first_of(writes_.async_wait_ready(deferred), timer_.async_wait(deferred));
        } else if (in_) {
            const auto won =
                co_await first_of(writes_.async_wait_ready(deferred),
                                  socket_.async_wait(asio::socket_base::wait_read, deferred),
                                  in_->held.async_wait_evicted(deferred), timer_.async_wait(deferred));
            readable_ = won == 1;
        } else {
            const auto won = co_await first_of(writes_.async_wait_ready(deferred),
                                               socket_.async_wait(asio::socket_base::wait_read, deferred),
                                               timer_.async_wait(deferred));
            readable_ = won == 1;
        }
    }

    Outcome no_room() {
        VOSTREL_LOG(Debug, "vostrel_net::conn",
                    "no room in the inbound buffer for this address; dropping connection", ("conn", conn_));
        return Outcome::Failed;
    }

    asio::ip::tcp::socket& socket_;
    StreamId id_;
    Writes::Receiver& writes_;
    Reports::Sender& reports_;
    Limits limits_;
    std::optional<Inbound> in_;
    Progress* progress_;
    asio::steady_timer timer_;
    std::vector<std::uint8_t> buffer_;
    std::optional<Intake> intake_;
    bool frame_received_ = false;
    // The reactor said so, and no read has would-blocked since; an inbound
    // stream first tries without it, so that bytes that came with the
    // connection are read in the task's first step, before the loop's next
    // accept weighs the stream.
    bool readable_;
    bool first_try_;
    Clock::time_point stream_deadline_;
    std::optional<Clock::time_point> header_deadline_;
    const std::string conn_;
};

}  // namespace

asio::awaitable<Outcome> exchange(asio::ip::tcp::socket& socket, StreamId id, Writes::Receiver& writes,
                                  Reports::Sender& reports, Limits limits,
                                  std::vector<std::vector<std::uint8_t>> initial, std::optional<Inbound> in,
                                  Progress* progress) {
    Exchange x(socket, id, writes, reports, limits, std::move(in), progress);
    co_return co_await x.run(std::move(initial));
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
    auto done = coro::Channel<Connected>::create(1);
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
        const bool connect_first = random_start(2) == 0;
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
