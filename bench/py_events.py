"""Event subscriptions: how fast events come out of next_blocking and next
(one and ten subscribers), and how long a user message takes from the
sender's send to the receiver's next() result; beside each, a plain asyncio
queue fed from another thread, measured in the same run. Two nodes on
127.0.0.1. Prints figures; never fails on time.

    python bench/py_events.py [--events N] [--rounds N]
"""

import argparse
import asyncio
import statistics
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=5000, help="events per subscriber")
    parser.add_argument("--rounds", type=int, default=500, help="messages timed for the latency")
    args = parser.parse_args()
    count = args.events

    a = node("a", event_buffer=count)
    b = node("b", seeds=[a.local_addr()])
    try:
        settle(lambda: len(a.members()) == 2 and len(b.members()) == 2)
        print("event throughput, %d queued events per subscriber" % count)
        for subscribers in (1, 10):
            n, s = through_next_blocking(a, b, subscribers, count)
            print("  next_blocking  %2d subscriber(s): %s" % (subscribers, rate(n, s)))
            n, s = through_next(a, b, subscribers, count)
            print("  next           %2d subscriber(s): %s" % (subscribers, rate(n, s)))
            n, s = queue_hand_off(subscribers, count)
            print("  asyncio.Queue  %2d reader(s):     %s   (baseline: put from another thread)" % (
                subscribers, rate(n, s)))
        print("latency over %d messages" % args.rounds)
        print("  send -> next() result:          %s" % percentiles(send_to_next(a, b, args.rounds)))
        print("  asyncio.Queue thread hand-off:  %s   (baseline)" % percentiles(queue_latency(args.rounds)))
    finally:
        b.close_blocking(timeout=10)
        a.close_blocking(timeout=10)


if __name__ == "__main__":
    main()
