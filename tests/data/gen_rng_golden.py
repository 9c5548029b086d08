#!/usr/bin/env python3
"""Regenerates rng_golden.txt next to this script.

A second implementation of the engine's generator, written apart from the
C++ one, so the test does not check the code against itself: SplitMix64
fills the four xoshiro256** words from the seed, one output is discarded,
and uniform(n) is the multiply-and-reject draw.

Line format:
  raw <seed> <hex output> ...                 outputs after the discard
  uniform <seed> <n> <value> ...              draws from a fresh generator
  mixed <seed> <n>:<value> ...                one generator, n changing
"""
import os

MASK = (1 << 64) - 1


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


class Xoshiro256StarStar:
    def __init__(self, seed):
        self.s = []
        x = seed
        for _ in range(4):
            x, out = splitmix64(x)
            self.s.append(out)
        self.next()

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & MASK, 7) * 9) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def uniform(self, n):
        if n == 0:
            return 0
        threshold = ((1 << 64) - n) % n
        while True:
            m = self.next() * n
            if (m & MASK) >= threshold:
                return m >> 64


# The first SplitMix64 outputs from state 0, as published with the algorithm.
_, first = splitmix64(0)
assert first == 0xE220A8397B1DCDAF, hex(first)

SEEDS = [0, 1, 42, 0xDEADBEEFCAFEF00D, MASK]
NS = [1, 2, 3, 10, 1000, 1 << 32, (1 << 63) + 1, MASK - 1, MASK]
MIXED = [7, 1, (1 << 63) + 1, 3, MASK, 10, 2, (1 << 63) + 1, 1, MASK]

lines = []
for seed in SEEDS:
    g = Xoshiro256StarStar(seed)
    lines.append("raw %d %s" % (seed, " ".join("%016x" % g.next() for _ in range(8))))
for seed in SEEDS:
    for n in NS:
        g = Xoshiro256StarStar(seed)
        lines.append("uniform %d %d %s" % (seed, n, " ".join(str(g.uniform(n)) for _ in range(12))))
for seed in SEEDS:
    g = Xoshiro256StarStar(seed)
    lines.append("mixed %d %s" % (seed, " ".join("%d:%d" % (n, g.uniform(n)) for n in MIXED)))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "rng_golden.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
