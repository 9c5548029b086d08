#pragma once
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "proto/error.hpp"

namespace vostrel_proto::wire {

using vostrel_platform::expected;
using vostrel_platform::unexpected;
using error::DecodeError;

using Bytes = std::span<const std::uint8_t>;

// Bytes a varint of v takes: 1 below 2^7, 2 below 2^14, 3 below 2^21,
// 4 below 2^28, else 5.
constexpr std::size_t varint_size(std::uint64_t v) {
    return v < (1u << 7) ? 1 : v < (1u << 14) ? 2 : v < (1u << 21) ? 3 : v < (1u << 28) ? 4 : 5;
}

// Writes v as a varint at p, which has room for varint_size(v) bytes;
// returns the end.
inline std::uint8_t* encode_varint(std::uint8_t* p, std::uint32_t v) {
    while (v >= 0x80) {
        *p++ = std::uint8_t((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = std::uint8_t(v);
    return p;
}

inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The unread rest of one input buffer. Reads never go past its end; a reader
// that reported a failure is discarded by its user.
class Reader {
public:
    Reader() = default;
    explicit Reader(Bytes input) : pos_(input.data()), left_(input.size()) {}

    std::size_t remaining() const { return left_; }
    bool empty() const { return left_ == 0; }
    Bytes rest() const { return {pos_, left_}; }
    const std::uint8_t* position() const { return pos_; }

    expected<std::uint32_t, DecodeError> varint() {
        if (left_ == 0) return unexpected(DecodeError::MalformedVarint);
        std::uint32_t v = pos_[0] & 0x7F;
        if ((pos_[0] & 0x80) == 0) {
            advance(1);
            return v;
        }
        for (std::size_t i = 1; i < 4; ++i) {
            if (i >= left_) return unexpected(DecodeError::MalformedVarint);
            const std::uint8_t b = pos_[i];
            v |= std::uint32_t(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                if (b == 0) return unexpected(DecodeError::MalformedVarint);
                advance(i + 1);
                return v;
            }
        }
        if (left_ < 5) return unexpected(DecodeError::MalformedVarint);
        const std::uint8_t b = pos_[4];
        if (b > 0x0F) return unexpected(DecodeError::MalformedVarint);
        if (b == 0) return unexpected(DecodeError::MalformedVarint);
        v |= std::uint32_t(b) << 28;
        advance(5);
        return v;
    }

    // Varint length n, then a view of n bytes.
    expected<Bytes, DecodeError> bytes() {
        auto n = varint();
        if (!n) return unexpected(n.error());
        if (*n > left_) return unexpected(DecodeError::LengthOverrun);
        Bytes out{pos_, *n};
        advance(*n);
        return out;
    }

    expected<std::uint8_t, DecodeError> u8() {
        if (left_ < 1) return unexpected(DecodeError::EndOfInput);
        const std::uint8_t v = pos_[0];
        advance(1);
        return v;
    }
    expected<std::uint16_t, DecodeError> u16() {
        if (left_ < 2) return unexpected(DecodeError::EndOfInput);
        const std::uint16_t v = std::uint16_t(pos_[0] << 8 | pos_[1]);
        advance(2);
        return v;
    }
    expected<std::uint32_t, DecodeError> u32() {
        if (left_ < 4) return unexpected(DecodeError::EndOfInput);
        const std::uint32_t v = load_u32(pos_);
        advance(4);
        return v;
    }
    expected<std::uint64_t, DecodeError> u64() {
        if (left_ < 8) return unexpected(DecodeError::EndOfInput);
        const std::uint64_t v = load_u64(pos_);
        advance(8);
        return v;
    }
    // Exactly n raw bytes (fixed-width field).
    expected<Bytes, DecodeError> raw(std::size_t n) {
        if (left_ < n) return unexpected(DecodeError::EndOfInput);
        Bytes out{pos_, n};
        advance(n);
        return out;
    }

    static std::uint32_t load_u32(const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               std::uint32_t(p[3]);
    }
    static std::uint64_t load_u64(const std::uint8_t* p) {
        return std::uint64_t(load_u32(p)) << 32 | load_u32(p + 4);
    }

private:
    void advance(std::size_t n) {
        pos_ += n;
        left_ -= n;
    }
    const std::uint8_t* pos_ = nullptr;
    std::size_t left_ = 0;
};

// The writer interface every body writer is generic over.
template <class S>
concept Sink = requires(S& s, std::uint8_t b, std::uint16_t h, std::uint32_t w, std::uint64_t d,
                        Bytes bytes) {
    s.put_u8(b);
    s.put_u16(h);
    s.put_u32(w);
    s.put_u64(d);
    s.put_varint(w);
    s.put_raw(bytes);
    s.put_bytes(bytes);
};

// Appends to a growable byte buffer.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

    void put_u8(std::uint8_t b) { out_->push_back(b); }
    void put_u16(std::uint16_t v) {
        const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
        out_->insert(out_->end(), b, b + 2);
    }
    void put_u32(std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                   std::uint8_t(v)};
        out_->insert(out_->end(), b, b + 4);
    }
    void put_u64(std::uint64_t v) {
        put_u32(std::uint32_t(v >> 32));
        put_u32(std::uint32_t(v));
    }
    void put_varint(std::uint32_t v) {
        std::uint8_t b[5];
        out_->insert(out_->end(), b, encode_varint(b, v));
    }
    void put_raw(Bytes bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
    // Lengths of 2^32 or more cannot be written; the low 32 bits go out, and
    // the size limits keep every real length far below that.
    void put_bytes(Bytes bytes) {
        put_varint(std::uint32_t(bytes.size()));
        put_raw(bytes);
    }

    std::vector<std::uint8_t>& buffer() { return *out_; }

private:
    std::vector<std::uint8_t>* out_;
};

// Writes into room already made, sized by Count for exactly these writes.
// A write past the room is not made and marks the fill as overrun, so a
// size pass that disagreed with the writing is caught, never a fault.
class Fill {
public:
    Fill(std::uint8_t* begin, std::uint8_t* end) : p_(begin), end_(end) {}

    void put_u8(std::uint8_t b) {
        if (room(1)) *p_++ = b;
    }
    void put_u16(std::uint16_t v) { put_big(v); }
    void put_u32(std::uint32_t v) { put_big(v); }
    void put_u64(std::uint64_t v) { put_big(v); }
    void put_varint(std::uint32_t v) {
        if (room(varint_size(v))) p_ = encode_varint(p_, v);
    }
    void put_raw(Bytes bytes) {
        if (!room(bytes.size()) || bytes.empty()) return;
        std::memcpy(p_, bytes.data(), bytes.size());
        p_ += bytes.size();
    }
    void put_bytes(Bytes bytes) {
        put_varint(std::uint32_t(bytes.size()));
        put_raw(bytes);
    }

    std::uint8_t* position() const { return p_; }
    // Every write fitted and the room is used up exactly.
    bool exact() const { return !overrun_ && p_ == end_; }

private:
    // One store of the big-endian bytes: byte stores through p_ may alias
    // the fill itself, so the compiler would reload p_ between them.
    template <class U>
    void put_big(U v) {
        if (!room(sizeof v)) return;
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
            else if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
            else v = __builtin_bswap64(v);
        }
        std::memcpy(p_, &v, sizeof v);
        p_ += sizeof v;
    }
    // An overrun closes the room, so that later writes need only the one
    // comparison to be refused too.
    bool room(std::size_t n) {
        if (std::size_t(end_ - p_) >= n) [[likely]]
            return true;
        overrun_ = true;
        end_ = p_;
        return false;
    }
    std::uint8_t* p_;
    std::uint8_t* end_;
    bool overrun_ = false;
};

// Counts what the same operations would append, writing nothing.
class Count {
public:
    explicit Count(std::uint64_t start = 0) : total_(start) {}

    void put_u8(std::uint8_t) { total_ += 1; }
    void put_u16(std::uint16_t) { total_ += 2; }
    void put_u32(std::uint32_t) { total_ += 4; }
    void put_u64(std::uint64_t) { total_ += 8; }
    void put_varint(std::uint32_t v) { total_ += varint_size(v); }
    void put_raw(Bytes bytes) { total_ += bytes.size(); }
    void put_bytes(Bytes bytes) { total_ += varint_size(bytes.size()) + bytes.size(); }

    std::uint64_t total() const { return total_; }

private:
    std::uint64_t total_;
};

static_assert(Sink<Writer>);
static_assert(Sink<Fill>);
static_assert(Sink<Count>);

}  // namespace vostrel_proto::wire
