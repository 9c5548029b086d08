#include "proto/stream.hpp"

#include <algorithm>

namespace vostrel_proto::stream {

void FrameReader::push(Bytes bytes) {
    if (error_) return;
    if (buffer_.size() + bytes.size() > buffer_.capacity()) grow(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameReader::grow(Bytes bytes) {
    if (position_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ = 0;
    }
    const std::size_t size = buffer_.size() + bytes.size();
    std::size_t want = std::max(size, 2 * buffer_.capacity());
    // Once the frame's header is in, room for exactly the frame being
    // received rather than a doubling: a peer that stops halfway pins no
    // more than the length it announced, and one that stops before its
    // header pins only those few bytes.
    if (size >= 12) {
        std::array<std::uint8_t, 4> p;
        for (std::size_t i = 0; i < 4; ++i)
            p[i] = i < buffer_.size() ? buffer_[i] : bytes[i - buffer_.size()];
        const std::size_t end = std::size_t(wire::Reader::load_u32(p.data())) + 4;
        if (end - 4 <= max_ && end >= size) want = end;
    }
    buffer_.reserve(want);
}

std::optional<std::array<std::uint8_t, 8>> FrameReader::peek_header() const {
    if (error_ || buffered() < 12) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + position_;
    if (wire::Reader::load_u32(p) < 8) return std::nullopt;
    std::array<std::uint8_t, 8> h;
    std::copy(p + 4, p + 12, h.begin());
    return h;
}

void FrameReader::fail(DecodeError e) {
    error_ = e;
    // Release at once: a peer announcing a huge frame holds no memory here.
    std::vector<std::uint8_t>().swap(buffer_);
    position_ = 0;
}

expected<std::optional<std::vector<std::uint8_t>>, DecodeError> FrameReader::next_frame() {
    if (error_) return wire::unexpected(*error_);
    if (buffered() < 4) return std::nullopt;
    const std::uint32_t len = wire::Reader::load_u32(buffer_.data() + position_);
    if (len > max_) {
        fail(DecodeError::PacketTooLarge);
        return wire::unexpected(*error_);
    }
    if (len < 4) {
        fail(DecodeError::EndOfInput);
        return wire::unexpected(*error_);
    }
    if (buffered() - 4 < len) return std::nullopt;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(position_ + 4);
    std::vector<std::uint8_t> frame(first, first + len);
    position_ += 4 + std::size_t(len);
    // Moving the unread tail only once half the buffer is consumed keeps a
    // burst of small frames linear.
    if (position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    } else if (2 * position_ >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ = 0;
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(frame));
}

}  // namespace vostrel_proto::stream
