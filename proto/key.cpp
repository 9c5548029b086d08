/*
 * Does the byte-level work on keys. It parses base64 text into a Key and prints a Key back as
 * base64 through libsodium. It names a key by the first four bytes of its BLAKE3 hash and compares
 * keys without exiting early. It also derives a ring's id list plus one extra key from the ring's
 * first key. WipeOnExit zeroes every temporary that carries key material on every way out,
 * including returns and throws.
 */
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/blake3.hpp"
#include "proto/packet.hpp"

namespace vostrel_proto::packet {

namespace blake3 = vostrel_platform::blake3;

namespace {

// Wipes a stack temporary on every way out of its scope.
template <class T>
struct WipeOnExit {
    // Holds a reference, so the wiped object must be declared before this guard and outlive it.
    T& value;
    ~WipeOnExit() { sodium_memzero(&value, sizeof value); }
};

// UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::string_view WHITE_SPACE[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Repeats a pass over the start until no listed form matches, then does the same at the end. Text
// made only of white space becomes empty.
std::string_view trim_white_space(std::string_view s) {
    for (bool again = true; again;) {
        again = false;
        for (auto ws : WHITE_SPACE) {
            if (s.starts_with(ws)) {
                s.remove_prefix(ws.size());
                again = true;
            }
        }
    }
    for (bool again = true; again;) {
        again = false;
        for (auto ws : WHITE_SPACE) {
            if (s.ends_with(ws)) {
                s.remove_suffix(ws.size());
                again = true;
            }
        }
    }
    return s;
}

// 6-bit value of each standard base64 character; -1 for every other byte.
constexpr std::array<std::int8_t, 256> BASE64_VALUE = [] {
    std::array<std::int8_t, 256> t{};
    // The fill comes first, so '=' and every byte outside the alphabet look up as -1 and fail the
    // parse.
    t.fill(-1);
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        t[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}();

}  // namespace

std::string KeyId::text() const {
    char hex[9];
    // The buffer fits eight zero-padded hex digits and snprintf's terminator; only the eight
    // digits go into the string.
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value));
    return std::string(hex, 8);
}

KeyText::KeyText() : chars_(SIZE + 1) {}

Key Key::from_bytes(std::span<const std::uint8_t, SIZE> bytes) {
    Key key;
    std::memcpy(key.data(), bytes.data(), SIZE);
    return key;
}

// Padding is only counted, never matched against the length, so unpadded text is accepted too.
// Each character adds 6 bits, and a byte is emitted once 8 bits are waiting. For example, QQ==
// becomes QQ with two pads: 16 then 1040 over 12 bits, which gives the byte 65 with nothing left
// over.
expected<Key, KeyParseError> Key::from_base64(std::string_view text) {
    text = trim_white_space(text);
    std::size_t pads = 0;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++pads;
    }
    if (pads > 2) return unexpected(KeyParseError::NotBase64);

    // Bytes are decoded straight into the key's block, so every failure
    // below releases them through the block's wipe.
    Key key;
    // At most 7 bits stay here between characters, so the shift never pushes set bits past 13
    // bits.
    std::uint32_t bits = 0;  // the undelivered low bits
    unsigned nbits = 0;
    WipeOnExit<std::uint32_t> wipe_bits{bits};
    std::size_t n = 0;
    for (const char ch : text) {
        const int v = BASE64_VALUE[static_cast<std::uint8_t>(ch)];
        if (v < 0) return unexpected(KeyParseError::NotBase64);
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            // A byte beyond SIZE fails at once, before any write past the key's block.
            if (n == SIZE) return unexpected(KeyParseError::WrongLength);
            nbits -= 8;
            key.data()[n++] = static_cast<std::uint8_t>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    // A length of 1 modulo 4 leaves 6 unused bits that zero cannot reveal. For example, AAAAA
    // decodes three bytes and stops with bits still 0.
    const bool dangling = text.size() % 4 == 1;
    const bool leftover = bits != 0;
    if (n == SIZE && !leftover && !dangling) return key;
    // Non-zero leftover bits or a dangling character count as bad text even when the byte count is
    // right.
    if (leftover || dangling) return unexpected(KeyParseError::NotBase64);
    return unexpected(KeyParseError::WrongLength);
}

KeyText Key::to_base64() const {
    KeyText text;
    sodium_bin2base64(reinterpret_cast<char*>(text.chars_.data()), text.chars_.size(), block_.data(), SIZE,
                      sodium_base64_VARIANT_ORIGINAL);
    return text;
}

// The id is the first four digest bytes read through load_u32, and the whole digest is wiped after
// that.
KeyId Key::id() const noexcept {
    auto digest = blake3::hash(bytes());
    WipeOnExit<decltype(digest)> wipe{digest};
    return KeyId{wire::Reader::load_u32(digest.data())};
}

bool operator==(const Key& a, const Key& b) noexcept {
    std::uint64_t diff = 0;
    // Reads SIZE bytes in 8-byte words, which relies on SIZE being a multiple of 8. ORing every
    // XOR makes the work the same wherever the keys differ.
    for (std::size_t i = 0; i < Key::SIZE; i += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a.block_.data() + i, 8);
        std::memcpy(&y, b.block_.data() + i, 8);
        diff |= x ^ y;
    }
    // The compiler cannot see through this, so it cannot turn the word loop
    // into an early exit on the first differing word.
    __asm__ __volatile__("" : "+r"(diff));
    return diff == 0;
}

Keys Keys::derive(std::span<const Key> ring) {
    // Ids follow ring order, and duplicate keys give duplicate ids. The derived key depends only
    // on ring[0].
    if (ring.empty()) throw std::invalid_argument("a key ring needs at least one key");
    std::vector<KeyId> ids;
    ids.reserve(ring.size());
    for (const Key& k : ring) ids.push_back(k.id());
    auto derived = blake3::derive_key(UNKNOWN_ID_CONTEXT, ring[0].bytes());
    WipeOnExit<decltype(derived)> wipe{derived};
    return Keys{std::move(ids), Key::from_bytes(derived)};
}

// An empty ring throws inside derive before the assignment, leaving the current state in place.
void Keys::changed(std::span<const Key> ring) { *this = derive(ring); }

Security Security::keyed(std::vector<Key> ring) {
    Security s;
    // Derived before the move into ring_, because deriving afterwards would read a moved-from
    // vector.
    s.keys_ = Keys::derive(ring);
    s.ring_ = std::move(ring);
    return s;
}

}  // namespace vostrel_proto::packet
