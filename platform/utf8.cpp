/*
 * Walks the bytes one sequence at a time. ASCII bytes pass singly; otherwise the lead byte fixes
 * the length and the allowed range of the second byte. Every later byte must be a continuation
 * byte (10xxxxxx).
 */
#include "platform/utf8.hpp"

namespace vostrel_platform {

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Second-byte ranges follow the Unicode well-formed table, which is
        // what rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            // Rejects stray continuation bytes 0x80..0xBF, the overlong leads 0xC0 and 0xC1, and
            // every byte from 0xF5 up.
            return false;
        }
        // A sequence cut off by the end of input fails; for example, a lone E2 as the last byte.
        if (n - i < len) return false;
        // For example, ED A0 80 fails here, since ED allows only 80..9F as its second byte.
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace vostrel_platform
