/*
 * Tests the stream frame reader, which takes bytes in pushes of any size and hands back packets,
 * at most one per next_frame call. Each frame is a four-byte big-endian length followed by that
 * many bytes. A length above the reader's limit, or below four, fails the stream for good. The
 * table test feeds each case three ways through run and drain. The last test drives the reader and
 * the simple Model with the same random chunks and compares frames, headers, buffered counts and
 * errors after every call.
 */
#include "proto/stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using vostrel_proto::stream::FrameReader;
using vostrel_proto::wire::Bytes;
using vostrel_proto::wire::DecodeError;
using Buf = std::vector<std::uint8_t>;
using Kind = DecodeError::Kind;

// Most significant byte first, the same order Model::next reassembles, so prefix(0x0102) is 00 00
// 01 02.
Buf prefix(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}
// Bytes count up from seed and wrap at 256, so body(4, 0x10) is 10 11 12 13 and frames built from
// different seeds differ.
Buf body(std::size_t n, std::uint8_t seed) {
    Buf b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i);
    return b;
}
// The prefix holds the packet's own length and does not count its four prefix bytes.
Buf frame(const Buf& packet) {
    Buf f = prefix(std::uint32_t(packet.size()));
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}
Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frames in order plus the error kind if the stream failed; the defaulted == lets a whole run
// be compared to one table row.
struct Outcome {
    std::vector<Buf> frames;
    std::optional<Kind> err;
    bool operator==(const Outcome&) const = default;
};

// Prints frame sizes rather than bytes, so a failed expectation stays readable.
std::string show(const Outcome& o) {
    std::string s = std::to_string(o.frames.size()) + " frames [";
    for (const auto& f : o.frames) s += std::to_string(f.size()) + " ";
    s += "]";
    if (o.err) s += " error " + DecodeError(*o.err).text();
    return s;
}

// Calls next_frame until it has nothing more; an error ends the outcome.
bool drain(FrameReader& r, Outcome& o) {
    for (;;) {
        auto f = r.next_frame();
        if (!f) {
            // In byte-at-a-time mode drain runs after each push, so once failed it lands here
            // again on later bytes, and the kind must not change.
            if (o.err) {
                EXPECT_EQ(*o.err, f.error().kind()) << "the error changed";
            }
            o.err = f.error().kind();
            return false;
        }
        // A success with no value means the frame in progress is incomplete; stopping here lets
        // the caller push more bytes.
        if (!f->has_value()) return true;
        o.frames.push_back(std::move(**f));
    }
}

// Whole pushes everything at once, ByteAtATime pushes and drains per byte, and WithTrailing adds
// kTrailing after the input; each must give the same Outcome.
enum class Mode { Whole, ByteAtATime, WithTrailing };

// Trailing bytes: the start of a following frame's prefix, which never
// completes and so must change nothing.
const Buf kTrailing = {0x00, 0x00, 0x00};

Outcome run(std::size_t max, const Buf& input, Mode mode) {
    FrameReader r(max);
    Outcome o;
    switch (mode) {
        case Mode::Whole:
            r.push(Bytes(input));
            drain(r, o);
            break;
        case Mode::ByteAtATime:
            for (std::uint8_t b : input) {
                r.push(Bytes(&b, 1));
                drain(r, o);
            }
            break;
        case Mode::WithTrailing: {
            const Buf all = cat({input, kTrailing});
            r.push(Bytes(all));
            drain(r, o);
            break;
        }
    }
    // Once failed, the same error comes back again, pushes or not.
    if (o.err) {
        // A well-formed frame pushed after the failure must not come out, and buffered must stay
        // zero, so the pushed bytes are dropped rather than kept.
        const Buf valid = frame(body(4, 1));
        r.push(Bytes(valid));
        const auto again = r.next_frame();
        EXPECT_FALSE(again.has_value());
        if (!again) {
            EXPECT_EQ(again.error().kind(), *o.err);
        }
        EXPECT_EQ(r.buffered(), 0u);
    }
    return o;
}

// One row: the reader's limit, the bytes sent, and the outcome expected in every mode it runs in.
struct Case {
    std::string what;
    std::size_t max;
    Buf input;
    Outcome want;
    bool ends_mid_frame = false;  // trailing bytes would extend it, so not run that way
};

TEST(FrameReader, TableEachWayOfArriving) {
    const Buf p4 = body(4, 0x10), p8 = body(8, 0x20), p100 = body(100, 0x30);
    // Lengths below four fail as EndOfInput even with their bytes present. A length over max fails
    // as soon as its prefix is complete, before any body, so prefix(101) alone fails under max
    // 100. A length equal to max is accepted, as the p100 row shows.
    const Case cases[] = {
        {"nothing", 100, {}, {}},
        {"prefix 0", 100, prefix(0), {{}, DecodeError::EndOfInput}},
        {"prefix 1", 100, cat({prefix(1), {0xAA}}), {{}, DecodeError::EndOfInput}},
        {"prefix 2", 100, cat({prefix(2), {0xAA, 0xBB}}), {{}, DecodeError::EndOfInput}},
        {"prefix 3", 100, cat({prefix(3), {0xAA, 0xBB, 0xCC}}), {{}, DecodeError::EndOfInput}},
        {"prefix 3 with max 3", 3, cat({prefix(3), {1, 2, 3}}), {{}, DecodeError::EndOfInput}},
        // The size rule is checked before the too-short rule.
        {"prefix 3 over max 2", 2, cat({prefix(3), {1, 2, 3}}), {{}, DecodeError::PacketTooLarge}},
        {"prefix 0 with max 0", 0, prefix(0), {{}, DecodeError::EndOfInput}},
        {"prefix max + 1", 100, frame(body(101, 0)), {{}, DecodeError::PacketTooLarge}},
        {"prefix max + 1, body never sent", 100, prefix(101), {{}, DecodeError::PacketTooLarge}},
        {"largest prefix", 100, prefix(0xFFFFFFFF), {{}, DecodeError::PacketTooLarge}},
        {"prefix equal to max", 100, frame(p100), {{p100}, std::nullopt}},
        {"smallest frame", 4, frame(p4), {{p4}, std::nullopt}},
        {"incomplete frame", 100, cat({prefix(8), body(7, 0)}), {}, true},
        {"frame then an incomplete one",
         100,
         cat({frame(p4), prefix(8), body(3, 0)}),
         {{p4}, std::nullopt},
         true},
        {"two frames", 100, cat({frame(p4), frame(p8)}), {{p4, p8}, std::nullopt}},
        {"frames then a bad prefix",
         100,
         cat({frame(p8), frame(p4), prefix(2)}),
         {{p8, p4}, DecodeError::EndOfInput}},
        {"frame then an oversized one",
         8,
         cat({frame(p8), frame(body(9, 0))}),
         {{p8}, DecodeError::PacketTooLarge}},
        {"valid frame after the bad one is never returned",
         100,
         cat({prefix(1), {0}, frame(p4)}),
         {{}, DecodeError::EndOfInput}},
    };
    for (const auto& c : cases) {
        for (const Mode mode : {Mode::Whole, Mode::ByteAtATime, Mode::WithTrailing}) {
            // Adding kTrailing to input that stops inside a frame would feed that frame's body, so
            // those rows skip this mode.
            if (mode == Mode::WithTrailing && c.ends_mid_frame) continue;
            SCOPED_TRACE(c.what + " mode " + std::to_string(int(mode)));
            const Outcome got = run(c.max, c.input, mode);
            EXPECT_EQ(got, c.want) << show(got) << " want " << show(c.want);
        }
    }
}

// With a limit too large for a u32 prefix, the largest prefix is a frame
// still arriving, not an error.
TEST(FrameReader, LimitAboveEveryPrefix) {
    // 2^40 exceeds every u32 length, so 0xFFFFFFFF passes the size rule; with only 16 body bytes
    // buffered, next_frame succeeds with nothing and sets no error.
    FrameReader r(std::size_t(1) << 40);
    const Buf big = cat({prefix(0xFFFFFFFF), body(16, 0)});
    r.push(Bytes(big));
    const auto f = r.next_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->has_value());
    EXPECT_FALSE(r.error().has_value());
}

TEST(FrameReader, NothingUntilTheLastByte) {
    const Buf p = body(20, 0x40);
    const Buf f = frame(p);
    FrameReader r(64);
    // The frame is 24 bytes, 4 of prefix and 20 of body; it comes out only on the call after byte
    // index 23 is pushed.
    for (std::size_t i = 0; i < f.size(); ++i) {
        r.push(Bytes(&f[i], 1));
        const auto got = r.next_frame();
        ASSERT_TRUE(got.has_value());
        if (i + 1 < f.size()) {
            ASSERT_FALSE(got->has_value()) << "frame out after byte " << i;
        } else {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ(**got, p);
        }
    }
    const auto after = r.next_frame();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    // Taking the only frame leaves nothing buffered.
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(FrameReader, TwoFramesInOnePushComeFromTwoCalls) {
    const Buf a = body(5, 1), b = body(6, 2);
    FrameReader r(64);
    const Buf both = cat({frame(a), frame(b)});
    r.push(Bytes(both));
    // One push carries both frames, but each call returns one; the third finds the buffer empty
    // and reports an incomplete frame.
    auto first = r.next_frame();
    auto second = r.next_frame();
    auto third = r.next_frame();
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE(second && second->has_value());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(**first, a);
    EXPECT_EQ(**second, b);
    EXPECT_FALSE(third->has_value());
}

TEST(FrameReader, ErrorIsStickyAndReleasesTheBuffer) {
    FrameReader r(16);
    // 17 exceeds the limit of 16, so the prefix alone fails the stream. The 40 body bytes and each
    // later good frame are discarded, keeping buffered at zero and peek_header empty on every
    // pass.
    const Buf bad = cat({prefix(17), body(40, 0)});
    r.push(Bytes(bad));
    for (int i = 0; i < 3; ++i) {
        const Buf good = frame(body(4, 9));
        r.push(Bytes(good));
        const auto f = r.next_frame();
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().kind(), DecodeError::PacketTooLarge);
        EXPECT_EQ(r.buffered(), 0u);
        ASSERT_TRUE(r.error().has_value());
        EXPECT_EQ(r.error()->kind(), DecodeError::PacketTooLarge);
        EXPECT_FALSE(r.peek_header().has_value());
    }
}

struct PeekCase {
    std::string what;
    Buf buffered;
    std::optional<std::array<std::uint8_t, 8>> want;
};

TEST(FrameReader, PeekHeaderTable) {
    // peek_header needs 12 bytes buffered and a length of at least 8, then returns the first 8
    // packet bytes. The length may exceed what has arrived, as with prefix 1000, but lengths of 7
    // or 0 give nothing even with more bytes buffered.
    const std::array<std::uint8_t, 8> h = {0x76, 0x6F, 0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4};
    const Buf hb(h.begin(), h.end());
    const PeekCase cases[] = {
        {"nothing", {}, std::nullopt},
        {"11 bytes", cat({prefix(8), Buf(hb.begin(), hb.end() - 1)}), std::nullopt},
        {"prefix 7, more buffered", cat({prefix(7), hb, body(20, 0)}), std::nullopt},
        {"prefix 0, more buffered", cat({prefix(0), hb}), std::nullopt},
        {"12 bytes, prefix 8", cat({prefix(8), hb}), h},
        {"12 bytes, prefix 1000", cat({prefix(1000), hb}), h},
        {"whole frame and more", cat({prefix(9), hb, {0xEE}, prefix(8)}), h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A limit of 1 << 20 keeps every row's length, 1000 included, under the size rule.
        FrameReader r(1 << 20);
        r.push(Bytes(c.buffered));
        EXPECT_EQ(r.peek_header(), c.want);
        // Peeking consumes nothing.
        EXPECT_EQ(r.buffered(), c.buffered.size());
    }
}

TEST(FrameReader, PeekHeaderLooksAtTheFrameBeingReceived) {
    const Buf first = body(8, 0x50);
    const Buf second = body(10, 0x60);
    FrameReader r(64);
    const Buf in = cat({frame(first), frame(second)});
    r.push(Bytes(in));
    // Before any frame is taken, the header is the first frame's whole 8-byte body; after it is
    // taken, the header is the first 8 of the second frame's 10 bytes.
    const auto h1 = r.peek_header();
    ASSERT_TRUE(h1.has_value());
    EXPECT_EQ(Buf(h1->begin(), h1->end()), first);
    ASSERT_TRUE(r.next_frame().has_value());
    const auto h2 = r.peek_header();
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(Buf(h2->begin(), h2->end()), Buf(second.begin(), second.begin() + 8));
}

// A plain reference: all unread bytes in one queue, the rules applied
// directly, no compaction.
class Model {
public:
    explicit Model(std::size_t max) : max_(max) {}
    // Pushes after a failure are dropped, matching the reader's buffered count of zero.
    void push(Bytes b) {
        if (!err_) q_.insert(q_.end(), b.begin(), b.end());
    }
    // nullopt: incomplete; Buf: a frame; error via err().
    std::optional<Buf> next() {
        if (err_ || q_.size() < 4) return std::nullopt;
        const std::uint32_t len =
            std::uint32_t(q_[0]) << 24 | std::uint32_t(q_[1]) << 16 | std::uint32_t(q_[2]) << 8 | q_[3];
        // Size is checked before the too-short rule, so prefix 3 with max 2 fails as
        // PacketTooLarge.
        if (len > max_) return fail(DecodeError::PacketTooLarge);
        if (len < 4) return fail(DecodeError::EndOfInput);
        // q_ holds at least 4 bytes here, so the subtraction cannot wrap.
        if (q_.size() - 4 < len) return std::nullopt;
        Buf f(q_.begin() + 4, q_.begin() + 4 + len);
        q_.erase(q_.begin(), q_.begin() + 4 + len);
        return f;
    }
    std::optional<std::array<std::uint8_t, 8>> peek() const {
        // Mirrors peek_header: nothing after an error, under 12 bytes, or with a length below 8.
        if (err_ || q_.size() < 12) return std::nullopt;
        const std::uint32_t len =
            std::uint32_t(q_[0]) << 24 | std::uint32_t(q_[1]) << 16 | std::uint32_t(q_[2]) << 8 | q_[3];
        if (len < 8) return std::nullopt;
        std::array<std::uint8_t, 8> h;
        std::copy(q_.begin() + 4, q_.begin() + 12, h.begin());
        return h;
    }
    std::optional<Kind> err() const { return err_; }
    std::size_t size() const { return q_.size(); }

private:
    // Records the kind and drops every queued byte, so next and peek return nothing from then on.
    std::optional<Buf> fail(Kind k) {
        err_ = k;
        q_.clear();
        return std::nullopt;
    }
    std::size_t max_;
    std::deque<std::uint8_t> q_;
    std::optional<Kind> err_;
};

// Many small frames mixed with partial pushes exercise every compaction
// branch; the reader must agree with the model at every step.
TEST(FrameReader, CompactionKeepsFramesIntactAgainstAModel) {
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        // max ranges from 4 to 43 and len = 4 + rng() % (max - 3) from 4 to max, so every
        // generated frame is legal.
        const std::size_t max = 4 + rng() % 40;
        Buf stream;
        std::uint8_t seed = 0;
        const int frames = 1 + int(rng() % 60);
        for (int i = 0; i < frames; ++i) {
            const std::size_t len = 4 + rng() % (max - 3);
            stream = cat({stream, frame(body(len, seed))});
            seed = std::uint8_t(seed + 37);
        }
        // A trailing prefix of 0 to 3 is complete but too short, so every fourth round ends in
        // EndOfInput after all its real frames.
        if (round % 4 == 3) stream = cat({stream, prefix(std::uint32_t(rng() % 4))});  // end badly
        FrameReader r(max);
        Model m(max);
        std::size_t at = 0, got_frames = 0;
        while (at < stream.size()) {
            // Chunks of 1 to 23 bytes, clipped to what is left, split prefixes and bodies at
            // random points.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 23, stream.size() - at);
            const Bytes chunk(stream.data() + at, n);
            at += n;
            r.push(chunk);
            m.push(chunk);
            const int calls = int(rng() % 3);
            // Between pushes the loop makes 0 to 2 calls, so bytes pile up across frames. After
            // the last chunk it makes up to frames + 2 calls, enough to take every frame and then
            // see incomplete or the error.
            for (int k = 0; k < calls || (at == stream.size() && k < frames + 2); ++k) {
                ASSERT_EQ(r.peek_header(), m.peek());
                const auto want = m.next();
                const auto got = r.next_frame();
                // The model steps first; once it reports an error, the reader must fail with the
                // same kind, and the round stops calling.
                if (m.err()) {
                    ASSERT_FALSE(got.has_value());
                    ASSERT_EQ(got.error().kind(), *m.err());
                    break;
                }
                ASSERT_TRUE(got.has_value()) << got.error().text();
                ASSERT_EQ(got->has_value(), want.has_value());
                if (want) {
                    ASSERT_EQ(**got, *want);
                    ++got_frames;
                }
                // Equal buffered counts show compaction neither loses nor duplicates unread bytes.
                ASSERT_EQ(r.buffered(), m.size());
            }
        }
        // A round that ends well must have delivered every frame it built.
        if (!m.err()) {
            ASSERT_EQ(got_frames, std::size_t(frames));
        }
    }
}

}  // namespace
