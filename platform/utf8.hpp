#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vostrel_platform {

// True exactly when CPython's strict UTF-8 decoder accepts the bytes: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

inline bool valid_utf8(std::string_view s) noexcept {
    return valid_utf8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace vostrel_platform
