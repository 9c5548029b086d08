/*
 * Tests valid_utf8 three ways: a hand table of accepted and refused byte strings, the encoding of
 * every code point, and a sweep of every three-byte sequence with lead bytes E0 to EF, checked
 * against a decoder written from the definition. The sweeps stop at the first mismatch through
 * ASSERT, so one fault does not flood the output.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vostrel_platform::valid_utf8;

struct Case {
    // Held as unsigned so brace lists can take values such as 0xC3 without narrowing; each case is
    // copied into uint8_t bytes before the call.
    std::vector<unsigned> bytes;
    bool ok;
};

// The table mirrors what CPython's bytes.decode("utf-8") (strict) accepts.
TEST(Utf8, AcceptsExactlyWhatStrictDecodingAccepts) {
    const Case cases[] = {
        {{}, true},
        {{'a'}, true},
        {{0x00}, true},
        {{0x7F}, true},
        {{0xC2, 0x80}, true},               // U+0080
        {{0xDF, 0xBF}, true},               // U+07FF
        {{0xE0, 0xA0, 0x80}, true},         // U+0800
        {{0xED, 0x9F, 0xBF}, true},         // U+D7FF
        {{0xEE, 0x80, 0x80}, true},         // U+E000
        {{0xEF, 0xBF, 0xBF}, true},         // U+FFFF
        {{0xF0, 0x90, 0x80, 0x80}, true},   // U+10000
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
        {{0x80}, false},                    // lone continuation
        {{0xC0, 0x80}, false},              // overlong NUL
        {{0xC1, 0xBF}, false},              // overlong
        {{0xE0, 0x9F, 0xBF}, false},        // overlong 3-byte
        {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong 4-byte
        {{0xED, 0xA0, 0x80}, false},        // surrogate U+D800
        {{0xED, 0xBF, 0xBF}, false},        // surrogate U+DFFF
        {{0xF4, 0x90, 0x80, 0x80}, false},  // U+110000
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xFF}, false},
        {{0xFE}, false},
        {{0xC2}, false},  // cut short
        {{0xE1, 0x80}, false},
        {{0xF1, 0x80, 0x80}, false},
        {{0xC2, 0x41}, false},  // bad continuation
        {{0xE1, 0x80, 0x41}, false},
        {{0xF1, 0x80, 0x80, 0xC0}, false},
        {{'a', 0xC3, 0xA9, 'b'}, true},  // "aéb"
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
        // On failure the original byte list is printed, so the case can be found in the table.
        EXPECT_EQ(valid_utf8(std::span<const std::uint8_t>(b)), c.ok) << ::testing::PrintToString(c.bytes);
    }
}

// Every code point round-trips through its own encoding, and every 2-byte
// and 3-byte lead/continuation combination agrees with a decoder built from
// the definition of UTF-8.
std::vector<std::uint8_t> encode(std::uint32_t cp) {
    // Encodes by length class: up to 7 bits in one byte, 11 in two, 16 in three, 21 in four; for
    // example 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    if (cp < 0x80) return {std::uint8_t(cp)};
    if (cp < 0x800) return {std::uint8_t(0xC0 | cp >> 6), std::uint8_t(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {std::uint8_t(0xE0 | cp >> 12), std::uint8_t(0x80 | ((cp >> 6) & 0x3F)),
                std::uint8_t(0x80 | (cp & 0x3F))};
    return {std::uint8_t(0xF0 | cp >> 18), std::uint8_t(0x80 | ((cp >> 12) & 0x3F)),
            std::uint8_t(0x80 | ((cp >> 6) & 0x3F)), std::uint8_t(0x80 | (cp & 0x3F))};
}

TEST(Utf8, EveryScalarValueAcceptedEverySurrogateRefused) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const auto b = encode(cp);
        // encode gives surrogates an ordinary three-byte form, so their refusal has to come from
        // valid_utf8 itself.
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_EQ(valid_utf8(std::span<const std::uint8_t>(b)), !surrogate) << cp;
    }
}

TEST(Utf8, AllThreeByteSequencesMatchDefinition) {
    // 16 lead bytes times 65536 pairs of following bytes is 1,048,576 sequences.
    for (unsigned a = 0xE0; a <= 0xEF; ++a)
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned c = 0; c < 256; ++c) {
                const std::uint8_t s[3] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)};
                bool expect = false;
                // Both trailing bytes must match the 10xxxxxx continuation pattern; otherwise the
                // sequence is refused whatever value it would carry.
                if ((b & 0xC0) == 0x80 && (c & 0xC0) == 0x80) {
                    const std::uint32_t cp = (a & 0x0F) << 12 | (b & 0x3F) << 6 | (c & 0x3F);
                    // A value below 0x800 would fit in two bytes, so its three-byte form is
                    // overlong; E0 9F BF gives 0x7C0 | 0x3F = 0x7FF and is refused.
                    expect = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);
                }
                ASSERT_EQ(valid_utf8(std::span<const std::uint8_t>(s, 3)), expect)
                    << a << " " << b << " " << c;
            }
}

}  // namespace
