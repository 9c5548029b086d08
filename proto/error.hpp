#pragma once
#include <cstdint>
#include <string>

namespace vostrel_proto::error {

// Why a packet, frame header, message body or metadata string was refused.
// Kind values are the wire codec's fixed codes.
class DecodeError {
public:
    enum Kind : std::uint8_t {
        PacketTooLarge = 0,
        EndOfInput = 1,
        BadMagic = 2,
        UnsupportedVersion = 3,
        ReservedFlags = 4,
        StreamFlagMismatch = 5,
        EncryptionMismatch = 6,
        LabelHashMismatch = 7,
        UnknownKeyId = 8,
        AuthenticationFailed = 9,
        MalformedVarint = 10,
        LengthOverrun = 11,
        NoMessages = 12,
        TrailingBytes = 13,
        InvalidNodeId = 14,
        InvalidAddress = 15,
        InvalidMemberState = 16,
        InvalidBool = 17,
        InvalidVersionRange = 18,
        MetadataTooLarge = 19,
        MalformedTags = 20,
    };
    static constexpr int KIND_COUNT = 21;

    constexpr DecodeError() = default;
    constexpr DecodeError(Kind k) : kind_(k) {}  // NOLINT: a kind is an error
    static constexpr DecodeError unsupported_version(std::uint8_t v) {
        DecodeError e(UnsupportedVersion);
        e.value_ = v;
        return e;
    }
    static constexpr DecodeError unknown_key_id(std::uint32_t id) {
        DecodeError e(UnknownKeyId);
        e.value_ = id;
        return e;
    }

    constexpr Kind kind() const { return kind_; }
    // The version byte (UnsupportedVersion) or key id (UnknownKeyId); 0 otherwise.
    constexpr std::uint32_t value() const { return value_; }
    // The two kinds that mean the packet's key did not open it.
    constexpr bool is_decrypt_failure() const {
        return kind_ == UnknownKeyId || kind_ == AuthenticationFailed;
    }

    std::string text() const;

    friend constexpr bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    Kind kind_ = EndOfInput;
    std::uint32_t value_ = 0;
};

}  // namespace vostrel_proto::error
