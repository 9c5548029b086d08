/*
 * Times suspicion of a member. A Suspicion starts at its maximum timeout, and each new distinct
 * confirmer moves the deadline down a logarithmic curve toward the minimum. The minimum scales
 * with about log10 of the member count. Suspicions keeps each suspicion in a map by name and
 * indexes the same entries by deadline for next_deadline() and expired(). Every deadline change
 * has to remove the old index entry before the new one is added.
 */
#include "core/suspicion.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vostrel_core::suspicion {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr u128 U128_MAX = ~u128(0);
constexpr u128 TWO_96 = u128(1) << 96;
// log10(2) * 2^32, cut to an integer.
constexpr std::uint64_t LOG10_2 = 1292913987;

// (a * b) >> 32 for a 32.32 factor, saturated to u64 when the product
// reaches 2^96 or would not fit 128 bits.
std::uint64_t fixed_mul_sat(u128 a, u128 b) {
    // Returns the saturated value when the product would overflow 128 bits.
    if (a != 0 && b > U128_MAX / a) return U64_MAX;
    const u128 p = a * b;
    // From 2^96 up, shifting by 32 would no longer fit 64 bits.
    if (p >= TWO_96) return U64_MAX;
    return std::uint64_t(p >> 32);
}

std::uint64_t deadline_after(std::uint64_t start, u128 timeout_ns) {
    // A timeout of U64_MAX ns or more gives a deadline that never passes.
    if (timeout_ns >= U64_MAX) return U64_MAX;
    return sat_add(start, std::uint64_t(timeout_ns));
}

}  // namespace

Suspicion Suspicion::unreported(const config::Config& config, std::uint64_t n, std::uint64_t start) {
    // The fixed-point log2 of n times log10(2) gives the log10 of n in the same format.
    const std::uint64_t d = std::uint64_t((u128(log2_fixed(n)) * LOG10_2) >> 32);
    // The factor is floored at FIXED_ONE, so small clusters still get the full base timeout.
    const std::uint64_t factor = std::max(d, FIXED_ONE);

    const u128 p = config.probe_interval.as_nanos_wide() * config.suspicion_mult;
    const Duration min = Duration::from_nanos(fixed_mul_sat(p, factor));

    std::uint32_t k = 0;
    if (config.dynamic_suspicion) {
        // Confirmers exclude this node and the suspect, so at most n - 2 others can confirm.
        const std::uint64_t others = n < 2 ? 0 : n - 2;
        k = std::uint32_t(std::min<std::uint64_t>(
            {others, std::numeric_limits<std::uint32_t>::max(), config.expected_confirmations}));
    }
    // With no confirmations expected, the timeout is fixed at the minimum.
    const Duration max = k > 0 ? min.saturating_mul(config.suspicion_max_mult) : min;

    Suspicion s;
    s.min = min;
    s.max = max;
    s.start = start;
    s.expected = k;
    s.deadline = deadline_after(start, max.as_nanos_wide());
    return s;
}

Suspicion Suspicion::create(const config::Config& config, std::uint64_t n, std::uint64_t start,
                            std::string_view accuser) {
    Suspicion s = unreported(config, n, start);
    s.confirmers.emplace_back(accuser);
    return s;
}

std::optional<std::uint64_t> Suspicion::confirm(std::string_view name) {
    // At the minimum nothing can shrink the timeout: further accusers are
    // neither kept nor worth gossiping, however many names a peer invents.
    if (deadline <= deadline_after(start, min.as_nanos_wide())) return std::nullopt;
    if (std::find(confirmers.begin(), confirmers.end(), name) != confirmers.end()) return std::nullopt;
    // c counts the confirmers before this one; the accuser added by create() makes the first
    // confirm use c = 1.
    const std::uint64_t c =
        std::min<std::uint64_t>(confirmers.size(), std::numeric_limits<std::uint32_t>::max());
    confirmers.emplace_back(name);

    const u128 lo = min.as_nanos_wide();
    const u128 hi = max.as_nanos_wide();
    u128 t = lo;
    if (c < expected) {
        // The deadline drops by (max - min) times log(c + 1) / log(expected + 1). With expected 3
        // and c 1 the ratio is one half, so the timeout lies midway; from c = expected on it stays
        // at the minimum.
        const u128 ratio = (u128(log2_fixed(c + 1)) << 32) / log2_fixed(std::uint64_t(expected) + 1);
        const std::uint64_t cut = fixed_mul_sat(ratio, hi > lo ? hi - lo : 0);
        t = std::max(hi > cut ? hi - cut : 0, lo);
    }
    deadline = deadline_after(start, t);
    return deadline;
}

const Suspicion& Suspicions::at(std::string_view name) const {
    const auto it = map_.find(name);
    if (it == map_.end()) throw std::out_of_range("no suspicion of that name");
    return it->second;
}

// Must run while the entry still holds the deadline it was indexed under.
void Suspicions::unindex(const_iterator it) { by_deadline_.erase({it->second.deadline, it->first}); }

void Suspicions::insert_or_assign(std::string_view name, Suspicion s) {
    auto it = map_.find(name);
    if (it != map_.end()) {
        // The old index entry is keyed by the old deadline, so it is removed before the assignment
        // overwrites it.
        unindex(it);
        it->second = std::move(s);
    } else {
        it = map_.emplace(std::string(name), std::move(s)).first;
    }
    by_deadline_.emplace(it->second.deadline, it->first);
}

void Suspicions::erase(std::string_view name) {
    const auto it = map_.find(name);
    if (it == map_.end()) return;
    unindex(it);
    map_.erase(it);
}

void Suspicions::set_deadline(std::string_view name, std::uint64_t deadline) {
    const auto it = map_.find(name);
    if (it == map_.end()) return;
    unindex(it);
    it->second.deadline = deadline;
    by_deadline_.emplace(deadline, it->first);
}

bool Suspicions::confirm(std::string_view name, std::string_view accuser) {
    const auto it = map_.find(name);
    if (it == map_.end()) return false;
    const std::uint64_t before = it->second.deadline;
    if (!it->second.confirm(accuser)) return false;
    // The index entry was made under the deadline from before the confirm.
    by_deadline_.erase({before, it->first});
    by_deadline_.emplace(it->second.deadline, it->first);
    return true;
}

std::optional<std::uint64_t> Suspicions::next_deadline() const {
    if (by_deadline_.empty()) return std::nullopt;
    return by_deadline_.begin()->first;
}

std::vector<std::string> Suspicions::expired(std::uint64_t now) const {
    std::vector<std::string> names;
    // The deadline index is ordered, so the scan stops at the first deadline still in the future;
    // a deadline equal to now counts as expired.
    for (auto it = by_deadline_.begin(); it != by_deadline_.end() && it->first <= now; ++it)
        names.emplace_back(it->second);
    // Sorting by name gives a result that does not depend on how the deadlines order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> expired_names(const Suspicions& suspicions, std::uint64_t now) {
    return suspicions.expired(now);
}

std::optional<std::uint64_t> next_deadline(const Suspicions& suspicions) {
    return suspicions.next_deadline();
}

}  // namespace vostrel_core::suspicion
