#pragma once
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

// The timers by member name, with their deadlines kept in order beside
// them: the engine asks for the earliest deadline at every turn of its
// driver, and a node that suspects many members (a cluster under load) must
// not pay a walk of every timer for it.
class Suspicions {
public:
    using Map = std::map<std::string, Suspicion, std::less<>>;
    using const_iterator = Map::const_iterator;

    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }
    std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
    const_iterator find(std::string_view name) const { return map_.find(name); }
    const Suspicion& at(std::string_view name) const;

    // Starts or replaces the timer of `name`.
    void insert_or_assign(std::string_view name, Suspicion s);
    void emplace(std::string_view name, Suspicion s) { insert_or_assign(name, std::move(s)); }
    void erase(std::string_view name);
    // Places the deadline of the timer of `name`, if any, as a test needs it.
    void set_deadline(std::string_view name, std::uint64_t deadline);
    // Suspicion::confirm on the timer of `name`, if any: whether it moved.
    bool confirm(std::string_view name, std::string_view accuser);

    // The earliest deadline; none without timers.
    std::optional<std::uint64_t> next_deadline() const;
    // The names whose timers ran out by now, in name order.
    std::vector<std::string> expired(std::uint64_t now) const;

private:
    void unindex(const_iterator it);
    Map map_;
    // (deadline, name), the name a view of the map's key.
    std::set<std::pair<std::uint64_t, std::string_view>> by_deadline_;
};

constexpr bool expired(const Suspicion& s, std::uint64_t now) { return s.deadline <= now; }

// The names whose timers ran out by now, in name order.
std::vector<std::string> expired_names(const Suspicions& suspicions, std::uint64_t now);

// The earliest deadline, for the driver's wake-up.
std::optional<std::uint64_t> next_deadline(const Suspicions& suspicions);

}  // namespace vostrel_core::suspicion
