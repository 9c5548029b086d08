// Failure detection in the in-memory cluster: 128 keyed engines, lan
// preset, one crash per seed, 30 seeds: time from the crash to the first
// suspicion, the first death and the death at every engine, beside the
// expected first probe (e/(e-1) probe intervals) plus the engine's own
// suspicion timeout for n = 128. Then false suspicions and deaths over 10
// idle simulated minutes at 0 %, 5 %, 10 % and 20 % loss, streams as lossy as
// datagrams. Prints figures; never fails on time.
#include <cmath>
#include <optional>

#include "cluster_support.hpp"
#include "core/suspicion.hpp"

namespace {

using namespace vostrel_bench;
using vostrel_core::event::Event;

// The cluster size, also handed to Suspicion::create in main so that the printed timeouts are the
// engine's own for this same n.
constexpr std::size_t N = 128;
constexpr int SEEDS = 30;

// Seconds after the crash. A field left NaN means it was never seen; first_dead and all_dead stay
// NaN unless every survivor saw the death.
struct Times {
    double suspect = NAN, first_dead = NAN, all_dead = NAN;
};

// Joins are spread over N * 10 ms = 1.28 s. Without a full view within 120 s the seed yields
// nullopt and is left out. The extra seed * 37 ms moves the crash's phase from seed to seed (seed
// 30 adds 1.11 s).
std::optional<Times> one_crash(const vostrel_core::config::Config& cfg, std::uint64_t seed) {
    Booted b = boot(cfg, N, seed, N * 10 * MS, 120 * SEC);
    if (b.to_full_view < 0) return std::nullopt;
    Cluster& c = *b.cluster;
    c.run_for(5 * SEC + seed * 37 * MS, SIZE_MAX);  // the crash falls anywhere in a probe round
    // Drops events from the bootstrap and the settle, so only events after the crash count.
    for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
    // The victim is never engine 0, the seed. With seed 1, 7919 % 127 = 45, so engine 46 crashes.
    const std::size_t victim = 1 + std::size_t(seed * 7919 % (N - 1));
    const std::string name = c.node(victim).local_member().name;
    const std::uint64_t t0 = c.now();
    c.crash(victim);
    Times t;
    std::vector<double> dead_at(N, NAN);
    // Polls once per simulated second for at most 120 s and stops early once every survivor has
    // logged the death. Times come from each event's own timestamp, so they are finer than this
    // loop.
    for (int s = 0; s < 120; ++s) {
        c.run_for(SEC, SIZE_MAX);
        bool all = true;
        for (std::size_t i = 0; i < N; ++i) {
            if (i == victim) continue;
            for (const auto& e : c.events(i)) {
                const double at = double(e.at - t0) / SEC;
                // Keeps the earliest suspicion of the victim at any engine. Events about other
                // members are skipped by name.
                if (const auto* x = std::get_if<Event::MemberSuspect>(&e.event.v);
                    x && x->member.name == name)
                    t.suspect = std::isnan(t.suspect) ? at : std::min(t.suspect, at);
                // Only an engine's first death event for the victim is recorded.
                if (const auto* x = std::get_if<Event::MemberDead>(&e.event.v);
                    x && x->member.name == name && std::isnan(dead_at[i]))
                    dead_at[i] = at;
            }
            // Cleared after reading, so the next second's pass sees only new events.
            c.clear_events(i);
            all = all && !std::isnan(dead_at[i]);
        }
        if (all) break;
    }
    double first = NAN, last = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (i == victim) continue;
        // One survivor without the death means first and all death are not reported for this seed;
        // only the suspicion time is kept.
        if (std::isnan(dead_at[i])) return t;  // not everywhere within 120 s
        first = std::isnan(first) ? dead_at[i] : std::min(first, dead_at[i]);
        last = std::max(last, dead_at[i]);
    }
    t.first_dead = first;
    t.all_dead = last;
    return t;
}

// Median and p90 by nearest rank. The count shows how many of the SEEDS seeds gave a figure.
void row(const char* what, const std::vector<double>& v, double planned) {
    std::printf("  %-22s median %6.2f s  p90 %6.2f s  max %6.2f s   (%zu of %d)   expected %6.2f s\n", what,
                quantile(v, 0.5), quantile(v, 0.9), v.empty() ? NAN : *std::max_element(v.begin(), v.end()),
                v.size(), SEEDS, planned);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto cfg = vostrel_core::config::test_config(true);
    const double w0 = wall_seconds();
    const double interval = secs(cfg.probe_interval);
    // e/(e-1) is about 1.58, so with a 1 s probe interval the first probe of the victim comes
    // after about 1.58 s.
    const double first_probe = std::exp(1.0) / (std::exp(1.0) - 1) * interval;
    // A standalone suspicion for n = N at time 0. Its deadline in nanoseconds is read before and
    // after confirmations, so the timeouts come from the engine's code and not from a formula.
    auto s = vostrel_core::suspicion::Suspicion::create(cfg, N, 0, "accuser");
    const double timeout_alone = double(s.deadline) / 1e9;
    const double timeout_min = secs(s.min);
    // Feeds s.expected confirmations under distinct names; the deadline read next is the fully
    // confirmed timeout.
    for (std::uint32_t k = 0; k < s.expected; ++k) (void)s.confirm("confirmer-" + std::to_string(k));
    const double timeout_confirmed = double(s.deadline) / 1e9;

    std::printf("detection: %zu keyed engines, lan preset, 1 ms links, one crash per seed, %d seeds\n", N,
                SEEDS);
    std::printf(
        "  engine's suspicion timeout for n=%zu: %.2f s unconfirmed, %.2f s after %u confirmations (min %.2f s)\n",
        N, timeout_alone, timeout_confirmed, s.expected, timeout_min);
    std::vector<double> suspect, first, all;
    for (int seed = 1; seed <= SEEDS; ++seed) {
        const auto t = one_crash(cfg, std::uint64_t(seed));
        if (!t) {
            std::printf("  seed %d: no full view before the crash\n", seed);
            continue;
        }
        if (!std::isnan(t->suspect)) suspect.push_back(t->suspect);
        if (!std::isnan(t->first_dead)) first.push_back(t->first_dead);
        if (!std::isnan(t->all_dead)) all.push_back(t->all_dead);
    }
    // A failed probe round ends at the next tick: the suspicion follows the
    // first probe of the victim by up to one interval.
    row("first suspicion", suspect, first_probe);
    row("first death", first, first_probe + timeout_confirmed);
    // The death then spreads as an epidemic: about log_{f+1}(n) + ln(n)/f rounds.
    const double f = double(cfg.gossip_nodes), n = double(N);
    // With fanout 3 and n = 128: ln 128 / ln 4 ≈ 3.5 plus ln 128 / 3 ≈ 1.6, about 5.1 gossip
    // intervals.
    const double spread = (std::log(n) / std::log(f + 1) + std::log(n) / f) * secs(cfg.gossip_interval);
    row("death at every engine", all, first_probe + timeout_confirmed + spread);
    std::printf(
        "  (expected: e/(e-1) probe intervals = %.2f s to the first probe; a death adds the timeout,\n"
        "   %.2f s with all confirmations in (%.2f s for a lone accuser); reaching every engine adds\n"
        "   an epidemic's %.2f s)\n",
        first_probe, timeout_confirmed, timeout_alone, spread);

    std::printf(" false alarms: the same %zu engines idle for 10 simulated minutes, streams lossy too\n", N);
    // Each loss level boots a fresh cluster from the same seed 4242, so levels differ only in
    // loss.
    for (double loss : {0.0, 0.05, 0.10, 0.20}) {
        Booted b = boot(cfg, N, 4242, N * 10 * MS, 120 * SEC);
        Cluster& c = *b.cluster;
        if (b.to_full_view < 0) {
            std::printf("  loss %4.0f%%: no full view\n", loss * 100);
            continue;
        }
        c.run_for(5 * SEC, SIZE_MAX);
        for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
        std::uint64_t suspicions0 = 0;
        // The suspicions counter is cumulative, so a baseline is taken after settling and
        // subtracted at the end.
        for (std::size_t i = 0; i < N; ++i) suspicions0 += c.node(i).counters().stats.suspicions;
        c.set_loss(loss);
        c.set_stream_loss(true);
        std::uint64_t suspect_events = 0, dead_events = 0;
        // Distinct names: a member declared dead by many engines counts once here, though every
        // death event counts in dead_events.
        std::set<std::string> declared;
        for (int m = 0; m < 600; ++m) {
            c.run_for(SEC, SIZE_MAX);
            for (std::size_t i = 0; i < N; ++i) {
                for (const auto& e : c.events(i)) {
                    if (std::holds_alternative<Event::MemberSuspect>(e.event.v)) ++suspect_events;
                    if (const auto* x = std::get_if<Event::MemberDead>(&e.event.v)) {
                        ++dead_events;
                        declared.insert(x->member.name);
                    }
                }
                c.clear_events(i);
            }
        }
        std::uint64_t suspicions = 0;
        for (std::size_t i = 0; i < N; ++i) suspicions += c.node(i).counters().stats.suspicions;
        // Ends with the full-view check, so lasting damage from false deaths shows as differing
        // views.
        std::printf(
            "  loss %4.0f%%: %6llu suspicions raised, %6llu suspect events, %5llu death events "
            "(%zu members declared dead somewhere), %s at the end\n",
            loss * 100, (unsigned long long)(suspicions - suspicions0), (unsigned long long)suspect_events,
            (unsigned long long)dead_events, declared.size(), full_view(c, N) ? "full view" : "views differ");
    }
    std::printf("  (%.0f s wall)\n", wall_seconds() - w0);
    return 0;
}
