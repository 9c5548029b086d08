// Memory of a replay guard at its cap of 131072 stamps, and the cost of one
// accepted stamp at that size, beside std::set holding the same stamps. Costs
// are timed in the thread's CPU time, so that other work on the machine does
// not count, and printed with the spread of their rounds.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "core/replay.hpp"
#include "cpu_time.hpp"

namespace {
std::size_t live_bytes = 0;
}

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    live_bytes += malloc_usable_size(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using vostrel_core::Duration;
using vostrel_core::replay::Replay;
using vostrel_core::replay::SEEN_CAP;
using vostrel_core::replay::Stamp;
using vostrel_core::replay::StampCheck;
using vostrel_core::replay::StampSet;
using vostrel_bench::cpu_ns_per;
using vostrel_bench::Rounds;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t PER_MS = 16;
constexpr int ROUNDS = 20;
constexpr std::uint64_t PER_ROUND = 10000;

Stamp stamp(std::uint64_t ms, std::uint64_t tail) {
    Stamp s{};
    for (int i = 0; i < 8; ++i) s[i] = std::uint8_t(ms >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) s[8 + i] = std::uint8_t(tail >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) s[16 + i] = std::uint8_t((tail * 0x9E3779B97F4A7C15ull) >> (56 - 8 * i));
    return s;
}

double mib(std::size_t b) { return double(b) / (1024.0 * 1024.0); }

struct Memory {
    std::size_t counted;  // usable size of every live block
    std::size_t arena;    // malloc's own figure, block headers included
};

template <class Fill>
Memory measure(Fill fill) {
    const std::size_t before = live_bytes;
    const std::size_t arena_before = mallinfo2().uordblks;
    fill();
    return {live_bytes - before, mallinfo2().uordblks - arena_before};
}

void print_memory(const char* what, const Memory& m, std::size_t count) {
    std::printf("  %-44s %8.3f MiB counted, %8.3f MiB arena, %5.1f bytes/stamp\n", what, mib(m.counted),
                mib(m.arena), double(m.counted) / double(count));
}

}  // namespace

int main() {
    vostrel_bench::pin_to_this_core();
    const std::uint64_t now = 1'000'000'000 * MS;
    const std::uint64_t clock = now / MS;
    const std::uint64_t first_ms = clock - 25000;  // inside one window: only the cap moves the floor
    std::printf("replay guard with %zu stamps (%zu bytes of stamp data = %.3f MiB)\n", SEEN_CAP,
                SEEN_CAP * sizeof(Stamp), mib(SEEN_CAP * sizeof(Stamp)));

    std::printf("memory at the cap:\n");
    auto* guard = new Replay(Replay::create(Duration::from_secs(10), now));
    const Memory g = measure([&] {
        for (std::uint64_t i = 0; i < SEEN_CAP; ++i) {
            if (!guard->accept({StampCheck::Fresh{stamp(first_ms + i / PER_MS, i)}}, now, false, true))
                std::abort();
        }
    });
    print_memory("Replay, stamps in time order", g, SEEN_CAP);

    std::vector<Stamp> shuffled;
    for (std::uint64_t i = 0; i < SEEN_CAP; ++i) shuffled.push_back(stamp(first_ms + i / PER_MS, i));
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
    auto* random_set = new StampSet;
    const Memory r = measure([&] {
        for (const auto& s : shuffled) random_set->insert(s);
    });
    print_memory("StampSet, stamps in random order", r, SEEN_CAP);

    auto* tree = new std::set<Stamp>;
    const Memory t = measure([&] {
        for (std::uint64_t i = 0; i < SEEN_CAP; ++i) tree->insert(stamp(first_ms + i / PER_MS, i));
    });
    print_memory("std::set<std::array<uint8_t, 24>>", t, SEEN_CAP);
    std::printf("  ratio std::set / Replay: %.2f\n", double(t.counted) / double(g.counted));

    // Each accept at the cap inserts one stamp and evicts the oldest
    // millisecond; the set does the same with its own operations. Each
    // figure is the median of the faster half of the rounds after one
    // warm-up round, as the cost at the cap does not change from round to
    // round and the structures outgrow the caches other work shares.
    std::printf("one accepted stamp at the cap (faster half of %d rounds of %llu, thread CPU time):\n",
                ROUNDS, (unsigned long long)PER_ROUND);
    const auto timed = [](auto&& one) {
        Rounds each;
        for (int round = 0; round <= ROUNDS; ++round) {
            const double ns = cpu_ns_per(long(PER_ROUND), one);
            if (round > 0) each.add(ns);
        }
        return each;
    };
    std::uint64_t i = SEEN_CAP;
    const Rounds replay_ns = timed([&](long) {
        if (!guard->accept({StampCheck::Fresh{stamp(first_ms + i / PER_MS, i)}}, now, false, true))
            std::abort();
        ++i;
    });
    std::printf("  %-44s %s (seen %zu, floor ms %llu)\n", "Replay::accept, in time order",
                replay_ns.fast_text("%.1f", " ns").c_str(), guard->seen().size(),
                (unsigned long long)(guard->floor() - first_ms));

    i = SEEN_CAP;
    const Rounds set_ns = timed([&](long) {
        if (!tree->insert(stamp(first_ms + i / PER_MS, i)).second) std::abort();
        if (tree->size() > SEEN_CAP) {
            const Stamp bound = stamp(first_ms + (i - SEEN_CAP) / PER_MS + 1, 0);
            tree->erase(tree->begin(), tree->lower_bound(bound));
        }
        ++i;
    });
    std::printf("  %-44s %s\n", "std::set insert + prefix erase", set_ns.fast_text("%.1f", " ns").c_str());

    // Out-of-order arrival: every insert lands at a random place.
    std::mt19937_64 rng(11);
    std::vector<Stamp> late;
    for (std::uint64_t k = 0; k < PER_ROUND * (ROUNDS + 1); ++k)
        late.push_back(stamp(first_ms + rng() % (SEEN_CAP / PER_MS), (1ull << 40) + k));
    auto* a = new StampSet(*random_set);
    auto* b = new std::set<Stamp>(shuffled.begin(), shuffled.end());
    std::size_t next = 0;
    const Rounds late_ns = timed([&](long) {
        a->insert(late[next++]);
        a->pop_front();
    });
    next = 0;
    const Rounds late_set_ns = timed([&](long) {
        b->insert(late[next++]);
        b->erase(b->begin());
    });
    std::printf("  %-44s %s\n", "StampSet insert at random + pop oldest",
                late_ns.fast_text("%.1f", " ns").c_str());
    std::printf("  %-44s %s\n", "std::set insert at random + erase oldest",
                late_set_ns.fast_text("%.1f", " ns").c_str());
    std::printf("  StampSet heap after random churn: %.3f MiB in %zu chunks\n", mib(a->heap_bytes()),
                a->chunk_count());

    delete a;
    delete b;
    delete tree;
    delete random_set;
    delete guard;
    return 0;
}
