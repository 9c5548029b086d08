"""Seven typical mistakes; checked, never run. Each line marked expect-error must be
flagged by mypy --strict and by pyright strict, and no other line may be."""

import asyncio

import vostrel


async def main(node: vostrel.Node) -> None:
    vostrel.Config.lan(probe_intervall=1.0)  # expect-error: a misspelt field
    vostrel.Config.lan(keys=123)  # expect-error: keys is a list of keys
    ev = await node.events().next()
    if ev is not None:
        if ev[0] == "MemberJoin":  # expect-error: no such kind
            pass
        print(ev[1][0])  # expect-error: an EventsLost event has no member
    m = node.local()
    if m[2] == 4:  # expect-error: states are 0 to 3
        pass
    print(node.stats()["user_messages_recieved"])  # expect-error: a misspelt counter
    asyncio.create_task(node.send("b", 0, b"x"))  # expect-error: a future, not a coroutine
