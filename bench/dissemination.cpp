// Dissemination in the in-memory cluster: 1000 keyed engines in a full view,
// 10 % datagram loss, 100 seeded trials of one metadata change each from a
// seeded origin: gossip rounds until every engine holds the change (median,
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
    std::vector<double> rounds;
    int unfinished = 0;
    for (int k = 0; k < TRIALS; ++k) {
        std::mt19937_64 pick(std::uint64_t(k) + 1);
        const std::size_t origin = std::size_t(pick() % N);
        const std::string name = c.node(origin).local_member().name;
        const std::vector<std::uint8_t> meta = {1, 'k', 2, std::uint8_t('0' + k / 10), std::uint8_t('0' + k % 10)};
        for (std::size_t i = 0; i < N; ++i) c.clear_events(i);
        const std::uint64_t t0 = c.now();
        c.command(origin, vostrel_sim::Command{vostrel_sim::Command::SetMeta{meta}});
        const std::uint32_t inc = c.node(origin).local_member().incarnation;
        const auto has_it = [&] {
            for (std::size_t i = 0; i < N; ++i) {
                if (i == origin) continue;
                const auto* e = c.node(i).table().find(name);
                if (!e || e->member.incarnation != inc) return false;
            }
            return true;
        };
        bool done = false;
        while (c.now() - t0 < 60 * SEC) {
            c.run_for(check, SIZE_MAX);
            if (has_it()) {
                done = true;
                break;
            }
        }
        if (done) rounds.push_back(double(c.now() - t0) / SEC / round);
        else ++unfinished;
        // Each holder sends an item at most the retransmit limit (16 at this
        // size) times, three a round: 2 s drains the queues, so that each
        // change spreads alone (back to back they take about twice as long).
        c.run_for(2 * SEC, SIZE_MAX);
    }
    // Push gossip with fanout f over links that lose a share p: each round
    // a holder reaches f(1 - p) others, so about log_{1+f(1-p)}(n) rounds to
    // reach most and ln(n) / (f(1-p)) more for the last ones, when rounds
    // are in step. The engines' rounds are not: each has its own phase, so a
    // new holder passes it on within the same round, and the holders grow
    // as e^(f(1-p) t) with t in rounds: ln(n) / (f(1-p)) rounds.
    const double f = double(cfg.gossip_nodes), eff = f * (1 - LOSS), n = double(N);
    const double model = std::log(n) / std::log(1 + eff) + std::log(n) / eff;
    const double unsynced = std::log(n) / eff;
    std::printf("dissemination: %zu keyed engines, lan preset, %.0f%% datagram loss, %d trials (one origin and change each)\n",
                N, LOSS * 100, TRIALS);
    std::printf("  gossip rounds (%.0f ms) until every engine has the change: median %.1f  p99 %.1f  (%zu of %d)%s\n",
                round * 1000, quantile(rounds, 0.5), quantile(rounds, 0.99), rounds.size(), TRIALS,
                unfinished ? "  SOME NEVER FINISHED" : "");
    std::printf("  epidemic model for n=%zu, fanout %llu, loss %.0f%%: rounds in step log_{1+f(1-p)}(n) + ln(n)/(f(1-p)) = %.1f;\n"
                "  rounds of independent phase ln(n)/(f(1-p)) = %.1f (piggy-backing on probes only speeds it)\n",
                N, (unsigned long long)cfg.gossip_nodes, LOSS * 100, model, unsynced);
    std::printf("  (resolution a tenth of a round; %.0f s wall)\n", wall_seconds() - w0);
    return 0;
}
