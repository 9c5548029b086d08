/*
 * Checks the BLAKE3 wrapper against a file of known digests. load_vectors parses each line into a
 * Vector, input_of rebuilds that line's input from its length alone, and to_hex turns a digest
 * into the lowercase text the file holds. The one-shot hash and derive_key, a Hasher fed in
 * irregular pieces, and a Hasher finalized midway must all agree with those digests.
 */
#include "platform/blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace b3 = vostrel_platform::blake3;

// Digests in blake3_vectors.txt come from b3sum (gen_blake3_vectors.sh).
constexpr std::string_view standard_context = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One line of the vectors file: a plain hash or a key derivation, the input length, the expected
// digest as 64 hex digits, and for derive lines the context text.
struct Vector {
    bool derive;
    std::size_t len;
    std::string hex;
    std::string context;
};

std::vector<Vector> load_vectors() {
    // VOSTREL_TEST_DATA is a directory path supplied by the build; the file name is appended to
    // it.
    const std::string path = std::string(VOSTREL_TEST_DATA) + "/blake3_vectors.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream ls(line);
        std::string kind;
        Vector v{};
        // A line is kind, length, digest, then for derive lines the rest of the line as context; a
        // failed extraction leaves ls false, which the check below reports.
        ls >> kind >> v.len >> v.hex;
        EXPECT_TRUE(ls && (kind == "plain" || kind == "derive") && v.hex.size() == 64)
            << "malformed line: " << line;
        v.derive = kind == "derive";
        if (v.derive) {
            // Skip the blank after the digest so the context starts at its first character;
            // getline then keeps any spaces inside the context.
            ls >> std::ws;
            std::getline(ls, v.context);
            EXPECT_FALSE(v.context.empty()) << "derive line without context: " << line;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::uint8_t> input_of(std::size_t len) {
    std::vector<std::uint8_t> v(len);
    // Byte i is i mod 251, so byte 251 is 0 again; the period does not divide the 64-byte block or
    // 1024-byte chunk sizes.
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string to_hex(const b3::Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        // High nibble first, so a byte 0xA5 becomes "a5".
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

TEST(Blake3, MatchesB3sumVectors) {
    const auto vectors = load_vectors();
    // derive_other counts derive lines whose context differs from the standard one, so the file
    // must hold at least one such line.
    std::size_t plain = 0, derive_standard = 0, derive_other = 0;
    for (const auto& v : vectors) {
        const auto in = input_of(v.len);
        if (v.derive) {
            (v.context == standard_context ? derive_standard : derive_other)++;
            EXPECT_EQ(to_hex(b3::derive_key(v.context, in)), v.hex)
                << "derive len " << v.len << " context \"" << v.context << "\"";
        } else {
            ++plain;
            EXPECT_EQ(to_hex(b3::hash(in)), v.hex) << "plain len " << v.len;
        }
    }
    // Guards against a truncated or stale vectors file silently passing.
    EXPECT_EQ(plain, 28u);
    EXPECT_EQ(derive_standard, 28u);
    EXPECT_GE(derive_other, 1u);
}

// Piece sizes straddle block and chunk boundaries, so buffered state gets
// split at every interesting offset; zero-length updates must be no-ops.
TEST(Blake3, IncrementalPiecesMatchVectors) {
    const std::vector<std::vector<std::size_t>> patterns = {
        {1}, {63}, {64}, {65}, {1023}, {1024}, {1, 63, 64, 65, 1023}, {0, 7, 0, 1025, 3}};
    for (const auto& v : load_vectors()) {
        const auto in = input_of(v.len);
        for (const auto& pattern : patterns) {
            b3::Hasher h_plain;
            // Both hashers are built on every pass so h can bind to either; for plain lines
            // v.context is empty and h_derive goes unused.
            b3::Hasher h_derive = b3::Hasher::for_derive_key(v.context);
            b3::Hasher& h = v.derive ? h_derive : h_plain;
            std::size_t pos = 0, step = 0;
            while (pos < v.len) {
                // Piece sizes cycle through the pattern and the last piece is cut to what is left;
                // for example, pattern {1, 63, 64, 65, 1023} over 100 bytes feeds 1, 63 and then
                // 36. A 0 in the pattern feeds an empty span and only advances step.
                const std::size_t n = std::min(pattern[step++ % pattern.size()], v.len - pos);
                h.update(std::span(in).subspan(pos, n));
                pos += n;
            }
            EXPECT_EQ(to_hex(h.finalize()), v.hex)
                << (v.derive ? "derive" : "plain") << " len " << v.len << " first piece " << pattern[0]
                << " pieces " << pattern.size();
        }
    }
}

// finalize() must not disturb the state: a digest taken midway is the digest
// of the prefix, and hashing then carries on as if it never happened.
TEST(Blake3, FinalizeMidwayLeavesStateIntact) {
    const auto in = input_of(4097);
    // A cut of 0 takes the digest of the empty prefix; a cut of 3000 leaves a final piece of 1097
    // bytes that starts inside a chunk.
    for (std::size_t cut : {0u, 64u, 1024u, 2048u, 3000u}) {
        b3::Hasher h;
        h.update(std::span(in).first(cut));
        EXPECT_EQ(h.finalize(), b3::hash(std::span(in).first(cut))) << "cut " << cut;
        h.update(std::span(in).subspan(cut));
        EXPECT_EQ(h.finalize(), b3::hash(in)) << "cut " << cut;
    }
}

}  // namespace
