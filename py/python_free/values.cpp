/*
 * Turns engine members and events into plain native records for the Python layer. raw_event names
 * the event by indexing KINDS with its kind, then visits the variant. MemberUpdated adds the
 * previous metadata, NameConflict the clashing address, UserMessage the sender, data and broadcast
 * flag, EventsLost only a count, and every other alternative just its member. Metadata bytes from
 * members and updates are decoded by meta_pairs.
 */
#include "py/python_free/values.hpp"

#include <array>
#include <cstdio>

#include "proto/tags.hpp"
#include "proto/wire.hpp"

namespace vostrel_py {

namespace node {

namespace {

using vostrel_net::events::Event;

// Indexed by Event::kind(), so the order must follow that numbering.
constexpr std::array<const char*, 9> KINDS = {
    "MemberJoined",  "MemberSuspect", "MemberRecovered", "MemberDead", "MemberLeft",
    "MemberUpdated", "NameConflict",  "UserMessage",     "EventsLost",
};

}  // namespace

Pairs meta_pairs(std::span<const std::uint8_t> bytes) {
    Pairs out;
    auto tags = vostrel_proto::tags::Tags::parse(bytes);
    // Bytes that do not parse as tags give an empty list rather than an error.
    if (!tags) return out;
    auto it = tags->iter();
    while (auto p = it.next()) out.emplace_back(std::string(p->first), std::string(p->second));
    return out;
}

RawMember raw_member(const vostrel_core::member::Member& m) {
    return RawMember{m.name,        m.addr.to_string(), static_cast<std::uint8_t>(m.state),
                     m.incarnation, meta_pairs(m.meta), m.epoch};
}

RawEvent raw_event(const Event& e) {
    RawEvent out;
    out.kind = KINDS[e.kind()];
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Event::MemberUpdated>) {
                out.member = raw_member(v.member);
                out.previous = meta_pairs(v.previous);
            } else if constexpr (std::is_same_v<V, Event::NameConflict>) {
                out.member = raw_member(v.member);
                out.addr = v.addr.to_string();
            } else if constexpr (std::is_same_v<V, Event::UserMessage>) {
                out.member = raw_member(v.from);
                // The pair holds the payload bytes and the broadcast flag.
                out.message.emplace(v.data, v.broadcast);
            } else if constexpr (std::is_same_v<V, Event::EventsLost>) {
                out.lost = v.count;
            } else {
                out.member = raw_member(v.member);
            }
        },
        e.v);
    return out;
}

}  // namespace node
}  // namespace vostrel_py
