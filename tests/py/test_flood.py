"""A flood of calls waiting for room in one node's request queue must not hold up the runtime
that every node of the process shares: the other nodes keep answering their peers."""

import subprocess
import sys
import textwrap
import time

import pytest

import vostrel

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
    peers = [
        vostrel.Node.start_blocking(vostrel.Config.local(name=f"peer{i}", bind="127.0.0.1:0"), timeout=10)
        for i in range(2)
    ]
    peers[1].join_blocking([peers[0].local_addr()], timeout=10)
    subs = [p.events() for p in peers]
    names = {"flood-a", "flood-b", "flood-idle"}
    flood = subprocess.Popen([sys.executable, "-c", FLOOD, peers[0].local_addr(), str(SENDS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while not all(names <= {m[0] for m in p.members()} for p in peers):
            assert time.monotonic() < deadline, "the flooding nodes never joined"
            time.sleep(0.05)
        flood.stdin.write("go\n")
        flood.stdin.flush()
        assert flood.stdout.readline().startswith("done ")
        trouble = []
        for sub in subs:
            while (event := sub.try_next()) is not None:
                if event[0] in ("MemberSuspect", "MemberDead", "EventsLost") and (
                    event[1] is None or event[1][0] in names
                ):
                    trouble.append(event[:2])
        assert trouble == []
        assert [p.stats()["suspicions"] for p in peers] == [0, 0]
    finally:
        flood.kill()
        flood.wait()
        for p in peers:
            p.close_blocking()
