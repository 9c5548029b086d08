/*
 * Tests the packet Key type and the key ring built on it. Base64 parsing and writing are checked
 * against fixed texts covering trimming, padding, alphabet and length faults; ids and equality are
 * checked byte by byte; and copies must get their own storage while moves keep it. The Wiping
 * fixture hooks secret's release observer so every freed key block can be checked for zeros. The
 * last tests check Keys::derive and the install, use and remove rules of a Codec's ring, including
 * that after each step the unknown-id key is derived from the ring's first key.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/blake3.hpp"
#include "platform/secret.hpp"
#include "proto/packet.hpp"

namespace {

using namespace vostrel_proto::packet;
namespace blake3 = vostrel_platform::blake3;
namespace secret = vostrel_platform::secret;

std::array<std::uint8_t, 32> pattern(std::uint8_t start, std::uint8_t step = 1) {
    std::array<std::uint8_t, 32> b{};
    // Byte i is start + i * step modulo 256; pattern(0) gives 0 to 31 and pattern(0, 0) gives all
    // zeros.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(start + i * step);
    return b;
}

// Builds a Key from pattern(start, step), so two calls with equal arguments give equal keys in
// separate storage.
Key key_of(std::uint8_t start, std::uint8_t step = 1) { return Key::from_bytes(pattern(start, step)); }

// base64 texts below were written by Python's base64 module, not by our code.
constexpr const char* KEY_0_31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* KEY_ZEROS = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* KEY_FB_FF = "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=";
constexpr const char* BYTES_31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
constexpr const char* BYTES_33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
constexpr const char* BYTES_30 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

std::array<std::uint8_t, 32> fb_ff() {
    std::array<std::uint8_t, 32> b{};
    // Even bytes 0xFB, odd bytes 0xFF; KEY_FB_FF is its text, used by the cases for the '+' and
    // '/' alphabet characters.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i % 2 ? 0xFF : 0xFB;
    return b;
}

std::string text(const char* s) { return s; }
std::string without_last(const char* s, std::size_t n) {
    std::string t = s;
    // Drops the last n characters; n must not exceed the length, or the unsigned subtraction
    // wraps.
    t.resize(t.size() - n);
    return t;
}
std::string replaced(std::string s, std::size_t pos, std::string_view with) {
    // Replaces the one character at pos with any text, which may be longer, such as a two-byte
    // UTF-8 character.
    s.replace(pos, 1, with);
    return s;
}

// ---------------------------------------------------------------- key text

struct TextCase {
    const char* name;
    std::string text;
    std::optional<KeyParseError> error;  // none: parses to `bytes`
    // Defaults to pattern(0), the bytes behind KEY_0_31, so most accepted cases need not name
    // them.
    std::array<std::uint8_t, 32> bytes = pattern(0);
};

TEST(KeyText, ParsesAndRefusesAsTheAlgorithmOrders) {
    using E = KeyParseError;
    const std::string t = KEY_0_31;
    // Together the cases fix which fault wins when a text has more than one: with the 33rd byte
    // decoded before a bad character the answer is WrongLength, with the bad character first it is
    // NotBase64. Trimming covers Unicode white space but not characters such as U+200B or U+FEFF,
    // and a space between data and padding is refused.
    const TextCase cases[] = {
        {"padded", t, std::nullopt},
        {"unpadded", without_last(KEY_0_31, 1), std::nullopt},
        {"two pads on a one-pad text", t + "=", std::nullopt},
        {"three pads", without_last(KEY_0_31, 1) + "===", E::NotBase64},
        {"spaces and a trailing newline", "  " + t + "\n", std::nullopt},
        {"ASCII controls around", "\t\r\n\v\f" + t + " \t", std::nullopt},
        {"U+3000 before, U+00A0 after", "\xE3\x80\x80" + t + "\xC2\xA0", std::nullopt},
        {"space between text and padding", without_last(KEY_0_31, 1) + " =", E::NotBase64},
        {"U+200B is not white space", "\xE2\x80\x8B" + t, E::NotBase64},
        {"U+180E is not white space", t + "\xE1\xA0\x8E", E::NotBase64},
        {"U+FEFF is not white space", "\xEF\xBB\xBF" + t, E::NotBase64},
        {"0x1C is not white space", t + "\x1C", E::NotBase64},
        {"space inside", replaced(t, 20, " "), E::NotBase64},
        {"padding inside", replaced(t, 20, "="), E::NotBase64},
        {"non-ASCII inside", replaced(t, 20, "\xC3\xA9"), E::NotBase64},
        {"standard alphabet + and /", KEY_FB_FF, std::nullopt, fb_ff()},
        {"URL-safe - and _",
         [] {
             // The same bytes with the URL-safe characters in place of '+' and '/' must be
             // refused.
             std::string s = KEY_FB_FF;
             std::replace(s.begin(), s.end(), '+', '-');
             std::replace(s.begin(), s.end(), '/', '_');
             return s;
         }(),
         E::NotBase64},
        {"31 bytes", BYTES_31, E::WrongLength},
        {"30 bytes, no padding", BYTES_30, E::WrongLength},
        {"33 bytes", BYTES_33, E::WrongLength},
        {"33rd byte comes before a bad character", text(BYTES_33) + "!", E::WrongLength},
        {"bad character before the 33rd byte", "!" + text(BYTES_33), E::NotBase64},
        {"empty", "", E::WrongLength},
        {"only spaces", "    ", E::WrongLength},
        {"only padding", "==", E::WrongLength},
        {"only three pads", "===", E::NotBase64},
        {"zeros, canonical A=", KEY_ZEROS, std::nullopt, pattern(0, 0)},
        {"zeros, last character B=", replaced(KEY_ZEROS, 42, "B"), E::NotBase64},
        {"last character with its low bit set", replaced(t, 42, "9"), E::NotBase64},
        {"one dangling character with no bits set", text(BYTES_30) + "A", E::NotBase64},
        {"31 bytes with leftover bits set", without_last(KEY_0_31, 2), E::NotBase64},
        {"single character", "A", E::NotBase64},
        {"one byte", "AA", E::WrongLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = Key::from_base64(c.text);
        if (c.error) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), *c.error);
        } else {
            ASSERT_TRUE(key.has_value());
            // All 32 bytes are compared, not only the parse result.
            EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), c.bytes.begin()));
        }
    }
}

TEST(KeyText, EveryUnicodeWhiteSpaceIsTrimmedAtEitherEnd) {
    // The characters with the White_Space property, as UTF-8.
    const char* const white_space[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    // Every accepted text below must parse to this key.
    const Key expected = key_of(0);
    for (const char* ws : white_space) {
        SCOPED_TRACE(testing::PrintToString(std::string(ws)));
        const std::string w = ws;
        // One white-space character before, one after, and two at each end must all be trimmed.
        for (const std::string& s : {w + KEY_0_31, KEY_0_31 + w, w + w + KEY_0_31 + w + w}) {
            const auto key = Key::from_base64(s);
            ASSERT_TRUE(key.has_value());
            EXPECT_TRUE(*key == expected);
        }
        // The same character inside the text, at position 10, is not trimmed and makes the text
        // invalid.
        EXPECT_EQ(Key::from_base64(replaced(KEY_0_31, 10, w)).error(), KeyParseError::NotBase64);
    }
}

TEST(KeyText, WritesPaddedStandardBase64) {
    // view() exposes the KeyText's characters; writing must give the padded standard-alphabet
    // texts exactly.
    EXPECT_EQ(key_of(0).to_base64().view(), KEY_0_31);
    EXPECT_EQ(Key::from_bytes(fb_ff()).to_base64().view(), KEY_FB_FF);
    EXPECT_EQ(Key::from_bytes(pattern(0, 0)).to_base64().view(), KEY_ZEROS);
}

TEST(KeyText, RandomKeysSurviveTheRoundTrip) {
    // sodium_init must succeed before randombytes_buf may be used.
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 64; ++i) {
        std::array<std::uint8_t, 32> b;
        randombytes_buf(b.data(), b.size());
        const Key k = Key::from_bytes(b);
        const KeyText t = k.to_base64();
        // 32 bytes are ten 3-byte groups, giving 40 characters, plus two bytes that take 3
        // characters and one '=' pad, so 44 in all.
        ASSERT_EQ(t.view().size(), 44u);
        EXPECT_EQ(t.view().back(), '=');
        const auto back = Key::from_base64(t.view());
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == k);
    }
}

// ---------------------------------------------------------------- ids and equality

TEST(KeyIdTest, TextIsEightLowerCaseHexDigits) {
    // The id prints as eight zero-padded lowercase hex digits, so 255 gives "000000ff".
    EXPECT_EQ(KeyId{255}.text(), "000000ff");
    EXPECT_EQ(KeyId{0}.text(), "00000000");
    EXPECT_EQ(KeyId{0xDEADBEEF}.text(), "deadbeef");
}

TEST(KeyIdTest, IsTheBigEndianStartOfTheBlake3Hash) {
    // Ids from the PyPI blake3 package.
    EXPECT_EQ(key_of(0).id().text(), "e528e957");
    EXPECT_EQ(Key::from_bytes(pattern(0, 0)).id().text(), "2ada83c1");
}

TEST(KeyEquality, EveryByteTakesPart) {
    const Key a = key_of(7, 3);
    EXPECT_TRUE(a == key_of(7, 3));
    // Flipping the lowest or highest bit of any one byte must break equality, so no byte position
    // is skipped by the comparison.
    for (std::size_t i = 0; i < Key::SIZE; ++i) {
        for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            auto b = pattern(7, 3);
            b[i] ^= bit;
            EXPECT_FALSE(a == Key::from_bytes(b)) << "byte " << i << " bit " << int(bit);
        }
    }
}

TEST(KeyCopy, CopiesOwnTheirBlockAndMovesKeepIt) {
    const Key a = key_of(1);
    Key copy = a;
    // A copy gets a block of its own, while a move hands over the same block, which the check
    // after the move confirms.
    EXPECT_NE(copy.bytes().data(), a.bytes().data());
    EXPECT_TRUE(copy == a);
    const std::uint8_t* block = copy.bytes().data();
    Key moved = std::move(copy);
    EXPECT_EQ(moved.bytes().data(), block);
    EXPECT_TRUE(moved == a);
    Key assigned = key_of(9);
    assigned = a;
    EXPECT_TRUE(assigned == a);
    // Copy assignment writes into the target's own block instead of sharing the source's.
    EXPECT_NE(assigned.bytes().data(), a.bytes().data());
}

// ---------------------------------------------------------------- wiping

struct Release {
    // Where a released block was, how many bytes it held, and whether all of them were zero when
    // it was released.
    const std::uint8_t* block;
    std::size_t size;
    bool zero;
};
// Set only while a Wiping test runs; record_release drops calls made when it is null.
std::vector<Release>* g_releases = nullptr;

// Called by secret for each released block; the zero check reads the bytes at the moment of
// release.
void record_release(const std::uint8_t* block, std::size_t size) noexcept {
    if (!g_releases) return;
    g_releases->push_back(
        {block, size, std::all_of(block, block + size, [](std::uint8_t b) { return b == 0; })});
}

class Wiping : public testing::Test {
protected:
    void SetUp() override {
        g_releases = &releases;
        // Hooking the observer in SetUp and unhooking it in TearDown keeps releases from other
        // tests out of the list.
        secret::set_release_observer(&record_release);
    }
    void TearDown() override {
        secret::set_release_observer(nullptr);
        g_releases = nullptr;
    }
    // The release of `block`, which must have happened exactly once since
    // `releases` was last cleared (the heap reuses addresses).
    const Release& released(const std::uint8_t* block) {
        // Counting matches catches a block released twice or never; the find below only picks
        // which record to return.
        const auto n = std::count_if(releases.begin(), releases.end(),
                                     [&](const Release& r) { return r.block == block; });
        EXPECT_EQ(n, 1);
        static const Release none{nullptr, 0, false};
        auto it = std::find_if(releases.begin(), releases.end(),
                               [&](const Release& r) { return r.block == block; });
        // With no match a static record whose zero is false is returned, so the caller's zero
        // check fails instead of reading past the list.
        return it == releases.end() ? none : *it;
    }

    std::vector<Release> releases;
};

TEST_F(Wiping, ReleasedKeysAreZero) {
    const Key original = key_of(1);
    std::optional<Key> copy(original);
    const std::uint8_t* copy_block = copy->bytes().data();
    // Clearing here leaves only releases caused by the reset below.
    releases.clear();
    // Destroying the copy releases its block, which must already be zeroed.
    copy.reset();
    const Release& r = released(copy_block);
    EXPECT_EQ(r.size, 32u);
    EXPECT_TRUE(r.zero);
    EXPECT_TRUE(original == key_of(1));  // the copy's wipe left the original alone

    Key target = key_of(2);
    const std::uint8_t* overwritten = target.bytes().data();
    releases.clear();
    // Copy-assigning over target releases target's old block, and that block must be zeroed too.
    target = original;
    EXPECT_TRUE(released(overwritten).zero);
}

TEST_F(Wiping, ReleasedKeyTextIsZero) {
    const std::uint8_t* block;
    {
        // The temporary Key from key_of(1) is released at the end of this statement, before the
        // clear, so only t's release is counted.
        const KeyText t = key_of(1).to_base64();
        block = reinterpret_cast<const std::uint8_t*>(t.view().data());
        releases.clear();
    }
    const Release& r = released(block);
    // The text block may be larger than its 44 characters, so only a lower bound on its size is
    // checked.
    EXPECT_GE(r.size, 44u);
    EXPECT_TRUE(r.zero);
}

TEST_F(Wiping, RefusedKeyTextLeavesOnlyZeroedBytesBehind) {
    // Each of these has decoded key bytes before it fails.
    const std::string texts[] = {BYTES_31, BYTES_33, replaced(KEY_0_31, 30, "!"), without_last(KEY_0_31, 3),
                                 replaced(KEY_0_31, 42, "9")};
    for (const auto& s : texts) {
        SCOPED_TRACE(s);
        releases.clear();
        ASSERT_FALSE(Key::from_base64(s).has_value());
        // Exactly one release is expected: the 32-byte buffer the decoded bytes went into, zeroed
        // before it is freed.
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0].size, 32u);
        EXPECT_TRUE(releases[0].zero);
    }
}

TEST_F(Wiping, ReplacedUnknownIdKeyIsZero) {
    std::vector<Key> ring;
    ring.push_back(key_of(1));
    ring.push_back(key_of(2));
    Keys keys = Keys::derive(ring);
    const std::uint8_t* old_block = keys.unknown_id_key.bytes().data();
    // The rotation makes key 2 the primary, so changed must derive a new unknown-id key and
    // release the old one.
    std::rotate(ring.begin(), ring.begin() + 1, ring.end());
    releases.clear();
    keys.changed(ring);
    const Release& r = released(old_block);
    EXPECT_EQ(r.size, 32u);
    EXPECT_TRUE(r.zero);
}

TEST_F(Wiping, KeysRefusedByTheRingAreZero) {
    std::vector<Key> ring;
    ring.push_back(key_of(1));
    auto codec = Codec::create("c", {1400, 1400, 512}, Security::keyed(std::move(ring)));
    ASSERT_TRUE(codec.has_value());

    Key duplicate = key_of(1);
    const std::uint8_t* dup_block = duplicate.bytes().data();
    releases.clear();
    // Installing a key the ring already holds succeeds, and the duplicate's own block is released
    // zeroed.
    ASSERT_TRUE(codec->install_key(std::move(duplicate)).has_value());
    EXPECT_TRUE(released(dup_block).zero);

    Key second = key_of(2);
    const std::uint8_t* second_block = second.bytes().data();
    releases.clear();
    ASSERT_TRUE(codec->install_key(std::move(second)).has_value());
    // The installed key is now stored in the ring, so its block must not be among the releases.
    EXPECT_TRUE(std::none_of(releases.begin(), releases.end(),
                             [&](const Release& r) { return r.block == second_block; }));
    const Key second_again = key_of(2);
    releases.clear();
    // remove_key finds the stored key by value through a separate copy, and the stored block is
    // then released zeroed.
    ASSERT_TRUE(codec->remove_key(second_again).has_value());
    EXPECT_TRUE(released(second_block).zero);

    auto plain = Codec::create("c", {1400, 1400, 512}, Security::plaintext());
    ASSERT_TRUE(plain.has_value());
    Key refused = key_of(3);
    const std::uint8_t* refused_block = refused.bytes().data();
    releases.clear();
    // The plaintext codec refuses the key, but the key moved into the call is still released
    // zeroed.
    EXPECT_EQ(plain->install_key(std::move(refused)).error(), RingError::NotEncrypted);
    EXPECT_TRUE(released(refused_block).zero);
}

// ---------------------------------------------------------------- derived keys

Key unknown_id_key_for(const Key& primary) {
    // The reference derivation: BLAKE3 derive_key with Keys::UNKNOWN_ID_CONTEXT over the key
    // bytes; the tests compare Keys' own unknown-id key with it.
    auto d = blake3::derive_key(Keys::UNKNOWN_ID_CONTEXT, primary.bytes());
    return Key::from_bytes(d);
}

TEST(KeysDerive, IdsFollowTheRingAndTheUnknownIdKeyComesFromThePrimary) {
    std::vector<Key> ring;
    for (std::uint8_t s : {10, 20, 30}) ring.push_back(key_of(s));
    const Keys keys = Keys::derive(ring);
    ASSERT_EQ(keys.ids.size(), 3u);
    for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(keys.ids[i], ring[i].id());
    EXPECT_TRUE(keys.unknown_id_key == unknown_id_key_for(ring[0]));
    // Deriving from the second key gives a different result, so the derivation is tied to the
    // first key.
    EXPECT_FALSE(keys.unknown_id_key == unknown_id_key_for(ring[1]));
    EXPECT_FALSE(keys.unknown_id_key == ring[0]);
    // The derivation context must be printable ASCII, 0x20 to 0x7E.
    EXPECT_TRUE(std::all_of(Keys::UNKNOWN_ID_CONTEXT.begin(), Keys::UNKNOWN_ID_CONTEXT.end(),
                            [](char c) { return c >= 0x20 && c < 0x7F; }));
}

TEST(KeysDerive, AnEmptyRingIsACallerFault) {
    // An empty ring throws invalid_argument instead of returning an error value.
    EXPECT_THROW(Keys::derive({}), std::invalid_argument);
    EXPECT_THROW(Security::keyed({}), std::invalid_argument);
}

// ---------------------------------------------------------------- the ring

TEST(KeyRing, ChangesFollowTheRingRules) {
    // Four distinct keys; the ring starts with A, B and C, and D is outside it.
    const Key A = key_of(0x10), B = key_of(0x20), C = key_of(0x30), D = key_of(0x40);
    std::vector<Key> initial{A, B, C};
    auto made = Codec::create("ring", {1400, 1400, 512}, Security::keyed(std::move(initial)));
    ASSERT_TRUE(made.has_value());
    Codec& codec = *made;

    enum Op { Install, Use, Remove };
    struct Step {
        Op op;
        const Key* key;
        std::optional<RingError> error;
        std::vector<const Key*> ring_after;
    };
    // Use moves a key to the front and keeps the others in order, so Use C on {A, B, C} gives {C,
    // A, B}. Removing the primary gives KeyInUse, removing an absent key succeeds with no change,
    // Install of a held key changes nothing, Install of a new key appends it, and removing the
    // only key gives LastKey.
    const Step steps[] = {
        {Use, &C, std::nullopt, {&C, &A, &B}},
        {Remove, &A, std::nullopt, {&C, &B}},
        {Remove, &C, RingError::KeyInUse, {&C, &B}},
        {Remove, &D, std::nullopt, {&C, &B}},
        {Use, &D, RingError::KeyNotInstalled, {&C, &B}},
        {Install, &B, std::nullopt, {&C, &B}},
        {Install, &D, std::nullopt, {&C, &B, &D}},
        {Install, &D, std::nullopt, {&C, &B, &D}},
        {Use, &C, std::nullopt, {&C, &B, &D}},
        {Use, &D, std::nullopt, {&D, &C, &B}},
        {Remove, &B, std::nullopt, {&D, &C}},
        {Remove, &C, std::nullopt, {&D}},
        {Remove, &D, RingError::LastKey, {&D}},
        {Use, &D, std::nullopt, {&D}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // A default-constructed expected<void, RingError> holds success, and each switch branch
        // overwrites it.
        expected<void, RingError> r;
        switch (s.op) {
            case Install: r = codec.install_key(*s.key); break;
            case Use: r = codec.use_key(*s.key); break;
            case Remove: r = codec.remove_key(*s.key); break;
        }
        if (s.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *s.error);
        } else {
            EXPECT_TRUE(r.has_value());
        }
        // After every step, the ring's order, the codec's id list, the header check's ids and the
        // unknown-id key must all follow the expected ring.
        const auto ring = codec.security().ring();
        ASSERT_EQ(ring.size(), s.ring_after.size());
        std::vector<KeyId> ids;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            EXPECT_TRUE(ring[i] == *s.ring_after[i]) << "position " << i;
            ids.push_back(s.ring_after[i]->id());
        }
        EXPECT_EQ(std::vector<KeyId>(codec.key_ids().begin(), codec.key_ids().end()), ids);
        EXPECT_EQ(codec.header_check().ids, ids);
        EXPECT_TRUE(codec.security().keys()->unknown_id_key == unknown_id_key_for(*s.ring_after[0]));
    }
}

TEST(KeyRing, PlaintextHasNoRing) {
    auto codec = Codec::create("plain", {1400, 1400, 512}, Security::plaintext());
    ASSERT_TRUE(codec.has_value());
    EXPECT_EQ(codec->install_key(key_of(1)).error(), RingError::NotEncrypted);
    EXPECT_EQ(codec->use_key(key_of(1)).error(), RingError::NotEncrypted);
    EXPECT_EQ(codec->remove_key(key_of(1)).error(), RingError::NotEncrypted);
    EXPECT_TRUE(codec->key_ids().empty());
    // For a plaintext codec the header check's ids is an empty optional, not an empty list.
    EXPECT_FALSE(codec->header_check().ids.has_value());
}

}  // namespace
