/*
 * Tests the wire codec: Reader decoding, Writer appending, Count measuring and Fill writing into
 * fixed room, plus DecodeError kinds and texts. From the tables, a varint is 32-bit LEB128, with 7
 * bits per byte, low group first and the high bit meaning more follows. It is at most five bytes
 * and accepted only in its minimal form. Fixed-width integers are big-endian, and bytes() reads a
 * varint length and returns a view of that many following bytes. Count and Fill take the same
 * put_* calls as Writer, so the tests run one sequence through each and compare totals and bytes.
 */
#include "proto/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "proto/error.hpp"

namespace {

using vostrel_proto::error::DecodeError;
using vostrel_proto::wire::Bytes;
using vostrel_proto::wire::Count;
using vostrel_proto::wire::Fill;
using vostrel_proto::wire::Reader;
using vostrel_proto::wire::varint_size;
using vostrel_proto::wire::Writer;
using Buf = std::vector<std::uint8_t>;

// The Writer's output for one value, used as the reference minimal encoding.
std::vector<std::uint8_t> encode_varint(std::uint32_t v) {
    Buf out;
    Writer w(out);
    w.put_varint(v);
    return out;
}

struct VarintCase {
    Buf in;
    bool ok;
    std::uint32_t value;   // when ok
    std::size_t consumed;  // when ok
};

TEST(WireVarint, DecodeTable) {
    const auto bad = [](Buf b) { return VarintCase{std::move(b), false, 0, 0}; };
    // Worked example: 0xFF 0x7F is 0x7F + (0x7F << 7) = 16383. Refused are empty input and input
    // ending on a continuation byte, a final zero group after a continuation (non-minimal), a
    // fifth byte above 0x0F (the value would pass 32 bits) and a fifth byte with its high bit set
    // (more than five bytes).
    const VarintCase cases[] = {
        {{0x00}, true, 0, 1},
        {{0x7F}, true, 127, 1},
        {{0x80, 0x01}, true, 128, 2},
        {{0xFF, 0x7F}, true, 16383, 2},
        {{0x80, 0x80, 0x01}, true, 16384, 3},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 4294967295u, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x01}, true, 1u << 28, 5},
        // The reader stops at the varint's last byte.
        {{0x05, 0xAA, 0xBB}, true, 5, 1},
        {{0x80, 0x01, 0xFF}, true, 128, 2},
        bad({}),
        bad({0x80}),
        bad({0xFF, 0xFF}),
        bad({0xFF, 0xFF, 0xFF}),
        bad({0xFF, 0xFF, 0xFF, 0xFF}),
        bad({0x80, 0x00}),
        bad({0xFF, 0x80, 0x00}),
        bad({0xFF, 0xFF, 0x80, 0x00}),
        bad({0xFF, 0xFF, 0xFF, 0x80, 0x00}),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x8F}),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01}),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        Reader r{Bytes(c.in)};
        const auto v = r.varint();
        if (!c.ok) {
            ASSERT_FALSE(v.has_value());
            // A varint cut short reports MalformedVarint, not EndOfInput.
            EXPECT_EQ(v.error().kind(), DecodeError::MalformedVarint);
            continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error().text();
        EXPECT_EQ(*v, c.value);
        // remaining() shows how many bytes the varint used, so bytes after it stay unread.
        EXPECT_EQ(r.remaining(), c.in.size() - c.consumed);
    }
}

struct Boundary {
    std::uint32_t value;
    Buf bytes;  // written out by hand from the LEB128 rule
};

TEST(WireVarint, SizeBoundariesRoundTripWithTheirSize) {
    // The largest value of n bytes is 2^(7n) - 1, for example 2097151 = 2^21 - 1 in three bytes,
    // and the next value needs one byte more.
    const Boundary cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
        {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encode_varint(c.value), c.bytes);
        // varint_size and a Count must both agree with the length of the encoding at every
        // boundary.
        EXPECT_EQ(varint_size(c.value), c.bytes.size());
        Count n(0);
        n.put_varint(c.value);
        EXPECT_EQ(n.total(), c.bytes.size());
        Reader r{Bytes(c.bytes)};
        const auto v = r.varint();
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.value);
        // Reading back consumes the whole encoding and nothing more.
        EXPECT_TRUE(r.empty());
    }
}

// Every accepted encoding must be the one the writer produces: that is what
// "only the minimal form is valid" means, checked over all short inputs.
TEST(WireVarint, EveryAcceptedEncodingIsTheMinimalOne) {
    // Checks all 65536 two-byte inputs. Below 0x80 the first byte is a whole varint and the second
    // is ignored. Otherwise the second byte must be 0x01 to 0x7F, because 0x00 would be
    // non-minimal and 0x80 or more asks for a missing third byte.
    std::size_t accepted_two_byte = 0;
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const Buf in = {std::uint8_t(a), std::uint8_t(b)};
            Reader r{Bytes(in)};
            const auto v = r.varint();
            const bool want_ok = a < 0x80 || (b >= 0x01 && b <= 0x7F);
            ASSERT_EQ(v.has_value(), want_ok) << a << " " << b;
            if (!v) continue;
            const std::size_t used = in.size() - r.remaining();
            // Re-encoding the decoded value must give back exactly the bytes read, so no longer
            // form of any value is accepted.
            ASSERT_EQ(encode_varint(*v), Buf(in.begin(), in.begin() + long(used)));
            if (used == 2) ++accepted_two_byte;
        }
    }
    // 128 first bytes with the high bit set times 127 valid second bytes gives 16256.
    EXPECT_EQ(accepted_two_byte, 128u * 127u);

    // Random five-byte inputs reach the three-, four- and five-byte forms; most are refused and
    // the accepted ones must be minimal.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        Buf in(5);
        for (auto& x : in) x = std::uint8_t(rng());
        Reader r{Bytes(in)};
        const auto v = r.varint();
        if (!v) continue;
        const std::size_t used = in.size() - r.remaining();
        ASSERT_EQ(encode_varint(*v), Buf(in.begin(), in.begin() + long(used)))
            << ::testing::PrintToString(in);
    }
    // Random values must round trip, with the encoding length equal to varint_size.
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t v = rng();
        const Buf enc = encode_varint(v);
        ASSERT_EQ(enc.size(), varint_size(v));
        Reader r{Bytes(enc)};
        const auto back = r.varint();
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, v);
    }
}

TEST(WireFixed, ShortReadsAreEndOfInput) {
    const Buf data = {1, 2, 3, 4, 5, 6, 7, 8};
    // For each prefix length, every read that needs more bytes than are present reports
    // EndOfInput. u64 is always short here, and raw asks for one byte more than there is.
    for (std::size_t have = 0; have < 8; ++have) {
        const Bytes in(data.data(), have);
        SCOPED_TRACE(have);
        if (have < 1) {
            EXPECT_EQ(Reader(in).u8().error().kind(), DecodeError::EndOfInput);
        }
        if (have < 2) {
            EXPECT_EQ(Reader(in).u16().error().kind(), DecodeError::EndOfInput);
        }
        if (have < 4) {
            EXPECT_EQ(Reader(in).u32().error().kind(), DecodeError::EndOfInput);
        }
        EXPECT_EQ(Reader(in).u64().error().kind(), DecodeError::EndOfInput);
        EXPECT_EQ(Reader(in).raw(have + 1).error().kind(), DecodeError::EndOfInput);
    }
}

TEST(WireFixed, BigEndianBothWays) {
    const Buf in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // The first byte is the most significant, for example u16 of 0x01 0x02 is 0x0102.
    EXPECT_EQ(*Reader(Bytes(in)).u8(), 0x01);
    EXPECT_EQ(*Reader(Bytes(in)).u16(), 0x0102);
    EXPECT_EQ(*Reader(Bytes(in)).u32(), 0x01020304u);
    EXPECT_EQ(*Reader(Bytes(in)).u64(), 0x0102030405060708ull);

    // Reads on one Reader advance in order: 2 + 1 + 4 = 7 of the 8 bytes, leaving 1, so a
    // following u16 is short.
    Reader r{Bytes(in)};
    EXPECT_EQ(*r.u16(), 0x0102);
    EXPECT_EQ(*r.u8(), 0x03);
    EXPECT_EQ(*r.u32(), 0x04050607u);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.u16().error().kind(), DecodeError::EndOfInput);

    Buf out;
    Writer w(out);
    w.put_u8(0xAB);
    w.put_u16(0x0102);
    w.put_u32(0xDEADBEEF);
    w.put_u64(0x0102030405060708ull);
    // The Writer also puts the most significant byte first.
    EXPECT_EQ(out, (Buf{0xAB, 0x01, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// err is checked only when ok is false; view and left only when it is true.
struct BytesCase {
    Buf in;
    bool ok;
    DecodeError::Kind err;  // when not ok
    Buf view;               // when ok
    std::size_t left;       // when ok
};

TEST(WireBytes, LengthPrefixedTable) {
    const auto ok = [](Buf in, Buf view, std::size_t left) {
        return BytesCase{std::move(in), true, DecodeError::EndOfInput, std::move(view), left};
    };
    const auto bad = [](Buf in, DecodeError::Kind k) { return BytesCase{std::move(in), false, k, {}, 0}; };
    // A bad length varint reports MalformedVarint, which covers empty input, a cut varint and the
    // non-minimal 0x80 0x00. A length larger than what follows reports LengthOverrun, including
    // the largest 32-bit length with one byte left.
    const BytesCase cases[] = {
        ok({0x00}, {}, 0),
        ok({0x00, 0x09}, {}, 1),
        ok({0x03, 'a', 'b', 'c'}, {'a', 'b', 'c'}, 0),
        ok({0x02, 'a', 'b', 'c'}, {'a', 'b'}, 1),
        bad({0x04, 'a', 'b', 'c'}, DecodeError::LengthOverrun),
        bad({0x01}, DecodeError::LengthOverrun),
        bad({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, DecodeError::LengthOverrun),
        bad({}, DecodeError::MalformedVarint),
        bad({0x80}, DecodeError::MalformedVarint),
        bad({0x80, 0x00, 0x00}, DecodeError::MalformedVarint),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        Reader r{Bytes(c.in)};
        const auto v = r.bytes();
        if (!c.ok) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().kind(), c.err);
            continue;
        }
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(Buf(v->begin(), v->end()), c.view);
        EXPECT_EQ(r.remaining(), c.left);
        // A view, not a copy: it points into the input right after the length.
        if (!c.view.empty()) {
            // These lengths take one varint byte, so the view starts right after it at offset 1.
            EXPECT_EQ(v->data(), c.in.data() + 1);
        }
    }
}

TEST(WireBytes, LengthOfTwoByteVarint) {
    // Length 128 takes the varint 0x80 0x01, then come 128 body bytes and one extra byte that must
    // stay unread.
    Buf in = {0x80, 0x01};
    in.resize(2 + 128, 0x5A);
    in.push_back(0x01);
    Reader r{Bytes(in)};
    const auto v = r.bytes();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), 128u);
    // The view starts after the two length bytes.
    EXPECT_EQ(v->data(), in.data() + 2);
    EXPECT_EQ(r.remaining(), 1u);
}

TEST(WireCount, PutBytesOf200AddsVarintAndBody) {
    const Buf body(200, 0x11);
    Count c(0);
    c.put_bytes(Bytes(body));
    // 200 is above 127, so its length varint takes two bytes: 2 + 200 = 202.
    EXPECT_EQ(c.total(), 202u);

    // The constructor sets the starting total, so 1000 + 202 = 1202.
    Count from(1000);
    from.put_bytes(Bytes(body));
    EXPECT_EQ(from.total(), 1202u);
}

// Each operation over Count adds exactly what the same operation appends
// through Writer, including the length varint at every size boundary.
TEST(WireCount, MatchesWriterForEveryOperation) {
    // These lengths straddle the varint size steps: 127/128 go from one to two bytes, 16383/16384
    // from two to three, and 70000 takes three.
    const std::size_t lengths[] = {0, 1, 127, 128, 200, 16383, 16384, 70000};
    for (const std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const Buf body(n, 0x33);
        Buf out;
        Writer w(out);
        // Starting the Count at 5 checks that it adds to its start rather than replacing it.
        Count c(5);
        w.put_bytes(Bytes(body));
        c.put_bytes(Bytes(body));
        EXPECT_EQ(c.total() - 5, out.size());
        // put_raw writes the body without a length prefix.
        w.put_raw(Bytes(body));
        c.put_raw(Bytes(body));
        EXPECT_EQ(c.total() - 5, out.size());
    }
    Buf out;
    Writer w(out);
    Count c;
    w.put_u8(1), c.put_u8(1);
    w.put_u16(2), c.put_u16(2);
    w.put_u32(3), c.put_u32(3);
    w.put_u64(4), c.put_u64(4);
    // Fixed widths do not depend on the value: 1 + 2 + 4 + 8 = 15.
    EXPECT_EQ(c.total(), 15u);
    EXPECT_EQ(c.total(), out.size());
    std::mt19937 rng(11);
    for (int i = 0; i < 10000; ++i) {
        // Shifting by 0 to 31 bits spreads values over every varint length rather than mostly
        // five-byte ones.
        const std::uint32_t v = rng() >> (rng() % 32);
        w.put_varint(v);
        c.put_varint(v);
    }
    EXPECT_EQ(c.total(), out.size());
}

// Every kind of write, into a Writer, a Count or a Fill alike.
template <class S>
void put_all(S& s, Bytes body) {
    // Writes sum to 1 + 2 + 4 + 8 = 15, then 2 for varint 300, then 1 + 9 for put_bytes and 9 for
    // put_raw, then 1, giving 37.
    s.put_u8(0xA1);
    s.put_u16(0xB2C3);
    s.put_u32(0xD4E5F607);
    s.put_u64(0x0102030405060708ull);
    s.put_varint(300);
    s.put_bytes(body);
    s.put_raw(body);
    s.put_u8(0x7E);
}

TEST(WireFill, WritesWhatTheWriterAppendsIntoExactRoom) {
    const Buf body{1, 2, 3, 4, 5, 6, 7, 8, 9};
    Buf want;
    Writer w(want);
    put_all(w, Bytes(body));
    Count c;
    put_all(c, Bytes(body));
    ASSERT_EQ(c.total(), want.size());

    // The room is pre-filled with 0xEE so any byte left unwritten shows.
    Buf room(want.size(), 0xEE);
    Fill f(room.data(), room.data() + room.size());
    put_all(f, Bytes(body));
    // exact() holds here because the writes ended exactly at the end of the room.
    EXPECT_TRUE(f.exact());
    EXPECT_EQ(room, want);
}

// A fill whose room is short by any amount writes nothing past it, refuses
// every later write (small ones too) and is not exact; one with room to
// spare is not exact either.
TEST(WireFill, ShortOrLongRoomIsCaughtAndNothingIsWrittenPastIt) {
    const Buf body{1, 2, 3, 4, 5, 6, 7, 8, 9};
    Buf want;
    Writer w(want);
    put_all(w, Bytes(body));
    // Where each write of put_all ends; put_bytes is a varint and a raw write.
    const std::size_t ends[] = {1, 3, 7, 15, 17, 18, 27, 36, 37};
    // Tracing put_all: 15 after the fixed-width writes, 17 after varint 300, 18 after the body
    // length, 27 after the body, 36 after the raw copy and 37 after the last byte.
    ASSERT_EQ(want.size(), 37u);
    // Tries every room size from 0 to 38 except the exact 37; 38 leaves a spare byte and still is
    // not exact.
    for (std::size_t size = 0; size <= want.size() + 1; ++size) {
        if (size == want.size()) continue;
        SCOPED_TRACE(size);
        // The buffer runs 16 bytes past the Fill's end, so a write beyond the bound would change
        // bytes that must stay 0xEE.
        Buf room(want.size() + 16, 0xEE);
        Fill f(room.data(), room.data() + size);
        put_all(f, Bytes(body));
        EXPECT_FALSE(f.exact());
        // The writes stop at the first that does not fit: a later one-byte
        // write would often fit in what is left.
        std::size_t stop = 0;
        // stop is the end of the last write that fits whole. For a size of 20 that is 18: the
        // 9-byte body to 27 does not fit, and every later write is refused, even the final single
        // byte.
        for (const std::size_t end : ends)
            if (end <= size) stop = end;
        // position() is where the next write would begin.
        const std::size_t written = std::size_t(f.position() - room.data());
        EXPECT_EQ(written, stop);
        EXPECT_TRUE(std::equal(room.begin(), room.begin() + std::ptrdiff_t(written), want.begin()));
        // Covers both the unused part of the Fill's room and the 16 bytes beyond it.
        for (std::size_t i = written; i < room.size(); ++i) ASSERT_EQ(room[i], 0xEE) << "byte " << i;
    }
}

struct TextCase {
    DecodeError err;
    std::uint8_t code;
    const char* text;
};

TEST(DecodeErrorText, EveryKindHasItsFixedText) {
    // Kind codes run 0 to 20 in this order. The two constructors with values put them in the text:
    // the version in decimal and the key id as eight hex digits.
    const TextCase cases[] = {
        {DecodeError::PacketTooLarge, 0, "packet exceeds the size limit"},
        {DecodeError::EndOfInput, 1, "input ended early"},
        {DecodeError::BadMagic, 2, "bad magic"},
        {DecodeError::unsupported_version(2), 3, "unsupported wire version 2"},
        {DecodeError::ReservedFlags, 4, "reserved flag bits set"},
        {DecodeError::StreamFlagMismatch, 5, "datagram/stream flag mismatch"},
        {DecodeError::EncryptionMismatch, 6, "encrypted/plaintext mismatch"},
        {DecodeError::LabelHashMismatch, 7, "cluster label hash mismatch"},
        {DecodeError::unknown_key_id(255), 8, "no key with id 000000ff"},
        {DecodeError::AuthenticationFailed, 9, "authentication failed"},
        {DecodeError::MalformedVarint, 10, "malformed varint"},
        {DecodeError::LengthOverrun, 11, "length exceeds remaining input"},
        {DecodeError::NoMessages, 12, "payload holds no messages"},
        {DecodeError::TrailingBytes, 13, "trailing bytes after last message"},
        {DecodeError::InvalidNodeId, 14, "invalid node id"},
        {DecodeError::InvalidAddress, 15, "invalid address"},
        {DecodeError::InvalidMemberState, 16, "invalid member state"},
        {DecodeError::InvalidBool, 17, "invalid boolean"},
        {DecodeError::InvalidVersionRange, 18, "invalid version range"},
        {DecodeError::MetadataTooLarge, 19, "metadata too large"},
        {DecodeError::MalformedTags, 20, "malformed metadata tags"},
    };
    // Adding a kind without a row here stops the build.
    static_assert(std::size(cases) == DecodeError::KIND_COUNT);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.err.kind()), c.code) << c.text;
        EXPECT_EQ(c.err.text(), c.text);
        // Only the unknown key id and authentication failure kinds count as decrypt failures.
        EXPECT_EQ(c.err.is_decrypt_failure(), c.code == 8 || c.code == 9) << c.text;
    }
}

TEST(DecodeErrorText, CarriedValues) {
    EXPECT_EQ(DecodeError::unsupported_version(0).text(), "unsupported wire version 0");
    EXPECT_EQ(DecodeError::unsupported_version(255).text(), "unsupported wire version 255");
    // Key ids print as eight lowercase hex digits, zero-padded.
    EXPECT_EQ(DecodeError::unknown_key_id(0).text(), "no key with id 00000000");
    EXPECT_EQ(DecodeError::unknown_key_id(0xDEADBEEF).text(), "no key with id deadbeef");
    EXPECT_EQ(DecodeError::unknown_key_id(0x0A0B0C0D).text(), "no key with id 0a0b0c0d");
    EXPECT_EQ(DecodeError::unknown_key_id(7).value(), 7u);
    EXPECT_EQ(DecodeError::unsupported_version(3).value(), 3u);
    // The carried value is part of the error's identity.
    EXPECT_NE(DecodeError::unknown_key_id(1), DecodeError::unknown_key_id(2));
    // An error built from the kind alone differs from one carrying a version.
    EXPECT_NE(DecodeError::unsupported_version(2), DecodeError(DecodeError::UnsupportedVersion));
}

}  // namespace
