"""Typical calls, checked against the stub by mypy and pyright in ./dev test; never run."""

import asyncio
from typing import Optional

import vostrel


async def main() -> None:
    node: vostrel.Node = await vostrel.Node.start(vostrel.Config.local(bind="127.0.0.1:0"))
    plain = {"role": "db"}  # a dict[str, str], as most metadata is
    await node.update_meta(plain)
    node.update_meta_blocking(plain, timeout=1.0)
    await node.update_meta({"role": None})
    changes: dict[str, Optional[str]] = {"a": "1", "b": None}
    node.update_meta_blocking(changes)
    await node.set_meta({"a": "1"})
    pending: asyncio.Future[tuple[()]] = asyncio.ensure_future(node.send("b", 0, b"x"))
    await asyncio.gather(pending, node.broadcast(bytearray(b"y")))
    joined: int = await node.join([])
    left: bool = await node.leave(1.0)
    print(joined, left)
    event = await node.events().next()
    if event is not None:
        kind, member, previous, addr, lost, message = event
        print(kind, member, previous, addr, lost)
        if message is not None:
            payload: bytes = message[0]
            print(payload)
    await node.close()
