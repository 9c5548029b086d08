#pragma once
#include <compare>
#include <cstdint>
#include <limits>

namespace vostrel_core {

// A configured span: whole seconds and nanoseconds (always below 10^9).
// Arithmetic saturates at the largest representable span; conversions to
// u64 counts saturate at 2^64 - 1. std::chrono would overflow on spans the
// Python API accepts.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

    static constexpr Duration max() { return {std::numeric_limits<std::uint64_t>::max(), NANOS_PER_SEC - 1}; }
    static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, std::uint32_t(ms % 1000 * 1'000'000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / NANOS_PER_SEC, std::uint32_t(ns % NANOS_PER_SEC)};
    }
    // secs plus nanos, carrying nanos of 10^9 or more into the seconds.
    static constexpr Duration create(std::uint64_t s, std::uint64_t ns) {
        return Duration{s, 0}.saturating_add(from_nanos(ns));
    }

    constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

    constexpr unsigned __int128 as_nanos_wide() const {
        return (unsigned __int128)secs * NANOS_PER_SEC + nanos;
    }
    constexpr std::uint64_t as_nanos() const { return saturate(as_nanos_wide()); }
    constexpr std::uint64_t as_millis() const {
        return saturate((unsigned __int128)secs * 1000 + nanos / 1'000'000);
    }

    constexpr Duration saturating_add(Duration o) const {
        std::uint64_t s = secs + o.secs;
        if (s < secs) return max();
        std::uint32_t n = nanos + o.nanos;
        if (n >= NANOS_PER_SEC) {
            n -= NANOS_PER_SEC;
            if (s == std::numeric_limits<std::uint64_t>::max()) return max();
            ++s;
        }
        return {s, n};
    }
    constexpr Duration saturating_mul(std::uint32_t k) const {
        const unsigned __int128 total = as_nanos_wide() * k;
        const unsigned __int128 s = total / NANOS_PER_SEC;
        if (s > std::numeric_limits<std::uint64_t>::max()) return max();
        return {std::uint64_t(s), std::uint32_t(total % NANOS_PER_SEC)};
    }

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
    friend constexpr bool operator==(const Duration&, const Duration&) = default;

private:
    static constexpr std::uint64_t saturate(unsigned __int128 v) {
        return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : std::uint64_t(v);
    }
};

// Saturating u64 helpers for engine time (nanoseconds) and stamps (ms).
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The first point of the grid from, from + interval, from + 2 interval, ...
// strictly after now (now at or after from, interval not zero), so that
// rounds missed while the driver was late are skipped, not replayed; at most
// 2^32 - 1 intervals on, and the clock's end past its range.
constexpr std::uint64_t next_on_grid(std::uint64_t from, std::uint64_t now, Duration interval) {
    const unsigned __int128 i = interval.as_nanos_wide();
    const unsigned __int128 n = (unsigned __int128)(now - from) / i;
    const unsigned __int128 m = n < UINT32_MAX ? n + 1 : UINT32_MAX;
    const unsigned __int128 next = (unsigned __int128)from + i * m;
    return next > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : std::uint64_t(next);
}

}  // namespace vostrel_core
