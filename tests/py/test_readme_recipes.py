"""The README's key-rotation recipe, as the README prints it, across three nodes."""

import asyncio
import pathlib
import re

import pytest

import vostrel
from conftest import local_config, within

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def block_under(heading: str) -> str:
    section = README.read_text().split("\n" + heading + "\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S)[1]


@pytest.mark.asyncio
async def test_key_rotation_recipe():
    scope = {"asyncio": asyncio, "vostrel": vostrel}
    exec(block_under("### Rotating keys across processes"), scope)
    rotate = scope["rotate"]
    old, new = vostrel.generate_key(), vostrel.generate_key()
    old_id, new_id = (vostrel.Config.local(keys=[k]).key_ids[0] for k in (old, new))
    a = await vostrel.Node.start(local_config(name="a", keys=[old]))
    nodes = [a] + [await vostrel.Node.start(local_config(name=n, keys=[old], seeds=[a.local_addr()]))
                   for n in ("b", "c")]
    try:
        for _ in range(500):
            if all(len(n.members()) == 3 for n in nodes):
                break
            await asyncio.sleep(0.02)
        events = a.events()
        # The rotations start at different times: the first ones wait for the last.
        first = [asyncio.ensure_future(rotate(n, new, old)) for n in nodes[:2]]
        await asyncio.sleep(1.0)
        assert not any(t.done() for t in first)
        assert all(n.key_ids()[0] == old_id for n in nodes)
        await within(asyncio.gather(*first, rotate(nodes[2], new, old)), 60)
        assert [n.key_ids() for n in nodes] == [[new_id]] * 3
        for _ in range(500):  # the last publish spreads by gossip
            if all(dict(m[4]).get("key_ids") == new_id for n in nodes for m in n.members()):
                break
            await asyncio.sleep(0.02)
        assert all(dict(m[4]).get("key_ids") == new_id for n in nodes for m in n.members())
        await nodes[2].send("a", 0, b"after")
        while True:
            ev = await within(events.next())
            if ev is not None and ev[0] == "UserMessage":
                assert ev[5] == (b"after", False)
                break
        assert all(len(n.members()) == 3 for n in nodes)
    finally:
        for n in nodes:
            await n.close()
