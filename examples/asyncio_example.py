"""Two nodes in one asyncio program: join, message, leave."""

import asyncio

import vostrel


async def main():
    a = await vostrel.Node.start(vostrel.Config.local(name="a", bind="127.0.0.1:0"))
    cfg = vostrel.Config.local(name="b", bind="127.0.0.1:0", seeds=[a.local_addr()])
    b = await vostrel.Node.start(cfg)  # joins a through the seed
    inbox = a.events()

    await b.send("a", 0, b"hello from b")
    while (event := await inbox.next())[0] != "UserMessage":
        pass
    kind, sender, _prev, _addr, _lost, (data, broadcast) = event
    print(f"a got {data!r} from {sender[0]} (broadcast={broadcast})")
    print("a sees", [m[0] for m in a.members()])

    await b.shutdown(2.0)  # leave, then close
    while (event := await inbox.next())[0] != "MemberLeft":
        pass
    print(f"a saw {event[1][0]} leave")
    await a.close()


asyncio.run(main())
