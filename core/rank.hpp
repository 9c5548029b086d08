#pragma once
#include <cstdint>

namespace vostrel_core {

// Which of two queued items sent as often goes first.
enum class Ties : std::uint8_t { NewestFirst, OldestFirst };

// A place in a send queue: least-sent first, then by age as `T` says. `id`
// grows with every item queued.
template <Ties T>
struct Rank {
    std::uint32_t transmits = 0;
    std::uint64_t id = 0;

    friend bool operator<(const Rank& a, const Rank& b) {
        if (a.transmits != b.transmits) return a.transmits < b.transmits;
        return T == Ties::NewestFirst ? a.id > b.id : a.id < b.id;
    }
    friend bool operator==(const Rank&, const Rank&) = default;
};

}  // namespace vostrel_core
