#pragma once
// The parts of the Python node values that need no interpreter: members and
// events as plain native values, metadata tags both ways, and the quoting of
// names in error texts. Native tests link these without Python.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/member.hpp"
#include "net/events.hpp"
#include "platform/expected.hpp"

namespace vostrel_py {

// Text in double quotes with quotes, backslashes and control characters
// escaped, as the error messages show names.
std::string quoted(std::string_view s);

namespace node {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RawMember {
    std::string name;
    std::string addr;
    std::uint8_t state = 0;
    std::uint32_t incarnation = 0;
    Pairs meta;
    std::uint64_t epoch = 0;

    friend bool operator==(const RawMember&, const RawMember&) = default;
};
struct RawEvent {
    const char* kind = "";
    std::optional<RawMember> member;
    std::optional<Pairs> previous;
    std::optional<std::string> addr;
    std::optional<std::uint64_t> lost;
    std::optional<std::pair<std::vector<std::uint8_t>, bool>> message;
};

// Valid tags as owned pairs in stored order; anything else gives no pairs.
Pairs meta_pairs(std::span<const std::uint8_t> bytes);
RawMember raw_member(const vostrel_core::member::Member& m);
RawEvent raw_event(const vostrel_net::events::Event& e);

enum class MetaRefusal : std::uint8_t { EmptyKey, RepeatedKey, TooLarge };

// The tag bytes of `pairs` in their order. Refused at the first pair that
// has an empty key, repeats an earlier key, or takes the bytes so far past
// `limit` (exactly `limit` passes).
vostrel_platform::expected<std::vector<std::uint8_t>, MetaRefusal> encode_meta(const Pairs& pairs,
                                                                               std::uint64_t limit);

}  // namespace node
}  // namespace vostrel_py
