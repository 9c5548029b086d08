/*
 * Tests the message codec at byte level. Hand-written layouts built with cat, lp, rec and mrec are
 * compared with what put_message writes and what Message::decode and Payload::parse read back, and
 * describe renders every field of a message so one string comparison covers it whole. Decode-fault
 * tables go through run_table, which also wraps each body as a one-record payload so both readers
 * must agree. A seeded generator, Gen, drives round-trip and mutation properties, including the
 * Keep path that parks chosen messages in a caller's room. The last test counts allocations during
 * a full parse and walk.
 */
#include "proto/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proto/payload_paths.hpp"
#include "support/counting_alloc.hpp"

namespace {

using namespace vostrel_proto::message;
using vostrel_proto::wire::Count;
using vostrel_proto::wire::Reader;
using vostrel_proto::wire::Writer;
using Buf = std::vector<std::uint8_t>;
using Kind = DecodeError::Kind;

// Short names for the decode fault kinds the tables expect.
constexpr Kind kEnd = DecodeError::EndOfInput;
constexpr Kind kVarint = DecodeError::MalformedVarint;
constexpr Kind kOverrun = DecodeError::LengthOverrun;
constexpr Kind kNodeId = DecodeError::InvalidNodeId;
constexpr Kind kAddress = DecodeError::InvalidAddress;
constexpr Kind kBool = DecodeError::InvalidBool;
constexpr Kind kState = DecodeError::InvalidMemberState;
constexpr Kind kVersions = DecodeError::InvalidVersionRange;
constexpr Kind kMeta = DecodeError::MetadataTooLarge;

// Large limits with 1 << 24 bytes of metadata, so no case trips a limit unless it passes its own
// Limits.
const Limits kBig{1400, 1 << 20, 1 << 24};

// ---- hand-written byte layouts (never produced by the encoder) ----

Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    // Joins the parts in order into one buffer.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Buf rep(std::size_t n, std::uint8_t b) { return Buf(n, b); }
Buf str(std::string_view s) { return Buf(s.begin(), s.end()); }
// A length-prefixed field whose length fits one varint byte.
Buf lp(const Buf& b) {
    // One varint byte holds only values below 128, so lp is only for short fields.
    EXPECT_LT(b.size(), 128u);
    return cat({{std::uint8_t(b.size())}, b});
}
Buf N(std::string_view s) { return lp(str(s)); }

// The 4-byte big-endian value 1, used as seq or incarnation.
const Buf kSeq = {0x00, 0x00, 0x00, 0x01};
// An 8-byte field that the tables read as 0x0102030405060708, so the epochs are big-endian.
const Buf kEight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// 10.0.0.1:7946
const Buf kAddr4 = {0x04, 0x0A, 0x00, 0x00, 0x01, 0x1F, 0x0A};
// [2001:db8::1]:80
const Buf kAddr6 = {0x06, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x50};

// incarnation 1, name, 10.0.0.1:7946, meta, versions, then whatever follows.
Buf alive_body(const Buf& name = N("a"), const Buf& meta = {}, const Buf& versions = {1, 1},
               const Buf& tail = {}) {
    // Alive body layout: incarnation, name, address, length-prefixed metadata, lowest and highest
    // version bytes, then the tail (an epoch and any extra bytes).
    return cat({kSeq, name, kAddr4, lp(meta), versions, tail});
}
// A push-pull record: length, state byte, Alive body.
Buf rec(std::uint8_t state, const Buf& alive) {
    EXPECT_LT(alive.size() + 1, 128u);
    // The record length counts the state byte as well as the Alive body.
    return cat({{std::uint8_t(alive.size() + 1), state}, alive});
}
// One message record in a payload: type byte, one-byte body length, body.
Buf mrec(std::uint8_t type, const Buf& body) { return cat({{type}, lp(body)}); }

SockAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SockAddr::v4({a, b, c, d}, port);
}
SockAddr v6_doc(std::uint16_t port) {
    std::array<std::uint8_t, 16> ip{};
    // The same address as kAddr6, as a SockAddr.
    ip[0] = 0x20, ip[1] = 0x01, ip[2] = 0x0D, ip[3] = 0xB8, ip[15] = 0x01;
    return SockAddr::v6(ip, port);
}
Bytes bv(std::string_view s) { return vostrel_proto::wire::as_bytes(s); }

// ---- a canonical text of every field, so one comparison covers them all ----

std::string hex(Bytes b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // Two lowercase hex digits per byte, high nibble first.
    for (auto x : b) s += d[x >> 4], s += d[x & 15];
    return s;
}
std::string text(const SockAddr& a) {
    std::ostringstream o;
    // Flow info and scope id are printed too, so a comparison also catches values the wire does
    // not carry.
    o << (a.is_v4() ? "v4:" : "v6:") << hex(Bytes(a.ip)) << ":" << a.port << "/" << a.flowinfo << "/"
      << a.scope_id;
    return o.str();
}
std::string text(const Alive& a) {
    std::ostringstream o;
    o << "inc=" << a.incarnation << " name=" << a.name << " addr=" << text(a.addr) << " meta=" << hex(a.meta)
      << " ver=" << int(a.lowest) << "-" << int(a.highest) << " epoch=" << a.epoch;
    return o.str();
}
std::string text(const Record& r) { return "[" + std::to_string(int(r.state)) + " " + text(r.alive) + "]"; }

template <class T>
const T& as(const Message& m) {
    // Cast to the variant base and take the alternative; std::get throws bad_variant_access if m
    // holds another kind.
    return std::get<T>(static_cast<const MessageVariant&>(m));
}

std::string describe(const Message& msg) {
    std::ostringstream o;
    // Each kind prints every field it has; PushPull walks its records through its iterator, so its
    // built and received forms print alike.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Ping>) {
                o << "Ping seq=" << m.seq << " target=" << m.target << " sender=" << m.sender
                  << " addr=" << text(m.sender_addr);
            } else if constexpr (std::is_same_v<T, IndirectPing>) {
                o << "IndirectPing seq=" << m.seq << " target=" << m.target
                  << " taddr=" << text(m.target_addr) << " raddr=" << text(m.requester_addr)
                  << " nack=" << m.nack;
            } else if constexpr (std::is_same_v<T, Ack>) {
                o << "Ack seq=" << m.seq;
            } else if constexpr (std::is_same_v<T, Nack>) {
                o << "Nack seq=" << m.seq;
            } else if constexpr (std::is_same_v<T, Alive>) {
                o << "Alive " << text(m);
            } else if constexpr (std::is_same_v<T, Suspect>) {
                o << "Suspect inc=" << m.incarnation << " name=" << m.name << " accuser=" << m.accuser
                  << " epoch=" << m.epoch;
            } else if constexpr (std::is_same_v<T, Dead>) {
                o << "Dead inc=" << m.incarnation << " name=" << m.name << " accuser=" << m.accuser
                  << " epoch=" << m.epoch;
            } else if constexpr (std::is_same_v<T, PushPull>) {
                o << "PushPull joining=" << m.joining << " count=" << m.record_count();
                auto it = m.records();
                while (auto r = it.next()) o << " " << text(*r);
            } else if constexpr (std::is_same_v<T, UserDirect>) {
                o << "UserDirect target=" << m.target << "/" << m.target_epoch << " sender=" << m.sender
                  << "/" << m.sender_epoch << " data=" << hex(m.data);
            } else if constexpr (std::is_same_v<T, UserBroadcast>) {
                o << "UserBroadcast origin=" << m.origin << "/" << m.origin_epoch << " seq=" << m.sequence
                  << " data=" << hex(m.data);
            }
        },
        static_cast<const MessageVariant&>(msg));
    return o.str();
}

Buf encode_record(const Message& m) {
    Buf out;
    Writer w(out);
    // put_message writes the type byte, the body length and then the body; encode_body below
    // writes the body alone.
    put_message(w, m);
    return out;
}
Buf encode_body(const Message& m) {
    Buf out;
    Writer w(out);
    m.put_body(w);
    return out;
}

// ---- golden encodings, one or more per kind ----

struct Golden {
    std::string what;
    Message msg;
    Buf record;  // type byte, body length, body
};

std::vector<Golden> goldens() {
    // Static so the list outlives every Golden that holds a PushPull built from it.
    static const std::array<Record, 2> pp_records = {
        Record{Alive{1, "a", v4(10, 0, 0, 1, 7946), {}, 1, 1, 0}, State::Alive},
        Record{Alive{2, "b", v6_doc(80), {}, 1, 1, 0}, State::Dead},
    };
    // Static so the string that bv views outlives the goldens.
    static const std::string data128(128, 'd');
    // Body lengths follow from the layouts: Ping 0x0F = 4 seq + 2 + 2 names + 7 address; Alive
    // 0x1F = 4 + 6 + 7 + 4 metadata + 2 versions + 8 epoch, while with epoch 0 it is 0x14 = 20
    // because a zero epoch is not written; Dead writes its epoch 2 (16 bytes) while Suspect with
    // epoch 0 stops at 8. PushPull 0x32 = 50 is joining + count + (1 + 17) + (1 + 29). The
    // 148-byte body's length is 0x94 0x01 = 0x14 + 128.
    return {
        {"Ping", Ping{0x01020304, "b", "a", v4(10, 0, 0, 1, 7946)},
         cat({{0x01, 0x0F, 0x01, 0x02, 0x03, 0x04, 0x01, 'b', 0x01, 'a'}, kAddr4})},
        {"IndirectPing", IndirectPing{7, "t", v4(10, 0, 0, 1, 7946), v6_doc(80), true},
         cat({{0x02, 0x21, 0x00, 0x00, 0x00, 0x07, 0x01, 't'}, kAddr4, kAddr6, {0x01}})},
        {"Ack", Ack{0xDEADBEEF}, {0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}},
        {"Nack", Nack{1}, {0x04, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"Alive", Alive{5, "node1", v4(10, 0, 0, 1, 7946), bv("xyz"), 1, 2, 0x0102030405060708},
         cat({{0x05, 0x1F, 0x00, 0x00, 0x00, 0x05, 0x05, 'n', 'o', 'd', 'e', '1'},
              kAddr4,
              {0x03, 'x', 'y', 'z', 0x01, 0x02},
              kEight})},
        {"Alive epoch 0", Alive{5, "node1", v4(10, 0, 0, 1, 7946), {}, 1, 1, 0},
         cat({{0x05, 0x14, 0x00, 0x00, 0x00, 0x05, 0x05, 'n', 'o', 'd', 'e', '1'},
              kAddr4,
              {0x00, 0x01, 0x01}})},
        {"Suspect", Suspect{9, "b", "a", 0}, {0x06, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 'b', 0x01, 'a'}},
        {"Dead",
         Dead{0xFFFFFFFF, "b", "a", 2},
         {0x07, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'b', 0x01, 'a', 0, 0, 0, 0, 0, 0, 0, 0x02}},
        {"PushPull", PushPull::from_records(true, pp_records),
         cat({{0x08, 0x32, 0x01, 0x02},
              {0x11, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 'a'},
              kAddr4,
              {0x00, 0x01, 0x01},
              {0x1D, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 'b'},
              kAddr6,
              {0x00, 0x01, 0x01}})},
        {"PushPull empty", PushPull::from_records(false, {}), {0x08, 0x02, 0x00, 0x00}},
        {"UserDirect",
         UserDirect{"b", 1, "a", 2, bv("hi")},
         {0x09, 0x17, 0x01, 'b', 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 'a', 0, 0, 0, 0, 0, 0, 0, 2, 0x02, 'h', 'i'}},
        {"UserBroadcast", UserBroadcast{"a", 3, 0x100, {}}, {0x0A, 0x13, 0x01, 'a', 0, 0, 0, 0, 0, 0,   0,
                                                             3,    0,    0,    0,   0, 0, 0, 1, 0, 0x00}},
        // A body of 148 bytes has a two-byte length; so does its data.
        {"UserBroadcast 128-byte data", UserBroadcast{"a", 0, 0, bv(data128)},
         cat({{0x0A, 0x94, 0x01, 0x01, 'a'}, rep(16, 0), {0x80, 0x01}, rep(128, 'd')})},
    };
}

// The record is a type byte then a varint length; a set high bit on the first length byte means a
// second one follows, so the body starts at 3. No golden body needs a third length byte.
std::size_t body_offset(const Buf& record) { return (record[1] & 0x80) ? 3 : 2; }

TEST(MessageGolden, EachKindEncodesToItsHandWrittenBytes) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.what);
        EXPECT_EQ(hex(encode_record(g.msg)), hex(g.record));
        // encoded_len, body_len and a Count pass over put_body must all match the real byte
        // counts.
        EXPECT_EQ(g.msg.encoded_len(), g.record.size());
        EXPECT_EQ(g.msg.body_len(), g.record.size() - body_offset(g.record));
        Count c;
        g.msg.put_body(c);
        EXPECT_EQ(c.total(), g.record.size() - body_offset(g.record));
    }
}

TEST(MessageGolden, EachKindDecodesFromItsBytesWithEveryField) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.what);
        const Buf body(g.record.begin() + long(body_offset(g.record)), g.record.end());
        // decode fails for malformed bodies; on success it holds an optional that is empty for
        // types it does not know.
        auto d = Message::decode(g.record[0], Bytes(body), kBig);
        ASSERT_TRUE(d.has_value()) << d.error().text();
        ASSERT_TRUE(d->has_value());
        EXPECT_EQ((*d)->type_byte(), g.record[0]);
        EXPECT_EQ(describe(**d), describe(g.msg));
        // Re-encoding what was decoded (a push-pull in its received form too)
        // gives back the same bytes.
        EXPECT_EQ(hex(encode_record(**d)), hex(g.record));
    }
}

TEST(MessageGolden, AddressesAndIpv6FlowAndScopeAreNotSent) {
    Buf out;
    Writer w(out);
    put_addr(w, v4(10, 0, 0, 1, 7946));
    EXPECT_EQ(out, kAddr4);

    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xFE, ip[1] = 0x80, ip[15] = 0x01;
    // Flow info and scope id are set, but the wire carries only family, 16 address bytes and port,
    // so they come back as zero.
    const SockAddr scoped = SockAddr::v6(ip, 0xABCD, 0x12345, 3);
    out.clear();
    put_addr(w, scoped);
    EXPECT_EQ(out, cat({{0x06, 0xFE, 0x80}, rep(13, 0), {0x01, 0xAB, 0xCD}}));
    Reader r{Bytes(out)};
    const auto back = read_addr(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->is_v6());
    EXPECT_EQ(back->ip, ip);
    EXPECT_EQ(back->port, 0xABCD);
    EXPECT_EQ(back->flowinfo, 0u);
    EXPECT_EQ(back->scope_id, 0u);
    // read_addr consumed exactly the 19 bytes written.
    EXPECT_TRUE(r.empty());
}

TEST(MessageGolden, WholePayload) {
    const Message msgs[] = {Ack{0xDEADBEEF}, Suspect{9, "b", "a", 0},
                            Ping{0x01020304, "b", "a", v4(10, 0, 0, 1, 7946)}};
    const Buf golden = cat({{0x03},
                            {0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF},
                            {0x06, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 'b', 0x01, 'a'},
                            {0x01, 0x0F, 0x01, 0x02, 0x03, 0x04, 0x01, 'b', 0x01, 'a'},
                            kAddr4});
    Buf out;
    Writer w(out);
    // A payload starts with the varint record count, 3 here.
    w.put_varint(3);
    for (const auto& m : msgs) put_message(w, m);
    EXPECT_EQ(hex(out), hex(golden));

    const auto p = Payload::parse(Bytes(golden), kBig);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->count, 3u);
    EXPECT_EQ(p->unknown, 0u);
    // records views the input from just after the count byte to its end instead of copying it.
    EXPECT_EQ(p->records.data(), golden.data() + 1);
    EXPECT_EQ(p->records.size(), golden.size() - 1);
    auto it = p->messages();
    for (const auto& m : msgs) {
        const auto got = it.next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(describe(*got), describe(m));
    }
    EXPECT_FALSE(it.next().has_value());
    // Once exhausted, the iterator keeps returning nothing.
    EXPECT_FALSE(it.next().has_value());
}

TEST(MessageSize, AckAndAliveSizes) {
    // Type byte, length byte and a 4-byte seq make 6.
    EXPECT_EQ(Message(Ack{1}).encoded_len(), 6u);
    EXPECT_EQ(Message(Nack{1}).encoded_len(), 6u);
    Alive a{1, "abcde", v4(10, 0, 0, 1, 7946), {}, 1, 1, 0};
    Count c;
    put_alive(c, a);
    // 4 incarnation + 6 name + 7 address + 1 empty metadata length + 2 versions is 20; epoch 0
    // adds nothing.
    EXPECT_EQ(c.total(), 20u);
    EXPECT_EQ(Message(a).body_len(), 20u);
    EXPECT_EQ(Message(a).encoded_len(), 22u);
    a.epoch = 1;
    Count c2;
    put_alive(c2, a);
    // A nonzero epoch adds its 8 bytes: 20 + 8 = 28, and 30 with type and length.
    EXPECT_EQ(c2.total(), 28u);
    EXPECT_EQ(Message(a).encoded_len(), 30u);
    a.addr = v6_doc(1);
    // An IPv6 address is 19 bytes against 7, so 28 + 12 = 40.
    EXPECT_EQ(Message(a).body_len(), 40u);
}

// ---- decode-error tables ----

struct Case {
    std::string what;
    Buf body;
    // A set kind means decode must fail with that kind.
    std::optional<Kind> err;  // nullopt: accepted
    // Optional extra checks on the decoded message when the case is accepted.
    std::function<void(const Message&)> check = {};
};

// Runs each body through Message::decode and, wrapped as the only record of
// a payload, through Payload::parse: both must give the same outcome.
void run_table(std::uint8_t type, const std::vector<Case>& cases, const Limits& limits) {
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(type) + ": " + c.what + " body " + hex(Bytes(c.body)));
        const auto d = Message::decode(type, Bytes(c.body), limits);
        if (c.err) {
            ASSERT_FALSE(d.has_value()) << describe(**d);
            EXPECT_EQ(d.error().kind(), *c.err) << d.error().text();
        } else {
            ASSERT_TRUE(d.has_value()) << d.error().text();
            ASSERT_TRUE(d->has_value());
            EXPECT_EQ((*d)->type_byte(), type);
            if (c.check) c.check(**d);
        }
        // mrec writes a one-byte body length, so bodies of 128 bytes or more skip the payload
        // check.
        if (c.body.size() >= 128) continue;
        // A payload with count 1 and this body as its only record.
        const Buf payload = cat({{0x01}, mrec(type, c.body)});
        const auto p = Payload::parse(Bytes(payload), limits);
        // The payload must be accepted or refused just as the lone body was, and with the same
        // kind.
        ASSERT_EQ(p.has_value(), !c.err.has_value());
        if (c.err) {
            EXPECT_EQ(p.error().kind(), *c.err);
        }
    }
}

// n bytes of 'x' behind a one-byte length.
Buf name_of(std::size_t n) { return lp(rep(n, 'x')); }

// A message type and a builder that puts the name under test in one field, with valid values in
// the others.
struct Slot {
    std::string what;
    std::uint8_t type;
    std::function<Buf(const Buf& name)> body;
};

TEST(MessageDecode, EveryNameFieldChecksLengthAndUtf8) {
    const Buf e8 = kEight;
    const Slot slots[] = {
        {"Ping target", 1,
         [](const Buf& n) {
             return cat({kSeq, n, N("a"), kAddr4});
         }},
        {"Ping sender", 1,
         [](const Buf& n) {
             return cat({kSeq, N("a"), n, kAddr4});
         }},
        {"IndirectPing target", 2,
         [](const Buf& n) {
             return cat({kSeq, n, kAddr4, kAddr4, {0}});
         }},
        {"Alive name", 5, [](const Buf& n) { return alive_body(n); }},
        {"Suspect name", 6,
         [](const Buf& n) {
             return cat({kSeq, n, N("a")});
         }},
        {"Suspect accuser", 6,
         [](const Buf& n) {
             return cat({kSeq, N("a"), n});
         }},
        {"Dead name", 7,
         [](const Buf& n) {
             return cat({kSeq, n, N("a")});
         }},
        {"Dead accuser", 7,
         [](const Buf& n) {
             return cat({kSeq, N("a"), n});
         }},
        {"PushPull record name", 8,
         [](const Buf& n) {
             // PushPull body: joining 0, count 1, then one record holding the name.
             return cat({{0, 1}, rec(0, alive_body(n))});
         }},
        {"UserDirect target", 9,
         [e8](const Buf& n) {
             return cat({n, e8, N("a"), e8, {0}});
         }},
        {"UserDirect sender", 9,
         [e8](const Buf& n) {
             return cat({N("a"), e8, n, e8, {0}});
         }},
        {"UserBroadcast origin", 10,
         [e8](const Buf& n) {
             return cat({n, e8, e8, {0}});
         }},
    };
    // Names must be 1 to 64 bytes of valid UTF-8; every refused form gives InvalidNodeId,
    // whichever field holds it.
    const std::pair<std::string, Buf> bad[] = {
        {"empty", {0x00}},
        {"65 bytes", name_of(65)},
        {"not UTF-8", {0x01, 0xFF}},
        {"surrogate", {0x03, 0xED, 0xA0, 0x80}},
        {"overlong", {0x02, 0xC0, 0x80}},
        {"cut sequence", {0x02, 'a', 0xC3}},
    };
    const std::pair<std::string, Buf> good[] = {
        {"1 byte", N("a")},
        {"64 bytes", name_of(64)},
        {"two-byte char", {0x02, 0xC3, 0xA9}},
        {"four-byte char", {0x04, 0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const auto& s : slots) {
        std::vector<Case> cases;
        for (const auto& [what, n] : bad) cases.push_back({s.what + " " + what, s.body(n), kNodeId});
        for (const auto& [what, n] : good) cases.push_back({s.what + " " + what, s.body(n), std::nullopt});
        run_table(s.type, cases, kBig);
    }
}

TEST(MessageDecode, NameLengthPastEndOrMissing) {
    // A length longer than the rest overruns; a missing length, or one whose 0x80 byte promises
    // another that never comes, is a malformed varint.
    run_table(1,
              {{"target length past end", cat({kSeq, {0x05, 'a'}}), kOverrun},
               {"target missing", kSeq, kVarint},
               {"target length cut", cat({kSeq, {0x80}}), kVarint}},
              kBig);
    // UserDirect starts with the target name, so a length of 0x40 with two bytes left overruns.
    run_table(9, {{"target length past end", {0x40, 'a', 'b'}, kOverrun}}, kBig);
}

TEST(MessageDecode, PingTable) {
    // seq 1, target "t", sender "s".
    const Buf head = cat({kSeq, N("t"), N("s")});
    // Missing or cut fixed-width fields (seq, address bytes, port) give EndOfInput; a missing name
    // gives MalformedVarint because its length is read first; families other than 4 and 6 give
    // InvalidAddress; bytes after the address are ignored.
    run_table(1,
              {
                  {"empty", {}, kEnd},
                  {"seq cut", {0, 0, 0}, kEnd},
                  {"no target", kSeq, kVarint},
                  {"no sender", cat({kSeq, N("t")}), kVarint},
                  {"no family", head, kEnd},
                  {"family 5", cat({head, {5, 10, 0, 0, 1, 0x1F, 0x0A}}), kAddress},
                  {"family 0", cat({head, {0}}), kAddress},
                  {"v4 address cut", cat({head, {4, 10, 0, 0}}), kEnd},
                  {"v4 port cut", cat({head, {4, 10, 0, 0, 1, 0x1F}}), kEnd},
                  {"v6 address cut", cat({head, Buf(kAddr6.begin(), kAddr6.begin() + 16)}), kEnd},
                  {"v6 port cut", cat({head, Buf(kAddr6.begin(), kAddr6.end() - 1)}), kEnd},
                  {"v4", cat({head, kAddr4}), std::nullopt,
                   [](const Message& m) {
                       EXPECT_EQ(as<Ping>(m).seq, 1u);
                       EXPECT_EQ(as<Ping>(m).target, "t");
                       EXPECT_EQ(as<Ping>(m).sender, "s");
                       EXPECT_EQ(as<Ping>(m).sender_addr, v4(10, 0, 0, 1, 7946));
                   }},
                  {"v6", cat({head, kAddr6}), std::nullopt,
                   [](const Message& m) { EXPECT_EQ(as<Ping>(m).sender_addr, v6_doc(80)); }},
                  {"extra bytes ignored", cat({head, kAddr4, {0xAA, 0xBB, 0xCC}}), std::nullopt,
                   [](const Message& m) { EXPECT_EQ(as<Ping>(m).sender_addr, v4(10, 0, 0, 1, 7946)); }},
              },
              kBig);
}

TEST(MessageDecode, IndirectPingTable) {
    const Buf head = cat({kSeq, N("t")});
    // Two addresses follow the target, then a nack byte that must be 0 or 1; bytes after it are
    // ignored.
    run_table(2,
              {
                  {"empty", {}, kEnd},
                  {"seq cut", {0, 0}, kEnd},
                  {"no target", kSeq, kVarint},
                  {"no target address", head, kEnd},
                  {"target family 5", cat({head, {5}, rep(6, 0)}), kAddress},
                  {"no requester address", cat({head, kAddr4}), kEnd},
                  {"requester family 5", cat({head, kAddr4, {5}, rep(18, 0)}), kAddress},
                  {"requester cut", cat({head, kAddr4, Buf(kAddr6.begin(), kAddr6.begin() + 10)}), kEnd},
                  {"no nack", cat({head, kAddr4, kAddr6}), kEnd},
                  {"nack 2", cat({head, kAddr4, kAddr6, {2}}), kBool},
                  {"nack FF", cat({head, kAddr4, kAddr6, {0xFF}}), kBool},
                  {"nack 0", cat({head, kAddr4, kAddr6, {0}}), std::nullopt,
                   [](const Message& m) {
                       EXPECT_FALSE(as<IndirectPing>(m).nack);
                       EXPECT_EQ(as<IndirectPing>(m).target_addr, v4(10, 0, 0, 1, 7946));
                       EXPECT_EQ(as<IndirectPing>(m).requester_addr, v6_doc(80));
                   }},
                  {"nack 1, extra ignored", cat({head, kAddr4, kAddr6, {1, 7}}), std::nullopt,
                   [](const Message& m) { EXPECT_TRUE(as<IndirectPing>(m).nack); }},
              },
              kBig);
}

TEST(MessageDecode, AckAndNackTable) {
    for (std::uint8_t type : {3, 4}) {
        // Fewer than 4 bytes give EndOfInput, and bytes after the seq are ignored, for Ack and
        // Nack alike.
        run_table(
            type,
            {
                {"empty", {}, kEnd},
                {"3 bytes", {1, 2, 3}, kEnd},
                {"seq",
                 {0x01, 0x02, 0x03, 0x04},
                 std::nullopt,
                 [type](const Message& m) {
                     EXPECT_EQ(type == 3 ? as<Ack>(m).seq : as<Nack>(m).seq, 0x01020304u);
                 }},
                {"extra ignored",
                 {0, 0, 0, 9, 0xEE},
                 std::nullopt,
                 [type](const Message& m) { EXPECT_EQ(type == 3 ? as<Ack>(m).seq : as<Nack>(m).seq, 9u); }},
            },
            kBig);
    }
}

TEST(MessageDecode, AliveTable) {
    // A metadata limit of 4 bytes, so 4 is accepted and 5 refused.
    const Limits lim{1400, 65536, 4};
    const Buf head = cat({kSeq, N("a"), kAddr4});
    const auto epoch_is = [](std::uint64_t want) {
        return [want](const Message& m) { EXPECT_EQ(as<Alive>(m).epoch, want); };
    };
    // Versions must satisfy 1 <= lowest <= highest, so 0,1 and 2,1 are refused while 1,255 and 3,3
    // pass. The epoch may be absent, which reads as 0, but if present it needs all 8 bytes.
    std::vector<Case> cases = {
        {"empty", {}, kEnd},
        {"incarnation cut", {0, 0, 0}, kEnd},
        {"no name", kSeq, kVarint},
        {"no address", cat({kSeq, N("a")}), kEnd},
        {"family 5", cat({kSeq, N("a"), {5}, rep(6, 0)}), kAddress},
        {"no meta length", head, kVarint},
        {"meta length cut", cat({head, {0x80}}), kVarint},
        {"meta past end", cat({head, {0x02, 'x'}}), kOverrun},
        {"meta one over limit", cat({head, lp(rep(5, 'm')), {1, 1}}), kMeta},
        {"meta at limit", cat({head, lp(rep(4, 'm')), {1, 1}}), std::nullopt,
         [](const Message& m) { EXPECT_EQ(as<Alive>(m).meta.size(), 4u); }},
        // Over the limit as well, but the length check comes first.
        {"meta past end and over limit", cat({head, {0x09, 'x', 'x'}}), kOverrun},
        {"no versions", cat({head, {0}}), kEnd},
        {"one version byte", cat({head, {0, 1}}), kEnd},
        {"versions 0,1", alive_body(N("a"), {}, {0, 1}), kVersions},
        {"versions 0,0", alive_body(N("a"), {}, {0, 0}), kVersions},
        {"versions 2,1", alive_body(N("a"), {}, {2, 1}), kVersions},
        {"versions 255,254", alive_body(N("a"), {}, {255, 254}), kVersions},
        {"versions 1,255", alive_body(N("a"), {}, {1, 255}), std::nullopt,
         [](const Message& m) {
             EXPECT_EQ(as<Alive>(m).lowest, 1);
             EXPECT_EQ(as<Alive>(m).highest, 255);
         }},
        {"versions 3,3", alive_body(N("a"), {}, {3, 3}), std::nullopt},
        {"no epoch", alive_body(), std::nullopt, epoch_is(0)},
        {"epoch", alive_body(N("a"), {}, {1, 1}, kEight), std::nullopt, epoch_is(0x0102030405060708)},
        {"epoch written as zero", alive_body(N("a"), {}, {1, 1}, rep(8, 0)), std::nullopt, epoch_is(0)},
        {"epoch then extra", alive_body(N("a"), {}, {1, 1}, cat({kEight, {0xEE}})), std::nullopt,
         epoch_is(0x0102030405060708)},
    };
    // Any partial epoch of 1 to 7 bytes ends the input early.
    for (std::size_t n = 1; n <= 7; ++n)
        cases.push_back({"epoch of " + std::to_string(n) + " bytes",
                         alive_body(N("a"), {}, {1, 1}, Buf(kEight.begin(), kEight.begin() + long(n))),
                         kEnd});
    run_table(5, cases, lim);
}

TEST(MessageDecode, AliveMetadataLimitZero) {
    // With a zero limit an empty metadata field still passes and any byte of metadata is refused.
    const Limits lim{1400, 65536, 0};
    run_table(
        5, {{"empty meta", alive_body(), std::nullopt}, {"one byte meta", alive_body(N("a"), {'m'}), kMeta}},
        lim);
}

TEST(MessageDecode, SuspectAndDeadTable) {
    for (std::uint8_t type : {6, 7}) {
        const auto epoch_is = [type](std::uint64_t want) {
            return [type, want](const Message& m) {
                EXPECT_EQ(type == 6 ? as<Suspect>(m).epoch : as<Dead>(m).epoch, want);
                EXPECT_EQ(type == 6 ? as<Suspect>(m).accuser : as<Dead>(m).accuser, "c");
            };
        };
        const Buf head = cat({kSeq, N("n"), N("c")});
        // Body is incarnation, name, accuser, then an optional 8-byte epoch; absent reads as 0,
        // and anything after the epoch is ignored.
        std::vector<Case> cases = {
            {"empty", {}, kEnd},
            {"incarnation cut", {0, 0, 0}, kEnd},
            {"exactly 4 bytes", kSeq, kVarint},
            {"no accuser", cat({kSeq, N("n")}), kVarint},
            {"accuser past end", cat({kSeq, N("n"), {0x03, 'c'}}), kOverrun},
            {"ends after accuser", head, std::nullopt, epoch_is(0)},
            {"epoch", cat({head, kEight}), std::nullopt, epoch_is(0x0102030405060708)},
            {"epoch then extra", cat({head, kEight, {1, 2, 3}}), std::nullopt, epoch_is(0x0102030405060708)},
        };
        for (std::size_t n = 1; n <= 7; ++n)
            cases.push_back({"epoch of " + std::to_string(n) + " bytes",
                             cat({head, Buf(kEight.begin(), kEight.begin() + long(n))}), kEnd});
        run_table(type, cases, kBig);
    }
}

TEST(MessageDecode, PushPullTable) {
    const Limits lim{1400, 65536, 4};
    const Buf good = alive_body();
    const auto count_is = [](std::uint32_t n, bool joining) {
        return [n, joining](const Message& m) {
            EXPECT_EQ(as<PushPull>(m).record_count(), n);
            EXPECT_EQ(as<PushPull>(m).joining, joining);
        };
    };
    // Joining must be 0 or 1 and the count a minimal varint. A count above the bytes left is
    // refused before any record is read. Each record is a length, a state from 0 to 3 and an Alive
    // body read inside that length, so a body cut short by it fails at the missing name length,
    // and each Alive rule applies inside records too.
    run_table(8,
              {
                  {"empty body", {}, kEnd},
                  {"joining 2", {2, 0}, kBool},
                  {"joining FF", {0xFF, 0}, kBool},
                  {"no count", {1}, kVarint},
                  {"count cut", {1, 0x80}, kVarint},
                  {"count not minimal", {1, 0x80, 0x00}, kVarint},
                  {"count 0", {0, 0}, std::nullopt, count_is(0, false)},
                  {"count 0, bytes after ignored", {1, 0, 0xAA, 0xBB}, std::nullopt, count_is(0, true)},
                  {"count above remaining", {0, 3, 0x01, 0x00}, kOverrun},
                  {"record length 0", {0, 1, 0x00}, kEnd},
                  {"record length cut", {0, 1, 0x80}, kVarint},
                  {"record length past end", {0, 1, 0x20, 0x00}, kOverrun},
                  {"second record missing", cat({{0, 2}, rec(0, good)}), kVarint},
                  {"state 4", cat({{0, 1}, rec(4, good)}), kState},
                  {"state FF", cat({{0, 1}, rec(0xFF, good)}), kState},
                  {"state only", {0, 1, 0x01, 0x00}, kEnd},
                  {"state 3", cat({{1, 1}, rec(3, good)}), std::nullopt, count_is(1, true)},
                  // The Alive body is read within the record length only.
                  {"body cut by record length", cat({{0, 1, 0x05, 0x00}, good}), kVarint},
                  {"record versions 0,1", cat({{0, 1}, rec(0, alive_body(N("a"), {}, {0, 1}))}), kVersions},
                  {"record meta over limit", cat({{0, 1}, rec(0, alive_body(N("a"), rep(5, 'm')))}), kMeta},
                  {"record meta past record end",
                   cat({{0, 1}, rec(0, cat({kSeq, N("a"), kAddr4, {0x04, 'm'}})), {'m', 'm', 'm', 1, 1}}),
                   kOverrun},
                  {"record epoch of 3 bytes",
                   cat({{0, 1}, rec(0, alive_body(N("a"), {}, {1, 1}, {1, 2, 3}))}), kEnd},
                  {"record address family 5",
                   cat({{0, 1}, rec(0, cat({kSeq, N("a"), {5}, rep(6, 0), {0, 1, 1}}))}), kAddress},
                  {"bad record after a good one", cat({{0, 2}, rec(1, good), rec(5, good)}), kState},
                  {"two records, bytes after ignored", cat({{0, 2}, rec(1, good), rec(2, good), {0xEE}}),
                   std::nullopt, count_is(2, false)},
              },
              lim);
}

TEST(MessageDecode, UserDirectTable) {
    // Seven bytes, one short of an epoch.
    const Buf e7(kEight.begin(), kEight.begin() + 7);
    // Body is target name, 8-byte target epoch, sender name, 8-byte sender epoch and
    // length-prefixed data; an empty body fails at the first name length.
    run_table(9,
              {
                  {"empty", {}, kVarint},
                  {"no target epoch", N("t"), kEnd},
                  {"target epoch cut", cat({N("t"), e7}), kEnd},
                  {"no sender", cat({N("t"), kEight}), kVarint},
                  {"no sender epoch", cat({N("t"), kEight, N("s")}), kEnd},
                  {"sender epoch cut", cat({N("t"), kEight, N("s"), e7}), kEnd},
                  {"no data", cat({N("t"), kEight, N("s"), kEight}), kVarint},
                  {"data past end", cat({N("t"), kEight, N("s"), kEight, {0x03, 'x'}}), kOverrun},
                  {"empty data", cat({N("t"), kEight, N("s"), kEight, {0}}), std::nullopt,
                   [](const Message& m) { EXPECT_TRUE(as<UserDirect>(m).data.empty()); }},
                  {"data, extra ignored",
                   cat({N("t"), kEight, N("s"), {0, 0, 0, 0, 0, 0, 0, 9}, {2, 'h', 'i', 0xEE}}), std::nullopt,
                   [](const Message& m) {
                       const auto& u = as<UserDirect>(m);
                       EXPECT_EQ(u.target, "t");
                       EXPECT_EQ(u.target_epoch, 0x0102030405060708u);
                       EXPECT_EQ(u.sender, "s");
                       EXPECT_EQ(u.sender_epoch, 9u);
                       EXPECT_EQ(hex(u.data), "6869");
                   }},
              },
              kBig);
}

TEST(MessageDecode, UserBroadcastTable) {
    // Body is origin name, 8-byte origin epoch, 8-byte sequence and length-prefixed data; the
    // sequence bytes end in 0x2A, so 42.
    run_table(10,
              {
                  {"empty", {}, kVarint},
                  {"no epochs", N("o"), kEnd},
                  {"only 8 of 16", cat({N("o"), kEight}), kEnd},
                  {"15 of 16", cat({N("o"), kEight, rep(7, 0)}), kEnd},
                  {"no data", cat({N("o"), kEight, kEight}), kVarint},
                  {"data past end", cat({N("o"), kEight, kEight, {0x05, 'x'}}), kOverrun},
                  {"data", cat({N("o"), kEight, rep(7, 0), {0x2A}, {1, 'z'}}), std::nullopt,
                   [](const Message& m) {
                       const auto& u = as<UserBroadcast>(m);
                       EXPECT_EQ(u.origin, "o");
                       EXPECT_EQ(u.origin_epoch, 0x0102030405060708u);
                       EXPECT_EQ(u.sequence, 42u);
                       EXPECT_EQ(hex(u.data), "7a");
                   }},
              },
              kBig);
}

TEST(MessageDecode, UnknownTypesAreNotErrors) {
    const Buf garbage = {0xFF, 0xFF, 0xFF};
    // Types outside 1 to 10 decode to an empty optional whatever the body, not to an error.
    for (int type : {0, 11, 12, 200, 255}) {
        for (const Buf& body : {Buf{}, garbage}) {
            const auto d = Message::decode(std::uint8_t(type), Bytes(body), kBig);
            ASSERT_TRUE(d.has_value()) << type;
            EXPECT_FALSE(d->has_value()) << type;
        }
    }
}

// ---- payload parsing ----

struct PCase {
    std::string what;
    Buf in;
    std::optional<Kind> err;
    // How many records the payload's count claims.
    std::uint32_t count = 0;
    // How many of those records have an unknown type.
    std::uint32_t unknown = 0;
    std::vector<std::string> known = {};  // describe() of each yielded message
};

TEST(PayloadParse, Table) {
    const Buf ack1 = {0x03, 0x04, 0, 0, 0, 1};
    const Buf nack2 = {0x04, 0x04, 0, 0, 0, 2};
    // A count of 128 needs two varint bytes, 0x80 0x01, followed by 128 records of type 0 with
    // empty bodies.
    Buf many = {0x80, 0x01};
    for (int i = 0; i < 128; ++i) many.insert(many.end(), {0x00, 0x00});
    // Each record takes at least a type and a length byte, so a count of 3 with 5 bytes left, 1
    // with 1, or 2 with 3 is refused as an overrun up front. A count of 0 gives NoMessages, a
    // fault in any record refuses the whole payload, and bytes left after the counted records give
    // TrailingBytes.
    const PCase cases[] = {
        {"empty", {}, kVarint},
        {"count 0", {0x00}, DecodeError::NoMessages},
        {"count 0 before anything else", cat({{0x00}, ack1}), DecodeError::NoMessages},
        {"count cut", {0x80}, kVarint},
        {"count not minimal", {0x81, 0x00, 0x00, 0x00}, kVarint},
        {"count 3, 5 bytes left", {0x03, 1, 2, 3, 4, 5}, kOverrun},
        {"count 1, 1 byte left", {0x01, 0x03}, kOverrun},
        {"count 2, 3 bytes left", cat({{0x02}, {0x00, 0x00, 0x00}}), kOverrun},
        {"one byte left for a record", {0x02, 0x00, 0x01, 0xAA, 0x00}, kVarint},
        {"no byte left for a record", {0x02, 0x0B, 0x02, 0xAA, 0xBB}, kEnd},
        {"body length cut", {0x01, 0x03, 0x80}, kVarint},
        {"body length not minimal", {0x01, 0x03, 0x84, 0x00, 0, 0, 0, 1}, kVarint},
        {"body length past end", {0x01, 0x03, 0x05, 0, 0, 0, 1}, kOverrun},
        {"body error propagates", {0x01, 0x03, 0x03, 0, 0, 0}, kEnd},
        {"body error in a later record", cat({{0x02}, ack1, {0x05, 0x00}}), kEnd},
        {"body error after an unknown record", {0x02, 0x00, 0x00, 0x01, 0x01, 0x00}, kEnd},
        {"type 0", {0x01, 0x00, 0x00}, std::nullopt, 1, 1},
        {"type 11 with any body", {0x01, 0x0B, 0x03, 0xFF, 0xFF, 0xFF}, std::nullopt, 1, 1},
        {"type 255", {0x01, 0xFF, 0x00}, std::nullopt, 1, 1},
        {"one trailing byte", cat({{0x01}, ack1, {0x00}}), DecodeError::TrailingBytes},
        {"trailing after an unknown record", {0x01, 0x00, 0x00, 0x00}, DecodeError::TrailingBytes},
        {"trailing record beyond the count", cat({{0x01}, ack1, nack2}), DecodeError::TrailingBytes},
        {"extra bytes inside a body",
         {0x01, 0x03, 0x06, 0, 0, 0, 9, 0xAA, 0xBB},
         std::nullopt,
         1,
         0,
         {"Ack seq=9"}},
        {"mixed known and unknown",
         cat({{0x04}, ack1, {0x00, 0x01, 0x77}, nack2, {0x0B, 0x00}}),
         std::nullopt,
         4,
         2,
         {"Ack seq=1", "Nack seq=2"}},
        {"128 unknown records", many, std::nullopt, 128, 128},
    };
    // Distinct numbers so the checks below can see the limits carried into the result.
    const Limits lim{1400, 65536, 77};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = Payload::parse(Bytes(c.in), lim);
        if (c.err) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().kind(), *c.err) << p.error().text();
            continue;
        }
        ASSERT_TRUE(p.has_value()) << p.error().text();
        EXPECT_EQ(p->count, c.count);
        EXPECT_EQ(p->unknown, c.unknown);
        EXPECT_EQ(p->limits.meta, 77u);
        EXPECT_EQ(p->limits.datagram, 1400u);
        // records must end exactly where the input ends.
        EXPECT_EQ(p->records.data() + p->records.size(), c.in.data() + c.in.size());
        std::vector<std::string> got;
        auto it = p->messages();
        while (auto m = it.next()) got.push_back(describe(*m));
        EXPECT_EQ(got, c.known);
    }
}

// Payload::parse applies the metadata limit it is given, so an Alive that
// fits one codec's limit is refused under a smaller one.
TEST(PayloadParse, MetadataLimitComesFromTheCaller) {
    // An Alive with 10 bytes of metadata: at limit 10 it passes, at 9 it is refused.
    const Buf in = cat({{0x01}, mrec(5, alive_body(N("a"), rep(10, 'm')))});
    EXPECT_TRUE(Payload::parse(Bytes(in), Limits{1400, 65536, 10}).has_value());
    const auto p = Payload::parse(Bytes(in), Limits{1400, 65536, 9});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), kMeta);
}

// ---- push-pull, both forms ----

TEST(PushPullForms, BuiltEncodedThenDecodedYieldsTheSameRecords) {
    static const std::string meta(300, 'q');  // record length needs two varint bytes
    const Record recs[] = {
        {Alive{7, "self", v4(192, 168, 1, 2, 7946), bv("k=v"), 1, 1, 0xAABBCCDD00112233}, State::Alive},
        {Alive{8, "peer-a", v6_doc(7000), {}, 1, 3, 0}, State::Suspect},
        {Alive{0, "peer-b", v4(1, 2, 3, 4, 1), bv(meta), 2, 2, 1}, State::Dead},
        {Alive{0xFFFFFFFF, "peer-c", v4(0, 0, 0, 0, 0), {}, 1, 1, 0}, State::Left},
    };
    const Message built = PushPull::from_records(true, recs);
    // Sent as a one-record payload, so the record is read back in its received form.
    const Buf payload = cat({{0x01}, encode_record(built)});

    const auto p = Payload::parse(Bytes(payload), kBig);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto it = p->messages();
    const auto got = it.next();
    ASSERT_TRUE(got.has_value());
    const auto& pp = as<PushPull>(*got);
    // What comes back is the received form, not the built one.
    EXPECT_FALSE(pp.is_built);
    EXPECT_TRUE(pp.joining);
    EXPECT_EQ(pp.record_count(), 4u);

    auto ri = pp.records();
    for (const auto& want : recs) {
        const auto r = ri.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(text(*r), text(want));
    }
    EXPECT_FALSE(ri.next().has_value());
    EXPECT_FALSE(ri.next().has_value());

    // The received form re-encodes byte for byte, and measures the same.
    EXPECT_EQ(hex(encode_record(*got)), hex(Bytes(payload).subspan(1)));
    // Both forms report the same encoded length.
    EXPECT_EQ(got->encoded_len(), built.encoded_len());
}

TEST(PushPullForms, BuiltFormIteratesItsList) {
    const Record recs[] = {
        {Alive{1, "x", v4(1, 1, 1, 1, 1), {}, 1, 1, 0}, State::Dead},
        {Alive{2, "y", v4(2, 2, 2, 2, 2), {}, 1, 1, 0}, State::Alive},
    };
    const PushPull pp = PushPull::from_records(false, recs);
    EXPECT_EQ(pp.record_count(), 2u);
    // Two passes show that records() starts a fresh walk on every call.
    for (int pass = 0; pass < 2; ++pass) {
        auto it = pp.records();
        EXPECT_EQ(text(*it.next()), text(recs[0]));
        EXPECT_EQ(text(*it.next()), text(recs[1]));
        EXPECT_FALSE(it.next().has_value());
    }
}

TEST(PushPullForms, RecordBytesAfterTheAliveBodyAreSkipped) {
    // Record 1 carries its epoch and then 3 bytes the reader does not know;
    // record 2 must still be read from where record 1's length ends.
    const Buf r1 = rec(1, alive_body(N("a"), {}, {1, 1}, cat({kEight, {0xE1, 0xE2, 0xE3}})));
    const Buf r2 = rec(2, alive_body(N("b")));
    const Buf body = cat({{0x00, 0x02}, r1, r2});
    // Type 8 is PushPull; joining 0, count 2.
    const auto d = Message::decode(8, Bytes(body), kBig);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    const auto& pp = as<PushPull>(**d);
    auto it = pp.records();
    const auto a = it.next();
    const auto b = it.next();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(it.next().has_value());
    EXPECT_EQ(a->state, State::Suspect);
    EXPECT_EQ(a->alive.name, "a");
    EXPECT_EQ(a->alive.epoch, 0x0102030405060708u);
    EXPECT_EQ(b->state, State::Dead);
    EXPECT_EQ(b->alive.name, "b");
    EXPECT_EQ(b->alive.addr, v4(10, 0, 0, 1, 7946));
    EXPECT_EQ(b->alive.epoch, 0u);
    // The received form keeps the record bytes as they came.
    EXPECT_EQ(hex(encode_body(**d)), hex(Bytes(body)));
}

TEST(PushPullForms, ZeroRecords) {
    // Joining 1, count 0, no records.
    const Buf body = {0x01, 0x00};
    const auto d = Message::decode(8, Bytes(body), kBig);
    ASSERT_TRUE(d.has_value());
    const auto& pp = as<PushPull>(**d);
    EXPECT_TRUE(pp.joining);
    EXPECT_EQ(pp.record_count(), 0u);
    auto it = pp.records();
    EXPECT_FALSE(it.next().has_value());
    EXPECT_EQ(encode_body(**d), body);
    // Built from an empty list, the message encodes to the same two bytes.
    EXPECT_EQ(encode_body(PushPull::from_records(true, {})), body);
}

// ---- property: Count sizes exactly, and every message round-trips ----

class Gen {
public:
    // mt19937 with a fixed seed, so each run draws the same sequence.
    explicit Gen(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t u32() { return rng_(); }
    std::uint64_t u64() { return std::uint64_t(rng_()) << 32 | rng_(); }
    // A modulo draw; n must not be 0.
    std::size_t below(std::size_t n) { return rng_() % n; }

    // 1 to 64 bytes of valid UTF-8, with multi-byte characters mixed in.
    std::string_view name() {
        // Length in bytes, 1 to 64; multi-byte characters are added only when they fit, so the
        // length comes out exact.
        const std::size_t len = 1 + below(64);
        std::string s;
        while (s.size() < len) {
            const std::size_t room = len - s.size();
            if (room >= 2 && below(4) == 0) s += "\xC3\xA9";
            else if (room >= 3 && below(8) == 0) s += "\xE2\x82\xAC";
            else s += char('a' + below(26));
        }
        return keep(std::move(s));
    }
    SockAddr addr() {
        if (below(2) == 0)
            return v4(std::uint8_t(u32()), std::uint8_t(u32()), std::uint8_t(u32()), std::uint8_t(u32()),
                      std::uint16_t(u32()));
        std::array<std::uint8_t, 16> ip;
        for (auto& b : ip) b = std::uint8_t(u32());
        return SockAddr::v6(ip, std::uint16_t(u32()));
    }
    // Sizes straddle the one/two/three-byte length boundaries.
    Bytes blob() {
        static const std::size_t sizes[] = {0, 1, 2, 126, 127, 128, 129, 300, 16382, 16383, 16384, 16385};
        // A third of the draws take any size below 600, the rest a boundary size from the table.
        const std::size_t n = below(3) == 0 ? below(600) : sizes[below(std::size(sizes))];
        std::string s(n, '\0');
        for (auto& c : s) c = char(u32());
        return bv(keep(std::move(s)));
    }
    // Zero half the time; otherwise the | 1 keeps the value nonzero, so the epoch is written.
    std::uint64_t epoch() { return below(2) == 0 ? 0 : u64() | 1; }
    Alive alive() {
        const std::uint8_t lo = std::uint8_t(1 + below(3));
        // lowest is 1 to 3 and highest runs from lowest up to lo + (255 - lo) = 255, so every
        // range is valid.
        return Alive{u32(), name(), addr(), blob(), lo, std::uint8_t(lo + below(256u - lo)), epoch()};
    }
    Message message(std::size_t kind) {
        switch (kind) {
            case 0: return Ping{u32(), name(), name(), addr()};
            case 1: return IndirectPing{u32(), name(), addr(), addr(), below(2) == 1};
            case 2: return Ack{u32()};
            case 3: return Nack{u32()};
            case 4: return alive();
            case 5: return Suspect{u32(), name(), name(), epoch()};
            case 6: return Dead{u32(), name(), name(), epoch()};
            case 7: {
                // Kept in records_ so the list outlives this call and the PushPull built from it.
                auto& recs = records_.emplace_back();
                const std::size_t n = below(7);
                // States 0 to 3 are the valid ones.
                for (std::size_t i = 0; i < n; ++i) recs.push_back({alive(), State(below(4))});
                return PushPull::from_records(below(2) == 1, recs);
            }
            case 8: return UserDirect{name(), u64(), name(), u64(), blob()};
            default: return UserBroadcast{name(), u64(), u64(), blob()};
        }
    }

private:
    // std::deque::emplace_back does not move the elements already held, so views handed out
    // earlier stay valid.
    std::string_view keep(std::string s) { return strings_.emplace_back(std::move(s)); }
    std::mt19937 rng_;
    std::deque<std::string> strings_;
    std::deque<std::vector<Record>> records_;
};

TEST(MessageProperty, CountSizesExactlyAndEveryMessageRoundTrips) {
    Gen g(20240611);
    for (int i = 0; i < 3000; ++i) {
        // i % 10 cycles through every kind in turn.
        const Message m = g.message(std::size_t(i) % 10);
        SCOPED_TRACE(describe(m).substr(0, 200));
        const Buf body = encode_body(m);
        // Count starts at 1000, so its total must be 1000 plus the body size.
        Count c(1000);
        m.put_body(c);
        ASSERT_EQ(c.total(), 1000 + body.size());
        ASSERT_EQ(m.body_len(), body.size());

        const Buf record = encode_record(m);
        ASSERT_EQ(m.encoded_len(), record.size());
        ASSERT_EQ(record[0], m.type_byte());
        // The body must be the tail of the record, after type and length.
        ASSERT_EQ(Buf(record.end() - long(body.size()), record.end()), body);

        const auto d = Message::decode(m.type_byte(), Bytes(body), kBig);
        ASSERT_TRUE(d.has_value()) << d.error().text();
        ASSERT_TRUE(d->has_value());
        ASSERT_EQ(describe(**d), describe(m));
        ASSERT_EQ(encode_body(**d), body);
    }
}

// One to `most` random messages, and the payload that carries them.
std::vector<Message> random_payload(Gen& g, std::size_t most, Buf& payload) {
    std::vector<Message> msgs;
    // Between 1 and `most` messages.
    const std::size_t n = 1 + g.below(most);
    for (std::size_t k = 0; k < n; ++k) msgs.push_back(g.message(g.below(10)));
    Writer w(payload);
    w.put_varint(std::uint32_t(n));
    for (const auto& m : msgs) put_message(w, m);
    return msgs;
}

TEST(MessageProperty, RandomPayloadsParseAndWalkInOrder) {
    Gen g(99);
    for (int i = 0; i < 300; ++i) {
        Buf payload;
        const std::vector<Message> msgs = random_payload(g, 20, payload);
        const std::size_t n = msgs.size();
        // One byte for the count, since n is at most 20.
        std::uint64_t expect_len = 1;
        for (const auto& m : msgs) expect_len += m.encoded_len();
        ASSERT_EQ(payload.size(), expect_len);
        const auto p = Payload::parse(Bytes(payload), kBig);
        ASSERT_TRUE(p.has_value()) << p.error().text();
        ASSERT_EQ(p->count, n);
        ASSERT_EQ(p->unknown, 0u);
        auto it = p->messages();
        for (const auto& m : msgs) {
            const auto got = it.next();
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(describe(*got), describe(m));
        }
        ASSERT_FALSE(it.next().has_value());
    }
}

// A reader's keep: what the walk gives is the kept kinds up to where keeping
// stopped (after the first message of a last kind, or at the first one the
// full room had no place for), then every known message after it; the room
// never passes its bound; and every record is still checked.
TEST(PayloadKeep, WalkGivesTheKeptKindsThenEverythingAfterWhereKeepingStopped) {
    Gen g(7);
    for (int i = 0; i < 400; ++i) {
        Buf payload;
        const std::vector<Message> msgs = random_payload(g, 24, payload);
        const std::size_t n = msgs.size();
        std::vector<Message> room;
        // Two random kind masks within Keep::ALL, the second 0 half the time, and a room bound of
        // 0, 1, 3, 9 or 1024.
        Keep keep{&room, std::uint16_t(g.u32() & Keep::ALL),
                  std::uint16_t(g.below(2) ? g.u32() & Keep::ALL : 0),
                  std::size_t(std::array{0, 1, 3, 9, 1024}[g.below(5)])};
        std::vector<std::uint8_t> types;
        for (const auto& m : msgs) types.push_back(m.type_byte());
        // The expected order and kept count come from kept_walk over the type bytes alone.
        const auto plan = vostrel_test::kept_walk(types, keep, keep.most);
        std::vector<std::string> want;
        for (const std::size_t k : plan.order) want.push_back(describe(msgs[k]));
        const auto p = Payload::parse(Bytes(payload), kBig, &keep);
        ASSERT_TRUE(p.has_value()) << p.error().text();
        EXPECT_EQ(p->kept.size(), plan.kept);
        // The room never grows past its bound.
        EXPECT_LE(room.size(), keep.most);
        std::vector<std::string> got;
        Walk walk(*p);
        while (const Message* m = walk.next()) got.push_back(describe(*m));
        ASSERT_EQ(got, want) << i;

        // A broken last record refuses the packet, wherever keeping stopped.
        Buf broken = payload;
        // The count grows by one and an Alive record (type 5, length 2, two zero bytes) is
        // appended; its incarnation is cut, so parsing must end with EndOfInput.
        broken[0] = std::uint8_t(n + 1);
        broken.insert(broken.end(), {5, 2, 0, 0});
        const auto bad = Payload::parse(Bytes(broken), kBig, &keep);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), kEnd);
    }
}

// Many small messages of which the reader acts on the first: one is kept,
// whatever the count, and the room stays as it was.
TEST(PayloadKeep, ManyStatesAfterTheOneActedOnAreCheckedNotKept) {
    // 200000 needs a three-byte varint count.
    const std::uint32_t n = 200000;
    Buf payload;
    Writer w(payload);
    w.put_varint(n);
    // Each record is PushPull type 8, length 2, joining 0, count 0.
    for (std::uint32_t i = 0; i < n; ++i) payload.insert(payload.end(), {8, 2, 0, 0});
    // The room starts with 4 entries and must still have 4 after the parse.
    std::vector<Message> room(4);
    const Keep keep{&room, Keep::bit(8), Keep::bit(8), 1024};
    const auto p = Payload::parse(Bytes(payload), kBig, &keep);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->kept.size(), 1u);
    // rest_count counts the messages after the kept one.
    EXPECT_EQ(p->rest_count, n - 1);
    EXPECT_EQ(room.size(), 4u);
    // The last record's count becomes 1 with no bytes left for it, so it overruns.
    payload.back() = 1;  // the last state announces a record it lacks
    EXPECT_EQ(Payload::parse(Bytes(payload), kBig, &keep).error().kind(), kOverrun);
}

// The engine's path and the plain walk over payloads with a byte changed,
// cut, doubled or inserted: the same verdict, the same refusal, and the
// engine's walk the plain one's messages less those the keep leaves out.
// One room serves every parse, as the engine's does.
TEST(PayloadKeep, KeptRoomPathAndPlainWalkAgreeOnMutatedPayloads) {
    Gen g(31337);
    // One room is reused by every parse below.
    std::vector<Message> room;
    std::size_t accepted = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        Buf payload;
        (void)random_payload(g, 12, payload);
        for (int j = 0; j < 40; ++j) {
            Buf b = payload;
            const std::size_t at = g.below(b.size());
            // The mutations are: overwrite a byte, flip one bit, cut after `at`, insert a byte, or
            // duplicate up to 8 bytes in place.
            switch (g.below(5)) {
                case 0: b[at] = std::uint8_t(g.u32()); break;
                case 1: b[at] ^= std::uint8_t(1u << g.below(8)); break;
                // Resizing to at + 1 keeps at least one byte.
                case 2: b.resize(at + 1); break;
                case 3: b.insert(b.begin() + long(at), std::uint8_t(g.u32())); break;
                default: {
                    const std::size_t len = std::min<std::size_t>(1 + g.below(8), b.size() - at);
                    const Buf part(b.begin() + long(at), b.begin() + long(at + len));
                    b.insert(b.begin() + long(at), part.begin(), part.end());
                }
            }
            const Keep keep{&room, std::uint16_t(g.u32() & Keep::ALL),
                            std::uint16_t(g.below(2) ? g.u32() & Keep::ALL : 0),
                            std::size_t(std::array{0, 1, 3, 9, 1024}[g.below(5)])};
            // The metadata limit is 0, 16 or 1 << 24, so the limit check fires on some payloads
            // and not others.
            const Limits limits{1400, 1 << 20, std::array<std::uint64_t, 3>{0, 16, 1 << 24}[g.below(3)]};
            // paths_disagree returns an empty text when both paths agree, and a reason otherwise.
            const std::string why = vostrel_test::paths_disagree(Bytes(b), limits, keep);
            ASSERT_EQ(why, "") << "payload " << i << " mutation " << j << ", " << b.size() << " bytes from "
                               << hex(Bytes(b).first(std::min<std::size_t>(b.size(), 64)));
            (Payload::parse(Bytes(b), limits) ? accepted : refused) += 1;
        }
    }
    // Both verdicts were weighed often enough to mean something.
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 1000u);
}

// ---- parsing and walking allocate nothing ----

TEST(MessageAlloc, ParsingAndWalkingAFullPayloadAllocatesNothing) {
    // Static so the strings that bv views outlive the messages.
    static const std::string meta(40, 'm');
    static const std::string data(120, 'u');
    const Record recs[] = {
        {Alive{1, "node-0001", v4(10, 0, 0, 1, 7946), bv(meta), 1, 1, 11}, State::Alive},
        {Alive{2, "node-0002", v6_doc(7946), {}, 1, 1, 0}, State::Suspect},
        {Alive{3, "node-0003", v4(10, 0, 0, 3, 7946), bv(meta), 1, 1, 33}, State::Dead},
        {Alive{4, "node-0004", v4(10, 0, 0, 4, 7946), {}, 1, 1, 0}, State::Left},
    };
    const std::vector<Message> msgs = {
        PushPull::from_records(false, recs),
        Ping{1, "node-0002", "node-0001", v4(10, 0, 0, 1, 7946)},
        IndirectPing{2, "node-0003", v4(10, 0, 0, 3, 7946), v6_doc(7946), true},
        Ack{3},
        Nack{4},
        Alive{5, "node-0005", v4(10, 0, 0, 5, 7946), bv(meta), 1, 1, 55},
        Suspect{6, "node-0006", "node-0001", 66},
        Dead{7, "node-0007", "node-0001", 0},
        UserDirect{"node-0002", 1, "node-0001", 2, bv(data)},
        UserBroadcast{"node-0001", 2, 9, bv(data)},
    };
    std::vector<Message> chosen;
    std::uint64_t total = 0;
    // The push-pull once, then the other kinds round-robin until the
    // payload is full.
    for (std::size_t k = 0; k < 1000; ++k) {
        // The first ten picks are every message in order; after that 1 + k % 9 cycles through the
        // other kinds, never the push-pull at index 0.
        const Message& m = msgs[k < msgs.size() ? k : 1 + k % (msgs.size() - 1)];
        // Stopping at 1398 leaves room for a count varint of up to two bytes, so the payload stays
        // within 1400.
        if (total + m.encoded_len() > 1398) break;
        total += m.encoded_len();
        chosen.push_back(m);
    }
    Buf payload;
    Writer w(payload);
    w.put_varint(std::uint32_t(chosen.size()));
    for (const auto& m : chosen) put_message(w, m);
    ASSERT_GE(payload.size(), 1300u);
    ASSERT_LE(payload.size(), 1400u);

    bool parsed = false;
    std::size_t seen = 0, records = 0, name_bytes = 0;
    // Only allocations made while scope is alive are counted.
    std::size_t allocations = 0;
    {
        const vostrel_test::AllocationCount scope;
        const auto p = Payload::parse(Bytes(payload), kBig);
        if (p) {
            parsed = true;
            auto it = p->messages();
            while (auto m = it.next()) {
                ++seen;
                // Cast to the variant pointer so get_if can test for PushPull without throwing.
                if (const auto* pp = std::get_if<PushPull>(static_cast<const MessageVariant*>(&*m))) {
                    auto ri = pp->records();
                    while (auto r = ri.next()) {
                        ++records;
                        name_bytes += r->alive.name.size() + r->alive.meta.size();
                    }
                }
            }
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(seen, chosen.size());
    EXPECT_EQ(records, 4u);
    // Four names of 9 bytes, plus the two records that carry 40 bytes of metadata.
    EXPECT_EQ(name_bytes, 4 * 9 + 2 * 40u);
}

}  // namespace
