/*
 * Turns the engine's command failures into node error kinds and renders any Error as one line of
 * text. Each engine kind maps to the node kind of the same name. text() holds every kind's fixed
 * wording.
 */
#include "net/error.hpp"

namespace vostrel_net {

Error Error::from(vostrel_core::event::CommandError e) {
    using CE = vostrel_core::event::CommandError;
    // Config, Io, Unresolved, Timeout and Closed have no engine counterpart here; they arise only
    // in the node itself.
    switch (e) {
        case CE::MetaTooLarge: return MetaTooLarge;
        case CE::JoinFailed: return JoinFailed;
        case CE::Left: return Left;
        case CE::NotEncrypted: return NotEncrypted;
        case CE::KeyNotInstalled: return KeyNotInstalled;
        case CE::KeyInUse: return KeyInUse;
        case CE::LastKey: return LastKey;
        case CE::MessageTooLarge: return MessageTooLarge;
        case CE::NotAMember: return NotAMember;
    }
    // A value outside the listed enumerators, as a cast could produce, becomes Closed instead of
    // falling off the end.
    return Closed;
}

std::string Error::text() const {
    switch (kind_) {
        // Only these two kinds append what they carry: the config error supplies its own text, and
        // the I/O text was settled when Error::io built the error.
        case Config: return "invalid config: " + config_.text();
        case Io: return "I/O error: " + io_text_;
        case JoinFailed: return "no seed answered";
        case Unresolved: return "no seed resolved to an address";
        case MetaTooLarge: return "metadata larger than max_meta_bytes";
        case MessageTooLarge: return "message larger than max_user_message or max_user_broadcast";
        case NotAMember: return "not a live member at that epoch";
        case Left: return "this node has left the cluster";
        case Timeout: return "timed out";
        case Closed: return "the node is closed";
        case NotEncrypted: return "this node runs without encryption and has no keys";
        case KeyNotInstalled: return "key is not installed";
        case KeyInUse: return "key is the one in use";
        case LastKey: return "key is the last one installed";
    }
    // Reached only when kind_ holds a number outside the enumeration.
    return "unknown error";
}

}  // namespace vostrel_net
