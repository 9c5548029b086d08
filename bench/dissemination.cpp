// Dissemination in the in-memory cluster: 1000 keyed engines in a full view,
// 10 % datagram loss, 100 seeded trials of one metadata change each from a
// seeded origin, then 100 of one user broadcast each: gossip rounds until
// every engine holds the change or has delivered the broadcast (median,
// p99), beside the epidemic model's figure for n = 1000 and the preset's
// fanout. Prints figures; never fails on time.
#include <cmath>
#include <random>

#include "cluster_support.hpp"

using namespace vostrel_bench;

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    constexpr std::size_t N = 1000;
    constexpr int TRIALS = 100;
    constexpr double LOSS = 0.10;
    const auto cfg = vostrel_core::config::test_config(true);
    const double w0 = wall_seconds();
    Booted b = boot(cfg, N, 1000, N * 10 * MS, 300 * SEC);
    if (b.to_full_view < 0) {
        std::printf("dissemination: no full view; nothing measured\n");
        return 0;
    }
    Cluster& c = *b.cluster;
    c.run_for(10 * SEC, SIZE_MAX);
    c.set_loss(LOSS);
    const double round = secs(cfg.gossip_interval);
    const std::uint64_t check = 20 * MS;  // a tenth of a round

    // Trials of one kind: `start(k, origin)` makes trial k's change at the
    // origin and returns the test that every other engine has it.
    struct Outcome {
        std::vector<double> rounds;
        int unfinished = 0;
    };
    const auto trials = [&](auto&& start) {
        Outcome o;
        for (int k = 0; k < TRIALS; ++k) {
            std::mt19937_64 pick(std::uint64_t(k) + 1);
            const std::size_t origin = std::size_t(pick() % N);
            for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
            const std::uint64_t t0 = c.now();
            const auto has_it = start(k, origin);
            bool done = false;
            while (c.now() - t0 < 60 * SEC) {
                c.run_for(check, SIZE_MAX);
                if (has_it()) {
                    done = true;
                    break;
                }
            }
            if (done) o.rounds.push_back(double(c.now() - t0) / SEC / round);
            else ++o.unfinished;
            // Each holder sends an item at most the retransmit limit (16 at
            // this size) times, three a round: 2 s drains the queues, so that
            // each change spreads alone (back to back they take about twice
            // as long).
            c.run_for(2 * SEC, SIZE_MAX);
        }
        return o;
    };

    const Outcome meta = trials([&](int k, std::size_t origin) {
        const std::string name = c.node(origin).local_member().name;
        const std::vector<std::uint8_t> bytes = {1, 'k', 2, std::uint8_t('0' + k / 10),
                                                 std::uint8_t('0' + k % 10)};
        c.command(origin, vostrel_sim::Command{vostrel_sim::Command::SetMeta{bytes}});
        const std::uint32_t inc = c.node(origin).local_member().incarnation;
        return [&c, name, inc, origin] {
            for (std::size_t i = 0; i < N; ++i) {
                if (i == origin) continue;
                const auto* e = c.node(i).table().find(name);
                if (!e || e->member.incarnation != inc) return false;
            }
            return true;
        };
    });

    // A delivered broadcast is an event, which the trial's start cleared.
    std::vector<bool> delivered(N);
    const Outcome user = trials([&](int k, std::size_t origin) {
        const std::vector<std::uint8_t> data = {'b', std::uint8_t(k), std::uint8_t(k >> 8)};
        std::fill(delivered.begin(), delivered.end(), false);
        delivered[origin] = true;
        c.command(origin, vostrel_sim::Command{vostrel_sim::Command::Broadcast{data}});
        return [&c, &delivered, data] {
            bool all = true;
            for (std::size_t i = 0; i < N; ++i) {
                if (!delivered[i]) {
                    for (const auto& e : c.events(i)) {
                        const auto* m = std::get_if<vostrel_core::event::Event::UserMessage>(&e.event.v);
                        if (m && m->broadcast && m->data == data) delivered[i] = true;
                    }
                    c.clear_events(i);
                }
                all = all && delivered[i];
            }
            return all;
        };
    });

    // Push gossip with fanout f over links that lose a share p: each round
    // a holder reaches f(1 - p) others, so about log_{1+f(1-p)}(n) rounds to
    // reach most and ln(n) / (f(1-p)) more for the last ones, when rounds
    // are in step. The engines' rounds are not: each has its own phase, so a
    // new holder passes it on within the same round, and the holders grow
    // as e^(f(1-p) t) with t in rounds: ln(n) / (f(1-p)) rounds.
    const double f = double(cfg.gossip_nodes), eff = f * (1 - LOSS), n = double(N);
    const double model = std::log(n) / std::log(1 + eff) + std::log(n) / eff;
    const double unsynced = std::log(n) / eff;
    std::printf(
        "dissemination: %zu keyed engines, lan preset, %.0f%% datagram loss, %d trials of each kind (one origin and item each)\n",
        N, LOSS * 100, TRIALS);
    const auto line = [&](const char* what, const Outcome& o) {
        std::printf("  gossip rounds (%.0f ms) until every engine %s: median %.1f  p99 %.1f  (%zu of %d)%s\n",
                    round * 1000, what, quantile(o.rounds, 0.5), quantile(o.rounds, 0.99), o.rounds.size(),
                    TRIALS, o.unfinished ? "  SOME NEVER FINISHED" : "");
    };
    line("has a metadata change", meta);
    line("has delivered a user broadcast", user);
    std::printf(
        "  epidemic model for n=%zu, fanout %llu, loss %.0f%%: rounds in step log_{1+f(1-p)}(n) + ln(n)/(f(1-p)) = %.1f;\n"
        "  rounds of independent phase ln(n)/(f(1-p)) = %.1f (piggy-backing on probes only speeds it)\n",
        N, (unsigned long long)cfg.gossip_nodes, LOSS * 100, model, unsynced);
    std::printf("  (resolution a tenth of a round; %.0f s wall)\n", wall_seconds() - w0);
    return 0;
}
