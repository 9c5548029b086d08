"""A small vostrel cluster on loopback.

Starts three nodes on 127.0.0.1, joins them through the first one, shows the
member list, sends a direct message and a broadcast, changes one node's
metadata, lets one node leave, and shuts everything down. Every step prints
what the nodes see.
"""

import asyncio
import sys

import vostrel

STATES = {0: "alive", 1: "suspect", 2: "dead", 3: "left"}


def show(node, title):
    print(f"  {title}:")
    for name, addr, state, incarnation, meta, _epoch in node.members():
        tags = ", ".join(f"{k}={v}" for k, v in meta) or "-"
        print(f"    {name:<8} {addr:<21} {STATES[state]:<7} inc={incarnation} meta: {tags}")


async def next_of(sub, kind, timeout=5.0):
    """The next event of that kind, skipping others."""
    async def wait():
        while True:
            event = await sub.next()
            if event is None or event[0] == kind:
                return event
    return await asyncio.wait_for(wait(), timeout)


async def wait_until(check, timeout=10.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not check():
        if loop.time() > deadline:
            raise TimeoutError("the cluster did not settle in time")
        await asyncio.sleep(0.05)


async def main():
    print(f"vostrel {vostrel.__version__}, wire version {vostrel.wire_version()}")
    names = ["alpha", "bravo", "charlie"]
    nodes = []
    for i, name in enumerate(names):
        cfg = vostrel.Config.local(name=name, bind="127.0.0.1:0", meta={"role": "demo", "index": str(i)})
        nodes.append(await vostrel.Node.start(cfg))
        print(f"started {name} on {nodes[-1].local_addr()}")
    alpha, bravo, charlie = nodes
    events = alpha.events()

    seed = alpha.local_addr()
    for node in (bravo, charlie):
        joined = await node.join([seed])
        print(f"{node.local()[0]} joined through {seed}: {joined} seed answered")
    await wait_until(lambda: all(len(n.members()) == 3 for n in nodes))
    show(alpha, "alpha sees")

    inbox = charlie.events()
    await alpha.send("charlie", 0, b"hello, charlie")
    event = await next_of(inbox, "UserMessage")
    data, broadcast = event[5]
    print(f"charlie got {data!r} from {event[1][0]} (broadcast={broadcast})")

    await bravo.broadcast(b"news for everyone")
    event = await next_of(inbox, "UserMessage")
    print(f"charlie got broadcast {event[5][0]!r} from {event[1][0]}")

    await bravo.update_meta({"role": "leader"})
    event = await next_of(events, "MemberUpdated")
    print(f"alpha saw {event[1][0]} update its metadata from {dict(event[2])} to {dict(event[1][4])}")

    timed_out = await charlie.leave(5.0)
    print(f"charlie left (ran out of time: {timed_out})")
    event = await next_of(events, "MemberLeft")
    print(f"alpha saw {event[1][0]} leave")
    show(alpha, "alpha sees")

    stats = alpha.stats()
    print(f"alpha: {stats['packets_received']} packets received, {stats['probes_sent']} probes sent")
    for node in nodes:
        await node.shutdown(2.0)
    print("all nodes shut down")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
