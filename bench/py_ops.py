"""Round trips of one operation through each bridge, each beside its asyncio anchor from the same run.

- `await node.broadcast(b"x")` beside a coroutine woken by loop.call_soon_threadsafe from another
  thread (a wake-up of the loop from another thread, as every coroutine result needs);
- `await a.send("b", 0, b"x")` beside an asyncio UDP datagram echoed back on loopback;
- pipelined sends (gather of 256 at a time) beside 256 futures at a time completed from another thread
  through call_soon_threadsafe, with the most vostrel-io threads seen (workers and pool);
- `broadcast_blocking(b"x")`.

Latencies are wall time (median, p99); costs are CPU time of the whole process per call. Prints
figures; never fails on time.

    python bench/py_ops.py [--calls N]
"""

import argparse
import asyncio
import os
import queue
import statistics
import sys
import threading
import time

import vostrel
from vostrel import Config, Node

SIGNAL_SLICE = 0.100  # a blocking twin checks for signals this often
PIPELINE = 256


class Figure:
    def __init__(self, label, samples, cpu, calls):
        samples = sorted(samples)
        self.label = label
        self.median = statistics.median(samples)
        self.p99 = samples[int(len(samples) * 0.99) - 1]
        self.cpu = cpu / calls

    def line(self):
        return "%-36s median %7.1f us  p99 %7.1f us  CPU %6.1f us/call" % (
            self.label, self.median * 1e6, self.p99 * 1e6, self.cpu * 1e6)


def beside(fig, anchor):
    print("  " + fig.line())
    print("  " + anchor.line() + "   (anchor)")
    print("  ratio: median %.2fx, p99 %.2fx, CPU %.2fx" % (
        fig.median / anchor.median, fig.p99 / anchor.p99, fig.cpu / anchor.cpu))


async def timed(label, calls, one):
    out = []
    cpu = time.process_time()
    for _ in range(calls):
        began = time.perf_counter()
        await one()
        out.append(time.perf_counter() - began)
    return Figure(label, out, time.process_time() - cpu, calls)


class Hop:
    """A thread that completes futures of a loop through call_soon_threadsafe."""

    def __init__(self, loop):
        self.loop = loop
        self.jobs = queue.SimpleQueue()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while (futs := self.jobs.get()) is not None:
            for f in futs:
                self.loop.call_soon_threadsafe(f.set_result, None)

    def close(self):
        self.jobs.put(None)
        self.thread.join()


class Echo(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


class Client(asyncio.DatagramProtocol):
    waiter = None

    def datagram_received(self, data, addr):
        if self.waiter and not self.waiter.done():
            self.waiter.set_result(data)


def vostrel_threads():
    n = 0
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                n += f.read().strip() == "vostrel-io"
        except OSError:
            pass
    return n


async def pipelined(label, calls, start_batch):
    """Calls per second and CPU per call when PIPELINE calls are in flight at a time."""
    most = 0
    cpu = time.process_time()
    began = time.perf_counter()
    for _ in range(calls // PIPELINE):
        await asyncio.gather(*start_batch())
        most = max(most, vostrel_threads())
    wall = time.perf_counter() - began
    cpu = time.process_time() - cpu
    done = calls // PIPELINE * PIPELINE
    return label, done / wall, cpu / done, cpu / wall, most


def show_pipelined(fig, anchor):
    for (label, rate, per, cores, most), tag in ((fig, ""), (anchor, "   (anchor)")):
        extra = "  vostrel-io threads at most %d" % most if most else ""
        print("  %-36s %8.0f calls/s  CPU %5.1f us/call  %.2f cores%s%s" % (label, rate, per * 1e6, cores, extra, tag))
    print("  ratio: rate %.2fx, CPU %.2fx" % (fig[1] / anchor[1], fig[2] / anchor[2]))


async def main_async(a, b, calls):
    loop = asyncio.get_running_loop()
    hop = Hop(loop)
    echo, _ = await loop.create_datagram_endpoint(Echo, local_addr=("127.0.0.1", 0))
    client_t, client = await loop.create_datagram_endpoint(Client, remote_addr=echo.get_extra_info("sockname"))
    try:
        async def one_hop():
            f = loop.create_future()
            hop.jobs.put((f,))
            await f

        async def one_udp():
            client.waiter = loop.create_future()
            client_t.sendto(b"x")
            await client.waiter

        print("sequential await, %d calls each" % calls)
        beside(await timed("await a.broadcast(b'x')", calls, lambda: a.broadcast(b"x")),
               await timed("call_soon_threadsafe hop", calls, one_hop))
        beside(await timed("await a.send('b', 0, b'x')", calls, lambda: a.send("b", 0, b"x")),
               await timed("asyncio UDP sendto round trip", calls, one_udp))

        def hop_batch():
            futs = [loop.create_future() for _ in range(PIPELINE)]
            hop.jobs.put(futs)
            return futs

        print("pipelined, gather of %d at a time, %d calls" % (PIPELINE, calls * 4))
        show_pipelined(await pipelined("a.send('b', 0, b'x')", calls * 4,
                                       lambda: [a.send("b", 0, b"x") for _ in range(PIPELINE)]),
                       await pipelined("call_soon_threadsafe hops", calls * 4, hop_batch))
    finally:
        client_t.close()
        echo.close()
        hop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10_000)
    args = parser.parse_args()
    print("vostrel %s, Python %s" % (vostrel.__version__, sys.version.split()[0]))
    # One worker, as the pipelined target is stated; queues as long as the calls.
    a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0", runtime_threads=1,
                                         user_broadcast_queue=args.calls), timeout=30)
    b = Node.start_blocking(Config.local(name="b", bind="127.0.0.1:0", seeds=[a.local_addr()]), timeout=30)
    try:
        deadline = time.monotonic() + 30
        while len(a.members()) < 2:
            if time.monotonic() > deadline:
                raise SystemExit("the nodes did not meet")
            time.sleep(0.01)
        asyncio.run(main_async(a, b, args.calls))
        out = []
        cpu = time.process_time()
        for _ in range(args.calls):
            began = time.perf_counter()
            a.broadcast_blocking(b"x")
            out.append(time.perf_counter() - began)
        block = Figure("a.broadcast_blocking(b'x')", out, time.process_time() - cpu, args.calls)
        print("blocking twin")
        print("  " + block.line())
        print("  p99 is %.2f%% of the %d ms signal slice" % (block.p99 / SIGNAL_SLICE * 100, SIGNAL_SLICE * 1000))
    finally:
        b.close_blocking(timeout=10)
        a.close_blocking(timeout=10)


if __name__ == "__main__":
    main()
