#pragma once
// The two ways a payload is read: the engine's, which keeps the messages it
// acts on in a room while the parse checks every record and then walks the
// kept ones and the rest, and the plain walk over every known message. For
// the same bytes both must give the same verdict, and the engine's walk the
// plain one's messages less those the keep leaves out. Shared by the tests
// and a fuzz target.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/message.hpp"

namespace vostrel_test {

namespace message = vostrel_proto::message;
using PayloadBuf = std::vector<std::uint8_t>;

inline PayloadBuf message_record(const message::Message& m) {
    PayloadBuf out;
    vostrel_proto::wire::Writer w(out);
    message::put_message(w, m);
    return out;
}

// Which of the plain walk's messages (of these types, in wire order) the
// engine's walk gives: the kept kinds until keeping stops (after the first
// of a last kind, or at the first that a room of `room` places has no place
// for), then every one after. The first `kept` of them are in the room.
struct KeptWalk {
    std::vector<std::size_t> order;
    std::size_t kept = 0;
};

inline KeptWalk kept_walk(const std::vector<std::uint8_t>& types, const message::Keep& keep,
                          std::size_t room) {
    KeptWalk w;
    std::size_t k = 0;
    for (; k < types.size(); ++k) {
        const auto bit = message::Keep::bit(types[k]);
        if (!(keep.kinds & bit)) continue;
        if (w.kept == room) break;
        w.order.push_back(k);
        ++w.kept;
        if (keep.last & bit) {
            ++k;
            break;
        }
    }
    for (; k < types.size(); ++k) w.order.push_back(k);
    return w;
}

// Where the two paths part over `payload`, in words; empty when they agree.
// The keep's room may hold what an earlier parse left, as the engine's does.
inline std::string paths_disagree(message::Bytes payload, const message::Limits& limits,
                                  const message::Keep& keep) {
    // The room is only ever lengthened, to `most` once it is full.
    const std::size_t room = std::max(keep.room->size(), keep.most);
    const auto plain = message::Payload::parse(payload, limits);
    const auto kept = message::Payload::parse(payload, limits, &keep);
    if (plain.has_value() != kept.has_value())
        return plain ? "only the kept-room parse refused" : "only the plain parse refused";
    if (!plain) {
        if (plain.error().kind() != kept.error().kind())
            return "refused as " + std::string(plain.error().text()) + " and as " +
                   std::string(kept.error().text());
        return {};
    }
    if (plain->count != kept->count || plain->unknown != kept->unknown) return "counts differ";

    std::vector<PayloadBuf> all;
    std::vector<std::uint8_t> types;
    auto it = plain->messages();
    while (auto m = it.next()) {
        all.push_back(message_record(*m));
        types.push_back(m->type_byte());
    }
    if (all.size() != plain->count - plain->unknown) return "the plain walk ended early";
    const KeptWalk walk_plan = kept_walk(types, keep, room);
    if (kept->kept.size() != walk_plan.kept)
        return "the room holds " + std::to_string(kept->kept.size()) + " messages, not " +
               std::to_string(walk_plan.kept);
    std::vector<PayloadBuf> want;
    for (const std::size_t k : walk_plan.order) want.push_back(all[k]);
    std::vector<PayloadBuf> got;
    message::Walk walk(*kept);
    while (const message::Message* m = walk.next()) got.push_back(message_record(*m));
    if (got.size() != want.size())
        return "the walks give " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
               " messages";
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return "message " + std::to_string(i) + " differs";
    return {};
}

}  // namespace vostrel_test
