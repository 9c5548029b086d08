"""A node keeps answering its peers while its Python program never yields.

The event loop of a node runs on the runtime's own threads, so a program that
holds the interpreter in a pure-Python loop, inside its asyncio loop or in a
second thread, must never be suspected by its peers.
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


@pytest.mark.slow
def test_a_busy_python_program_is_never_suspected():
    peers = [
        vostrel.Node.start_blocking(vostrel.Config.local(name=f"peer{i}", bind="127.0.0.1:0"), timeout=10)
        for i in range(2)
    ]
    peers[1].join_blocking([peers[0].local_addr()], timeout=10)
    subs = [p.events() for p in peers]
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
        deadline = time.monotonic() + 10
        while not all({"busy-loop", "busy-thread"} <= {m[0] for m in p.members()} for p in peers):
            assert time.monotonic() < deadline, "the busy nodes never joined"
            time.sleep(0.05)
        for proc in busy.values():
            proc.stdin.write("go\n")
            proc.stdin.flush()
        for proc in busy.values():
            assert proc.stdout.readline().strip() == "done"
        # Still live at the end, never suspected or declared dead on the way.
        for p in peers:
            assert {"busy-loop", "busy-thread"} <= {m[0] for m in p.members()}
        trouble = []
        for sub in subs:
            while (event := sub.try_next()) is not None:
                if event[0] in ("MemberSuspect", "MemberDead", "EventsLost") and (
                    event[1] is None or event[1][0].startswith("busy")
                ):
                    trouble.append(event[:2])
        assert trouble == []
        assert all(p.stats()["suspicions"] == 0 for p in peers)
    finally:
        for proc in busy.values():
            proc.kill()
            proc.wait()
        for p in peers:
            p.close_blocking()
