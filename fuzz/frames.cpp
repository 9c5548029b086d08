// FrameReader against a plain model. Input: a byte choosing the limit, then
// repeated (control byte, chunk) where the control byte gives the chunk size
// and how many frames to ask for after pushing it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "proto/stream.hpp"

namespace {

using vostrel_proto::wire::Bytes;
using vostrel_proto::wire::DecodeError;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// All unread bytes in one queue, the frame rules applied directly.
class Model {
public:
    explicit Model(std::size_t max) : max_(max) {}
    void push(Bytes b) {
        if (!err_) q_.insert(q_.end(), b.begin(), b.end());
    }
    std::optional<std::vector<std::uint8_t>> next() {
        if (err_ || q_.size() < 4) return std::nullopt;
        const std::uint32_t len = prefix();
        if (len > max_) return fail(DecodeError::PacketTooLarge);
        if (len < 4) return fail(DecodeError::EndOfInput);
        if (q_.size() - 4 < len) return std::nullopt;
        std::vector<std::uint8_t> f(q_.begin() + 4, q_.begin() + 4 + len);
        q_.erase(q_.begin(), q_.begin() + 4 + len);
        return f;
    }
    std::optional<std::array<std::uint8_t, 8>> peek() const {
        if (err_ || q_.size() < 12 || prefix() < 8) return std::nullopt;
        std::array<std::uint8_t, 8> h;
        std::copy(q_.begin() + 4, q_.begin() + 12, h.begin());
        return h;
    }
    std::optional<DecodeError::Kind> err() const { return err_; }
    std::size_t size() const { return q_.size(); }

private:
    std::uint32_t prefix() const {
        return std::uint32_t(q_[0]) << 24 | std::uint32_t(q_[1]) << 16 | std::uint32_t(q_[2]) << 8 | q_[3];
    }
    std::optional<std::vector<std::uint8_t>> fail(DecodeError::Kind k) {
        err_ = k;
        q_.clear();
        return std::nullopt;
    }
    std::size_t max_;
    std::deque<std::uint8_t> q_;
    std::optional<DecodeError::Kind> err_;
};

// One next_frame call on both; false once both are in the same error.
bool step(vostrel_proto::stream::FrameReader& r, Model& m) {
    check(r.peek_header() == m.peek());
    const auto want = m.next();
    const auto got = r.next_frame();
    if (m.err()) {
        check(!got.has_value() && got.error().kind() == *m.err());
        check(r.buffered() == 0);
        return false;
    }
    check(got.has_value());
    check(got->has_value() == want.has_value());
    if (want) check(**got == *want);
    check(r.buffered() == m.size());
    return want.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Small limits, so both length rules are reached; 0..3 cover a limit below
    // the shortest packet.
    const std::size_t max = data[0] % 48;
    vostrel_proto::stream::FrameReader r(max);
    Model m(max);
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t ctl = data[at++];
        const std::size_t n = std::min<std::size_t>(1 + (ctl & 0x0F), size - at);
        const Bytes chunk(data + at, n);
        at += n;
        r.push(chunk);
        m.push(chunk);
        for (int k = 0; k < (ctl >> 4) % 4; ++k) step(r, m);
    }
    while (step(r, m)) {
    }
    // Done or failed: another call changes nothing.
    step(r, m);
    return 0;
}
