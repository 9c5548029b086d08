/*
 * Tests the value conversions between engine types and the records handed to Python. encode_meta
 * turns ordered key/value pairs into length-prefixed bytes under an inclusive byte limit, and
 * meta_pairs decodes such bytes back, or yields no pairs if any part is invalid. raw_member and
 * raw_event flatten a member or an event into plain records with text addresses and decoded
 * metadata. Members built here use encoded metadata, so the records can be compared with what
 * raw_member gives.
 */
#include "py/python_free/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vostrel_core::member::Member;
using vostrel_net::events::Event;
using vostrel_platform::SockAddr;
using namespace vostrel_py::node;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 1 << 20 bytes is large enough that the limit never affects these cases.
Bytes encoded(const Pairs& p, std::uint64_t limit = 1 << 20) {
    auto r = encode_meta(p, limit);
    EXPECT_TRUE(r.has_value());
    // A refused encoding yields empty bytes after the failed check, so the test goes on.
    return r ? *r : Bytes{};
}

TEST(EncodeMeta, TagBytes) {
    EXPECT_EQ(encoded({}), Bytes{});
    EXPECT_EQ(encoded({{"a", "1"}}), (Bytes{0x01, 0x61, 0x01, 0x31}));
    // Each key and each value is preceded by its byte length, and an empty value still gets its
    // zero length.
    EXPECT_EQ(encoded({{"a", ""}, {"bc", "d"}}), (Bytes{0x01, 'a', 0x00, 0x02, 'b', 'c', 0x01, 'd'}));
    // A length of 200 takes a two-byte varint.
    const Bytes long_key = encoded({{std::string(200, 'k'), "v"}});
    // Two bytes for the key length, 200 key bytes, one byte for the value length and one value
    // byte: 204.
    ASSERT_EQ(long_key.size(), 2 + 200 + 2u);
    // 200's low seven bits are 0x48; with the continuation bit 0x80 set that is 0xC8, and 200 >> 7
    // = 1 follows as 0x01.
    EXPECT_EQ(long_key[0], 0xC8);
    EXPECT_EQ(long_key[1], 0x01);
    // The value's length sits right after the 2 + 200 key bytes.
    EXPECT_EQ(long_key[202], 0x01);
}

TEST(EncodeMeta, LimitIsInclusive) {
    struct Case {
        Pairs pairs;
        std::uint64_t limit;
        bool ok;
    };
    // A limit of 0 fits empty pairs. One key byte with 13 value bytes is 1 + 1 + 1 + 13 = 16
    // bytes, so 14 value bytes (17 in all) exceed 16.
    const Case cases[] = {
        {{}, 0, true},
        {{{"a", "1"}}, 4, true},
        {{{"a", "1"}}, 3, false},
        {{{"a", "1"}, {"b", "2"}}, 8, true},
        {{{"a", "1"}, {"b", "2"}}, 7, false},
        {{{"k", std::string(13, 'x')}}, 16, true},
        {{{"k", std::string(14, 'x')}}, 16, false},
        {{{std::string(200, 'k'), "v"}}, 204, true},
        {{{std::string(200, 'k'), "v"}}, 203, false},
    };
    for (const auto& c : cases) {
        auto r = encode_meta(c.pairs, c.limit);
        EXPECT_EQ(r.has_value(), c.ok) << c.pairs.size() << " pairs, limit " << c.limit;
        if (c.ok) EXPECT_LE(r->size(), c.limit);
        else EXPECT_EQ(r.error(), MetaRefusal::TooLarge);
    }
}

TEST(EncodeMeta, RefusesEmptyAndRepeatedKeysFirst) {
    struct Case {
        Pairs pairs;
        std::uint64_t limit;
        MetaRefusal why;
    };
    const Case cases[] = {
        {{{"", "v"}}, 100, MetaRefusal::EmptyKey},
        {{{"a", "1"}, {"", ""}}, 100, MetaRefusal::EmptyKey},
        {{{"a", "1"}, {"a", "1"}}, 100, MetaRefusal::RepeatedKey},
        {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, 100, MetaRefusal::RepeatedKey},
        // Keys are compared byte for byte.
        {{{"A", "1"}, {"a", "1"}, {"A", "2"}}, 100, MetaRefusal::RepeatedKey},
        // The pair is checked before its size counts.
        {{{"a", "1"}, {"a", std::string(500, 'x')}}, 10, MetaRefusal::RepeatedKey},
        {{{"", std::string(500, 'x')}}, 10, MetaRefusal::EmptyKey},
        // An earlier pair past the limit stops before a later bad key.
        {{{"a", std::string(20, 'x')}, {"", ""}}, 10, MetaRefusal::TooLarge},
    };
    for (const auto& c : cases) {
        auto r = encode_meta(c.pairs, c.limit);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.why);
    }
    // "a" and "A" are different keys, so this passes.
    EXPECT_TRUE(encode_meta({{"a", "1"}, {"A", "1"}}, 100).has_value());
}

TEST(MetaPairs, ValidTagsInStoredOrder) {
    const Pairs p = {{"zone", "eu"}, {"a", ""}, {"role", "db"}};
    // Decoding keeps the stored order and allows an empty value.
    EXPECT_EQ(meta_pairs(encoded(p)), p);
    EXPECT_EQ(meta_pairs({}), Pairs{});
}

TEST(MetaPairs, InvalidTagsGiveNoPairsAtAll) {
    const Bytes good = encoded({{"a", "1"}});
    auto with = [&](Bytes tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes cases[] = {
        {0x01},                         // truncated length
        {0x05, 'a', 'b'},               // length past the end
        {0x00, 0x01, '1'},              // empty key
        with({0x01, 'a', 0x01, '2'}),   // repeated key after a good pair
        with({0x01}),                   // a good pair, then a cut one
        {0x01, 0xFF, 0x01, '1'},        // key not UTF-8
        {0x01, 'a', 0x02, 0xC3, 0x28},  // value not UTF-8
    };
    // Any defect discards every pair, including good pairs before it.
    for (const auto& b : cases) EXPECT_EQ(meta_pairs(b), Pairs{}) << b.size() << " bytes";
}

TEST(AddressText, OneFormForEveryFamily) {
    struct Case {
        SockAddr addr;
        const char* text;
    };
    std::array<std::uint8_t, 16> v6{};
    // Only the last byte set gives the IPv6 loopback.
    v6[15] = 1;  // ::1
    std::array<std::uint8_t, 16> link{0xfe, 0x80};
    link[15] = 1;  // fe80::1
    std::array<std::uint8_t, 16> mapped{};
    // Bytes 10 and 11 set to 0xff mark an IPv4-mapped address, with the IPv4 part in the last four
    // bytes.
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 10;
    mapped[15] = 1;  // ::ffff:10.0.0.1
    const Case cases[] = {
        {SockAddr::v4({10, 0, 0, 1}, 7946), "10.0.0.1:7946"},
        {SockAddr::v4({127, 0, 0, 1}, 0), "127.0.0.1:0"},
        {SockAddr::v6(v6, 7946), "[::1]:7946"},
        {SockAddr::v6(link, 65535, 0, 2), "[fe80::1%2]:65535"},
        {SockAddr::v6(link, 1, 7, 0), "[fe80::1]:1"},  // flow info is never shown
        {SockAddr::v6(mapped, 80), "[::ffff:10.0.0.1]:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.addr.to_string(), c.text);
        Member m;
        m.name = "n";
        m.addr = c.addr;
        // raw_member and raw_event use the same text form as to_string.
        EXPECT_EQ(raw_member(m).addr, c.text);
        Event e{Event::NameConflict{c.addr, m}};
        EXPECT_EQ(raw_event(e).addr, std::optional<std::string>(c.text));
    }
}

TEST(RawMember, EveryItem) {
    Member m;
    m.name = "node-1";
    m.addr = SockAddr::v4({10, 1, 2, 3}, 7946);
    m.state = vostrel_proto::message::State::Left;
    // The largest incarnation and epoch pass through without narrowing.
    m.incarnation = 0xFFFFFFFF;
    m.epoch = 0xFFFFFFFFFFFFFFFF;
    m.meta = encoded({{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(
        raw_member(m),
        (RawMember{"node-1", "10.1.2.3:7946", 3, 0xFFFFFFFF, {{"b", "2"}, {"a", "1"}}, 0xFFFFFFFFFFFFFFFF}));
    // Metadata that is not tags is shown as none; the member as it is.
    m.meta = bytes("plain text");
    // Metadata that does not decode as tags is shown as no pairs; the other items are unchanged.
    const RawMember r = raw_member(m);
    EXPECT_EQ(r.meta, Pairs{});
    EXPECT_EQ(r.name, "node-1");
    EXPECT_EQ(r.state, 3);
}

TEST(RawEvent, ItemsPerKind) {
    Member m;
    m.name = "x";
    m.addr = SockAddr::v4({1, 2, 3, 4}, 5);
    m.meta = encoded({{"k", "new"}});
    const RawMember rm = raw_member(m);

    const char* simple[] = {"MemberJoined", "MemberSuspect", "MemberRecovered", "MemberDead", "MemberLeft"};
    const Event simple_events[] = {Event{Event::MemberJoined{m}}, Event{Event::MemberSuspect{m}},
                                   Event{Event::MemberRecovered{m}}, Event{Event::MemberDead{m}},
                                   Event{Event::MemberLeft{m}}};
    for (std::size_t i = 0; i < 5; ++i) {
        const RawEvent r = raw_event(simple_events[i]);
        EXPECT_STREQ(r.kind, simple[i]);
        EXPECT_EQ(r.member, rm);
        // The five membership kinds carry only the member; every optional item stays empty.
        EXPECT_FALSE(r.previous || r.addr || r.lost || r.message);
    }

    RawEvent r = raw_event(Event{Event::MemberUpdated{m, encoded({{"k", "old"}})}});
    EXPECT_STREQ(r.kind, "MemberUpdated");
    EXPECT_EQ(r.member, rm);
    // previous holds the old metadata, decoded into pairs.
    EXPECT_EQ(r.previous, std::optional<Pairs>(Pairs{{"k", "old"}}));
    EXPECT_FALSE(r.addr || r.lost || r.message);

    r = raw_event(Event{Event::NameConflict{SockAddr::v4({9, 9, 9, 9}, 9), m}});
    EXPECT_STREQ(r.kind, "NameConflict");
    EXPECT_EQ(r.member, rm);
    EXPECT_EQ(r.addr, std::optional<std::string>("9.9.9.9:9"));
    EXPECT_FALSE(r.previous || r.lost || r.message);

    for (bool broadcast : {false, true}) {
        r = raw_event(Event{Event::UserMessage{m, bytes("hi"), broadcast}});
        EXPECT_STREQ(r.kind, "UserMessage");
        EXPECT_EQ(r.member, rm);
        ASSERT_TRUE(r.message);
        EXPECT_EQ(r.message->first, bytes("hi"));
        // The message item pairs the payload bytes with the broadcast flag.
        EXPECT_EQ(r.message->second, broadcast);
        EXPECT_FALSE(r.previous || r.addr || r.lost);
    }

    r = raw_event(Event{Event::EventsLost{17}});
    EXPECT_STREQ(r.kind, "EventsLost");
    EXPECT_EQ(r.lost, std::optional<std::uint64_t>(17));
    // EventsLost carries only its count, with no member.
    EXPECT_FALSE(r.member || r.previous || r.addr || r.message);
}

}  // namespace
