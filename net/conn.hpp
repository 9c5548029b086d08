#pragma once
// One task per TCP stream: it writes what the event loop queues for the
// stream, reads the one frame the stream carries towards this node (through
// an Intake, which for inbound streams vets the first frame's header and
// charges the bytes to the inbound budget), and enforces the time limits. It
// talks to the loop only through the stream's write queue and the shared
// report queue. Its waits race plain operations, whose losers end with an
// error code: no exception is thrown while a stream runs as it should.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/duration.hpp"
#include "core/io.hpp"
#include "net/budget.hpp"
#include "net/cell.hpp"
#include "net/conn_intake.hpp"
#include "net/coro.hpp"
#include "net/tasks.hpp"
#include "platform/sockaddr.hpp"
#include "proto/error.hpp"
#include "proto/packet.hpp"

namespace vostrel_net::transport {
class SocketTransport;
}

namespace vostrel_net::conn {

using vostrel_core::io::StreamId;

struct Write {
    struct Bytes {
        std::vector<std::uint8_t> bytes;  // whole frames as the engine made them
    };
    struct End {};
    std::variant<Bytes, End> v;
};

struct Report {
    struct Frame {
        std::vector<std::uint8_t> data;  // the frame after its length prefix
        std::optional<Held> held;        // inbound streams: the budget claim, kept until the engine had it
    };
    struct Rejected {
        vostrel_proto::error::DecodeError kind;
    };
    struct End {};
    struct Failed {};
    struct Closed {};
    std::variant<Frame, Rejected, End, Failed, Closed> v;
};

using Writes = coro::Channel<Write>;
using Reports = coro::Channel<std::pair<StreamId, Report>>;

struct Limits {
    std::size_t max_stream_frame = 0;
    vostrel_core::Duration tcp_timeout;
    vostrel_core::Duration tcp_header_timeout;
};

struct Inbound {
    Held held;
    std::shared_ptr<HeaderCell> header_check;
};

// How far an inbound stream's task has come, written by the task and read by
// the event loop on the same strand.
struct Progress {
    bool read_any = false;       // a read found bytes or the end
    bool header_passed = false;  // its first frame's header passed the check
    bool frame_received = false;
    bool answered = false;  // its answer is out, or the loop ended it
};

// An accepted connection, shared by its task and the event loop, which both
// run on the loop's strand: the loop resets the socket itself when it evicts
// the stream, so that the descriptor goes at once, and reads its progress.
struct Accepted {
    explicit Accepted(asio::ip::tcp::socket s, vostrel_platform::SockAddr from = {})
        : socket(std::move(s)), peer(from) {}
    asio::ip::tcp::socket socket;
    vostrel_platform::SockAddr peer;
    Progress progress;
};

// An abortive close: the peer's next read or write fails with a reset, so a
// refused frame is never mistaken for one that was delivered, even when all
// of its bytes were read.
void reset(asio::ip::tcp::socket& socket);

enum class Outcome : std::uint8_t { PeerClosed = 0, Failed = 1, Finished = 2 };

// `progress`, for inbound streams, follows the first read and the check of
// the first frame's header. An inbound stream reads at once what is there,
// without waiting for the reactor first.
asio::awaitable<Outcome> exchange(asio::ip::tcp::socket& socket, StreamId id, Writes::Receiver& writes,
                                  Reports::Sender& reports, Limits limits,
                                  std::vector<std::vector<std::uint8_t>> initial,
                                  std::optional<Inbound> inbound, Progress* progress = nullptr);

asio::awaitable<void> inbound(std::shared_ptr<Accepted> conn, StreamId id, Writes::Receiver writes,
                              Reports::Sender reports, Limits limits, Inbound in);

asio::awaitable<void> outbound(std::shared_ptr<transport::SocketTransport> transport, Reports::Sender reports,
                               Writes::Receiver writes, vostrel_platform::SockAddr to, StreamId id,
                               Limits limits);

}  // namespace vostrel_net::conn
