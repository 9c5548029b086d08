#pragma once
// The parts of the Python node values that need no interpreter: members and
// events as plain native values, and metadata tags both ways. Native tests
// link these without Python.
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
#include "py/python_free/fields.hpp"

namespace vostrel_py {

namespace node {

using config::Pairs;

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

// One tag encoder for configs and for metadata changes of a running node.
using config::encode_meta;
using MetaRefusal = config::MetaFault;

}  // namespace node
}  // namespace vostrel_py
