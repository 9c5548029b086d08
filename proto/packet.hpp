#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.hpp"
#include "proto/message.hpp"

namespace vostrel_proto::packet {

using message::Limits;
using message::Message;
using message::Payload;
using wire::DecodeError;
using wire::expected;
using wire::unexpected;

// The version byte every packet carries.
inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::uint8_t MAGIC[2] = {0x76, 0x6F};  // "vo"
inline constexpr std::uint8_t FLAG_ENCRYPTED = 0x01;
inline constexpr std::uint8_t FLAG_STREAM = 0x02;
inline constexpr std::size_t PLAINTEXT_OVERHEAD = 12;
inline constexpr std::size_t KEYED_OVERHEAD = 48;
inline constexpr std::size_t KEYED_HEADER = 32;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MAX_LABEL = 255;
// The smallest payload: a count and one record of an empty body.
inline constexpr std::size_t MIN_PAYLOAD = 3;

using Nonce = std::array<std::uint8_t, 24>;
using LabelHash = std::array<std::uint8_t, 8>;

// First 4 bytes of BLAKE3(key), big-endian; shown as 8 lower-case hex digits.
struct KeyId {
    std::uint32_t value = 0;

    std::string text() const;
    friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

enum class KeyParseError : std::uint8_t { NotBase64 = 0, WrongLength = 1 };
enum class RingError : std::uint8_t {
    NotEncrypted = 0,
    KeyNotInstalled = 1,
    KeyInUse = 2,
    LastKey = 3,
};
enum class SealError : std::uint8_t {
    TooLarge = 0,
    NoMessages = 1,
    MetaTooLarge = 2,
    BadVersionRange = 3,
};
enum class CodecError : std::uint8_t { LabelTooLong = 0, NoKeys = 1, LimitsTooSmall = 2 };

// Key text: 44 characters of padded base64, held in a block that is wiped
// when released.
class KeyText {
public:
    static constexpr std::size_t SIZE = 44;

    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(chars_.data()), SIZE}; }

private:
    friend class Key;
    KeyText();  // room for the characters and libsodium's terminating NUL

    vostrel_platform::secret::Buffer chars_;
};

// 32 secret bytes in a heap block of their own, wiped before release and
// compared in constant time. Copies get a block of their own; a moved-from
// key may only be assigned to or destroyed.
class Key {
public:
    static constexpr std::size_t SIZE = 32;

    static Key from_bytes(std::span<const std::uint8_t, SIZE> bytes);
    static expected<Key, KeyParseError> from_base64(std::string_view text);
    KeyText to_base64() const;

    KeyId id() const noexcept;
    // The secret itself; never log or print it.
    std::span<const std::uint8_t, SIZE> bytes() const noexcept {
        return std::span<const std::uint8_t, SIZE>(block_.data(), SIZE);
    }

    // Constant time: the outcome is the only thing that depends on the bytes.
    friend bool operator==(const Key& a, const Key& b) noexcept;

private:
    Key() : block_(SIZE) {}
    std::uint8_t* data() noexcept { return block_.data(); }

    vostrel_platform::secret::Buffer block_;
};

// What the codec derives from its ring: the ids (ring order) and the key that
// a packet with an unknown id is tried against, so that refusing it costs the
// same as a failed tag.
struct Keys {
    // Nodes need not agree on it: the derived key never opens a packet.
    static constexpr std::string_view UNKNOWN_ID_CONTEXT =
        "vostrel packet codec: decoy key for an unknown key id try";
    static_assert(UNKNOWN_ID_CONTEXT.size() == 57);

    std::vector<KeyId> ids;
    Key unknown_id_key;

    // The ring must hold at least one key; its first is the primary.
    static Keys derive(std::span<const Key> ring);
    // Re-derive after a ring change; the old unknown-id key is wiped.
    void changed(std::span<const Key> ring);
};

// Plaintext (no ring), or the key ring with the primary first and what is
// derived from it.
class Security {
public:
    Security() = default;  // plaintext
    static Security plaintext() { return Security(); }
    // Throws std::invalid_argument for an empty ring: callers refuse one first.
    static Security keyed(std::vector<Key> ring);

    bool is_keyed() const noexcept { return keys_.has_value(); }
    std::span<const Key> ring() const noexcept { return ring_; }
    const Keys* keys() const noexcept { return keys_ ? &*keys_ : nullptr; }

private:
    friend class Codec;

    std::vector<Key> ring_;
    std::optional<Keys> keys_;
};

// Lets the network node vet the first frame of an inbound connection.
struct HeaderCheck {
    std::optional<std::vector<KeyId>> ids;  // none: plaintext
    std::array<std::uint8_t, 4> label_hash{};

    expected<void, DecodeError> check(bool stream, std::span<const std::uint8_t> header8) const;
};

// Seals messages into packets and opens packets, bound to one cluster label
// and, when keyed, to the ring.
class Codec {
public:
    static expected<Codec, CodecError> create(std::string_view label, const Limits& limits,
                                              Security security);

    std::size_t overhead() const noexcept { return keyed() ? KEYED_OVERHEAD : PLAINTEXT_OVERHEAD; }
    bool keyed() const noexcept { return security_.is_keyed(); }
    const Limits& limits() const noexcept { return limits_; }
    std::string_view label() const noexcept { return label_; }
    const LabelHash& label_hash() const noexcept { return label_hash_; }
    const Security& security() const noexcept { return security_; }
    // Primary first; empty in plaintext.
    std::span<const KeyId> key_ids() const noexcept;
    HeaderCheck header_check() const;

    // Appends exactly one packet to `out`, which is left as it was on error.
    // The nonce is ignored in plaintext.
    expected<void, SealError> seal(bool stream, std::span<const Message> messages, const Nonce& nonce,
                                   std::vector<std::uint8_t>& out) const;
    // Appends one stream frame: the 4-byte big-endian packet length, then the
    // packet.
    expected<void, SealError> seal_frame(std::span<const Message> messages, const Nonce& nonce,
                                         std::vector<std::uint8_t>& out) const;
    // Decrypts in place and allocates nothing; the payload borrows `packet`.
    // With `keep`, the messages the reader acts on are kept as they are
    // checked (Payload::parse).
    expected<Payload, DecodeError> open(bool stream, std::span<std::uint8_t> packet,
                                        const message::Keep* keep = nullptr) const;
    // Leaves `packet` as it is: a keyed packet is verified and decrypted in
    // one pass per candidate key into `plain`, which is resized to the
    // payload (allocating only to grow) and borrowed by the result; a
    // plaintext payload borrows `packet`.
    expected<Payload, DecodeError> open(bool stream, std::span<const std::uint8_t> packet,
                                        std::vector<std::uint8_t>& plain,
                                        const message::Keep* keep = nullptr) const;

    // Everything open checks before it decrypts: size, magic, version,
    // flags, and the label hash or the length a keyed packet needs.
    expected<void, DecodeError> check_header(bool stream, std::span<const std::uint8_t> packet) const;
    // Whether some ring key has the id a keyed packet names (bytes 4 to 7).
    bool knows_key_id(std::span<const std::uint8_t> packet) const noexcept;

    expected<void, RingError> install_key(Key key);
    expected<void, RingError> use_key(const Key& key);
    expected<void, RingError> remove_key(const Key& key);

private:
    Codec() = default;

    // The seal checks and the payload size, remembering the first
    // `remembered` body sizes.
    expected<std::uint64_t, SealError> measure(std::span<const Message> messages, std::uint64_t* bodies,
                                               std::size_t remembered) const;

    std::string label_;
    Limits limits_;
    LabelHash label_hash_{};
    Security security_;
};

}  // namespace vostrel_proto::packet
