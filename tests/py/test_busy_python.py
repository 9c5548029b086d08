"""A node keeps answering its peers while its Python program never yields, or
floods the runtime with calls.

The event loop of a node runs on the runtime's own threads, so a program that
holds the interpreter in a pure-Python loop, inside its asyncio loop or in a
second thread, must never be suspected by its peers. Nor may a flood of calls
waiting for room in one node's request queue hold up the runtime that every
node of the process shares.
"""

import subprocess
import sys
import textwrap
import time

import pytest

import vostrel

SPIN_SECONDS = 60

BUSY = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import vostrel

    def spin(seconds):
        end = time.monotonic() + seconds
        x = 0
        while time.monotonic() < end:
            x += 1

    async def main(name, seed, how, seconds):
        cfg = vostrel.Config.local(name=name, bind="127.0.0.1:0", seeds=[seed])
        node = await vostrel.Node.start(cfg)
        print("ready", flush=True)
        sys.stdin.readline()
        if how == "loop":
            spin(seconds)  # the asyncio loop itself never runs meanwhile
        else:
            t = threading.Thread(target=spin, args=(seconds,))
            t.start()
            t.join()  # the main thread waits with the interpreter held by the spinner
        print("done", flush=True)
        await node.close()

    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])))
    """
)


def start_watchers():
    """Two peers that have joined each other, with a subscription each."""
    peers = [
        vostrel.Node.start_blocking(vostrel.Config.local(name=f"peer{i}", bind="127.0.0.1:0"), timeout=10)
        for i in range(2)
    ]
    peers[1].join_blocking([peers[0].local_addr()], timeout=10)
    return peers, [p.events() for p in peers]


def wait_for_members(peers, names):
    deadline = time.monotonic() + 10
    while not all(names <= {m[0] for m in p.members()} for p in peers):
        assert time.monotonic() < deadline, "the watched nodes never joined"
        time.sleep(0.05)


def assert_never_suspected(peers, subs, names):
    """Still live at the end, never suspected or declared dead on the way."""
    for p in peers:
        assert names <= {m[0] for m in p.members()}
    trouble = []
    for sub in subs:
        while (event := sub.try_next()) is not None:
            if event[0] in ("MemberSuspect", "MemberDead", "EventsLost") and (
                event[1] is None or event[1][0] in names
            ):
                trouble.append(event[:2])
    assert trouble == []
    assert [p.stats()["suspicions"] for p in peers] == [0, 0]


@pytest.mark.slow
def test_a_busy_python_program_is_never_suspected():
    peers, subs = start_watchers()
    names = {"busy-loop", "busy-thread"}
    busy = {
        name: subprocess.Popen(
            [sys.executable, "-c", BUSY, name, peers[0].local_addr(), how, str(SPIN_SECONDS)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for name, how in (("busy-loop", "loop"), ("busy-thread", "thread"))
    }
    try:
        for proc in busy.values():
            assert proc.stdout.readline().strip() == "ready"
        wait_for_members(peers, names)
        for proc in busy.values():
            proc.stdin.write("go\n")
            proc.stdin.flush()
        for proc in busy.values():
            assert proc.stdout.readline().strip() == "done"
        assert_never_suspected(peers, subs, names)
    finally:
        for proc in busy.values():
            proc.kill()
            proc.wait()
        for p in peers:
            p.close_blocking()


SENDS = 60_000

FLOOD = textwrap.dedent(
    """
    import asyncio, sys, time
    import vostrel

    def cfg(name):
        return vostrel.Config.local(name=name, bind="127.0.0.1:0", seeds=[sys.argv[1]])

    async def main():
        a, b, idle = [await vostrel.Node.start(cfg(n)) for n in ("flood-a", "flood-b", "flood-idle")]
        print("ready", flush=True)
        sys.stdin.readline()
        began = time.monotonic()
        await asyncio.gather(*[b.send("flood-a", 0, b"x") for _ in range(int(sys.argv[2]))])
        print("done %.1f" % (time.monotonic() - began), flush=True)
        for node in (a, b, idle):
            await node.close()

    asyncio.run(main())
    """
)


@pytest.mark.slow
def test_a_flood_of_waiting_sends_leaves_the_process_s_nodes_unsuspected():
    peers, subs = start_watchers()
    names = {"flood-a", "flood-b", "flood-idle"}
    flood = subprocess.Popen([sys.executable, "-c", FLOOD, peers[0].local_addr(), str(SENDS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "ready"
        wait_for_members(peers, names)
        flood.stdin.write("go\n")
        flood.stdin.flush()
        assert flood.stdout.readline().startswith("done ")
        assert_never_suspected(peers, subs, names)
    finally:
        flood.kill()
        flood.wait()
        for p in peers:
            p.close_blocking()
