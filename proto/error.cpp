/*
 * Turns a DecodeError into one line of English text. A switch on the kind picks a fixed phrase.
 * Only the two kinds that carry a value include it: the version byte in decimal, and the key id as
 * eight lowercase hex digits.
 */
#include "proto/error.hpp"

#include <cstdio>

namespace vostrel_proto::error {

std::string DecodeError::text() const {
    switch (kind_) {
        case PacketTooLarge: return "packet exceeds the size limit";
        case EndOfInput: return "input ended early";
        case BadMagic: return "bad magic";
        case UnsupportedVersion: return "unsupported wire version " + std::to_string(value_);
        case ReservedFlags: return "reserved flag bits set";
        case StreamFlagMismatch: return "datagram/stream flag mismatch";
        case EncryptionMismatch: return "encrypted/plaintext mismatch";
        case LabelHashMismatch: return "cluster label hash mismatch";
        case UnknownKeyId: {
            char hex[9];
            // The nine-byte buffer fits eight zero-padded digits plus the terminator snprintf
            // writes, so id 0x1a2b prints as no key with id 00001a2b.
            std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value_));
            return std::string("no key with id ") + hex;
        }
        case AuthenticationFailed: return "authentication failed";
        case MalformedVarint: return "malformed varint";
        case LengthOverrun: return "length exceeds remaining input";
        case NoMessages: return "payload holds no messages";
        case TrailingBytes: return "trailing bytes after last message";
        case InvalidNodeId: return "invalid node id";
        case InvalidAddress: return "invalid address";
        case InvalidMemberState: return "invalid member state";
        case InvalidBool: return "invalid boolean";
        case InvalidVersionRange: return "invalid version range";
        case MetadataTooLarge: return "metadata too large";
        case MalformedTags: return "malformed metadata tags";
    }
    // Reached only when the kind byte holds a value outside the listed kinds, such as 21 or above
    // cast into Kind.
    return "unknown decode error";
}

}  // namespace vostrel_proto::error
