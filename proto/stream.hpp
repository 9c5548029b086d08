#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/wire.hpp"

namespace vostrel_proto::stream {

using wire::Bytes;
using wire::DecodeError;
using wire::expected;

// Cuts one connection's byte stream into frames: a u32 big-endian length L,
// then L bytes of one packet. The first bad length is final for the stream.
class FrameReader {
public:
    explicit FrameReader(std::size_t max) : max_(max) {}

    // Ignored once an error is stored.
    void push(Bytes bytes);

    // Bytes 4..11 of the frame being received (magic, version, flags, label
    // hash or key id), once 12 bytes are buffered and the prefix says >= 8.
    std::optional<std::array<std::uint8_t, 8>> peek_header() const;

    // The next whole frame's packet as a buffer of its own; nullopt while
    // incomplete; the stored error from the first bad prefix on.
    expected<std::optional<std::vector<std::uint8_t>>, DecodeError> next_frame();

    std::size_t buffered() const { return buffer_.size() - position_; }
    std::optional<DecodeError> error() const { return error_; }

private:
    void fail(DecodeError e);
    void grow(Bytes bytes);

    std::vector<std::uint8_t> buffer_;
    std::optional<DecodeError> error_;
    std::size_t max_;
    std::size_t position_ = 0;
};

}  // namespace vostrel_proto::stream
