"""A flood of pending requests: N coroutine calls made at once, far beyond the node's request
queue, then awaited together.

`await asyncio.gather(*[b.send("a", 0, b"x") for _ in range(N)])` and the same with
`b.join([])`, for N = 5 000, 40 000 and 100 000 (or the counts given on the command line).
Each figure is the wall time per call; the ratio beside it is to the smallest N, so a cost
that grows with the number of waiting calls shows as a ratio above 1. Prints figures; never
fails on time.
"""

import asyncio
import sys
import time

import vostrel
from vostrel import Config, Node

COUNTS = [5_000, 40_000, 100_000]


def cfg(**fields):
    # Slow protocol rounds: the flood is the only work.
    return Config.local(bind="127.0.0.1:0", probe_interval=5, probe_timeout=2, push_pull_interval=600,
                        rejoin_interval=0, **fields)


async def flood(make, n):
    began = time.perf_counter()
    await asyncio.gather(*[make() for _ in range(n)])
    return (time.perf_counter() - began) / n


def main():
    counts = [int(a) for a in sys.argv[1:]] or COUNTS
    print("vostrel %s, Python %s" % (vostrel.__version__, sys.version.split()[0]))
    a = Node.start_blocking(cfg(name="a"), timeout=30)
    b = Node.start_blocking(cfg(name="b", seeds=[a.local_addr()]), timeout=30)
    try:
        for label, make in (('b.send("a", 0, b"x")', lambda: b.send("a", 0, b"x")),
                            ("b.join([])", lambda: b.join([]))):
            base = None
            for n in counts:
                per_call = asyncio.run(flood(make, n))
                base = base or per_call
                print("%-22s N = %7d   %8.2f us per call   %5.2fx the N = %d cost"
                      % (label, n, per_call * 1e6, per_call / base, counts[0]))
    finally:
        b.close_blocking(timeout=30)
        a.close_blocking(timeout=30)


if __name__ == "__main__":
    main()
