// Metadata tag validation: whatever is accepted must hold non-empty, unique,
// UTF-8 keys and UTF-8 values, and re-encode to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"
#include "proto/tags.hpp"

namespace {

// Traps instead of returning, so the fuzzer records the input as a crash.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wire = vostrel_proto::wire;
    using vostrel_proto::tags::Tags;
    const auto t = Tags::parse(wire::Bytes(data, size));
    if (!t) {
        // A rejected input must be reported as malformed tags; any other error kind counts as a
        // failure.
        check(t.error().kind() == wire::DecodeError::MalformedTags);
        return 0;
    }
    // An accepted input is taken whole: the parsed view spans every byte, with none left over.
    check(t->bytes().size() == size);
    std::vector<std::uint8_t> out;
    wire::Writer w(out);
    std::vector<std::string_view> keys;
    auto it = t->iter();
    while (auto p = it.next()) {
        check(!p->first.empty());
        check(vostrel_platform::valid_utf8(p->first));
        check(vostrel_platform::valid_utf8(p->second));
        // Each key is compared with every earlier one, so a repeated key traps.
        for (const auto k : keys) check(k != p->first);
        keys.push_back(p->first);
        vostrel_proto::tags::put_tag(w, p->first, p->second);
    }
    // The memcmp is skipped for an empty input, where there is nothing to compare.
    check(out.size() == size && (size == 0 || std::memcmp(out.data(), data, size) == 0));
    return 0;
}
