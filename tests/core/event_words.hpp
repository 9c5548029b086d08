#pragma once
// The word for each kind of engine event, shared by every text of events the
// tests print: the invariants' reports, the sim's schedules, the harnesses'
// event lists.
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/node.hpp"

namespace vostrel_test {

inline std::string_view event_kind(const vostrel_core::event::Event& e) {
    using Event = vostrel_core::event::Event;
    return std::visit(
        [](const auto& x) -> std::string_view {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Event::MemberJoined>) return "joined";
            if constexpr (std::is_same_v<T, Event::MemberSuspect>) return "suspect";
            if constexpr (std::is_same_v<T, Event::MemberRecovered>) return "recovered";
            if constexpr (std::is_same_v<T, Event::MemberDead>) return "dead";
            if constexpr (std::is_same_v<T, Event::MemberLeft>) return "left";
            if constexpr (std::is_same_v<T, Event::MemberUpdated>) return "updated";
            if constexpr (std::is_same_v<T, Event::NameConflict>) return "name conflict";
            if constexpr (std::is_same_v<T, Event::UserMessage>) return "user message";
            return "command done";
        },
        e.v);
}

}  // namespace vostrel_test
