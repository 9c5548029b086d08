#pragma once
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/duration.hpp"

namespace vostrel_core::suspicion {

// 1.0 in unsigned 32.32 fixed point.
inline constexpr std::uint64_t FIXED_ONE = std::uint64_t(1) << 32;

// floor(log2(x) * 2^32) up to mantissa truncation, in integers only so that
// every node computes the same timeouts; log2_fixed(0) is 0.
constexpr std::uint64_t log2_fixed(std::uint64_t x) {
    if (x == 0) return 0;
    const int e = 63 - std::countl_zero(x);
    // The mantissa in [1, 2) with 62 fraction bits.
    std::uint64_t m = e <= 62 ? x << (62 - e) : x >> 1;
    std::uint64_t result = std::uint64_t(e) << 32;
    constexpr unsigned __int128 TWO = (unsigned __int128)1 << 125;  // 2.0 at 124 fraction bits
    for (int bit = 31; bit >= 0; --bit) {
        const unsigned __int128 sq = (unsigned __int128)m * m;
        if (sq >= TWO) {
            result |= std::uint64_t(1) << bit;
            m = std::uint64_t(sq >> 63);
        } else {
            m = std::uint64_t(sq >> 62);
        }
    }
    return result;
}

// The timer of one suspect member.
struct Suspicion {
    std::vector<std::string> confirmers;  // distinct accusers, in arrival order
    Duration min;
    Duration max;
    std::uint64_t deadline = 0;  // engine ns
    std::uint64_t start = 0;     // engine ns
    std::uint32_t expected = 0;  // confirmations that bring the timeout to min

    // n: the cluster size as this node sees it, itself included.
    static Suspicion unreported(const config::Config& config, std::uint64_t n, std::uint64_t start);
    static Suspicion create(const config::Config& config, std::uint64_t n, std::uint64_t start,
                            std::string_view accuser);

    // The new deadline, or none for a name already counted or once the
    // timeout is at its minimum (the name is then not kept).
    std::optional<std::uint64_t> confirm(std::string_view name);
};

using Suspicions = std::map<std::string, Suspicion, std::less<>>;

constexpr bool expired(const Suspicion& s, std::uint64_t now) { return s.deadline <= now; }

// The names whose timers ran out by now, in name order.
std::vector<std::string> expired_names(const Suspicions& suspicions, std::uint64_t now);

// The earliest deadline, for the driver's wake-up.
std::optional<std::uint64_t> next_deadline(const Suspicions& suspicions);

}  // namespace vostrel_core::suspicion
