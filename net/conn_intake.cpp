#include "net/conn_intake.hpp"

#include <algorithm>

#include "proto/wire.hpp"

namespace vostrel_net::conn {

namespace {

using vostrel_proto::error::DecodeError;
using Kind = Intake::Kind;

// The body's first room: small frames take it at once, and a header alone
// claims no more than this.
constexpr std::size_t FIRST_ROOM = 256;

}  // namespace

Intake::Result Intake::push(std::span<const std::uint8_t> bytes) {
    // The length prefix as these bytes complete it, and how many of them it
    // takes.
    std::array<std::uint8_t, 4> prefix = prefix_;
    std::size_t prefix_len = prefix_len_;
    std::size_t at = 0;
    while (prefix_len < 4 && at < bytes.size()) prefix[prefix_len++] = bytes[at++];
    const std::span<const std::uint8_t> rest = bytes.subspan(at);

    std::size_t body_end = 0;  // the frame's length, once known
    if (prefix_len == 4) {
        const std::uint32_t len = vostrel_proto::wire::Reader::load_u32(prefix.data());
        // The first frame's header is vetted as soon as its 8 bytes are in,
        // before anything is claimed or buffered: a foreign or stale peer is
        // dropped at once and costs the budget nothing.
        if (header_ && !passed_ && len >= 8 && body_.size() + rest.size() >= 8) {
            std::array<std::uint8_t, 8> head;
            const std::size_t have = body_.size();
            std::copy(body_.begin(), body_.end(), head.begin());
            std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(8 - have),
                      head.begin() + have);
            auto ok = header_->load()->check(true, head);
            if (!ok) return {Kind::Foreign, ok.error(), 0};
            passed_ = true;
        }
        if (len > max_) return {Kind::BadFrame, DecodeError::PacketTooLarge, 0};
        if (len < 4) return {Kind::BadFrame, DecodeError::EndOfInput, 0};
        body_end = len;
    }
    const std::size_t take_body = body_end == 0 ? 0 : std::min(rest.size(), body_end - body_.size());

    // The buffer grows to hold these bytes, by doubling up to the frame's
    // length, and its whole room is charged before anything is stored: the
    // claim follows what arrived (at most twice it) and covers all the
    // memory the frame pins.
    std::size_t room = body_.capacity();
    if (body_.size() + take_body > room)
        room = std::min(body_end, std::max({body_.size() + take_body, 2 * room, FIRST_ROOM}));
    const std::size_t charge = (prefix_len - prefix_len_) + (room - body_.capacity());
    if (claim_ && charge > 0) {
        const Take t = claim_->take(charge);
        if (std::holds_alternative<Take::Refused>(t.v)) return {Kind::Refused, {}, 0};
        if (const auto* w = std::get_if<Take::Wait>(&t.v)) return {Kind::Wait, {}, w->releases};
    }
    claimed_ += charge;
    prefix_ = prefix;
    prefix_len_ = prefix_len;
    body_.reserve(room);
    body_.insert(body_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take_body));

    if (body_end == 0 || body_.size() < body_end) return {};
    // A first frame of 4 to 7 bytes ends before its header could be vetted.
    if (header_ && !passed_) return {Kind::TooShort, DecodeError::EndOfInput, 0};
    if (claim_) claim_->keep(body_end);
    return {Kind::Frame, {}, 0};
}

}  // namespace vostrel_net::conn
