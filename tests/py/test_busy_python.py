"""A node keeps answering its peers while its Python program never yields, or
floods the runtime with calls.

The event loop of a node runs on the runtime's own threads, so a program that
holds the interpreter in a pure-Python loop, inside its asyncio loop or in a
second thread, must never be suspected by its peers. Nor may a flood of calls
waiting for room in one node's request queue hold up the runtime that every
node of the process shares.

On a loaded machine any process can miss the local preset's 0.1 s probe
deadline for reasons of the machine alone, the more so one whose runtime has
much to do. So each test runs, in the same window, control nodes in a process
of their own, idle beside the busy program, and beside the flood sending as
much in batches that never wait for room; and it holds the watched nodes to
what the watchers saw of the control:
the longest stretch a watched node stays suspected may exceed the control's
only by a margin grown with the scheduling delay measured meanwhile. A node
stalled for seconds stays suspected for about as long, beyond that margin;
when the control itself was suspected too long for such a stall to stand out,
the test skips and says what it measured.
"""

import subprocess
import sys
import textwrap
import time

import pytest

import vostrel
from controls import Lateness, judge, record

SPIN_SECONDS = 60

# Nodes that join the watchers, tell when they are up and when each stage
# given on stdin is done. The control (how "idle") only waits.
BUSY = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import vostrel

    def spin(seconds):
        end = time.monotonic() + seconds
        x = 0
        while time.monotonic() < end:
            x += 1

    async def main(seed, how, seconds, names):
        nodes = [await vostrel.Node.start(vostrel.Config.local(name=n, bind="127.0.0.1:0", seeds=[seed]))
                 for n in names]
        print("ready", flush=True)
        sys.stdin.readline()
        if how == "loop":
            spin(seconds)  # the asyncio loop itself never runs meanwhile
        elif how == "thread":
            t = threading.Thread(target=spin, args=(seconds,))
            t.start()
            t.join()  # the main thread waits with the interpreter held by the spinner
        else:
            sys.stdin.readline()
        print("done", flush=True)
        for node in nodes:
            await node.close()

    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]))
    """
)

SENDS = 60_000

# Three nodes, the second sending to the first. "flood" makes all SENDS calls at
# once, so that nearly all of them wait for room in the request queue; "paced"
# (the control) keeps sending in batches that always find room, until told to
# stop: the same kind of work for the runtime, without the waiting.
FLOOD = textwrap.dedent(
    """
    import asyncio, sys, time
    import vostrel

    def cfg(name):
        return vostrel.Config.local(name=name, bind="127.0.0.1:0", seeds=[sys.argv[1]])

    async def main(how, sends, prefix):
        a, b, idle = [await vostrel.Node.start(cfg(prefix + n)) for n in ("-a", "-b", "-idle")]
        print("ready", flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.readline)
        began = time.monotonic()
        # A send fails once its target is taken for dead: the suspicions tell why.
        failed = 0
        if how == "flood":
            done = await asyncio.gather(*[b.send(prefix + "-a", 0, b"x") for _ in range(sends)],
                                        return_exceptions=True)
            failed += sum(isinstance(r, Exception) for r in done)
        else:
            stop = loop.run_in_executor(None, sys.stdin.readline)
            while not stop.done():
                done = await asyncio.gather(*[b.send(prefix + "-a", 0, b"x") for _ in range(128)],
                                            return_exceptions=True)
                failed += sum(isinstance(r, Exception) for r in done)
        print("done %.1f %d" % (time.monotonic() - began, failed), flush=True)
        for node in (a, b, idle):
            await node.close()

    asyncio.run(main(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    """
)


class Watchers:
    """Two peers that have joined each other, each with a thread that records every
    event it reports about a member's health, with the time it arrived."""

    def __init__(self):
        self.peers = [
            vostrel.Node.start_blocking(vostrel.Config.local(name=f"peer{i}", bind="127.0.0.1:0"), timeout=10)
            for i in range(2)
        ]
        self.peers[1].join_blocking([self.peers[0].local_addr()], timeout=10)
        self.seen = [[] for _ in self.peers]
        self._threads = [record(out, p.events()) for p, out in zip(self.peers, self.seen)]

    @property
    def seed(self):
        return self.peers[0].local_addr()

    def wait_for_members(self, names):
        deadline = time.monotonic() + 20
        while not all(names <= {m[0] for m in p.members()} for p in self.peers):
            assert time.monotonic() < deadline, "the watched nodes never joined"
            time.sleep(0.05)

    def close(self):
        for p in self.peers:
            p.close_blocking(timeout=10)
        for t in self._threads:
            t.join(timeout=10)


def spawn(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def tell(proc, line="go"):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


@pytest.mark.slow
def test_a_busy_python_program_is_never_suspected():
    watchers = Watchers()
    watched = {"busy-loop", "busy-thread"}
    procs = {}
    try:
        procs = {
            name: spawn(BUSY, watchers.seed, how, SPIN_SECONDS, name)
            for name, how in (("busy-loop", "loop"), ("busy-thread", "thread"), ("control", "idle"))
        }
        for proc in procs.values():
            assert proc.stdout.readline().strip() == "ready"
        watchers.wait_for_members(watched | {"control"})
        late = Lateness()
        since = time.monotonic()
        for proc in procs.values():
            tell(proc)
        for name in watched:
            assert procs[name].stdout.readline().strip() == "done"
        until = time.monotonic()
        tell(procs["control"], "stop")
        judge(watchers.seen, watched, {"control"}, since, until, late.stop())
    finally:
        for proc in procs.values():
            proc.kill()
            proc.wait()
        watchers.close()


@pytest.mark.slow
def test_a_flood_of_waiting_sends_leaves_the_process_s_nodes_unsuspected():
    watchers = Watchers()
    watched = {"flood-a", "flood-b", "flood-idle"}
    control_names = {"paced-a", "paced-b", "paced-idle"}
    procs = []
    try:
        flood = spawn(FLOOD, watchers.seed, "flood", SENDS, "flood")
        control = spawn(FLOOD, watchers.seed, "paced", 0, "paced")
        procs = [flood, control]
        for proc in procs:
            assert proc.stdout.readline().strip() == "ready"
        watchers.wait_for_members(watched | control_names)
        late = Lateness()
        since = time.monotonic()
        tell(control)
        tell(flood)
        flooded = flood.stdout.readline().split()
        until = time.monotonic()
        tell(control, "stop")
        assert control.stdout.readline().startswith("done ")
        assert flooded[0] == "done"
        judge(watchers.seen, watched, control_names, since, until, late.stop())
        assert flooded[2] == "0", f"{flooded[2]} of the flood's sends failed"
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        watchers.close()
