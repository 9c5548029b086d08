// Key text parsing on arbitrary text, held to libsodium's base64 codec: a
// parsed key writes back as libsodium writes its bytes, and every canonical
// text of 32 bytes (with or without padding, with white space around it)
// parses to exactly those bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/input.hpp"
#include "proto/packet.hpp"
#include "sodium.h"

namespace {

using vostrel_fuzz::check;
using vostrel_proto::packet::Key;

void parsed_writes_back(const Key& key) {
    char text[64];
    sodium_bin2base64(text, sizeof text, key.bytes().data(), 32, sodium_base64_VARIANT_ORIGINAL);
    check(key.to_base64().view() == std::string_view(text));
    const auto again = Key::from_base64(key.to_base64().view());
    check(again.has_value() && *again == key);
}

// Whether `core` (no padding, no white space) is libsodium's own unpadded
// text of some 32 bytes, which it then holds in `out`.
bool canonical_32(std::string_view core, std::uint8_t out[32]) {
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, 32, core.data(), core.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return false;
    if (len != 32 || end != core.data() + core.size()) return false;
    char again[64];
    sodium_bin2base64(again, sizeof again, out, 32, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return core == std::string_view(again);
}

constexpr std::string_view SPACES[] = {"", " ", "\t", "\n", "\r\n", "  \t "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vostrel_fuzz::init_sodium();
    vostrel_fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    if (mode & 1) {
        // Raw text.
        const auto r = in.rest();
        const auto key =
            Key::from_base64(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
        if (key) parsed_writes_back(*key);
        return 0;
    }
    // White space, a core, padding, white space: the verdict is libsodium's.
    const std::string_view before = SPACES[(mode >> 1) % 6];
    const std::string_view after = SPACES[(mode >> 4) % 6];
    const std::size_t pads = (mode >> 7) + (in.byte() & 1);  // 0 to 2
    const auto r = in.rest();
    const std::string_view core(reinterpret_cast<const char*>(r.data()), r.size());
    if (core.find('=') != std::string_view::npos) return 0;
    // White space at the core's own edges would be trimmed with the rest.
    const auto edge = [](char c) { return std::uint8_t(c) >= 0x80 || std::isspace(std::uint8_t(c)); };
    if (!core.empty() && (edge(core.front()) || edge(core.back()))) return 0;
    std::string text(before);
    text += core;
    text.append(pads, '=');
    text += after;
    std::uint8_t want[32];
    const bool expect = canonical_32(core, want);
    const auto key = Key::from_base64(text);
    check(key.has_value() == expect);
    if (key) {
        check(std::memcmp(key->bytes().data(), want, 32) == 0);
        parsed_writes_back(*key);
    }
    sodium_memzero(want, sizeof want);
    return 0;
}
