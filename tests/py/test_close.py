"""Close, shutdown, and a node after close: what each call does then and what the readers show."""

import asyncio
import os
import time

import pytest

from vostrel import VostrelClosed

from conftest import wait_until, within

CLOSED = "the cluster is closed"


# ---------------------------------------------------------------------------
# Close and shutdown


@pytest.mark.asyncio
async def test_close_and_shutdown_coroutines(start):
    node = start()
    assert await within(node.close()) == ()
    assert node.is_closed()
    with pytest.raises(VostrelClosed) as info:
        await within(node.send("x", 0, b"x"))
    assert info.value.args == (CLOSED,)
    assert await within(node.shutdown(1)) is False


@pytest.mark.parametrize("method", ["close", "shutdown"])
def test_close_without_loop_raises_and_still_closes(start, method):
    node = start()
    with pytest.raises(RuntimeError):
        node.close() if method == "close" else node.shutdown(1)
    wait_until(node.is_closed)


@pytest.mark.asyncio
async def test_cancelled_shutdown_still_leaves_and_closes(pair):
    a, b = pair
    task = asyncio.ensure_future(a.shutdown(5))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    deadline = time.monotonic() + 10
    while not (a.is_closed() and b.member("a")[2] == 3):
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)


def test_shutdown_blocking_leaves_then_closes(pair):
    a, b = pair
    assert a.shutdown_blocking(5) is False
    assert a.is_closed()
    wait_until(lambda: b.member("a")[2] == 3)


@pytest.mark.asyncio
async def test_close_twice_resolves_to_empty_tuples(start):
    node = start()
    assert await within(node.close()) == ()
    assert await within(node.close()) == ()
    assert node.close_blocking() is None
    assert node.is_closed()


# ---------------------------------------------------------------------------
# After close


def test_after_close(start):
    node = start(name="closing")
    assert node.close_blocking(timeout=10) is None
    assert node.is_closed()
    assert node.local()[0] == "closing"
    assert node.close_blocking(timeout=10) is None
    for call in (
        lambda: node.send_blocking("x", 0, b"x"),
        lambda: node.set_meta_blocking({"a": "b"}),
        lambda: node.join_blocking([node.local_addr()]),
    ):
        with pytest.raises(VostrelClosed) as info:
            call()
        assert info.value.args == (CLOSED,)
    with pytest.raises(VostrelClosed):
        node.leave_blocking(1)
    assert node.shutdown_blocking(1) is False


@pytest.mark.asyncio
async def test_every_operation_after_close(start):
    key = os.urandom(32)
    node = start(keys=[key])
    assert await within(node.close()) == ()
    operations = [
        node.join([]), node.join(), node.set_meta({"a": "b"}), node.update_meta({"a": "b"}),
        node.send("x", 0, b"x"), node.broadcast(b"x"), node.leave(1), node.key_install(os.urandom(32)),
        node.key_use(key), node.key_remove(key),
    ]
    results = await within(asyncio.gather(*operations, return_exceptions=True))
    for r in results:
        assert type(r) is VostrelClosed and r.args == (CLOSED,), r
    twins = [
        lambda: node.join_blocking([]), lambda: node.set_meta_blocking({}), lambda: node.update_meta_blocking({}),
        lambda: node.send_blocking("x", 0, b""), lambda: node.broadcast_blocking(b""),
        lambda: node.leave_blocking(0), lambda: node.key_use_blocking(key),
    ]
    for twin in twins:
        with pytest.raises(VostrelClosed) as info:
            twin()
        assert info.value.args == (CLOSED,)
    assert await within(node.shutdown(1)) is False
    assert node.shutdown_blocking(0) is False
    assert await within(node.close()) == ()


def test_readers_after_close_show_the_last_published_state(pair):
    a, b = pair
    members, local, addr = a.members(), a.local(), a.local_addr()
    a.close_blocking(timeout=10)
    assert a.is_closed()
    assert a.members() == members and len(members) == 2
    assert a.local() == local and a.local_addr() == addr
    assert a.member("b") == members[1]
    stats = a.stats()
    assert stats["packets_received"] > 0 and stats["push_pulls_served"] >= 1
    time.sleep(0.3)  # b keeps probing a; nothing of it is counted any more
    assert a.stats() == stats
    assert a.key_ids() == []
