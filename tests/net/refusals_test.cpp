/*
 * Checks that Refusals turns decode failures from peer addresses into rate-limited report lines.
 * Only key, authentication, label and encryption mismatches give a line. Each address gets at most
 * one line per 60 seconds, carrying the count of failures since its last line. A flood from many
 * addresses is capped both in lines per period and in the size of the address table. Time is
 * passed in from a fixed T0, so no test waits.
 */
#include "net/refusals.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using vostrel_net::Refusals;
using vostrel_net::conn::IpAddr;
using vostrel_proto::error::DecodeError;

// Builds 10.0.a.b.
IpAddr ip(std::uint8_t a, std::uint8_t b) { return IpAddr::v4({10, 0, a, b}); }
const Refusals::Clock::time_point T0{};

TEST(Refusals, OnlyMismatchesAreTold) {
    struct Case {
        DecodeError e;
        bool told;
    };
    const Case cases[] = {
        {DecodeError::unknown_key_id(0xb3786756), true},
        {DecodeError::AuthenticationFailed, true},
        {DecodeError::LabelHashMismatch, true},
        {DecodeError::EncryptionMismatch, true},
        {DecodeError::BadMagic, false},
        {DecodeError::EndOfInput, false},
        {DecodeError::MalformedVarint, false},
        {DecodeError::StreamFlagMismatch, false},
    };
    // n gives each case its own address, which the line's "from" must show as 10.0.0.n.
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        Refusals r;
        const auto line = r.note(ip(0, ++n), c.e, T0);
        EXPECT_EQ(line.has_value(), c.told) << c.e.text();
        if (line) {
            EXPECT_EQ(line->reason, c.e.text());
            EXPECT_EQ(line->from, "10.0.0." + std::to_string(n));
            EXPECT_EQ(line->count, 1u);
        }
    }
    // The reason shows the key id in lowercase hex, without a prefix.
    EXPECT_EQ(Refusals().note(ip(0, 1), DecodeError::unknown_key_id(0xb3786756), T0)->reason,
              "no key with id b3786756");
}

TEST(Refusals, OneLineAMinutePerAddressWithTheCountSince) {
    Refusals r;
    const DecodeError e = DecodeError::unknown_key_id(1);
    ASSERT_TRUE(r.note(ip(0, 1), e, T0));
    // Five more notes within 40 s of the first are held back.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.note(ip(0, 1), e, T0 + 10s * i));
    // Another address is told at once, its own count apart.
    const auto other = r.note(ip(0, 2), DecodeError::AuthenticationFailed, T0 + 30s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->count, 1u);
    EXPECT_FALSE(r.note(ip(0, 1), e, T0 + 59s));
    const auto next = r.note(ip(0, 1), e, T0 + 60s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->count, 7u);  // the six held back and this one
    EXPECT_FALSE(r.note(ip(0, 1), e, T0 + 61s));
    // The 61 s note was held back, and the 200 s note is told with a count of 2.
    EXPECT_EQ(r.note(ip(0, 1), e, T0 + 200s)->count, 2u);
}

TEST(Refusals, SpoofedSourcesStayBounded) {
    Refusals r;
    const DecodeError e = DecodeError::LabelHashMismatch;
    std::size_t lines = 0;
    // Each i gives a distinct address from its high and low bytes, 1 ms apart, and the lines told
    // total exactly MAX_LINES_PER_PERIOD.
    for (std::size_t i = 0; i < 3 * Refusals::MAX_ADDRESSES; ++i)
        lines += r.note(ip(std::uint8_t(i >> 8), std::uint8_t(i)), e, T0 + 1ms * i).has_value();
    EXPECT_EQ(lines, Refusals::MAX_LINES_PER_PERIOD);
    EXPECT_LE(r.addresses(), Refusals::MAX_ADDRESSES);
    // A period on, the table makes room and the cap starts afresh.
    EXPECT_TRUE(r.note(IpAddr::v4({192, 0, 2, 1}), e, T0 + 120s));
    EXPECT_LE(r.addresses(), Refusals::MAX_ADDRESSES);
}

}  // namespace
