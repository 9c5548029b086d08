"""Immediate readers and the start, beside pure-Python baselines measured in the same run.

members() at 1, 100 and 1000 members against copying a list of member tuples of the same
size; stats() against building a dict of the same 27 ints; start_blocking without seeds
against binding the same two sockets from Python. Prints figures; never fails on time.
"""

import os
import socket
import statistics
import subprocess
import sys
import textwrap
import time

import vostrel
from vostrel import Config, Node

# Slow rounds: the bench measures readers, not a busy cluster of a thousand nodes.
QUIET = dict(
    probe_interval=5,
    probe_timeout=2,
    gossip_interval=1,
    push_pull_interval=600,
    suspicion_mult=10,
    rejoin_interval=0,
    tcp_timeout=30,
)
CHILDREN = 3
WAIT_LIMIT = 180.0  # seconds for the thousand members to appear


def cfg(**fields):
    fields.setdefault("bind", "127.0.0.1:0")
    return Config.local(**{**QUIET, **fields})


def per_call(fn, calls):
    """Median seconds per call over 7 batches of `calls` calls."""
    samples = []
    for _ in range(7):
        began = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - began) / calls)
    return statistics.median(samples)


def show(label, ours, base):
    print("%-34s %10.2f us   baseline %10.2f us   ratio %6.2f" % (label, ours * 1e6, base * 1e6, ours / base))


def copy_rows(rows):
    return [(n, a, s, i, list(m), e) for (n, a, s, i, m, e) in rows]


def bench_members(node, want):
    rows = node.members()
    calls = max(20, 20000 // max(1, len(rows)))
    ours = per_call(node.members, calls)
    base = per_call(lambda: copy_rows(rows), calls)
    show("members() with %d members" % len(rows), ours, base)
    if len(rows) != want:
        print("  (wanted %d members; %d were live when measured)" % (want, len(rows)))


def wait_members(node, n, limit):
    deadline = time.monotonic() + limit
    while len(node.members()) < n and time.monotonic() < deadline:
        time.sleep(0.1)
    return len(node.members())


CHILD = textwrap.dedent(
    """
    import sys
    from vostrel import Config, Node
    seed, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    quiet = %r
    nodes = []
    for i in range(count):
        c = Config.local(bind="127.0.0.1:0", name="%%s-%%d" %% (prefix, i), seeds=[seed], **quiet)
        nodes.append(Node.start_blocking(c, timeout=60))
    print("up", flush=True)
    sys.stdin.read()  # until the parent is done
    for n in nodes:
        n.close_blocking(timeout=10)
    """
    % QUIET
)


def main():
    print("vostrel %s, Python %s" % (vostrel.__version__, sys.version.split()[0]))
    main_node = Node.start_blocking(cfg(name="bench"), timeout=30)
    try:
        bench_members(main_node, 1)

        local = [Node.start_blocking(cfg(name="p-%02d" % i, seeds=[main_node.local_addr()]), timeout=60)
                 for i in range(99)]
        wait_members(main_node, 100, 60)
        bench_members(main_node, 100)

        children = [
            subprocess.Popen([sys.executable, "-c", CHILD, main_node.local_addr(), "300", "c%d" % k],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for k in range(CHILDREN)
        ]
        try:
            for c in children:
                c.stdout.readline()
            wait_members(main_node, 100 + 300 * CHILDREN, WAIT_LIMIT)
            bench_members(main_node, 1000)
        finally:
            for c in children:
                c.stdin.close()
            for c in children:
                try:
                    c.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    c.kill()

        stats = main_node.stats()
        keys, values = list(stats), list(stats.values())
        show("stats()", per_call(main_node.stats, 20000), per_call(lambda: dict(zip(keys, values)), 20000))
        for n in local:
            n.close_blocking(timeout=10)
    finally:
        main_node.close_blocking(timeout=10)

    starts = []
    for _ in range(30):
        began = time.perf_counter()
        n = Node.start_blocking(cfg(), timeout=30)
        starts.append(time.perf_counter() - began)
        n.close_blocking(timeout=10)

    def bind_pair():
        # One UDP port and a TCP listener on the same number, as a node binds them.
        while True:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                t.bind(("127.0.0.1", u.getsockname()[1]))
                t.listen(64)
                return
            except OSError:
                pass
            finally:
                t.close()
                u.close()

    show("start_blocking() without seeds", statistics.median(starts), per_call(bind_pair, 200))


if __name__ == "__main__":
    main()
