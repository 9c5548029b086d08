#pragma once
#include <cstdint>
#include <string>
#include <system_error>

#include "core/config.hpp"
#include "core/event.hpp"

namespace vostrel_net {

// The failure of a node operation. Kinds are in their fixed order; each has
// a fixed text (Config and Io add what they carry).
class Error {
public:
    enum Kind : std::uint8_t {
        Config = 0,
        Io = 1,
        JoinFailed = 2,
        Unresolved = 3,
        MetaTooLarge = 4,
        MessageTooLarge = 5,
        NotAMember = 6,
        Left = 7,
        Timeout = 8,
        Closed = 9,
        NotEncrypted = 10,
        KeyNotInstalled = 11,
        KeyInUse = 12,
        LastKey = 13,
    };

    Error(Kind k) : kind_(k) {}  // NOLINT: a kind is an error
    static Error config(vostrel_core::config::ConfigError e) {
        Error x(Config);
        x.config_ = e;
        return x;
    }
    static Error config(const char* field, const char* reason) { return config({field, reason}); }
    // An operating-system error; `text` replaces the code's own message when given.
    static Error io(std::error_code code, std::string text = {}) {
        Error x(Io);
        x.io_ = code;
        // The operating system's wording, then its error number, as in
        // "Address already in use (os error 98)".
        if (text.empty()) {
            text = code.message();
            if (code.category() == std::system_category())
                text += " (os error " + std::to_string(code.value()) + ")";
        }
        x.io_text_ = std::move(text);
        return x;
    }
    static Error from(vostrel_core::event::CommandError e);

    Kind kind() const { return kind_; }
    const vostrel_core::config::ConfigError& config_error() const { return config_; }
    std::error_code io_code() const { return io_; }
    std::string text() const;

private:
    Kind kind_;
    vostrel_core::config::ConfigError config_;
    std::error_code io_;
    std::string io_text_;
};

}  // namespace vostrel_net
