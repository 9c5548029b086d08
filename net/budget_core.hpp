#pragma once
// The accounts behind the inbound limits, without the waiting: which stream
// goes when an address or the node has too many, and the bytes incomplete
// inbound frames hold. Free of Asio, so that a caller without a runtime (the
// receive's fuzz target) drives the same arithmetic the node runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/io.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_net::conn {

using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;

// A peer's IP address without port, flow info or scope: IPv4 keeps its 4
// bytes at the front with the rest zero. Compares by family and all bytes.
struct IpAddr {
    SockAddr::Family family = SockAddr::Family::V4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4(std::array<std::uint8_t, 4> a);
    static IpAddr v6(const std::array<std::uint8_t, 16>& a);

    // "10.0.0.1", "::1".
    std::string to_string() const;

    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries, so one
// peer counts once whichever socket family accepted it.
IpAddr canonical_ip(const SockAddr& a);

// One open inbound stream, in accept order.
struct InboundEntry {
    StreamId id;
    IpAddr ip;
    bool header_passed = false;   // its first frame's header passed the check
    bool fresh = false;           // nothing read from it yet
    bool frame_received = false;  // its frame is whole; the answer is under way
    bool answered = false;        // its answer is out: nothing is left to lose
    friend bool operator==(const InboundEntry&, const InboundEntry&) = default;
};
using InboundOrder = std::deque<InboundEntry>;

// The stream to drop before accepting a new connection from ip: one of ip's
// own when it already has per_ip_limit streams, else, when the total limit is
// reached, one of all. Streams rank by how far they have come, and the lowest
// goes: answered; read without a header that passed; a header that passed
// with the frame still coming; then, alike, the fresh (nothing read yet, so
// that a peer's new connection is not taken for a stalled one before the
// node has read it) and those whose frame is whole. Exchanges under way so
// outlast connections that have not said who they are, however these are
// spread over addresses. Within the lowest rank, the address with the most
// streams loses its oldest (ip takes part; first seen wins a tie); among
// ip's own, the oldest goes.
std::optional<StreamId> evict_for(const InboundOrder& order, const IpAddr& ip, std::size_t per_ip_limit,
                                  std::size_t total_limit);

// Bytes held per address; an address holding nothing has no entry.
class Holdings {
public:
    void hold(const IpAddr& ip, std::size_t n);
    // Saturates at 0; an address without an entry stays without one.
    void unhold(const IpAddr& ip, std::size_t n);
    std::size_t held_by(const IpAddr& ip) const;
    const std::map<IpAddr, std::size_t>& entries() const { return m_; }

private:
    std::map<IpAddr, std::size_t> m_;
};

// One inbound stream's entry in the accounts.
struct Share {
    std::size_t held = 0;
    IpAddr ip;
    bool completed = false;  // frame complete: never evicted
    bool evicted = false;    // its bytes are counted in pending
    friend bool operator==(const Share&, const Share&) = default;
};

// The outcome of a claim.
struct Take {
    struct Taken {
        friend bool operator==(const Taken&, const Taken&) = default;
    };
    struct Refused {
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    // Room is coming once evicted streams end: wait for a release after the
    // count `releases`, then claim again.
    struct Wait {
        std::uint64_t releases = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };
    using Variant = std::variant<Taken, Refused, Wait>;
    Variant v;

    friend bool operator==(const Take&, const Take&) = default;
};

// The per-address limit the node uses when none is configured: one whole
// frame and its length prefix (saturating).
std::size_t default_per_ip_limit(std::size_t max_stream_frame);

// The byte accounts of the inbound streams. Not locked: the caller keeps
// every call under one lock of its own.
class Ledger {
public:
    // Capacity: two largest frames with their length prefixes, the largest
    // size_t when that overflows.
    static std::size_t capacity_for(std::size_t max_stream_frame);

    Ledger(std::size_t capacity, std::size_t per_ip);

    // Registers stream id of peer ip with nothing held (a stale entry under
    // the same id is closed first).
    void open(StreamId id, const IpAddr& ip);
    // Claims n more bytes; the streams evicted to make room are appended to
    // `evicted`, for the caller to tell.
    Take take(StreamId id, std::size_t n, std::vector<StreamId>& evicted);
    // The frame is complete and n bytes long: keep n held, release the rest.
    // False when the stream has no entry.
    bool keep(StreamId id, std::size_t n);
    // Ends the stream's claim; false when it had no entry.
    bool release(StreamId id);

    std::size_t capacity() const { return capacity_; }
    std::size_t per_ip_limit() const { return per_ip_; }
    std::size_t free() const { return free_; }
    std::size_t pending() const { return pending_; }
    std::uint64_t releases() const { return releases_; }
    std::size_t held_by(const IpAddr& ip) const { return holdings_.held_by(ip); }
    std::size_t streams() const { return streams_.size(); }
    const Share* share(StreamId id) const;
    // True when free + pending + all holdings equal the capacity, each
    // address's holdings equal what its unevicted streams hold, and pending
    // equals what evicted streams hold.
    bool check() const;

private:
    void close(std::map<StreamId, Share>::iterator it);

    std::size_t capacity_;
    std::size_t per_ip_;
    Holdings holdings_;
    std::map<StreamId, Share> streams_;
    std::size_t free_;
    std::size_t pending_ = 0;  // held by evicted streams until they end
    std::uint64_t releases_ = 0;
};

}  // namespace vostrel_net::conn
