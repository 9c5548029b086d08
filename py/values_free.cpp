/*
 * Converts engine members and events into plain native records, turns metadata tag bytes into
 * owned pairs and back, and quotes names for error texts. raw_event takes the kind name from KINDS
 * and fills only the optional fields its variant carries, building members through raw_member,
 * which decodes metadata with meta_pairs. encode_meta checks and writes pair by pair into one
 * buffer, so on any refusal nothing it wrote is returned.
 */
#include "py/values_free.hpp"

#include <array>
#include <cstdio>

#include "proto/tags.hpp"
#include "proto/wire.hpp"

namespace vostrel_py {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Iterates as unsigned char so bytes from 0x80 up compare above 0x20 and are copied unchanged,
    // which keeps UTF-8 names intact.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace node {

namespace {

using vostrel_net::events::Event;

// Indexed by Event::kind() in raw_event, so this order must match the kind numbering and kind()
// must stay below 9.
constexpr std::array<const char*, 9> KINDS = {
    "MemberJoined", "MemberSuspect", "MemberRecovered", "MemberDead", "MemberLeft",
    "MemberUpdated", "NameConflict",  "UserMessage",     "EventsLost",
};

}  // namespace

Pairs meta_pairs(std::span<const std::uint8_t> bytes) {
    Pairs out;
    auto tags = vostrel_proto::tags::Tags::parse(bytes);
    // Bytes that do not parse as tags yield an empty list rather than an error, so malformed
    // metadata reads the same as no metadata.
    if (!tags) return out;
    auto it = tags->iter();
    while (auto p = it.next()) out.emplace_back(std::string(p->first), std::string(p->second));
    return out;
}

RawMember raw_member(const vostrel_core::member::Member& m) {
    return RawMember{m.name,          m.addr.to_string(), static_cast<std::uint8_t>(m.state), m.incarnation,
                     meta_pairs(m.meta), m.epoch};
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
                out.message.emplace(v.data, v.broadcast);
            } else if constexpr (std::is_same_v<V, Event::EventsLost>) {
                // EventsLost carries no member, so only for this kind does member stay empty.
                out.lost = v.count;
            } else {
                // Every remaining alternative must have a member field; one without it makes this
                // branch ill-formed and the build fails.
                out.member = raw_member(v.member);
            }
        },
        e.v);
    return out;
}

vostrel_platform::expected<std::vector<std::uint8_t>, MetaRefusal> encode_meta(const Pairs& pairs,
                                                                               std::uint64_t limit) {
    using vostrel_platform::unexpected;
    using vostrel_proto::wire::varint_size;
    std::vector<std::uint8_t> out;
    vostrel_proto::wire::Writer w(out);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string& k = pairs[i].first;
        const std::string& v = pairs[i].second;
        // Per pair the checks run in this order: empty key, then a repeat of any earlier key, then
        // size, so that order decides which refusal is reported.
        if (k.empty()) return unexpected(MetaRefusal::EmptyKey);
        for (std::size_t j = 0; j < i; ++j)
            if (pairs[j].first == k) return unexpected(MetaRefusal::RepeatedKey);
        // Each pair costs its two length prefixes plus both texts: key "ab" with value "xyz" adds
        // 1 + 2 + 1 + 3 = 7.
        total += varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
        // Checked before writing, so an oversized pair is never copied.
        if (total > limit) return unexpected(MetaRefusal::TooLarge);
        vostrel_proto::tags::put_tag(w, k, v);
    }
    return out;
}

}  // namespace node
}  // namespace vostrel_py
