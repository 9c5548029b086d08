// The inbound receive without a socket: what the first frame's header check,
// the byte claims and the frame's buffer make of the bytes of each read.
#include <gtest/gtest.h>

#include "net/conn_intake.hpp"
#include "node_support.hpp"

namespace {

using namespace vostrel_net_test;
using vostrel_net::conn::Claim;
using vostrel_net::conn::HeaderCell;
using vostrel_net::conn::Intake;
using vostrel_net::conn::IpAddr;
using vostrel_net::conn::Ledger;
using vostrel_net::conn::LedgerClaim;
using vostrel_net::conn::StreamId;
using vostrel_net::conn::Take;
using vostrel_proto::error::DecodeError;
using Kind = Intake::Kind;

// A stream of 10.0.0.1 on the ledger, and its claim.
struct Opened {
    Opened(Ledger& ledger, StreamId id) : claim(ledger, id) { ledger.open(id, IpAddr::v4({10, 0, 0, 1})); }
    LedgerClaim claim;
};

// Shared by every test. Each Intake only gets a pointer to CELL, which wraps the codec's header
// check, and as a namespace-scope constant it outlives every intake.
const auto CFG = vostrel_core::config::test_config(false);
const auto CODEC = peer_codec(CFG, {});
const HeaderCell CELL(std::make_shared<const vostrel_proto::packet::HeaderCheck>(CODEC.header_check()));

// Writes len big-endian over the first four bytes, the frame's length prefix. For example, 5000 =
// 0x1388 gives 00 00 13 88. The vector b must already hold at least four bytes.
std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> b, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) b[std::size_t(i)] = std::uint8_t(len >> (24 - 8 * i));
    return b;
}

// A view of b's bytes [from, to) without a copy, so b must outlive the span.
std::span<const std::uint8_t> part(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
    return std::span(b).subspan(from, to - from);
}

TEST(Intake, EverySplitOfAFrameGivesTheFrameAndKeepsOnlyIt) {
    const auto frame = push_pull_frame(CODEC);
    std::vector<std::uint8_t> sent = frame;
    sent.insert(sent.end(), {1, 2, 3});  // the start of another frame: dropped
    const std::vector<std::uint8_t> want(frame.begin() + 4, frame.end());
    // Every cut from 1 to size-1. The three trailing bytes always come in the last push, so the
    // intake must stop at the frame's end whatever the split.
    for (std::size_t cut = 1; cut < sent.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A fresh ledger and intake per cut, so no holdings carry over between cuts. Each is sized
        // for the largest frame plus its 4-byte prefix.
        Ledger ledger(Ledger::capacity_for(CFG.max_stream_frame), CFG.max_stream_frame + 4);
        Opened s(ledger, StreamId::inbound(1));
        Intake intake(CFG.max_stream_frame, &CELL, &s.claim);
        // Byte by byte up to the cut, then the rest at once.
        Intake::Result r;
        for (std::size_t i = 0; i < cut && r.kind == Kind::More; ++i) r = intake.push(part(sent, i, i + 1));
        if (r.kind == Kind::More) r = intake.push(part(sent, cut, sent.size()));
        ASSERT_EQ(r.kind, Kind::Frame);
        EXPECT_TRUE(intake.header_passed());
        EXPECT_EQ(intake.take_frame(), want);
        // After take_frame, the share holds exactly the body. Neither the prefix nor the three
        // extra bytes stay charged.
        EXPECT_EQ(ledger.share(s.claim.id())->held, want.size());
        EXPECT_TRUE(ledger.check());
    }
}

// The claim grows with the bytes that came, never far ahead of them, and
// always covers them: a header alone holds a few hundred bytes, whatever
// length it announces.
TEST(Intake, ClaimsFollowTheBytesThatArrive) {
    // The header announces 8 MiB (8,388,608 bytes), but the 40 chunks below bring only 655,360
    // bytes, so the frame never completes and each push stays More.
    const std::size_t max = 8 << 20;
    Ledger ledger(Ledger::capacity_for(max), max + 4);
    Opened s(ledger, StreamId::inbound(1));
    Intake intake(max, &CELL, &s.claim);
    const auto head = with_length(push_pull_frame(CODEC), std::uint32_t(max));
    ASSERT_EQ(intake.push(part(head, 0, 12)).kind, Kind::More);
    EXPECT_LE(ledger.held_by(IpAddr::v4({10, 0, 0, 1})), 4u + 256u);
    const std::vector<std::uint8_t> chunk(16384, 7);
    // The first push of 12 bytes left 8 body bytes after the 4-byte prefix. After one chunk, body
    // is 16392 and buffered is 16396, so the claim must lie between 16396 and 32788.
    std::size_t body = 8;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(intake.push(chunk).kind, Kind::More);
        body += chunk.size();
        EXPECT_EQ(intake.buffered(), 4 + body);
        EXPECT_GE(intake.claimed(), intake.buffered());
        EXPECT_LE(intake.claimed(), 4 + 2 * body);
        EXPECT_EQ(ledger.share(s.claim.id())->held, intake.claimed());
    }
}

// Each case is one read into a fresh intake capped at 4096, which 5000 exceeds. A foreign header
// wins over an oversized length, so the header is checked first. A lone prefix over the cap is
// refused before any header bytes arrive.
TEST(Intake, FirstFrameChecksInTheirOrder) {
    const std::size_t max = 4096;
    const auto valid = push_pull_frame(CODEC);
    auto foreign = valid;
    foreign[4] = 'x';
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;  // in one read
        Kind kind;
        std::optional<DecodeError> error;
    };
    const Case cases[] = {
        {"a foreign header", std::vector<std::uint8_t>(foreign.begin(), foreign.begin() + 12), Kind::Foreign,
         DecodeError::BadMagic},
        {"a foreign header over the largest frame",
         with_length({foreign.begin(), foreign.begin() + 12}, 5000), Kind::Foreign, DecodeError::BadMagic},
        {"a valid header over the largest frame", with_length({valid.begin(), valid.begin() + 12}, 5000),
         Kind::BadFrame, DecodeError::PacketTooLarge},
        {"a prefix over the largest frame, alone", with_length({0, 0, 0, 0}, 5000), Kind::BadFrame,
         DecodeError::PacketTooLarge},
        {"a length below 4", with_length({0, 0, 0, 0, 1, 2}, 2), Kind::BadFrame, DecodeError::EndOfInput},
        {"a whole frame of 5 bytes", with_length({0, 0, 0, 0, 1, 2, 3, 4, 5}, 5), Kind::TooShort,
         std::nullopt},
        {"a frame of 5 bytes, not all in", with_length({0, 0, 0, 0, 1, 2, 3}, 5), Kind::More, std::nullopt},
        {"eleven bytes of a valid frame", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 11),
         Kind::More, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ledger ledger(Ledger::capacity_for(max), max + 4);
        Opened s(ledger, StreamId::inbound(1));
        Intake intake(max, &CELL, &s.claim);
        const auto r = intake.push(c.bytes);
        EXPECT_EQ(r.kind, c.kind);
        // Only cases that name an error compare it; on a mismatch the error's text is printed.
        if (c.error) {
            EXPECT_EQ(r.error, *c.error) << r.error.text();
        }
        // A header or a length refused was never charged.
        if (r.kind == Kind::Foreign || r.kind == Kind::BadFrame) {
            EXPECT_EQ(ledger.share(s.claim.id())->held, 0u);
        }
    }
}

// A claim told to wait takes nothing; the same bytes come again later.
TEST(Intake, WaitTakesNothingUntilTheSameBytesComeAgain) {
    // Hands out the queued answers front first, one per take. The test queues exactly two, for the
    // two pushes below. Only Taken answers add n to taken.
    struct Scripted final : Claim {
        std::vector<Take> answers;
        std::size_t taken = 0;
        Take take(std::size_t n) override {
            Take t = answers.front();
            answers.erase(answers.begin());
            if (std::holds_alternative<Take::Taken>(t.v)) taken += n;
            return t;
        }
        void keep(std::size_t) override {}
    } claim;
    // The Wait carries 7 as its releases and buffers nothing. The second push's takes must add up
    // to the whole frame, prefix included.
    claim.answers = {Take{Take::Wait{7}}, Take{Take::Taken{}}};
    Intake intake(4096, &CELL, &claim);
    const auto frame = push_pull_frame(CODEC);
    const auto r = intake.push(frame);
    EXPECT_EQ(r.kind, Kind::Wait);
    EXPECT_EQ(r.releases, 7u);
    EXPECT_EQ(intake.buffered(), 0u);
    EXPECT_EQ(intake.push(frame).kind, Kind::Frame);
    EXPECT_EQ(intake.take_frame(), std::vector<std::uint8_t>(frame.begin() + 4, frame.end()));
    EXPECT_EQ(claim.taken, frame.size());
}

}  // namespace
