/*
 * Checks that Tags::parse accepts exactly the well-formed tag strings and refuses the rest, and
 * that put_tag writes the format parse reads. From the table, a tag string is a run of pairs, each
 * a varint key length, the key bytes, a varint value length and the value bytes. Keys must be
 * non-empty, unique and UTF-8, and values must be UTF-8. Accepted strings yield their pairs in
 * stored order as views into the input. A random round trip covers sets of unique keys and
 * appended duplicates, and a counting scope shows parsing and iterating allocate nothing.
 */
#include "proto/tags.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/counting_alloc.hpp"

namespace {

using vostrel_proto::tags::Pair;
using vostrel_proto::tags::put_tag;
using vostrel_proto::tags::Tags;
using vostrel_proto::wire::Bytes;
using vostrel_proto::wire::Count;
using vostrel_proto::wire::DecodeError;
using vostrel_proto::wire::Writer;
using Buf = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One table row; pairs is compared only when ok is true.
struct Case {
    std::string what;
    Buf in;
    bool ok;
    Pairs pairs = {};
};

// Copies each key and value view into owned strings so the result can be compared with a Pairs
// literal; next() yields pairs until it returns an empty result.
Pairs collect(const Tags& t) {
    Pairs out;
    auto it = t.iter();
    while (auto p = it.next()) out.emplace_back(std::string(p->first), std::string(p->second));
    return out;
}

TEST(Tags, AcceptRefuseTable) {
    // Key "k" with value length 128, which takes the two-byte varint 0x80 0x01, followed by 128
    // value bytes.
    Buf long_value = {0x01, 'k', 0x80, 0x01};
    long_value.insert(long_value.end(), 128, 'v');
    // Refusals cover an empty key, a cut key or value, keys repeated anywhere in the string, bad
    // UTF-8 including a surrogate, a non-minimal length varint, and leftover bytes. Keys that
    // differ only in case or are prefixes of each other are distinct and accepted.
    const Case cases[] = {
        {"empty", {}, true, {}},
        {"key with empty value", {0x01, 'a', 0x00}, true, {{"a", ""}}},
        {"one pair", {0x01, 'a', 0x01, 'b'}, true, {{"a", "b"}}},
        {"stored order, not sorted", {0x01, 'b', 0x00, 0x01, 'a', 0x00}, true, {{"b", ""}, {"a", ""}}},
        {"keys differing in case",
         {0x01, 'a', 0x01, 'x', 0x01, 'A', 0x01, 'y'},
         true,
         {{"a", "x"}, {"A", "y"}}},
        {"key is a prefix of a later key",
         {0x01, 'a', 0x00, 0x02, 'a', 'b', 0x00},
         true,
         {{"a", ""}, {"ab", ""}}},
        {"later key is a prefix", {0x02, 'a', 'b', 0x00, 0x01, 'a', 0x00}, true, {{"ab", ""}, {"a", ""}}},
        {"multi-byte UTF-8",
         {0x02, 0xC3, 0xA9, 0x03, 0xE2, 0x82, 0xAC},
         true,
         {{"\xC3\xA9", "\xE2\x82\xAC"}}},
        {"value with two-byte length", long_value, true, {{"k", std::string(128, 'v')}}},
        {"empty key", {0x00, 0x00}, false},
        {"empty key with value", {0x00, 0x01, 'a'}, false},
        {"key without value", {0x01, 'a'}, false},
        {"key length only", {0x01}, false},
        {"key past end", {0x03, 'a', 'b'}, false},
        {"duplicate key", {0x01, 'a', 0x01, 'b', 0x01, 'a', 0x00}, false},
        {"duplicate key, different values", {0x01, 'a', 0x01, 'b', 0x01, 'a', 0x01, 'c'}, false},
        {"duplicate key, not adjacent", {0x01, 'a', 0x00, 0x01, 'b', 0x00, 0x01, 'a', 0x00}, false},
        {"key not UTF-8", {0x02, 0xFF, 0xFE, 0x00}, false},
        {"key surrogate", {0x03, 0xED, 0xA0, 0x80, 0x00}, false},
        {"value not UTF-8", {0x01, 'a', 0x02, 0xFF, 0xFE}, false},
        {"value cut sequence", {0x01, 'a', 0x01, 0xC3}, false},
        {"value past end", {0x01, 'a', 0x05, 'b'}, false},
        {"value length cut", {0x01, 'a', 0x80}, false},
        {"key length not minimal", {0x81, 0x00, 'a', 0x00}, false},
        {"stray byte after a pair", {0x01, 'a', 0x00, 0x00}, false},
        {"bad second pair", {0x01, 'a', 0x00, 0x01}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t = Tags::parse(Bytes(c.in));
        if (!c.ok) {
            // The streamed message is evaluated only when the assertion fails, that is when t does
            // hold a value, so dereferencing it there is valid.
            ASSERT_FALSE(t.has_value()) << ::testing::PrintToString(collect(*t));
            // Every cause of refusal maps to the one MalformedTags kind and its fixed text.
            EXPECT_EQ(t.error().kind(), DecodeError::MalformedTags);
            EXPECT_EQ(t.error().text(), "malformed metadata tags");
            continue;
        }
        ASSERT_TRUE(t.has_value());
        // bytes() hands back the input span itself, with the same start pointer and length.
        EXPECT_EQ(t->bytes().data(), c.in.data());
        EXPECT_EQ(t->bytes().size(), c.in.size());
        EXPECT_EQ(t->empty(), c.in.empty());
        EXPECT_EQ(collect(*t), c.pairs);
        // The views point into the input: nothing was copied.
        auto it = t->iter();
        while (auto p = it.next()) {
            // Each key starts at or after the input start and each value ends at or before the
            // input end, so the views lie inside the input buffer.
            EXPECT_GE(reinterpret_cast<const std::uint8_t*>(p->first.data()), c.in.data());
            EXPECT_LE(reinterpret_cast<const std::uint8_t*>(p->second.data() + p->second.size()),
                      c.in.data() + c.in.size());
        }
    }
}

TEST(Tags, PutTagWritesTheFormat) {
    Buf out;
    Writer w(out);
    // put_tag writes the key length varint, the key, the value length varint and the value.
    put_tag(w, "a", "");
    put_tag(w, "key", "val");
    EXPECT_EQ(out, (Buf{0x01, 'a', 0x00, 0x03, 'k', 'e', 'y', 0x03, 'v', 'a', 'l'}));
    // A Count fed the same calls must total exactly the bytes the Writer appended.
    Count c;
    put_tag(c, "a", "");
    put_tag(c, "key", "val");
    EXPECT_EQ(c.total(), out.size());
}

// Random sets of unique keys survive put_tag -> parse -> iterate in order;
// repeating any earlier key anywhere makes the whole string fail.
TEST(Tags, RandomRoundTripAndDuplicates) {
    // A fixed seed makes every run repeat the same rounds.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        Pairs pairs;
        std::set<std::string> keys;
        // Between 0 and 11 pairs, with keys of 1 to 4 letters drawn from a to c, so collisions are
        // common and the set skips repeats.
        const std::size_t n = rng() % 12;
        while (pairs.size() < n) {
            std::string k(1 + rng() % 4, 'a');
            for (auto& ch : k) ch = char('a' + rng() % 3);
            if (!keys.insert(k).second) continue;
            // About a third of the values are 130 bytes long, which needs a two-byte length
            // varint; the rest are 0 to 5 bytes.
            const std::size_t vlen = rng() % 3 == 0 ? 130 : rng() % 6;
            pairs.emplace_back(k, std::string(vlen, char('0' + rng() % 10)));
        }
        Buf bytes;
        Writer w(bytes);
        for (const auto& [k, v] : pairs) put_tag(w, k, v);
        const auto t = Tags::parse(Bytes(bytes));
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(collect(*t), pairs);

        // An empty set has no key to repeat.
        if (pairs.empty()) continue;
        const auto& dup = pairs[rng() % pairs.size()].first;
        // The same Writer appends to the same buffer, so the repeated key lands after all the
        // valid pairs.
        put_tag(w, dup, "other");
        EXPECT_FALSE(Tags::parse(Bytes(bytes)).has_value()) << dup;
    }
}

TEST(Tags, ParseAndIterateAllocateNothing) {
    Buf bytes;
    Writer w(bytes);
    // 40 pairs, with value lengths running from 0 to 39.
    for (int i = 0; i < 40; ++i) put_tag(w, "key-" + std::to_string(i), std::string(std::size_t(i), 'v'));
    std::size_t allocations = 0, pairs = 0;
    bool ok = false;
    {
        // Only parse and iteration run inside the counting scope; the count is read before the
        // scope ends and the checks run afterwards, so their own work is not counted.
        const vostrel_test::AllocationCount scope;
        const auto t = Tags::parse(Bytes(bytes));
        if (t) {
            ok = true;
            auto it = t->iter();
            while (it.next()) ++pairs;
        }
        allocations = scope.count();
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(pairs, 40u);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
