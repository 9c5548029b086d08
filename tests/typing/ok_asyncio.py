"""A typical asyncio program; checked, never run: no error under mypy --strict or pyright strict."""

import asyncio
import datetime

import vostrel


def describe(ev: vostrel.Event) -> str:
    if ev[0] == "UserMessage":
        payload, broadcast = ev[5]
        return f"{ev[1][0]} says {payload!r}" + (" to all" if broadcast else "")
    if ev[0] == "MemberUpdated":
        before = dict(ev[2])
        after = dict(ev[1][4])
        return f"{ev[1][0]} meta {before} -> {after}"
    if ev[0] == "NameConflict":
        return f"{ev[3]} claims {ev[1][0]}"
    if ev[0] == "EventsLost":
        return f"lost {ev[4] + 0} events"
    name, addr, state, incarnation, meta, epoch = ev[1]
    return f"{ev[0]} {name} at {addr} state {state} inc {incarnation} epoch {epoch} {meta}"


async def main() -> None:
    key = vostrel.generate_key()
    cfg = vostrel.Config.lan(
        name="a",
        bind="127.0.0.1:0",
        keys=[key],
        probe_interval=datetime.timedelta(milliseconds=500),
        probe_timeout=0.25,
        meta={"role": "db"},
        max_inbound_bytes_per_ip=None,
    )
    a = await vostrel.Node.start(cfg)
    b = await vostrel.Node.start(cfg.replace(name="b", seeds=[a.local_addr()]))
    events = a.events()
    await b.send("a", a.local()[5], b"hello")
    await asyncio.gather(b.broadcast(b"all"), b.update_meta({"role": None}))
    ev = await events.next()
    if ev is not None:
        print(describe(ev))
    alive = [m[0] for m in a.members() if m[2] == 0]
    print(alive)
    stats = a.stats()
    received: int = stats["user_messages_received"] + stats["local_health"]
    print(received, a.key_ids(), cfg.key_ids, cfg.preset)
    timed_out: bool = await b.shutdown(2.0)
    print(timed_out)
    await a.close()


asyncio.run(main())
