#pragma once
// The receive of a stream's one frame, without a socket: the bytes of each
// read go through the first frame's header check (inbound), the claim on
// the inbound budget and the frame's buffer. The connection task feeds it
// what it reads; a fuzz target feeds it arbitrary splits. Free of Asio.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/budget_core.hpp"
#include "net/cell.hpp"
#include "proto/error.hpp"
#include "proto/packet.hpp"

namespace vostrel_net::conn {

using HeaderCell = Cell<vostrel_proto::packet::HeaderCheck>;

// What an inbound stream's bytes are charged to.
class Claim {
public:
    virtual Take take(std::size_t n) = 0;
    virtual void keep(std::size_t n) = 0;

protected:
    ~Claim() = default;
};

// A claim straight on a Ledger, for a caller that drives the accounts from
// one thread under no lock (the receive's fuzz target, tests).
class LedgerClaim final : public Claim {
public:
    LedgerClaim(Ledger& ledger, StreamId id) : ledger_(ledger), id_(id) {}
    Take take(std::size_t n) override { return ledger_.take(id_, n, evicted_); }
    void keep(std::size_t n) override { ledger_.keep(id_, n); }
    StreamId id() const { return id_; }
    // The streams this one's claims evicted.
    const std::vector<StreamId>& evicted() const { return evicted_; }

private:
    Ledger& ledger_;
    StreamId id_;
    std::vector<StreamId> evicted_;
};

class Intake {
public:
    enum class Kind : std::uint8_t {
        More,      // the frame is not complete yet
        Frame,     // complete: take_frame()
        Wait,      // the claim must wait for a release after `releases`; push the same bytes again then
        Refused,   // the budget refused the bytes
        Foreign,   // the first frame's header failed the check with `error`
        BadFrame,  // a length below 4 or above the largest frame, as `error`
        TooShort,  // a first frame of 4 to 7 bytes, too short to hold a header
    };
    struct Result {
        Kind kind = Kind::More;
        vostrel_proto::error::DecodeError error{};
        std::uint64_t releases = 0;
    };

    // Inbound streams pass the header cell and their claim; outbound ones
    // neither. Both must outlive the intake.
    Intake(std::size_t max_frame, const HeaderCell* header, Claim* claim)
        : max_(max_frame), header_(header), claim_(claim) {}

    // The bytes of one read, in order. Bytes after the frame are dropped.
    // After Wait nothing was taken, and the same bytes come again.
    Result push(std::span<const std::uint8_t> bytes);
    // After Frame: the frame without its length prefix.
    std::vector<std::uint8_t> take_frame() { return std::move(body_); }

    bool header_passed() const { return passed_; }
    // Bytes of the frame received so far.
    std::size_t buffered() const { return prefix_len_ + body_.size(); }
    // Bytes the claim was charged, the buffer's whole room included.
    std::size_t claimed() const { return claimed_; }

private:
    std::size_t max_;
    const HeaderCell* header_;
    Claim* claim_;
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefix_len_ = 0;
    std::vector<std::uint8_t> body_;
    std::size_t claimed_ = 0;
    bool passed_ = false;
};

}  // namespace vostrel_net::conn
