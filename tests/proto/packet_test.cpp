/*
 * Exercises the packet codec end to end: sealing message lists into datagram or stream packets,
 * opening them either in place or into a separate buffer, and refusing damaged, mismatched or
 * oversized input with a specific error. Keyed packets carry a 4-byte header, a big-endian key id,
 * a nonce, the ciphertext and a 16-byte tag, 48 bytes of overhead in all. Plaintext packets carry
 * the header and 8 bytes of the label's BLAKE3 hash, 12 bytes in all. Helpers build deterministic
 * keys, nonces and payloads of exact sizes, and describe() turns messages into text so that
 * decoded payloads can be compared with what was sent. Table-driven tests pin down the order in
 * which open, the header check, create and seal report failures, and a last test replays packets
 * from a vectors file byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/blake3.hpp"
#include "proto/packet.hpp"

namespace {

using namespace vostrel_proto::packet;
using namespace vostrel_proto::message;
using vostrel_platform::SockAddr;
namespace blake3 = vostrel_platform::blake3;
namespace wire = vostrel_proto::wire;
using Buf = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- helpers

Key key_of(std::uint8_t start) {
    // Byte i is start + 7*i modulo 256, so key_of(1) begins 1, 8, 15 and different starts give
    // different keys.
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
    return Key::from_bytes(b);
}

Nonce nonce_of(std::uint8_t seed) {
    // Byte i is seed*31 + i modulo 256, so nonce_of(1) runs 31, 32, 33 and a different seed shifts
    // the whole sequence.
    Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return n;
}

// Datagram limit, stream limit, and the metadata limit that seal enforces as MetaTooLarge; the
// last test in the sealing section shows this with a limit of 8.
const Limits LIMITS{1400, 65536, 512};

// Throws instead of returning the error so tests can build codecs inline; the ring is handed to
// Security::keyed in the order given.
Codec keyed(std::vector<Key> ring, std::string_view label = "prod", Limits limits = LIMITS) {
    auto c = Codec::create(label, limits, Security::keyed(std::move(ring)));
    if (!c) throw std::runtime_error("codec refused");
    return std::move(*c);
}
// Single-key convenience over the ring overload.
Codec keyed(const Key& k, std::string_view label = "prod", Limits limits = LIMITS) {
    return keyed(std::vector<Key>{k}, label, limits);
}
// Same as keyed() but with no encryption, so packets carry the label hash instead of a key id and
// nonce.
Codec plain(std::string_view label = "prod", Limits limits = LIMITS) {
    auto c = Codec::create(label, limits, Security::plaintext());
    if (!c) throw std::runtime_error("codec refused");
    return std::move(*c);
}

// Counts the bytes a varint of v takes at seven bits per byte: 0..127 take 1 and 128..16383 take
// 2. It only measures and does not encode.
std::size_t vsize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// A UserBroadcast from "n" that makes a payload of exactly `size` bytes,
// sized by hand from the layout: count, type, body length, then the body of
// name (2), two u64 and the length-prefixed data.
Message broadcast_filling(std::size_t size, Buf& data) {
    // Tries each data length d from 0 upward until the total matches. Example: a size of 52 needs
    // a 49-byte body behind a 1-byte count, type and length (1+1+1+49), so vsize(d)+d = 31 and d =
    // 30. A size of 252 has a 2-byte body length, so the body is 248 and d = 228.
    for (std::size_t d = 0; d < size; ++d) {
        const std::size_t body = 2 + 16 + vsize(d) + d;
        // Some sizes have no match because a varint grows by a byte at 128. A body of 127 totals
        // 130 and a body of 128 totals 132, so 131 is skipped, and the loop can end at the throw.
        if (1 + 1 + vsize(body) + body == size) {
            // The caller owns the data buffer because the broadcast views these bytes, so the
            // buffer must outlive the returned message.
            data.assign(d, 0x5A);
            return UserBroadcast{"n", 1, 2, data};
        }
    }
    throw std::runtime_error("no broadcast fills that size");
}

std::string hex(std::span<const std::uint8_t> b) {
    // Lowercase, two digits per byte; the 3-byte scratch holds both digits and the terminating NUL
    // that snprintf writes.
    std::string s;
    char x[3];
    for (auto v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

Buf unhex(std::string_view s) {
    // Reads pairs of characters as hex bytes. A trailing odd character is dropped, and std::stoi
    // throws if a pair does not start with a hex digit.
    Buf b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
}

std::string alive_text(const Alive& a) {
    // Prints incarnation, name, address, metadata as hex, the two version bytes and the epoch. The
    // int casts make the versions print as numbers rather than characters.
    std::ostringstream o;
    o << a.incarnation << ' ' << a.name << ' ' << a.addr.to_string() << ' ' << hex(a.meta) << ' '
      << int(a.lowest) << ' ' << int(a.highest) << ' ' << a.epoch;
    return o.str();
}

// The fields of the kinds these tests send, written out for comparison.
std::string describe(const Message& m) {
    // Kinds not spelled out below fall back to their type byte, so a difference in kind still
    // shows up when lists are compared.
    std::ostringstream o;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Ping>) {
                o << "ping " << v.seq << ' ' << v.target << ' ' << v.sender << ' '
                  << v.sender_addr.to_string();
            } else if constexpr (std::is_same_v<T, Ack>) {
                o << "ack " << v.seq;
            } else if constexpr (std::is_same_v<T, Nack>) {
                o << "nack " << v.seq;
            } else if constexpr (std::is_same_v<T, Alive>) {
                o << "alive " << alive_text(v);
            } else if constexpr (std::is_same_v<T, PushPull>) {
                // Records are read through the iterator, which works both for a push-pull built
                // from records and for one decoded from a received packet.
                o << "pushpull " << v.joining;
                auto it = v.records();
                while (auto r = it.next()) o << " [" << int(r->state) << ' ' << alive_text(r->alive) << ']';
            } else if constexpr (std::is_same_v<T, UserBroadcast>) {
                o << "broadcast " << v.origin << ' ' << v.origin_epoch << ' ' << v.sequence << ' '
                  << hex(v.data);
            } else {
                o << "kind " << int(m.type_byte());
            }
        },
        static_cast<const MessageVariant&>(m));
    return o.str();
}

std::vector<std::string> describe_all(std::span<const Message> ms) {
    // Text of each message in order, for comparing sent lists with decoded ones.
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(describe(m));
    return out;
}

std::vector<std::string> describe_all(const Payload& p) {
    // Walks a decoded payload through its message iterator until next() comes back empty.
    std::vector<std::string> out;
    auto it = p.messages();
    while (auto m = it.next()) out.push_back(describe(*m));
    return out;
}

Buf sealed(const Codec& c, bool stream, std::span<const Message> ms, const Nonce& n = nonce_of(1)) {
    // Seals into a fresh buffer and throws on refusal. The default nonce is evaluated per call, so
    // every sealed() without an explicit nonce uses nonce_of(1).
    Buf out;
    auto r = c.seal(stream, ms, n, out);
    if (!r) throw std::runtime_error("seal refused");
    return out;
}

std::optional<DecodeError> open_error(const Codec& c, bool stream, Buf packet) {
    // The packet is taken by value because in-place open may rewrite it. Returns nullopt when the
    // open succeeds.
    auto r = c.open(stream, packet);
    if (r) return std::nullopt;
    return r.error();
}

// One address per family, so Ping, Alive and push-pull records cover both the IPv4 and the IPv6
// encoding.
const SockAddr ADDR4 = SockAddr::v4({10, 0, 0, 1}, 7946);
const SockAddr ADDR6 = SockAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7947);
const std::uint8_t META[] = {1, 'k', 1, 'v'};
// Two records in different states, one with metadata and a 1..1 version range, the other with
// empty metadata and a 1..3 range.
const Record RECORDS[] = {
    {Alive{1, "dora", ADDR4, META, 1, 1, 5}, State::Alive},
    {Alive{2, "emil", ADDR6, {}, 1, 3, 0}, State::Suspect},
};
const std::uint8_t DATA[] = {0, 1, 2, 0xFE, 0xFF};

std::vector<Message> sample_messages() {
    // Five kinds (ping, ack, alive, a push-pull built from RECORDS, and a broadcast whose data
    // includes 0xFE and 0xFF), so each round trip covers all of these encoders at once.
    return {
        Ping{42, "bob", "alice", ADDR4},          Ack{7},
        Alive{3, "carol", ADDR6, META, 1, 1, 99}, PushPull::from_records(true, RECORDS),
        UserBroadcast{"carol", 5, 6, DATA},
    };
}

// ---------------------------------------------------------------- round trips

TEST(PacketRoundTrip, BothModesAndBothKinds) {
    const auto msgs = sample_messages();
    const Key k = key_of(1);
    const Nonce n = nonce_of(9);
    // Every combination of plaintext or keyed codec with datagram or stream mode.
    for (bool is_keyed : {false, true}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(is_keyed ? "keyed " : "plaintext ") + (stream ? "stream" : "datagram"));
            const Codec c = is_keyed ? keyed(k) : plain();
            // The pre-filled bytes show that seal appends after existing content and leaves it
            // alone.
            Buf out = {'x', 'y', 'z'};
            ASSERT_TRUE(c.seal(stream, msgs, n, out).has_value());
            ASSERT_EQ(Buf(out.begin(), out.begin() + 3), (Buf{'x', 'y', 'z'}));
            Buf packet(out.begin() + 3, out.end());

            // Header fields where the layout puts them.
            ASSERT_GE(packet.size(), c.overhead());
            // Magic 0x76 0x6F and version 1. In the flags byte, bit 0 marks a keyed packet and bit
            // 1 a stream packet, so a keyed stream packet has 0x03.
            EXPECT_EQ(packet[0], 0x76);
            EXPECT_EQ(packet[1], 0x6F);
            EXPECT_EQ(packet[2], 1);
            EXPECT_EQ(packet[3], (is_keyed ? 1 : 0) | (stream ? 2 : 0));
            if (is_keyed) {
                // Bytes 4..7 hold the key id most-significant byte first, and bytes 8..31 hold the
                // nonce passed to seal.
                const std::uint32_t id = k.id().value;
                EXPECT_EQ(Buf(packet.begin() + 4, packet.begin() + 8),
                          (Buf{std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8),
                               std::uint8_t(id)}));
                EXPECT_EQ(Buf(packet.begin() + 8, packet.begin() + 32), Buf(n.begin(), n.end()));
            } else {
                // Plaintext packets carry the first 8 bytes of the label's BLAKE3 hash at bytes
                // 4..11.
                const auto h = blake3::hash(wire::as_bytes("prod"));
                EXPECT_EQ(Buf(packet.begin() + 4, packet.begin() + 12), Buf(h.begin(), h.begin() + 8));
            }

            // In-place open: for keyed packets it decrypts inside the buffer, which is why packet
            // is a mutable copy.
            auto opened = c.open(stream, packet);
            ASSERT_TRUE(opened.has_value()) << opened.error().text();
            EXPECT_EQ(opened->count, msgs.size());
            EXPECT_EQ(opened->unknown, 0u);
            EXPECT_EQ(describe_all(*opened), describe_all(msgs));
            // The payload is a view into the packet buffer.
            EXPECT_GE(opened->records.data(), packet.data());
            EXPECT_LE(opened->records.data() + opened->records.size(), packet.data() + packet.size());

            // Out of place the received bytes stay sealed; a keyed payload
            // is a view into the output, a plaintext one into the packet.
            const Buf received(out.begin() + 3, out.end());
            // The junk in plain_out is gone after a keyed open, which shows that the output is
            // replaced and not appended to.
            Buf plain_out = {9, 9};
            auto apart = c.open(stream, std::span<const std::uint8_t>(received), plain_out);
            ASSERT_TRUE(apart.has_value()) << apart.error().text();
            EXPECT_EQ(describe_all(*apart), describe_all(msgs));
            // Only a keyed open needs the output buffer; a plaintext payload is viewed straight
            // from the received bytes.
            const Buf& home = is_keyed ? plain_out : received;
            EXPECT_GE(apart->records.data(), home.data());
            EXPECT_LE(apart->records.data() + apart->records.size(), home.data() + home.size());
            if (is_keyed) {
                // The plaintext is the packet minus 32 bytes of header, id and nonce and the
                // 16-byte tag.
                EXPECT_EQ(plain_out.size(), received.size() - 48);
                EXPECT_EQ(plain_out, Buf(packet.begin() + 32, packet.end() - 16));
            }
        }
    }
}

TEST(PacketRoundTrip, KeyedOpenLeavesThePlaintextInPlace) {
    const auto msgs = sample_messages();
    const Buf clear = sealed(plain(), false, msgs);
    Buf packet = sealed(keyed(key_of(1)), false, msgs);
    // Keyed sealing swaps the 12-byte plaintext overhead for 48 bytes, so the keyed packet is 36
    // bytes longer and its ciphertext has the same length as the plaintext payload.
    ASSERT_EQ(packet.size(), clear.size() - 12 + 48);
    const Buf ciphertext(packet.begin() + 32, packet.end() - 16);
    EXPECT_NE(ciphertext, Buf(clear.begin() + 12, clear.end()));
    ASSERT_TRUE(keyed(key_of(1)).open(false, packet).has_value());
    // After an in-place open, the bytes between the nonce and the tag are the same payload the
    // plaintext codec wrote after its 12-byte header.
    EXPECT_EQ(Buf(packet.begin() + 32, packet.end() - 16), Buf(clear.begin() + 12, clear.end()));
}

TEST(PacketRoundTrip, PlaintextIgnoresTheNonce) {
    const auto msgs = sample_messages();
    const Codec c = plain();
    // The nonce only enters keyed packets: plaintext output is identical for two nonces, while
    // keyed output differs.
    EXPECT_EQ(sealed(c, false, msgs, nonce_of(1)), sealed(c, false, msgs, nonce_of(2)));
    const Codec k = keyed(key_of(1));
    EXPECT_NE(sealed(k, false, msgs, nonce_of(1)), sealed(k, false, msgs, nonce_of(2)));
}

// ---------------------------------------------------------------- refusals

TEST(PacketRefusal, OtherClusterLabel) {
    // A keyed packet holds no label bytes, yet a different label, including an empty one, fails
    // authentication, so the label takes part in the keyed check. Plaintext packets compare the
    // stored label hash directly.
    const auto msgs = sample_messages();
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "datagram");
        EXPECT_EQ(
            open_error(keyed(key_of(1), "prod2"), stream, sealed(keyed(key_of(1), "prod"), stream, msgs)),
            DecodeError(DecodeError::AuthenticationFailed));
        EXPECT_EQ(open_error(keyed(key_of(1), ""), stream, sealed(keyed(key_of(1), "prod"), stream, msgs)),
                  DecodeError(DecodeError::AuthenticationFailed));
        EXPECT_EQ(open_error(plain("prod2"), stream, sealed(plain("prod"), stream, msgs)),
                  DecodeError(DecodeError::LabelHashMismatch));
    }
}

TEST(PacketRefusal, ModeAndKindMismatches) {
    // Each codec refuses the other's encryption flag, and each mode refuses a packet sealed for
    // the other mode, in both directions.
    const auto msgs = sample_messages();
    const Codec k = keyed(key_of(1));
    const Codec p = plain();
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "datagram");
        EXPECT_EQ(open_error(k, stream, sealed(p, stream, msgs)),
                  DecodeError(DecodeError::EncryptionMismatch));
        EXPECT_EQ(open_error(p, stream, sealed(k, stream, msgs)),
                  DecodeError(DecodeError::EncryptionMismatch));
        EXPECT_EQ(open_error(k, !stream, sealed(k, stream, msgs)),
                  DecodeError(DecodeError::StreamFlagMismatch));
        EXPECT_EQ(open_error(p, !stream, sealed(p, stream, msgs)),
                  DecodeError(DecodeError::StreamFlagMismatch));
    }
}

// One table of damaged packets. Both base packets are exactly the datagram
// limit long; each row names the first failure in the order open checks.
TEST(PacketRefusal, DamagedPackets) {
    // Both the datagram and stream limits are 300. A 252-byte payload (d = 228) fills a keyed
    // packet exactly, and a 288-byte payload (d = 264) fills a plaintext one.
    const Limits limits{300, 300, 64};
    Buf fill_data;
    const Message fill[] = {broadcast_filling(300 - 48, fill_data)};
    const Codec k = keyed(key_of(1), "prod", limits);
    const Buf keyed_base = sealed(k, false, fill);
    Buf fill_plain_data;
    const Message fill_plain[] = {broadcast_filling(300 - 12, fill_plain_data)};
    const Codec p = plain("prod", limits);
    const Buf plain_base = sealed(p, false, fill_plain);
    ASSERT_EQ(keyed_base.size(), 300u);
    ASSERT_EQ(plain_base.size(), 300u);

    using Mutate = std::function<void(Buf&)>;
    // Each mutator damages a private copy of the base packet: flip toggles bit 0 of one byte, set
    // overwrites a byte, cut truncates to a length and cut_last drops trailing bytes.
    auto flip = [](std::size_t at) { return Mutate([at](Buf& b) { b[at] ^= 0x01; }); };
    auto set = [](std::size_t at, std::uint8_t v) { return Mutate([at, v](Buf& b) { b[at] = v; }); };
    auto cut = [](std::size_t len) { return Mutate([len](Buf& b) { b.resize(len); }); };
    auto cut_last = [](std::size_t n) { return Mutate([n](Buf& b) { b.resize(b.size() - n); }); };
    const Mutate none = [](Buf&) {};
    const Mutate grow = [](Buf& b) { b.push_back(0); };
    // 301 bytes that are not a packet at all still report PacketTooLarge, so the size check runs
    // before any parsing.
    const Mutate garbage_over = [](Buf& b) { b.assign(301, 0xAA); };

    const std::uint32_t id = key_of(1).id().value;
    // Flipping packet byte 4+i flips bit 0 of byte i of the big-endian id. Byte 4 therefore gives
    // id ^ 0x01000000 and byte 7 gives id ^ 0x01.
    auto id_with = [&](int byte) { return id ^ (0x01u << (8 * (3 - byte))); };
    using E = DecodeError;
    // An empty expectation means the row must open.
    const std::optional<E> ok;
    struct Row {
        const char* name;
        bool is_keyed;
        Mutate mutate;
        std::optional<E> expected;
    };
    // Rows follow open's order: size over the limit, fewer than 4 bytes, magic, version, reserved
    // flag bits, stream bit, encryption bit, shorter than the overhead, then key id or label hash,
    // then authentication or payload parsing. A keyed packet of exactly 48 bytes passes the length
    // check and fails only authentication. A plaintext packet cut to 12 bytes has no count varint
    // left to read.
    const Row rows[] = {
        {"keyed, exactly at the limit", true, none, ok},
        {"keyed, one byte over the limit", true, grow, E::PacketTooLarge},
        {"garbage one byte over the limit", true, garbage_over, E::PacketTooLarge},
        {"keyed, empty", true, cut(0), E::EndOfInput},
        {"keyed, 3 bytes", true, cut(3), E::EndOfInput},
        {"magic byte 0", true, flip(0), E::BadMagic},
        {"magic byte 1", true, flip(1), E::BadMagic},
        {"version 0", true, set(2, 0), E::unsupported_version(0)},
        {"version 2", true, set(2, 2), E::unsupported_version(2)},
        {"flags 0x05", true, set(3, 0x05), E::ReservedFlags},
        {"flags 0x81", true, set(3, 0x81), E::ReservedFlags},
        {"stream bit set", true, set(3, 0x03), E::StreamFlagMismatch},
        {"encrypted bit clear", true, set(3, 0x00), E::EncryptionMismatch},
        {"keyed, header only", true, cut(4), E::EndOfInput},
        {"keyed, cut in the nonce", true, cut(20), E::EndOfInput},
        {"keyed, cut after the nonce", true, cut(32), E::EndOfInput},
        {"keyed, one byte short of the overhead", true, cut(47), E::EndOfInput},
        {"key id byte 4", true, flip(4), E::unknown_key_id(id_with(0))},
        {"key id byte 7", true, flip(7), E::unknown_key_id(id_with(3))},
        {"nonce byte 8", true, flip(8), E::AuthenticationFailed},
        {"nonce byte 19", true, flip(19), E::AuthenticationFailed},
        {"nonce byte 31", true, flip(31), E::AuthenticationFailed},
        {"first ciphertext byte", true, flip(32), E::AuthenticationFailed},
        {"middle ciphertext byte", true, flip(150), E::AuthenticationFailed},
        {"last ciphertext byte", true, flip(300 - 17), E::AuthenticationFailed},
        {"first tag byte", true, flip(300 - 16), E::AuthenticationFailed},
        {"last tag byte", true, flip(299), E::AuthenticationFailed},
        {"keyed, header and tag only", true, cut(48), E::AuthenticationFailed},
        {"keyed, tag cut off", true, cut_last(16), E::AuthenticationFailed},
        {"keyed, last byte cut off", true, cut_last(1), E::AuthenticationFailed},
        {"plain, exactly at the limit", false, none, ok},
        {"plain, one byte over the limit", false, grow, E::PacketTooLarge},
        {"plain, 3 bytes", false, cut(3), E::EndOfInput},
        {"plain, magic", false, flip(0), E::BadMagic},
        {"plain, version 2", false, set(2, 2), E::unsupported_version(2)},
        {"plain, flags 0x04", false, set(3, 0x04), E::ReservedFlags},
        {"plain, stream bit set", false, set(3, 0x02), E::StreamFlagMismatch},
        {"plain, encrypted bit set", false, set(3, 0x01), E::EncryptionMismatch},
        {"plain, cut in the label hash", false, cut(11), E::EndOfInput},
        {"label hash byte 4", false, flip(4), E::LabelHashMismatch},
        {"label hash byte 11", false, flip(11), E::LabelHashMismatch},
        {"plain, no payload", false, cut(12), E::MalformedVarint},
        {"plain, message count 0", false, set(12, 0), E::NoMessages},
        {"plain, last byte cut off", false, cut_last(1), E::LengthOverrun},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy of the right base for every row, so damage never carries over.
        Buf packet = r.is_keyed ? keyed_base : plain_base;
        r.mutate(packet);
        // before holds the damaged bytes and serves both as read-only input and as the reference
        // for the unchanged check.
        const Buf before = packet;
        // Out of place: the same verdict, from bytes it cannot write.
        Buf scratch;
        // The out-of-place open reads bytes it cannot write, and it must reach the same verdict as
        // the in-place open below.
        auto apart = (r.is_keyed ? k : p).open(false, std::span<const std::uint8_t>(before), scratch);
        EXPECT_EQ(apart.has_value(), !r.expected);
        if (r.expected && !apart) {
            EXPECT_EQ(apart.error(), *r.expected) << apart.error().text();
        }
        auto opened = (r.is_keyed ? k : p).open(false, packet);
        if (!r.expected) {
            EXPECT_TRUE(opened.has_value()) << opened.error().text();
            continue;
        }
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), *r.expected) << opened.error().text();
        // A refused in-place open must leave the buffer exactly as it was, even when
        // authentication failed after decryption was possible.
        EXPECT_EQ(packet, before) << "a refused packet was changed";
    }
}

// ---------------------------------------------------------------- ring and open

TEST(PacketRing, InstalledButNotPrimaryOpensAndRemovedIsUnknown) {
    const Key a = key_of(1), b = key_of(2);
    const auto msgs = sample_messages();
    // b is installed behind a, and a packet sealed by b alone still opens through the ring.
    Codec ring = keyed(std::vector<Key>{a, b});
    const Buf by_b = sealed(keyed(b), false, msgs);
    ASSERT_EQ(open_error(ring, false, by_b), std::nullopt);
    ASSERT_TRUE(ring.remove_key(b).has_value());
    // Once b is removed, its id no longer matches any ring entry, and the error carries that id.
    EXPECT_EQ(open_error(ring, false, by_b), DecodeError::unknown_key_id(b.id().value));

    // After use_key the new primary seals.
    ASSERT_TRUE(ring.install_key(b).has_value());
    ASSERT_TRUE(ring.use_key(b).has_value());
    const Buf now = sealed(ring, false, msgs);
    EXPECT_EQ(open_error(keyed(b), false, now), std::nullopt);
    // A codec holding only a sees b's id as unknown, which shows the ring now seals with b.
    EXPECT_EQ(open_error(keyed(a), false, now), DecodeError::unknown_key_id(b.id().value));
}

// Two keys whose ids collide, found by a birthday search over counter keys.
struct CollidingKeys {
    Key first;
    Key second;
};

// Ids are taken here as the first four hash bytes read big-endian, and the test below asserts that
// they equal the codec's ids. A 32-bit id is expected to collide after roughly 2^16 draws, and the
// function-local static runs the search once for every caller.
const CollidingKeys& colliding_keys() {
    static const CollidingKeys found = [] {
        auto bytes_of = [](std::uint64_t i) {
            std::array<std::uint8_t, 32> b{};
            // Bytes 8..31 stay 0xC3, and bytes 0..7 hold the counter least-significant byte first,
            // so every counter value gives a different key.
            b.fill(0xC3);
            for (int j = 0; j < 8; ++j) b[j] = static_cast<std::uint8_t>(i >> (8 * j));
            return b;
        };
        std::unordered_map<std::uint32_t, std::uint64_t> seen;
        // Reserving 2^19 slots covers the expected length of the search, so the map does not
        // rehash as it grows.
        seen.reserve(1 << 19);
        for (std::uint64_t i = 0;; ++i) {
            const auto b = bytes_of(i);
            const auto h = blake3::hash(b);
            const std::uint32_t id =
                std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
            auto [it, fresh] = seen.emplace(id, i);
            // The earlier counter becomes first and the current one second.
            if (!fresh) return CollidingKeys{Key::from_bytes(bytes_of(it->second)), Key::from_bytes(b)};
        }
    }();
    return found;
}

TEST(PacketRing, KeysSharingAnIdAreAllTried) {
    const auto& [k1, k2] = colliding_keys();
    // The search only matters if the two keys really share an id while being different keys.
    ASSERT_EQ(k1.id(), k2.id());
    ASSERT_FALSE(k1 == k2);
    const auto msgs = sample_messages();
    const Buf by_1 = sealed(keyed(k1), false, msgs);
    const Buf by_2 = sealed(keyed(k2), false, msgs);

    // The first candidate fails; the second must still see the ciphertext.
    const Codec ring_12 = keyed(std::vector<Key>{k1, k2});
    const Codec ring_21 = keyed(std::vector<Key>{k2, k1});
    for (const Codec* c : {&ring_12, &ring_21}) {
        for (const Buf* packet : {&by_1, &by_2}) {
            // In place, the first key's failed trial must leave the ciphertext intact so the
            // second key can still open it.
            Buf copy = *packet;
            auto opened = c->open(false, copy);
            ASSERT_TRUE(opened.has_value()) << opened.error().text();
            EXPECT_EQ(describe_all(*opened), describe_all(msgs));
            // Out of place, one pass per key: a failed try clears only the output.
            Buf plain_out;
            // Out of place the input is read-only, so each key's trial decrypts from the same
            // received bytes.
            auto apart = c->open(false, std::span<const std::uint8_t>(*packet), plain_out);
            ASSERT_TRUE(apart.has_value()) << apart.error().text();
            EXPECT_EQ(describe_all(*apart), describe_all(msgs));
        }
    }

    // A key that shares the id but is not in the ring: authentication failed,
    // not an unknown id, and the bytes are left for another try.
    Buf copy = by_2;
    // k1 matches the id, so the error is AuthenticationFailed rather than an unknown id.
    EXPECT_EQ(keyed(k1).open(false, copy).error(), DecodeError(DecodeError::AuthenticationFailed));
    EXPECT_EQ(copy, by_2);
    // The untouched bytes then open through a ring that holds k2.
    EXPECT_TRUE(ring_12.open(false, copy).has_value());
}

// ---------------------------------------------------------------- header check

TEST(HeaderCheckTest, FollowsTheHeaderCheckOrder) {
    const Key a = key_of(1), b = key_of(2);
    const auto msgs = sample_messages();
    const Codec k = keyed(std::vector<Key>{a, b});
    const Codec p = plain();
    // A header check is taken from each codec, carrying the ring's ids or the label hash.
    const HeaderCheck kc = k.header_check();
    const HeaderCheck pc = p.header_check();
    // The keyed check lists the ring's ids in ring order; a plaintext codec has no ids.
    ASSERT_EQ(kc.ids, (std::vector<KeyId>{a.id(), b.id()}));
    ASSERT_FALSE(pc.ids.has_value());
    const auto h = blake3::hash(wire::as_bytes("prod"));
    // The plaintext check's label_hash matches the start of the label's BLAKE3 hash, compared over
    // its own length.
    EXPECT_TRUE(std::equal(pc.label_hash.begin(), pc.label_hash.end(), h.begin()));

    const Buf keyed_stream = sealed(k, true, msgs);
    const Buf by_b = sealed(keyed(b), true, msgs);
    const Buf plain_stream = sealed(p, true, msgs);
    // The header check reads only the first 8 bytes: 4 of header and then the key id or the first
    // 4 label hash bytes.
    auto head = [](const Buf& packet) { return Buf(packet.begin(), packet.begin() + 8); };
    // Takes the header by value and returns a copy with one byte replaced.
    auto with = [](Buf header, std::size_t at, std::uint8_t v) {
        header[at] = v;
        return header;
    };
    // Differs from a's id in its top bit, and the table expects the ring to know it as neither
    // key.
    const std::uint32_t unknown = a.id().value ^ 0x80000000u;
    Buf unknown_head = head(keyed_stream);
    // Writes the id into bytes 4..7 most-significant byte first, as seal does.
    for (int i = 0; i < 4; ++i) unknown_head[4 + i] = std::uint8_t(unknown >> (24 - 8 * i));
    using E = DecodeError;
    struct Row {
        const char* name;
        const HeaderCheck* check;
        Buf header;
        bool stream;
        std::optional<E> expected;
    };
    // The header check follows open's order: length, magic, version, reserved flags, stream flag,
    // encryption flag, then the key id or the first four label hash bytes. An intact header with
    // either ring key passes.
    const Row rows[] = {
        {"keyed, primary id", &kc, head(keyed_stream), true, std::nullopt},
        {"keyed, second key's id", &kc, head(by_b), true, std::nullopt},
        {"keyed, unknown id", &kc, unknown_head, true, E::unknown_key_id(unknown)},
        {"keyed, 7 bytes", &kc, Buf(keyed_stream.begin(), keyed_stream.begin() + 7), true, E::EndOfInput},
        {"keyed, bad magic", &kc, with(head(keyed_stream), 0, 'V'), true, E::BadMagic},
        {"keyed, version 2", &kc, with(head(keyed_stream), 2, 2), true, E::unsupported_version(2)},
        {"keyed, flags 0x07", &kc, with(head(keyed_stream), 3, 0x07), true, E::ReservedFlags},
        {"keyed, datagram expected", &kc, head(keyed_stream), false, E::StreamFlagMismatch},
        {"keyed, plaintext flag", &kc, with(head(keyed_stream), 3, 0x02), true, E::EncryptionMismatch},
        {"plain, intact", &pc, head(plain_stream), true, std::nullopt},
        {"plain, 0 bytes", &pc, Buf{}, true, E::EndOfInput},
        {"plain, encrypted flag", &pc, with(head(plain_stream), 3, 0x03), true, E::EncryptionMismatch},
        {"plain, label hash byte 4", &pc, with(head(plain_stream), 4, h[0] ^ 1), true, E::LabelHashMismatch},
        {"plain, label hash byte 7", &pc, with(head(plain_stream), 7, h[3] ^ 1), true, E::LabelHashMismatch},
        {"plain, datagram expected", &pc, head(plain_stream), false, E::StreamFlagMismatch},
        {"plain, reserved before stream", &pc, with(head(plain_stream), 3, 0x08), false, E::ReservedFlags},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The expected mode is passed separately, as open receives it.
        auto got = r.check->check(r.stream, r.header);
        if (!r.expected) {
            EXPECT_TRUE(got.has_value()) << got.error().text();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *r.expected);
        }
    }
}

TEST(HeaderCheckTest, ComparesFourLabelHashBytesWhereOpenComparesEight) {
    const Codec p = plain();
    Buf packet = sealed(p, true, sample_messages());
    // Bytes 8..11 are the last four of the eight stored label hash bytes, which fall outside the
    // 8-byte header check.
    for (std::size_t at = 8; at < 12; ++at) {
        SCOPED_TRACE(at);
        Buf damaged = packet;
        // Flipping bit 6 of one of those bytes passes the header check, yet open still refuses the
        // packet.
        damaged[at] ^= 0x40;
        EXPECT_TRUE(p.header_check().check(true, std::span(damaged).first(8)).has_value());
        EXPECT_EQ(open_error(p, true, damaged), DecodeError(DecodeError::LabelHashMismatch));
    }
}

// ---------------------------------------------------------------- creation

TEST(CodecCreate, LabelAndLimits) {
    using E = CodecError;
    struct Row {
        const char* name;
        std::size_t label_len;
        bool is_keyed;
        std::uint64_t datagram, stream;
        std::optional<E> expected;
    };
    // A label may be at most 255 bytes and is checked before the limits. Each limit, datagram and
    // stream, must be at least the overhead plus 3, the smallest payload of a count, a type and a
    // zero length: 51 keyed and 15 plaintext.
    const Row rows[] = {
        {"255-byte label", 255, true, 1400, 1400, std::nullopt},
        {"256-byte label", 256, true, 1400, 1400, E::LabelTooLong},
        {"256-byte label, plaintext", 256, false, 1400, 1400, E::LabelTooLong},
        {"label checked before limits", 256, true, 10, 10, E::LabelTooLong},
        {"empty label", 0, true, 1400, 1400, std::nullopt},
        {"keyed datagram 50", 0, true, 50, 1400, E::LimitsTooSmall},
        {"keyed datagram 51", 0, true, 51, 1400, std::nullopt},
        {"keyed stream 50", 0, true, 1400, 50, E::LimitsTooSmall},
        {"keyed stream 51", 0, true, 1400, 51, std::nullopt},
        {"plaintext datagram 14", 0, false, 14, 1400, E::LimitsTooSmall},
        {"plaintext datagram 15", 0, false, 15, 1400, std::nullopt},
        {"plaintext stream 14", 0, false, 1400, 14, E::LimitsTooSmall},
        {"plaintext stream 15", 0, false, 1400, 15, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string label(r.label_len, 'l');
        // The metadata limit of 0 is accepted; create checks only the label and the two size
        // limits.
        auto c = Codec::create(label, {r.datagram, r.stream, 0},
                               r.is_keyed ? Security::keyed({key_of(1)}) : Security::plaintext());
        if (r.expected) {
            ASSERT_FALSE(c.has_value());
            EXPECT_EQ(c.error(), *r.expected);
        } else {
            ASSERT_TRUE(c.has_value());
            // A created codec reports 48 or 12 bytes of overhead and returns its label unchanged.
            EXPECT_EQ(c->overhead(), r.is_keyed ? 48u : 12u);
            EXPECT_EQ(c->keyed(), r.is_keyed);
            EXPECT_EQ(c->label(), label);
        }
    }
}

TEST(CodecCreate, SmallestPlaintextLimitOpensTheSmallestPayload) {
    // A count of 1 and one record of an unknown type with an empty body.
    const Codec c = plain("", {15, 15, 0});
    const auto h = blake3::hash(wire::as_bytes(""));
    // Magic, version 1 and flags 0 (plaintext datagram), followed by the first 8 bytes of the
    // label hash.
    Buf packet = {0x76, 0x6F, 1, 0};
    packet.insert(packet.end(), h.begin(), h.begin() + 8);
    // Count 1, type byte 0 and body length 0. The decoder counts type 0 as unknown instead of
    // refusing it.
    packet.insert(packet.end(), {1, 0, 0});
    ASSERT_EQ(packet.size(), 15u);
    auto opened = c.open(false, packet);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->count, 1u);
    EXPECT_EQ(opened->unknown, 1u);
    // At 16 bytes the packet exceeds the limit, and this is reported before any parsing.
    packet.push_back(0);
    EXPECT_EQ(open_error(c, false, packet), DecodeError(DecodeError::PacketTooLarge));
}

// ---------------------------------------------------------------- sealing

TEST(PacketSeal, ExactlyTheBudgetFitsAndOneMoreDoesNot) {
    // Distinct datagram and stream limits (200 and 260) show that seal picks the limit of the
    // requested mode.
    const Limits limits{200, 260, 64};
    for (bool is_keyed : {false, true}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(is_keyed ? "keyed " : "plaintext ") + (stream ? "stream" : "datagram"));
            const Codec c = is_keyed ? keyed(key_of(1), "prod", limits) : plain("prod", limits);
            const std::size_t limit = stream ? 260 : 200;
            Buf d1, d2;
            // Keyed datagram example: 200 - 48 = 152 payload bytes gives a packet of exactly 200.
            const Message fits[] = {broadcast_filling(limit - c.overhead(), d1)};
            const Message over[] = {broadcast_filling(limit - c.overhead() + 1, d2)};

            Buf out = {1, 2, 3};
            ASSERT_TRUE(c.seal(stream, fits, nonce_of(1), out).has_value());
            // Appended after the 3 existing bytes, the packet adds exactly the limit.
            EXPECT_EQ(out.size(), 3 + limit);
            Buf packet(out.begin() + 3, out.end());
            EXPECT_TRUE(c.open(stream, packet).has_value());

            const Buf before = out;
            auto r = c.seal(stream, over, nonce_of(1), out);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), SealError::TooLarge);
            // A refused seal leaves the output buffer untouched, existing bytes included.
            EXPECT_EQ(out, before);
        }
    }
}

TEST(PacketSeal, ChecksMessagesInOrderBeforeSize) {
    // A metadata limit of 8, so 8 bytes pass and 9 are refused.
    const Limits limits{1400, 1400, 8};
    const Codec c = keyed(key_of(1), "prod", limits);
    const std::uint8_t meta8[8] = {};
    const std::uint8_t meta9[9] = {};
    // 2000 bytes cannot fit in a 1400-byte datagram, so this broadcast exercises TooLarge.
    const Buf big(2000, 1);
    auto alive = [](std::span<const std::uint8_t> meta, std::uint8_t lo, std::uint8_t hi) {
        return Alive{1, "a", ADDR4, meta, lo, hi, 0};
    };
    // Each record list is valid in its first record and fails only in its second, so seal must
    // look at every record.
    const Record bad_meta_records[] = {{alive(meta8, 1, 1), State::Alive}, {alive(meta9, 1, 1), State::Dead}};
    const Record bad_version_records[] = {{alive(meta8, 1, 1), State::Alive},
                                          {alive(meta8, 3, 2), State::Left}};

    // A push-pull state held as received bytes, whose record carries more
    // metadata than this codec's limit.
    const Codec roomy = keyed(key_of(1), "prod", {1400, 1400, 64});
    const Record received_records[] = {{alive(meta9, 1, 1), State::Alive}};
    const Message received_src[] = {PushPull::from_records(false, received_records)};
    Buf received_packet = sealed(roomy, false, received_src);
    auto received = roomy.open(false, received_packet);
    ASSERT_TRUE(received.has_value());
    auto received_it = received->messages();
    const Message received_pp = *received_it.next();
    // is_built false shows this push-pull was not built from records, yet seal still checks the
    // metadata it holds.
    ASSERT_FALSE(std::get<PushPull>(received_pp).is_built);

    using E = SealError;
    struct Row {
        const char* name;
        std::vector<Message> messages;
        std::optional<E> expected;
    };
    // Rules: at least one message; metadata no larger than the limit; lowest version at least 1
    // and no higher than highest. Within a message, metadata is checked before versions. Messages
    // are checked in order, the first failure is reported, and size is checked only after every
    // message passes.
    const Row rows[] = {
        {"no messages", {}, E::NoMessages},
        {"metadata at the limit", {alive(meta8, 1, 1)}, std::nullopt},
        {"metadata over the limit", {alive(meta9, 1, 1)}, E::MetaTooLarge},
        {"lowest version 0", {alive(meta8, 0, 1)}, E::BadVersionRange},
        {"lowest above highest", {alive(meta8, 2, 1)}, E::BadVersionRange},
        {"versions 1 to 255", {alive(meta8, 1, 255)}, std::nullopt},
        {"metadata tested before versions", {alive(meta9, 0, 1)}, E::MetaTooLarge},
        {"later message checked", {Ack{1}, alive(meta8, 2, 1)}, E::BadVersionRange},
        {"first failing message wins", {alive(meta8, 2, 1), alive(meta9, 1, 1)}, E::BadVersionRange},
        {"push-pull record metadata", {PushPull::from_records(false, bad_meta_records)}, E::MetaTooLarge},
        {"push-pull record versions",
         {PushPull::from_records(false, bad_version_records)},
         E::BadVersionRange},
        {"received push-pull record metadata", {received_pp}, E::MetaTooLarge},
        {"too large", {UserBroadcast{"a", 0, 0, big}}, E::TooLarge},
        {"message checks come before the size",
         {UserBroadcast{"a", 0, 0, big}, alive(meta9, 1, 1)},
         E::MetaTooLarge},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Buf out = {9, 9};
        // Output starts non-empty so that each refusal can be shown to leave it as it was.
        auto got = c.seal(false, r.messages, nonce_of(1), out);
        if (!r.expected) {
            EXPECT_TRUE(got.has_value());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *r.expected);
        EXPECT_EQ(out, (Buf{9, 9}));
    }
}

TEST(PacketSeal, FrameOfAHundredBytePacket) {
    const Codec c = keyed(key_of(1));
    Buf data;
    // 100 - 48 = 52 payload bytes (d = 30) makes a keyed packet of exactly 100 bytes.
    const Message msgs[] = {broadcast_filling(100 - 48, data)};
    // The leading byte shows that seal_frame appends.
    Buf frame = {7};
    ASSERT_TRUE(c.seal_frame(msgs, nonce_of(3), frame).has_value());
    ASSERT_EQ(frame.size(), 1 + 4 + 100u);
    // A 4-byte big-endian length, 0x64 = 100, counts the packet but not the prefix itself.
    EXPECT_EQ(Buf(frame.begin(), frame.begin() + 5), (Buf{7, 0x00, 0x00, 0x00, 0x64}));
    // The framed bytes are exactly what a stream-mode seal gives with the same nonce.
    EXPECT_EQ(Buf(frame.begin() + 5, frame.end()), sealed(c, true, msgs, nonce_of(3)));

    Buf kept = {7};
    // An empty list is refused as NoMessages and the frame keeps only its earlier byte.
    EXPECT_EQ(c.seal_frame({}, nonce_of(3), kept).error(), SealError::NoMessages);
    EXPECT_EQ(kept, (Buf{7}));
}

// ---------------------------------------------------------------- outside vectors

struct Vector {
    // One test case from packet_vectors.txt, filled line by line by read_vectors().
    std::string name;
    std::string label;
    // key_text is the key in base64, and key_id is the text the codec prints for that key's id; an
    // empty key_text means a plaintext vector.
    std::string key_text;
    std::string key_id;
    Buf nonce;
    bool stream = false;
    // Each entry holds one msg line's words after the tag, with the kind first.
    std::vector<std::vector<std::string>> msgs;
    // Either "ok" or the name of the expected error.
    std::string expect;
    Buf packet;
};

std::vector<Vector> read_vectors() {
    // The directory comes from the VOSTREL_TEST_DATA macro supplied to the build.
    std::ifstream in(std::string(VOSTREL_TEST_DATA) + "/packet_vectors.txt");
    if (!in) throw std::runtime_error("packet_vectors.txt not found");
    std::vector<Vector> out;
    Vector v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        std::vector<std::string> rest;
        for (std::string w; words >> w;) rest.push_back(w);
        // First word after the tag, or an empty string when the line has none.
        auto arg = [&] { return rest.empty() ? std::string() : rest[0]; };
        if (tag == "vector") {
            // Resetting at each vector line keeps fields from leaking out of the previous case.
            v = Vector();
            v.name = arg();
        } else if (tag == "label") {
            // The label is written in hex so it can hold any bytes, with "-" standing for an empty
            // label.
            const Buf b = arg() == "-" ? Buf() : unhex(arg());
            v.label.assign(b.begin(), b.end());
        } else if (tag == "key") v.key_text = arg();
        else if (tag == "key-id") v.key_id = arg();
        else if (tag == "nonce") v.nonce = unhex(arg());
        else if (tag == "stream") v.stream = arg() == "1";
        else if (tag == "msg") v.msgs.push_back(rest);
        else if (tag == "expect") v.expect = arg();
        else if (tag == "packet") v.packet = unhex(arg());
        else if (tag == "end") out.push_back(v);
        else throw std::runtime_error("unknown line in packet_vectors.txt: " + line);
    }
    return out;
}

// Messages of a vector; the strings and bytes they view live in `store`.
std::vector<Message> messages_of(const Vector& v, std::vector<std::unique_ptr<Buf>>& store) {
    // Messages view their strings and bytes, so each is copied into a heap buffer owned by store.
    // The unique_ptr keeps that buffer's address fixed as store grows.
    auto keep = [&](const std::string& s) {
        store.push_back(std::make_unique<Buf>(s.begin(), s.end()));
        return std::string_view(reinterpret_cast<const char*>(store.back()->data()), s.size());
    };
    std::vector<Message> out;
    for (const auto& m : v.msgs) {
        // ack and nack take a sequence number.
        if (m[0] == "ack") {
            out.push_back(Ack{std::uint32_t(std::stoul(m[1]))});
        } else if (m[0] == "nack") {
            out.push_back(Nack{std::uint32_t(std::stoul(m[1]))});
        } else if (m[0] == "ping") {
            // ping takes a sequence, two names, a dotted IPv4 address and a port.
            unsigned a, b, c, d;
            std::sscanf(m[4].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
            const auto addr =
                SockAddr::v4({std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)},
                             std::uint16_t(std::stoul(m[5])));
            out.push_back(Ping{std::uint32_t(std::stoul(m[1])), keep(m[2]), keep(m[3]), addr});
        } else if (m[0] == "broadcast") {
            // broadcast takes an origin, two integers and the data as hex.
            const std::string_view origin = keep(m[1]);
            store.push_back(std::make_unique<Buf>(unhex(m[4])));
            out.push_back(UserBroadcast{origin, std::stoull(m[2]), std::stoull(m[3]), *store.back()});
        } else {
            throw std::runtime_error("unknown message kind " + m[0]);
        }
    }
    return out;
}

TEST(PacketVectors, OutsideSealedPacketsOpenAndReseal) {
    const auto vectors = read_vectors();
    // At least 8 vectors, so a truncated file is noticed.
    ASSERT_GE(vectors.size(), 8u);
    int keyed_count = 0;
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        std::optional<Codec> codec;
        // Limits far above any vector's size, so only the packet's contents decide the outcome.
        const Limits limits{65536, 65536, 1024};
        if (!v.key_text.empty()) {
            ++keyed_count;
            // The key text must decode, re-encode to the same text, and yield the listed id text.
            auto key = Key::from_base64(v.key_text);
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(key->to_base64().view(), v.key_text);
            EXPECT_EQ(key->id().text(), v.key_id);
            codec = Codec::create(v.label, limits, Security::keyed({*key})).value();
        } else {
            codec = Codec::create(v.label, limits, Security::plaintext()).value();
        }
        std::vector<std::unique_ptr<Buf>> store;
        const auto msgs = messages_of(v, store);

        // A copy, because in-place open may rewrite the bytes that the reseal is compared with
        // below.
        Buf packet = v.packet;
        auto opened = codec->open(v.stream, packet);
        // The only refusal the vectors describe is NoMessages, and the file must name it.
        if (v.expect != "ok") {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), DecodeError(DecodeError::NoMessages));
            EXPECT_EQ(v.expect, "NoMessages");
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_EQ(describe_all(*opened), describe_all(msgs));

        // With no nonce in the vector it stays zero, which plaintext sealing ignores.
        Nonce nonce{};
        if (!v.nonce.empty()) {
            ASSERT_EQ(v.nonce.size(), nonce.size());
            std::copy(v.nonce.begin(), v.nonce.end(), nonce.begin());
        }
        Buf resealed;
        ASSERT_TRUE(codec->seal(v.stream, msgs, nonce, resealed).has_value());
        // Resealing must reproduce the packet byte for byte. Comparing as hex makes any difference
        // readable in the failure output.
        EXPECT_EQ(hex(resealed), hex(v.packet));
    }
    // At least 4 vectors are keyed, so the encrypted path is checked against the file too.
    EXPECT_GE(keyed_count, 4);
}

}  // namespace
