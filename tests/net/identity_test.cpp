/*
 * Tests the node-identity helpers. default_name takes the first source that is set and valid
 * UTF-8, in the order HOSTNAME, COMPUTERNAME, then the file. A set HOSTNAME that trims to nothing
 * still wins and yields the "vostrel" fallback. The chosen name is trimmed of Unicode white space
 * and cut to 57 bytes on a character boundary, then gets a dash and six hex digits from the random
 * value's low 24 bits. The other tests check trim_white_space on malformed UTF-8, start_epoch's
 * conversion and floor, life_epoch's strict increase, and that generate_key and random_bytes write
 * all their output.
 */
#include "net/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>

#include "platform/utf8.hpp"

namespace {

using vostrel_net::NameSources;

// what labels a failing case; sources hold the three candidates in HOSTNAME, COMPUTERNAME, file
// order; random feeds the suffix.
struct NameCase {
    const char* what;
    NameSources sources;
    std::uint32_t random;
    std::string expected;
};

TEST(DefaultName, ChoosesTrimsCutsAndSuffixes) {
    const std::string a60(60, 'a');
    const std::string a57(57, 'a');
    const std::string a56(56, 'a');
    const std::string a55(55, 'a');
    const std::string e_acute = "\xc3\xa9";  // two bytes
    // The cut keeps whole characters within 57 bytes. With a56 the two-byte é would take bytes 57
    // and 58, so it goes. With a55 it ends at byte 57, so it stays. 57 bytes plus the 7-byte
    // suffix gives 64, the length bound the system test checks.
    const NameCase cases[] = {
        {"HOSTNAME trimmed", {"  web-1\n", std::nullopt, std::nullopt}, 0x00ABCDEF, "web-1-abcdef"},
        {"empty HOSTNAME wins over COMPUTERNAME", {"", "box", "file"}, 0x123456, "vostrel-123456"},
        {"blank HOSTNAME wins too", {" \t\r\n", "box", "file"}, 0x123456, "vostrel-123456"},
        {"COMPUTERNAME when HOSTNAME unset", {std::nullopt, "\tbox ", "file"}, 1, "box-000001"},
        {"HOSTNAME not UTF-8 is skipped", {"\xff\xfe", "box", "file"}, 1, "box-000001"},
        {"both not UTF-8: the file", {"\xff", "\xc0\x80", "filehost\n"}, 2, "filehost-000002"},
        {"the file", {std::nullopt, std::nullopt, "  filehost\n"}, 2, "filehost-000002"},
        {"file unreadable", {std::nullopt, std::nullopt, std::nullopt}, 3, "vostrel-000003"},
        {"file not UTF-8", {std::nullopt, std::nullopt, "bad\xff"}, 3, "vostrel-000003"},
        {"Unicode white space",
         {"\xe3\x80\x80node\xe2\x80\xa8\xc2\xa0", std::nullopt, std::nullopt},
         4,
         "node-000004"},
        {"zero-width space is not white space",
         {"\xe2\x80\x8bnode", std::nullopt, std::nullopt},
         4,
         "\xe2\x80\x8bnode-000004"},
        {"60 ASCII cut to 57", {a60, std::nullopt, std::nullopt}, 5, a57 + "-000005"},
        {"two-byte char over byte 57 dropped",
         {a56 + e_acute + "b", std::nullopt, std::nullopt},
         6,
         a56 + "-000006"},
        {"two-byte char ending at byte 57 kept",
         {a55 + e_acute + "b", std::nullopt, std::nullopt},
         6,
         a55 + e_acute + "-000006"},
        {"only the low 24 bits", {"h", std::nullopt, std::nullopt}, 0xAABBCCDD, "h-bbccdd"},
        {"a failed random source", {"h", std::nullopt, std::nullopt}, 0, "h-000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vostrel_net::default_name(c.sources, c.random), c.expected) << c.what;
}

TEST(DefaultName, FromTheSystemHasTheNameShape) {
    auto suffixed = [](const std::string& n) {
        // The byte seven from the end must be the dash before six hex digits. A minimum size of 8
        // leaves at least one name byte before it.
        if (n.size() < 8 || n[n.size() - 7] != '-') return false;
        return std::all_of(n.end() - 6, n.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    std::set<std::string> suffixes;
    for (int i = 0; i < 4; ++i) {
        const std::string name = vostrel_net::default_name();
        EXPECT_GE(name.size(), 8u);
        EXPECT_LE(name.size(), 64u);
        EXPECT_TRUE(vostrel_platform::valid_utf8(name));
        EXPECT_TRUE(suffixed(name)) << name;
        suffixes.insert(name.substr(name.size() - 6));
    }
    // Four draws sharing one 24-bit suffix would have odds near 2^-72, so a constant suffix shows
    // up here.
    EXPECT_GT(suffixes.size(), 1u);  // the suffix is random
}

TEST(TrimWhiteSpace, OnlyWellFormedWhiteSpaceGoes) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\n\v\f\r x \r\n", "x"},
        {"\xc2\x85x\xc2\x85", "x"},          // U+0085
        {"\xe1\x9a\x80x\xe2\x80\x8a", "x"},  // U+1680, U+200A
        {"\xe2\x80\xafx\xe2\x81\x9f", "x"},  // U+202F, U+205F
        {"a b", "a b"},
        {"\xff ", "\xff"},                   // not UTF-8: kept
        {" \xc2", "\xc2"},                   // a cut sequence is not a character
        {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},  // an overlong blank is not a blank
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vostrel_net::trim_white_space(in), out) << in;
}

TEST(StartEpoch, MillisecondsSince1970NeverZero) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Nanoseconds are truncated to whole milliseconds, so 2'999'999 ns gives 2. Any time below 1
    // ms, including before 1970, is raised to 1. The largest time_t saturates at the uint64
    // maximum rather than wrapping.
    const std::pair<timespec, std::uint64_t> cases[] = {
        {{-1, 500'000'000}, 1},  // 1969
        {{0, 0}, 1},
        {{0, 999'999}, 1},
        {{0, 1'000'000}, 1},
        {{0, 2'999'999}, 2},
        {{1, 500'000'000}, 1500},
        {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
        {{std::numeric_limits<time_t>::max(), 999'999'999}, MAX},
    };
    for (const auto& [ts, ms] : cases)
        EXPECT_EQ(vostrel_net::start_epoch(ts), ms) << ts.tv_sec << " " << ts.tv_nsec;

    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::uint64_t epoch = vostrel_net::start_epoch();
    EXPECT_GE(epoch, 1u);
    // The clock-based epoch must lie within 5 s of system_clock's own millisecond count.
    EXPECT_LT(std::llabs((long long)epoch - (long long)wall), 5000);
}

TEST(StartEpoch, EveryLifeNewerThanTheOneBefore) {
    // Far more starts than milliseconds pass: each still gets its own epoch.
    const std::uint64_t wall = vostrel_net::start_epoch();
    // life_epoch starts no lower than the wall-clock epoch read just before. It then rises by at
    // least one on each call, even within the same millisecond.
    std::uint64_t last = vostrel_net::life_epoch();
    EXPECT_GE(last, wall);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t next = vostrel_net::life_epoch();
        ASSERT_GT(next, last) << i;
        last = next;
    }
    EXPECT_LE(last, vostrel_net::start_epoch() + 5000) << "stays near the wall clock";
}

TEST(GenerateKey, KeysAreFreshRandomBytes) {
    auto a = vostrel_net::generate_key();
    auto b = vostrel_net::generate_key();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(*a == *b);
    const auto bytes = a->bytes();
    // 32 zero bytes would mean the key was never filled.
    EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0), 32);
    // 32 bytes encode as 11 four-character base64 groups, which is 44 characters including one '='
    // of padding.
    EXPECT_EQ(a->to_base64().view().size(), 44u);
}

TEST(RandomBytes, FillsLongBuffersCompletely) {
    // 8 zero bytes at a fixed place in both of two 4 KiB draws would mean
    // a part of the buffer was never written.
    std::vector<std::uint8_t> x(4096, 0), y(4096, 0);
    ASSERT_TRUE(vostrel_net::random_bytes(x).has_value());
    ASSERT_TRUE(vostrel_net::random_bytes(y).has_value());
    EXPECT_NE(x, y);
    // For filled random buffers, the chance of a zero 8-byte block at the same offset in both is
    // about 2^-128 per offset.
    for (std::size_t i = 0; i + 8 <= x.size(); i += 8) {
        const bool x_zero = std::all_of(x.begin() + i, x.begin() + i + 8, [](auto v) { return v == 0; });
        const bool y_zero = std::all_of(y.begin() + i, y.begin() + i + 8, [](auto v) { return v == 0; });
        EXPECT_FALSE(x_zero && y_zero) << "offset " << i;
    }
}

}  // namespace
