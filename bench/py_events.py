"""Event subscriptions, each figure beside its anchor from the same run: how fast
events come out of next_blocking and next (one and ten subscribers) beside
asyncio queues fed from another thread; what a read of an event already queued
costs (CPU time) beside asyncio.Queue.get of items already queued; reads under
short time limits (asyncio.timeout(0.0003), and uvloop when it is installed);
an asyncio reader beside a sender in another process (rate and delivery
latency); sends of two nodes on one worker while a tight loop of timed-out
reads runs beside them, against the same sends unhindered and beside the same
loop over an empty asyncio.Queue; and how long a user
message takes from the sender's send to the receiver's next() result. Nodes
on 127.0.0.1. Prints figures; never fails on time.

    python bench/py_events.py [--events N] [--rounds N] [--runs N]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time

from vostrel import Config, Node


def node(name, **fields):
    return Node.start_blocking(Config.local(name=name, bind="127.0.0.1:0", **fields), timeout=30)


def settle(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise SystemExit("the nodes did not settle within %.0f s" % timeout)
        time.sleep(0.01)


def fill(a, b, subscribers, count):
    """Subscriptions on a, each holding the same `count` queued user messages from b."""
    subs = [a.events() for _ in range(subscribers)]
    before = a.stats()["user_messages_received"]
    for i in range(count):
        b.send_blocking("a", 0, i.to_bytes(4, "little"), timeout=10)
    # Loopback datagrams are not dropped at this pace; wait for every one.
    settle(lambda: a.stats()["user_messages_received"] - before == count)
    return subs


def drain_blocking(sub, count):
    for _ in range(count):
        if sub.next_blocking(5) in (None, False):
            raise SystemExit("an event is missing")


async def drain_next(sub, count):
    for _ in range(count):
        if await sub.next() is None:
            raise SystemExit("an event is missing")


def rate(count, seconds):
    return "%9.0f events/s" % (count / seconds)


def through_next_blocking(a, b, subscribers, count):
    subs = fill(a, b, subscribers, count)
    threads = [threading.Thread(target=drain_blocking, args=(s, count)) for s in subs]
    began = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return subscribers * count, time.perf_counter() - began


def through_next(a, b, subscribers, count):
    subs = fill(a, b, subscribers, count)

    async def run():
        began = time.perf_counter()
        await asyncio.gather(*(drain_next(s, count) for s in subs))
        return time.perf_counter() - began

    return subscribers * count, asyncio.run(run())


def queue_hand_off(subscribers, count):
    """The baseline: items put from another thread into asyncio queues, one per reader."""

    async def run():
        loop = asyncio.get_running_loop()
        queues = [asyncio.Queue() for _ in range(subscribers)]

        def produce():
            for i in range(count):
                for q in queues:
                    loop.call_soon_threadsafe(q.put_nowait, i)

        async def consume(q):
            for _ in range(count):
                await q.get()

        began = time.perf_counter()
        producer = threading.Thread(target=produce)
        producer.start()
        await asyncio.gather(*(consume(q) for q in queues))
        producer.join()
        return time.perf_counter() - began

    return subscribers * count, asyncio.run(run())


def percentiles(samples):
    samples = sorted(samples)
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
    return "median %7.1f us  p90 %7.1f us  p99 %7.1f us" % (
        statistics.median(samples) * 1e6, pick(0.9) * 1e6, pick(0.99) * 1e6)


def send_to_next(a, b, rounds):
    """Seconds from the start of b's send to a's next() result, per message."""
    sub = a.events()

    async def run():
        out = []
        for i in range(rounds):
            reading = asyncio.ensure_future(sub.next())
            await asyncio.sleep(0)  # the read is waiting before the send starts
            began = time.perf_counter()
            await b.send("a", 0, i.to_bytes(4, "little"))
            event = await reading
            out.append(time.perf_counter() - began)
            assert event[0] == "UserMessage"
        return out

    return asyncio.run(run())


def queue_latency(rounds):
    """Seconds from a foreign thread's put to the awaiting reader's result."""

    async def run():
        loop = asyncio.get_running_loop()
        q = asyncio.Queue()
        stamps = []
        go = threading.Event()
        stop = False

        def produce():
            while True:
                go.wait()
                go.clear()
                if stop:
                    return
                stamps.append(time.perf_counter())
                loop.call_soon_threadsafe(q.put_nowait, None)

        producer = threading.Thread(target=produce)
        producer.start()
        out = []
        for _ in range(rounds):
            go.set()
            await q.get()
            out.append(time.perf_counter() - stamps[-1])
        stop = True
        go.set()
        producer.join()
        return out

    return asyncio.run(run())


def cpu_per(count, spent):
    return "CPU %6.2f us/event" % (spent / count * 1e6)


def queued_reads(a, b, count, rounds=3):
    """CPU time per read of events already queued: await next(), next_blocking(),
    try_next(); beside asyncio.Queue.get of as many items already queued. The
    median of `rounds` rounds, each reader and the anchor in every round."""

    async def by_next(sub):
        spent = time.process_time()
        for _ in range(count):
            if await sub.next() is None:
                raise SystemExit("an event is missing")
        return time.process_time() - spent

    def by_blocking(sub):
        spent = time.process_time()
        drain_blocking(sub, count)
        return time.process_time() - spent

    def by_try(sub):
        spent = time.process_time()
        for _ in range(count):
            if sub.try_next() is None:
                raise SystemExit("an event is missing")
        return time.process_time() - spent

    async def by_queue():
        q = asyncio.Queue()
        for i in range(count):
            q.put_nowait((i, None, None, None, None, (b"1234", False)))
        spent = time.process_time()
        for _ in range(count):
            await q.get()
        return time.process_time() - spent

    readers = {"await next()": lambda s: asyncio.run(by_next(s)), "next_blocking()": by_blocking,
               "try_next()": by_try}
    spent = {label: [] for label in readers}
    anchor = []
    for _ in range(rounds):
        for label, read in readers.items():
            (sub,) = fill(a, b, 1, count)
            spent[label].append(read(sub))
            anchor.append(asyncio.run(by_queue()))
    anchor = statistics.median(anchor)
    for label, s in spent.items():
        m = statistics.median(s)
        print("  %-18s %s   %.2fx the anchor" % (label, cpu_per(count, m), m / anchor))
    print("  %-18s %s   (anchor: asyncio.Queue.get, items already queued)" % ("Queue.get", cpu_per(count, anchor)))


def limited_reads(a, b, count, limit, loop_factory, label):
    """Events read by a loop of `await sub.next()` under asyncio.timeout(limit)
    while `count` events arrive; beside asyncio.Queue.get in the same pattern."""
    sub = a.events()
    before = a.stats()["user_messages_received"]

    def send():
        for i in range(count):
            b.send_blocking("a", 0, i.to_bytes(4, "little"), timeout=10)
            if i % 50 == 49:
                time.sleep(0.001)

    async def read(next_one, arrived):
        got = tries = 0
        while got < count and not (arrived() and tries > 10 * count):
            tries += 1
            try:
                async with asyncio.timeout(limit):
                    if await next_one() is not None:
                        got += 1
            except TimeoutError:
                pass
        return got, tries

    def run(coro):
        loop = loop_factory()
        try:
            return loop.run_until_complete(coro)
        finally:
            loop.close()

    sender = threading.Thread(target=send)
    sender.start()
    got, tries = run(read(sub.next, lambda: a.stats()["user_messages_received"] - before >= count))
    sender.join()
    print("  %-8s vostrel next():  %5d of %d read in %7d reads" % (label, got, count, tries))

    async def with_queue():
        loop = asyncio.get_running_loop()
        q = asyncio.Queue()
        sent = [0]

        def produce():
            for i in range(count):
                loop.call_soon_threadsafe(q.put_nowait, i)
                sent[0] += 1
                if i % 50 == 49:
                    time.sleep(0.001)

        t = threading.Thread(target=produce)
        t.start()
        r = await read(q.get, lambda: sent[0] >= count)
        t.join()
        return r

    got, tries = run(with_queue())
    print("  %-8s asyncio.Queue:   %5d of %d read in %7d reads   (anchor)" % (label, got, count, tries))


SENDER = r"""
import asyncio, sys, time
from vostrel import Config, Node

seed, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

async def main():
    b = await Node.start(Config.local(name="sender-" + mode, bind="127.0.0.1:0", seeds=[seed]))
    while len(b.members()) < 2:
        await asyncio.sleep(0.01)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()
    stamp = lambda: int(time.perf_counter() * 1e9).to_bytes(8, "little")
    began = time.perf_counter()
    if mode == "full":
        for _ in range(count // 256):
            await asyncio.gather(*[b.send("a", 0, stamp()) for _ in range(256)])
    else:  # paced at `mode` messages a second, ten at a time
        gap = 10.0 / float(mode)
        for i in range(count // 10):
            wait = began + i * gap - time.perf_counter()
            if wait > 0:
                await asyncio.sleep(wait)
            await asyncio.gather(*[b.send("a", 0, stamp()) for _ in range(10)])
    sys.stdout.write("%f\n" % (time.perf_counter() - began))
    sys.stdout.flush()
    sys.stdin.readline()
    await b.close()

asyncio.run(main())
"""


def reader_beside_sender(a, mode, count):
    """An asyncio reader of a's events beside a sender process: events/s read and
    the delivery latency (the sender's stamp to the reader's result)."""
    sub = a.events()
    # Away from the source tree, whose vostrel/ has no built module.
    proc = subprocess.Popen([sys.executable, "-c", SENDER, a.local_addr(), mode, str(count)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        if proc.stdout.readline().strip() != "ready":
            raise SystemExit("the sender did not start")
        while sub.try_next() is not None:  # its join
            pass

        async def read():
            lat, first, last = [], None, None
            while len(lat) < expected:
                try:
                    async with asyncio.timeout(5):
                        e = await sub.next()
                except TimeoutError:
                    break
                if e is None:
                    break
                if e[0] != "UserMessage":
                    continue
                now = time.perf_counter()
                first = first or now
                last = now
                lat.append(now - int.from_bytes(e[5][0], "little") / 1e9)
            return lat, first, last

        expected = count // 256 * 256 if mode == "full" else count // 10 * 10
        proc.stdin.write("go\n")
        proc.stdin.flush()
        lat, first, last = asyncio.run(read())
        sent_for = float(proc.stdout.readline())
        proc.stdin.write("end\n")
        proc.stdin.flush()
        proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
    lost = expected - len(lat)
    rate = len(lat) / (last - first) if lat and last > first else 0
    print("  sender %-9s %6d sent at %8.0f msg/s; read %6d (%d missing) at %8.0f events/s; latency %s" % (
        mode, expected, expected / sent_for, len(lat), lost, rate, percentiles(lat) if lat else "-"))


def timed_out_reads_beside_sends(runs, sends):
    """Two nodes on one worker: `sends` sequential `await b.send(...)` to a, alone
    and beside a task of the same loop that reads a's events in a tight loop
    under asyncio.timeout(0), and, as the anchor, beside the same loop reading
    an empty asyncio.Queue; suspicions counted on both nodes over all runs."""
    code = r"""
import asyncio, sys, time
from vostrel import Config, Node

sends, hinder = int(sys.argv[1]), sys.argv[2]
a = Node.start_blocking(Config.local(name="a", bind="127.0.0.1:0", runtime_threads=1), timeout=30)
b = Node.start_blocking(Config.local(name="b", bind="127.0.0.1:0", seeds=[a.local_addr()]), timeout=30)
while len(a.members()) < 2 or len(b.members()) < 2:
    time.sleep(0.01)
watch = [a.events(), b.events()]
sub = a.events()

async def send():
    began = time.perf_counter()
    for _ in range(sends):
        await b.send("a", 0, b"x")
    return time.perf_counter() - began

async def reads(stop, read):
    n = 0
    while not stop.done():
        n += 1
        try:
            async with asyncio.timeout(0):
                await read()
        except TimeoutError:
            pass
    return n

async def main():
    sender = asyncio.ensure_future(send())
    n = 0
    if hinder == "next":
        n = await reads(sender, sub.next)
    elif hinder == "queue":
        n = await reads(sender, asyncio.Queue().get)
    return await sender, n

took, n = asyncio.run(main())
suspect = 0
for w in watch:
    while (e := w.try_next()) is not None:
        suspect += e[0] == "MemberSuspect"
print(took, n, suspect)
b.close_blocking(timeout=10)
a.close_blocking(timeout=10)
"""
    took = {"alone": [], "next": [], "queue": []}
    reads = {"alone": 0, "next": 0, "queue": 0}
    suspicions = 0
    for _ in range(runs):
        for hinder in took:
            r = subprocess.run([sys.executable, "-c", code, str(sends), hinder], capture_output=True, text=True,
                               timeout=300, cwd="/")
            if r.returncode:
                raise SystemExit(r.stderr[-2000:])
            t, n, suspect = r.stdout.split()
            took[hinder].append(float(t))
            reads[hinder] += int(n)
            suspicions += int(suspect)
    ma, mn, mq = (statistics.median(took[k]) for k in ("alone", "next", "queue"))
    print("  %d sends: alone median %.3f s; beside %d timed-out next() median %.3f s: %.2fx alone;"
          " beside %d timed-out asyncio.Queue.get median %.3f s (anchor): %.2fx alone; next() %.2fx the anchor;"
          " suspicions in %d runs: %d" % (sends, ma, reads["next"] // runs, mn, mn / ma, reads["queue"] // runs, mq,
                                          mq / ma, mn / mq, runs, suspicions))


def limits(a, b):
    print("reads under asyncio.timeout(0.0003) while 2000 events arrive")
    limited_reads(a, b, 2000, 0.0003, asyncio.new_event_loop, "asyncio")
    try:
        import uvloop
    except ImportError:
        print("  uvloop   not installed here")
    else:
        limited_reads(a, b, 2000, 0.0003, uvloop.new_event_loop, "uvloop")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=5000, help="events per subscriber")
    parser.add_argument("--rounds", type=int, default=500, help="messages timed for the latency")
    parser.add_argument("--runs", type=int, default=10, help="runs of the timed-out reads beside sends")
    parser.add_argument("--limits-only", action="store_true", help="only the reads under short time limits")
    args = parser.parse_args()
    count = args.events

    a = node("a", event_buffer=max(count, 10_000, 60_000))
    b = node("b", seeds=[a.local_addr()])
    try:
        settle(lambda: len(a.members()) == 2 and len(b.members()) == 2)
        if args.limits_only:
            limits(a, b)
            return
        print("event throughput, %d queued events per subscriber" % count)
        for subscribers in (1, 10):
            n, s = through_next_blocking(a, b, subscribers, count)
            print("  next_blocking  %2d subscriber(s): %s" % (subscribers, rate(n, s)))
            n, s = through_next(a, b, subscribers, count)
            print("  next           %2d subscriber(s): %s" % (subscribers, rate(n, s)))
            n, s = queue_hand_off(subscribers, count)
            print("  asyncio.Queue  %2d reader(s):     %s   (baseline: put from another thread)" % (
                subscribers, rate(n, s)))
        print("reads of queued events, 10000 queued (CPU time)")
        queued_reads(a, b, 10_000)
        limits(a, b)
        print("an asyncio reader beside a sender process")
        reader_beside_sender(a, "full", 50_000)
        reader_beside_sender(a, "10000", 20_000)
        print("sends of two nodes on one worker beside a tight loop of reads under asyncio.timeout(0)")
        timed_out_reads_beside_sends(args.runs, 1000)
        print("latency over %d messages" % args.rounds)
        print("  send -> next() result:          %s" % percentiles(send_to_next(a, b, args.rounds)))
        print("  asyncio.Queue thread hand-off:  %s   (baseline)" % percentiles(queue_latency(args.rounds)))
    finally:
        b.close_blocking(timeout=10)
        a.close_blocking(timeout=10)


if __name__ == "__main__":
    main()
