/*
 * Checks the core generator against the outputs recorded in rng_golden.txt, tests two rules of its
 * uniform draw (an empty range and the redraw of rejected values), and checks that the nonce
 * source hands out the ChaCha20 keystream under a zero nonce in 16-byte pieces, also after it has
 * been moved.
 */
#include "core/rng.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vostrel_core::rng::Nonces;
using vostrel_core::rng::Rng;

// One line of the golden file: its first word chooses how the remaining words are read.
struct GoldenLine {
    std::string kind;
    std::vector<std::string> words;
};

// Splits each line on whitespace. If the file is missing, the stream fails at once and the result
// is empty, which the size check in the first test then reports.
std::vector<GoldenLine> golden() {
    std::ifstream in(std::string(VOSTREL_TEST_DATA) + "/rng_golden.txt");
    std::vector<GoldenLine> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        GoldenLine g;
        ss >> g.kind;
        for (std::string w; ss >> w;) g.words.push_back(w);
        out.push_back(std::move(g));
    }
    return out;
}

// Throws if the text does not start with a decimal number, so a malformed golden line ends the
// test.
std::uint64_t dec(const std::string& s) { return std::stoull(s, nullptr, 10); }

TEST(Rng, MatchesTheIndependentGenerator) {
    const auto lines = golden();
    ASSERT_GE(lines.size(), 50u) << "rng_golden.txt missing or short";
    int raw = 0, uniform = 0, mixed = 0;
    // Every line, whatever its kind, must have a seed and at least one more word, and creates a
    // generator before its kind is checked.
    for (const auto& g : lines) {
        ASSERT_GE(g.words.size(), 2u);
        Rng r = Rng::create(dec(g.words[0]));
        // A raw line lists next_u64 outputs in hex. A uniform line gives one bound n and then
        // decimal draws. A mixed line lists n:value pairs, so the bound changes between draws.
        if (g.kind == "raw") {
            for (std::size_t i = 1; i < g.words.size(); ++i)
                EXPECT_EQ(r.next_u64(), std::stoull(g.words[i], nullptr, 16))
                    << "seed " << g.words[0] << " output " << i;
            ++raw;
        } else if (g.kind == "uniform") {
            const std::uint64_t n = dec(g.words[1]);
            for (std::size_t i = 2; i < g.words.size(); ++i)
                EXPECT_EQ(r.uniform(n), dec(g.words[i])) << "seed " << g.words[0] << " n " << n;
            ++uniform;
        } else if (g.kind == "mixed") {
            for (std::size_t i = 1; i < g.words.size(); ++i) {
                const auto colon = g.words[i].find(':');
                const std::uint64_t n = dec(g.words[i].substr(0, colon));
                EXPECT_EQ(r.uniform(n), dec(g.words[i].substr(colon + 1)))
                    << "seed " << g.words[0] << " step " << i;
            }
            ++mixed;
        }
    }
    // The exact counts catch a file that lost lines or gained lines of an unknown kind.
    EXPECT_EQ(raw, 5);
    EXPECT_EQ(uniform, 45);
    EXPECT_EQ(mixed, 5);
}

TEST(Rng, EmptyRangeDrawsNothing) {
    Rng a = Rng::create(9);
    Rng b = Rng::create(9);
    // A bound of 0 returns 0 without using an output: both generators still share their state and
    // their next output.
    EXPECT_EQ(a.uniform(0), 0u);
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(Rng, RejectedDrawsAreRedrawn) {
    // Just above 2^63 about half of all outputs fall in the rejected zone, so
    // a run of draws must consume more outputs than it returns values.
    Rng r = Rng::create(5);
    Rng counter = r;
    const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
    // This is 2^64 mod n. For n = 2^63 + 1 it is 2^63 - 1, so about half of all 64-bit outputs
    // give a low product below it and are drawn again.
    const std::uint64_t threshold = (0 - n) % n;
    int consumed = 0;
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t v = r.uniform(n);
        EXPECT_LT(v, n);
        for (;;) {
            // A reference run of the multiply-shift draw: the high 64 bits of output times n are
            // the value, and a low half under threshold means draw again.
            const unsigned __int128 m = (unsigned __int128)counter.next_u64() * n;
            ++consumed;
            if (std::uint64_t(m) >= threshold) {
                EXPECT_EQ(v, std::uint64_t(m >> 64));
                break;
            }
        }
    }
    EXPECT_GT(consumed, 64);
    // Equal states show that uniform used exactly as many outputs as the reference loop.
    EXPECT_EQ(r.state(), counter.state());
}

// A fixed key, so the expected keystream can be computed independently with libsodium.
std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0xA0 + i * 7);
    return k;
}

TEST(Nonces, FollowTheChaCha20KeystreamAcrossBlocks) {
    const auto key = test_key();
    // 20 nonces span 5 blocks and cross the generator's own refill point.
    constexpr std::size_t count = 20;
    // 20 nonces of 16 bytes are 320 bytes, five 64-byte ChaCha20 blocks.
    std::vector<std::uint8_t> expected(count * 16);
    const std::uint8_t zero_nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    crypto_stream_chacha20(expected.data(), expected.size(), zero_nonce, key.data());

    Nonces n(key);
    for (std::size_t i = 0; i < count; ++i) {
        const auto got = n.take16();
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
                  std::vector<std::uint8_t>(expected.begin() + i * 16, expected.begin() + (i + 1) * 16))
            << "nonce " << i;
    }
    // taken counts bytes handed out, not nonces.
    EXPECT_EQ(n.taken(), count * 16);
}

TEST(Nonces, MovedGeneratorContinuesWhereItWas) {
    const auto key = test_key();
    std::vector<std::uint8_t> expected(48);
    const std::uint8_t zero_nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    crypto_stream_chacha20(expected.data(), expected.size(), zero_nonce, key.data());

    Nonces a(key);
    a.take16();
    a.take16();
    // After two takes the moved-to generator must continue at byte offset 32 of the keystream.
    Nonces b(std::move(a));
    const auto third = b.take16();
    EXPECT_TRUE(std::equal(third.begin(), third.end(), expected.begin() + 32));
}

}  // namespace
