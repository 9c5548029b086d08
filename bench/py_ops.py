"""Round trips of one operation through each bridge, beside a bare thread-to-loop hop.

broadcast_blocking(b"x") and `await node.broadcast(b"x")`, median and p99 over 10^4 calls,
next to a coroutine woken by loop.call_soon_threadsafe from another thread, the hop every
coroutine result takes. Prints figures; never fails on time.
"""

import asyncio
import queue
import statistics
import sys
import threading
import time

import vostrel
from vostrel import Config, Node

CALLS = 10_000
SIGNAL_SLICE = 0.100  # a blocking twin checks for signals this often


def summary(label, samples):
    samples = sorted(samples)
    med = statistics.median(samples)
    p99 = samples[int(len(samples) * 0.99) - 1]
    print("%-32s median %8.1f us   p99 %8.1f us" % (label, med * 1e6, p99 * 1e6))
    return med, p99


def blocking_round_trips(node):
    out = []
    for _ in range(CALLS):
        began = time.perf_counter()
        node.broadcast_blocking(b"x")
        out.append(time.perf_counter() - began)
    return out


async def coroutine_round_trips(node):
    out = []
    for _ in range(CALLS):
        began = time.perf_counter()
        await node.broadcast(b"x")
        out.append(time.perf_counter() - began)
    return out


async def bare_round_trips():
    loop = asyncio.get_running_loop()
    jobs = queue.SimpleQueue()

    def worker():
        while (fut := jobs.get()) is not None:
            loop.call_soon_threadsafe(fut.set_result, None)

    t = threading.Thread(target=worker)
    t.start()
    out = []
    try:
        for _ in range(CALLS):
            began = time.perf_counter()
            fut = loop.create_future()
            jobs.put(fut)
            await fut
            out.append(time.perf_counter() - began)
    finally:
        jobs.put(None)
        t.join()
    return out


def main():
    print("vostrel %s, Python %s, %d calls each" % (vostrel.__version__, sys.version.split()[0], CALLS))
    # A queue as long as the calls, so no broadcast waits behind a full one.
    node = Node.start_blocking(Config.local(bind="127.0.0.1:0", user_broadcast_queue=CALLS), timeout=30)
    try:
        base = summary("call_soon_threadsafe hop", asyncio.run(bare_round_trips()))
        coro = summary("await node.broadcast(b'x')", asyncio.run(coroutine_round_trips(node)))
        block = summary("node.broadcast_blocking(b'x')", blocking_round_trips(node))
    finally:
        node.close_blocking(timeout=10)
    print("coroutine / hop: median %.1fx, p99 %.1fx" % (coro[0] / base[0], coro[1] / base[1]))
    print("blocking p99 is %.2f%% of the %d ms signal slice" % (block[1] / SIGNAL_SLICE * 100, SIGNAL_SLICE * 1000))


if __name__ == "__main__":
    main()
