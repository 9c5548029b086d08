import asyncio
import os
import threading
import time
import warnings

import pytest

from vostrel import EventSub, VostrelClosed

from conftest import wait_until, within

FORKED = "this cluster was created in another process; create clusters after os.fork(), never before"


def user_message(sender, payload, broadcast=False):
    """The fields of a UserMessage tuple that do not depend on timing."""
    return ("UserMessage", sender, None, None, None, (payload, broadcast))


def shape(event):
    """An event tuple with the member reduced to its name."""
    kind, member, previous, addr, lost, message = event
    return (kind, member and member[0], previous, addr, lost, message)


def test_class_surface():
    assert EventSub.__module__ == "vostrel._vostrel"
    assert EventSub.__doc__ == "One subscription to a node's events."
    methods = [k for k in EventSub.__dict__ if not k.startswith("__")]
    assert [(m, getattr(EventSub, m).__text_signature__) for m in methods] == [
        ("try_next", "($self)"),
        ("next", "($self)"),
        ("next_blocking", "($self, timeout=None)"),
    ]
    assert EventSub.next_blocking.__doc__ == (
        "The next event, `None` once the node has closed, or `False` after `timeout` seconds\nwith no event."
    )


def test_empty_subscription(start):
    sub = start().events()
    assert type(sub) is EventSub
    assert sub.try_next() is None
    assert sub.next_blocking(0) is False
    began = time.monotonic()
    assert sub.next_blocking(timeout=0.2) is False
    assert time.monotonic() - began >= 0.15


def test_true_timeout_means_one_second(start):
    sub = start().events()
    began = time.monotonic()
    assert sub.next_blocking(True) is False
    assert 0.9 <= time.monotonic() - began < 10


@pytest.mark.parametrize("value, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_next_blocking_bad_timeout(start, value, error):
    sub = start().events()
    with pytest.raises(error):
        sub.next_blocking(value)


def test_join_and_message_events(start):
    a = start(name="a")
    sub = a.events()
    b = start(name="b", seeds=[a.local_addr()])
    joined = sub.next_blocking(10)
    assert shape(joined) == ("MemberJoined", "b", None, None, None, None)
    assert joined[1] == a.member("b")
    b.send_blocking("a", 0, b"ping", timeout=10)
    message = sub.next_blocking(10)
    assert shape(message) == user_message("b", b"ping")
    assert message[1][1] == b.local_addr()


def test_queued_event_returned_with_zero_timeout(pair):
    a, b = pair
    sub = a.events()
    b.send_blocking("a", 0, b"q", timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 1)
    assert shape(sub.next_blocking(0)) == user_message("b", b"q")


def test_subscription_starts_now(pair):
    a, b = pair
    first = a.events()
    b.send_blocking("a", 0, b"1", timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 1)
    second = a.events()
    b.send_blocking("a", 0, b"2", timeout=10)
    assert [shape(first.next_blocking(10))[5] for _ in range(2)] == [(b"1", False), (b"2", False)]
    assert shape(second.next_blocking(10))[5] == (b"2", False)
    assert second.try_next() is None


def test_lost_events_counted_first(start):
    a = start(name="a", event_buffer=1)
    b = start(name="b", seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 2)
    sub = a.events()
    for payload in (b"1", b"2", b"3"):
        b.send_blocking("a", 0, payload, timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 3)
    assert sub.try_next() == ("EventsLost", None, None, None, 2, None)
    assert shape(sub.try_next()) == user_message("b", b"3")
    assert sub.try_next() is None


def test_member_left_event(pair):
    a, b = pair
    sub = a.events()
    assert b.leave_blocking(5) is False
    event = sub.next_blocking(10)
    assert shape(event) == ("MemberLeft", "b", None, None, None, None)
    assert event[1][2] == 3


def test_after_close_queued_events_then_none(pair):
    a, b = pair
    subs = [a.events() for _ in range(3)]
    b.send_blocking("a", 0, b"last", timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 1)
    a.close_blocking(timeout=10)
    for sub in subs:
        assert shape(sub.try_next())[5] == (b"last", False)
    assert subs[0].try_next() is None
    assert subs[1].next_blocking(5) is None
    assert subs[1].next_blocking() is None

    async def read():
        return await within(subs[2].next())

    assert asyncio.run(read()) is None
    assert a.events().next_blocking(5) is None  # made after the close


@pytest.mark.asyncio
async def test_next_coroutine_resolves_to_event(pair):
    a, b = pair
    sub = a.events()
    pending = sub.next()
    await within(b.send("a", 0, b"async"))
    assert shape(await within(pending)) == user_message("b", b"async")


@pytest.mark.asyncio
async def test_try_next_while_a_read_waits(pair):
    a, b = pair
    sub = a.events()
    pending = asyncio.ensure_future(sub.next())
    await asyncio.sleep(0.2)
    assert sub.try_next() is None
    await within(b.send("a", 0, b"for the reader"))
    assert shape(await within(pending)) == user_message("b", b"for the reader")
    assert sub.try_next() is None


@pytest.mark.asyncio
async def test_cancelled_next_loses_nothing(pair):
    a, b = pair
    sub = a.events()
    pending = asyncio.ensure_future(sub.next())
    await asyncio.sleep(0.2)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await within(b.send("a", 0, b"kept"))
    deadline = time.monotonic() + 10
    while (event := sub.try_next()) is None:
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    assert shape(event) == user_message("b", b"kept")


def test_blocking_readers_take_turns(pair):
    a, b = pair
    sub = a.events()
    got = []

    def reader():
        got.append(sub.next_blocking(10))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    for payload in (b"x", b"y", b"z"):
        b.send_blocking("a", 0, payload, timeout=10)
    for t in threads:
        t.join(20)
    assert sorted(shape(e)[5] for e in got) == [(b"x", False), (b"y", False), (b"z", False)]


def test_next_needs_a_running_loop(start):
    sub = start().events()
    with pytest.raises(RuntimeError):
        sub.next()


def test_fork_rule(start):
    node = start()
    sub = node.events()
    with pytest.raises(VostrelClosed):  # imports the error classes before the fork
        node.close_blocking(timeout=10)
        node.send_blocking("x", 0, b"")
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.dup2(write_end, 2)
            code = 0
            try:
                sub.next_blocking("x")
                code = 2
            except TypeError:
                pass
            for call in (sub.try_next, sub.next_blocking, sub.next):
                try:
                    call()
                    code = 3
                except VostrelClosed as e:
                    if e.args != (FORKED,):
                        code = 4
            del sub  # released without a process check
        finally:
            os._exit(code)
    os.close(write_end)
    _, status = os.waitpid(pid, 0)
    with os.fdopen(read_end, "rb") as f:
        err = f.read()
    assert (os.waitstatus_to_exitcode(status), err) == (0, b"")
    assert sub.try_next() is None
