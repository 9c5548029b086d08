#include "core/stats.hpp"

#include <cstring>

namespace vostrel_core {

std::array<std::uint64_t, Stats::COUNT> Stats::values() const {
    // The struct is exactly the 26 counters in order (checked above).
    std::array<std::uint64_t, COUNT> out;
    std::memcpy(out.data(), this, sizeof out);
    return out;
}

}  // namespace vostrel_core
