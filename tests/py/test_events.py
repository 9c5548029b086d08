import asyncio
import signal
import subprocess
import sys
import threading
import time

import pytest

import vostrel
from vostrel import EventSub, VostrelClosed

from conftest import completions_waiting, wait_until, within
from controls import Lateness, bounded_delay


def user_message(sender, payload, broadcast=False):
    """The fields of a UserMessage tuple that do not depend on timing."""
    return ("UserMessage", sender, None, None, None, (payload, broadcast))


def shape(event):
    """An event tuple with the member reduced to its name."""
    kind, member, previous, addr, lost, message = event
    return (kind, member and member[0], previous, addr, lost, message)


def test_event_sub_class_surface():
    assert EventSub.__module__ == "vostrel._vostrel"
    assert EventSub.__doc__ == "One subscription to a node's events."
    methods = [k for k in EventSub.__dict__ if not k.startswith("__")]
    assert [(m, getattr(EventSub, m).__text_signature__) for m in methods] == [
        ("try_next", "($self)"),
        ("next", "($self)"),
        ("next_blocking", "($self, timeout=None)"),
    ]
    assert [getattr(EventSub, m).__doc__ for m in methods] == [
        "The next queued event, or `None` if none is queued or another reader is waiting.",
        "Resolves to the next event, or `None` once the node has closed. Raises `VostrelClosed`\n"
        "if the node stopped on an internal error.",
        "The next event, `None` once the node has closed, or `False` after `timeout` seconds\nwith no event.",
    ]
    with pytest.raises(TypeError):
        EventSub()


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
    with Lateness() as late:
        began = time.monotonic()
        assert sub.next_blocking(True) is False
        took = time.monotonic() - began
    assert took >= 0.9
    bounded_delay(took, 1.0, late.worst, 1.0, "a timeout of True")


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
    # Nor does an empty one wait, for an event or for a 100 ms slice: the
    # fastest of a few reads, against the typical lateness of a short sleep.
    with Lateness() as late:
        took = []
        for _ in range(5):
            began = time.monotonic()
            assert sub.next_blocking(0) is False
            took.append(time.monotonic() - began)
            time.sleep(0.02)
    bounded_delay(min(took), 0, late.typical, 0.1, "a read with a zero time limit")


def test_time_limit_counts_from_holding_the_subscription(pair):
    a, b = pair
    sub = a.events()
    first, asked = [], []

    def hold():
        asked.append(time.monotonic())
        first.append(sub.next_blocking(1.0))

    holder = threading.Thread(target=hold)
    holder.start()
    wait_until(lambda: asked)
    time.sleep(0.3)
    began = time.monotonic()
    if began >= asked[0] + 1.0:
        holder.join(10)
        pytest.skip(f"the machine is too busy to tell: a 0.3 s sleep took until {began - asked[0]:.2f} s "
                    "into the holder's 1 s read")
    assert sub.next_blocking(0.2) is False
    ended = time.monotonic()
    holder.join(10)
    assert first == [False]
    # The holder's 1 s, then this read's own 0.2 s: load only makes it later.
    assert ended >= asked[0] + 1.2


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


def read_with(reader):
    """One way of reading a subscription, as a function of it that returns one event."""
    if reader == "try_next":
        return lambda sub: sub.try_next()
    if reader == "next_blocking":
        return lambda sub: sub.next_blocking(10)

    async def next_of(sub):
        return await within(sub.next())

    return lambda sub: asyncio.run(next_of(sub))


READERS = ["try_next", "next_blocking", "next"]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("buffer, sent, lost", [(4, 10, 6), (1, 3, 2)])
def test_lost_events_counted_first(start, reader, buffer, sent, lost):
    a = start(name="a", event_buffer=buffer)
    b = start(name="b", seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 2)
    sub = a.events()
    for i in range(sent):
        b.send_blocking("a", 0, b"%d" % i, timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == sent)
    read = read_with(reader)
    got = [read(sub) for _ in range(1 + buffer)]
    assert got[0] == ("EventsLost", None, None, None, lost, None)
    assert [shape(e) for e in got[1:]] == [user_message("b", b"%d" % i) for i in range(lost, sent)]
    assert sub.try_next() is None


def test_member_left_event(pair):
    a, b = pair
    sub = a.events()
    assert b.leave_blocking(5) is False
    event = sub.next_blocking(10)
    assert shape(event) == ("MemberLeft", "b", None, None, None, None)
    assert event[1][2] == 3


def test_exact_event_tuples(pair):
    a, b = pair
    sub = a.events()
    b.send_blocking("a", 0, b"direct", timeout=10)
    assert sub.next_blocking(10) == ("UserMessage", a.member("b"), None, None, None, (b"direct", False))
    b.broadcast_blocking(b"to all", timeout=10)
    assert sub.next_blocking(10) == ("UserMessage", a.member("b"), None, None, None, (b"to all", True))

    b.set_meta_blocking({"role": "db", "zone": "1"}, timeout=10)
    first = sub.next_blocking(10)
    assert first == ("MemberUpdated", a.member("b"), [], None, None, None)
    assert first[1][4] == [("role", "db"), ("zone", "1")]
    b.update_meta_blocking({"zone": "2"}, timeout=10)
    assert sub.next_blocking(10) == (
        "MemberUpdated", a.member("b"), [("role", "db"), ("zone", "1")], None, None, None)
    assert a.member("b")[4] == [("role", "db"), ("zone", "2")]

    assert b.leave_blocking(5) is False
    left = sub.next_blocking(10)
    assert left == ("MemberLeft", a.member("b"), None, None, None, None)
    assert left[1][2] == 3
    assert sub.try_next() is None


@pytest.mark.parametrize("broadcast", [False, True])
def test_an_empty_payload_arrives_as_empty_bytes(pair, broadcast):
    a, b = pair
    sub = a.events()
    if broadcast:
        b.broadcast_blocking(b"", timeout=10)
    else:
        b.send_blocking("a", 0, bytearray(), timeout=10)
    assert sub.next_blocking(10)[5] == (b"", broadcast)


PEER = """
import sys, time
from vostrel import Config, Node
node = Node.start_blocking(
    Config.local(name="victim", bind="127.0.0.1:0", seeds=[sys.argv[1]]), timeout=30)
print("up", flush=True)
time.sleep(120)
"""


def test_killed_peer_is_suspect_then_dead(start):
    a = start(name="a", probe_interval=0.1, probe_timeout=0.05, gossip_interval=0.1)
    sub = a.events()
    peer = subprocess.Popen([sys.executable, "-c", PEER, a.local_addr()], stdout=subprocess.PIPE)
    try:
        assert peer.stdout.readline() == b"up\n"
        joined = sub.next_blocking(10)
        assert shape(joined) == ("MemberJoined", "victim", None, None, None, None)
        peer.kill()  # SIGKILL: no leave, no close
        peer.wait(10)
        suspect = sub.next_blocking(20)
        dead = sub.next_blocking(30)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait(10)
    alive = joined[1]
    assert suspect[0] == "MemberSuspect" and suspect[2:] == (None,) * 4
    assert dead[0] == "MemberDead" and dead[2:] == (None,) * 4
    assert suspect[1][:2] == dead[1][:2] == alive[:2]
    assert (alive[2], suspect[1][2], dead[1][2]) == (0, 1, 2)


@pytest.mark.parametrize("keyed", [False, True])
@pytest.mark.parametrize("ending", ["close without leave", "leave"])
def test_new_life_at_the_same_address(start, keyed, ending):
    keys = [vostrel.generate_key()] if keyed else []
    a = start(name="a", keys=keys)
    b = start(name="b", keys=keys, seeds=[a.local_addr()], meta={"life": "1"})
    wait_until(lambda: len(a.members()) == 2)
    sub = a.events()
    old = b.local()
    if ending == "leave":
        assert b.leave_blocking(5) is False
    b.close_blocking(timeout=10)
    b = start(name="b", keys=keys, bind=old[1], seeds=[a.local_addr()], meta={"life": "2"})
    new = b.local()
    assert new[5] > old[5]
    wait_until(lambda: a.member("b") == new)
    left, joined = sub.next_blocking(10), sub.next_blocking(10)
    # The old life ends as left either way (a restart replaces it), then the
    # new one joins with its own epoch and metadata.
    assert left == ("MemberLeft", old[:2] + (3,) + old[3:], None, None, None, None)
    assert joined == ("MemberJoined", new, None, None, None, None)
    assert sub.try_next() is None
    assert [m[0] for m in a.members()] == ["a", "b"]
    assert (a.stats()["name_conflicts"], a.stats()["restarts"]) == (0, 1)


def test_restarted_at_once_is_still_a_new_life(start):
    # Closed and started again within a millisecond, a node must not keep its
    # old epoch: the peer would take the new life for the old one and never
    # learn its metadata.
    a = start(name="a")
    b = start(name="b", seeds=[a.local_addr()])
    addr = b.local_addr()
    for i in range(10):
        before = b.local()[5]
        b.close_blocking(timeout=10)
        b = start(name="b", bind=addr, seeds=[a.local_addr()], meta={"life": str(i)})
        assert b.local()[5] > before
        wait_until(lambda: a.member("b") == b.local(), timeout=5)


@pytest.mark.parametrize("reader", READERS)
def test_after_close_queued_events_then_none(pair, reader):
    a, b = pair
    sub = a.events()
    for payload in (b"one", b"two"):
        b.send_blocking("a", 0, payload, timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 2)
    a.close_blocking(timeout=10)
    read = read_with(reader)
    assert [shape(read(sub))[5] for _ in range(2)] == [(b"one", False), (b"two", False)]
    late = a.events()  # made after the close
    for s in (sub, late):
        assert read(s) is None
        assert read(s) is None  # and at once every time after
    assert sub.next_blocking() is None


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


def test_blocking_readers_served_in_the_order_they_asked(pair):
    a, b = pair
    sub = a.events()
    got = {}

    def reader(i):
        got[i] = sub.next_blocking(10)

    threads = []
    for i in range(3):
        threads.append(threading.Thread(target=reader, args=(i,)))
        threads[-1].start()
        time.sleep(0.15)  # each asks after the one before it
    for payload in (b"x", b"y", b"z"):
        b.send_blocking("a", 0, payload, timeout=10)
    for t in threads:
        t.join(20)
    assert {i: shape(e)[5] for i, e in got.items()} == {0: (b"x", False), 1: (b"y", False), 2: (b"z", False)}


@pytest.mark.asyncio
async def test_try_next_none_while_a_read_holds_a_taken_event(pair):
    a, b = pair
    sub = a.events()
    pending = sub.next()
    for payload in (b"1", b"2"):
        b.send_blocking("a", 0, payload, timeout=10)
    # The loop stands still, so the read that took "1" cannot hand it over yet.
    wait_until(lambda: a.stats()["user_messages_received"] == 2)
    time.sleep(0.2)
    assert sub.try_next() is None  # "2" is queued behind it
    assert shape(await within(pending)) == user_message("b", b"1")
    assert shape(sub.try_next()) == user_message("b", b"2")


def tally(events):
    """Payloads of the user messages among events, and the sum of the loss counts."""
    payloads, lost = [], 0
    for e in events:
        if e[0] == "EventsLost":
            lost += e[4]
        else:
            assert e[0] == "UserMessage"
            payloads.append(e[5][0])
    return payloads, lost


def drain(sub):
    out = []
    while (e := sub.next_blocking(0)) is not False:
        out.append(e)
    return out


@pytest.mark.asyncio
async def test_next_cancelled_as_the_event_arrives_loses_nothing(pair):
    a, b = pair
    sub = a.events()
    sent, seen = 80, []
    # Spread the cancel over the read's hand-over: before the event is read,
    # while it is converted, and after the result was scheduled on the loop.
    pauses = [0, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.03]
    for i in range(sent):
        pending = sub.next()
        b.send_blocking("a", 0, b"%d" % i, timeout=10)
        pause = pauses[i % len(pauses)]
        if i % 2:
            time.sleep(pause)  # the loop stands still: no result can be set
        else:
            await asyncio.sleep(pause)
        pending.cancel()
        await asyncio.sleep(0)
        if not pending.cancelled():
            seen.append(pending.result())
    deadline = time.monotonic() + 10
    while a.stats()["user_messages_received"] < sent:
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.2)  # the cancelled reads finish putting back
    payloads, lost = tally(seen + drain(sub))
    assert len(payloads) == len(set(payloads))
    assert len(payloads) + lost == sent


def test_next_blocking_interrupted_as_the_event_arrives_loses_nothing(pair):
    a, b = pair
    sub = a.events()
    sent, seen = 0, []

    class Interrupted(Exception):
        pass

    pauses = [0, 0.001, 0.05]

    def handler(signum, frame):
        nonlocal sent
        b.send_blocking("a", 0, b"%d" % sent, timeout=10)
        sent += 1
        time.sleep(pauses[sent % len(pauses)])  # the read may take it meanwhile
        raise Interrupted

    old = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(20):
            if (e := sub.try_next()) is not None:  # put back by the read before
                seen.append(e)
                continue
            try:
                # The handler runs where the wait checks for signals, after
                # its first 100 ms slice.
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                seen.append(sub.next_blocking(10))
                signal.setitimer(signal.ITIMER_REAL, 0)
            except Interrupted:
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    wait_until(lambda: a.stats()["user_messages_received"] == sent)
    time.sleep(0.2)
    payloads, lost = tally(seen + drain(sub))
    assert len(payloads) == len(set(payloads))
    assert len(payloads) + lost == sent >= 8


def _next_left_on_a_loop_that_closes(closed_before_the_event):
    loop = asyncio.new_event_loop()

    async def ask(sub):
        return sub.next()  # a bare future, never awaited

    def leave_read(sub):
        future = loop.run_until_complete(ask(sub))
        if closed_before_the_event:
            loop.close()
        return future

    return loop, leave_read


@pytest.mark.parametrize("closed_before_the_event", [True, False])
def test_a_read_whose_loop_closed_does_not_hold_the_subscription(pair, closed_before_the_event):
    # The read completes on a loop that is closed (its result cannot be
    # scheduled) or that is stopped and closed with the result still queued:
    # the event goes back, and the subscription keeps serving other readers.
    a, b = pair
    sub = a.events()
    loop, leave_read = _next_left_on_a_loop_that_closes(closed_before_the_event)
    future = leave_read(sub)
    b.send_blocking("a", 0, b"first", timeout=10)
    if not closed_before_the_event:
        # The completion is queued for the stopped loop; closing it drops it.
        assert completions_waiting(loop, 10)
        loop.close()
    b.send_blocking("a", 0, b"second", timeout=10)
    got = []
    deadline = time.monotonic() + 10
    while len(got) < 2:
        assert time.monotonic() < deadline, "the closed loop's read still holds the subscription"
        event = sub.try_next()
        if event is None:
            time.sleep(0.02)
        elif event[0] == "UserMessage":
            got.append(event[5][0])
    assert got == [b"first", b"second"]
    assert not future.done()


def test_next_needs_a_running_loop(start):
    sub = start().events()
    with pytest.raises(RuntimeError):
        sub.next()


# Ways a program consumes the future of a waiting read, each given the future
# and a coroutine that sends the event; each returns what its consumers got.
# The cancel of an awaiting task lands between the future's result and the
# task's resumption, the way a time limit firing in the same loop pass does.


async def _await_then_cancel(future, send):
    tasks = []
    # Registered before the task waits, so it runs before the task resumes.
    future.add_done_callback(lambda _: tasks[0].cancel())
    tasks.append(asyncio.ensure_future(_awaiting(future)))
    await asyncio.sleep(0)  # the task now waits on the future
    await send()
    with pytest.raises(asyncio.CancelledError):
        await within(asyncio.shield(tasks[0]))
    with pytest.raises(asyncio.CancelledError):
        await future  # given back: awaiting again does not offer it either
    with pytest.raises(asyncio.CancelledError):
        future.exception()
    assert future.cancelled()
    return []


async def _callback_then_cancel(future, send):
    got, tasks = [], []

    def read_then_cancel(f):
        got.append(f.result())
        tasks[0].cancel()

    future.add_done_callback(read_then_cancel)
    tasks.append(asyncio.ensure_future(_awaiting(future)))
    await asyncio.sleep(0)
    await send()
    with pytest.raises(asyncio.CancelledError):
        await within(asyncio.shield(tasks[0]))
    return got


async def _wait_for_then_result(future, send):
    # The result reaches the loop in the same pass as the limit: the loop is
    # held until the completion is queued and the limit has passed.
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(asyncio.wait_for(future, 0.05))
    await asyncio.sleep(0)
    await send(hold=True)
    assert completions_waiting(loop, 10)
    time.sleep(0.1)
    (got,) = await within(asyncio.gather(task, return_exceptions=True))
    # 3.11's wait_for reads a done future's result; from 3.12 on the limit
    # cancels the awaiting task.
    return [] if isinstance(got, (TimeoutError, asyncio.TimeoutError)) else [got]


async def _gather(future, send):
    gathered = asyncio.gather(future)
    await send()
    return await within(gathered)


async def _await(future, send):
    task = asyncio.ensure_future(_awaiting(future))
    await asyncio.sleep(0)
    await send()
    return [await within(task)]


async def _awaiting(future):
    return await future


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "consume", [_await_then_cancel, _callback_then_cancel, _wait_for_then_result, _gather, _await],
    ids=lambda f: f.__name__.strip("_"))
async def test_every_way_of_consuming_a_read_gives_one_copy_of_its_event(pair, consume):
    a, b = pair
    sub = a.events()
    future = sub.next()  # waits: nothing is queued yet
    assert isinstance(future, asyncio.Future) and not future.done()
    received = a.stats()["user_messages_received"]

    async def send(hold=False):
        if hold:  # the loop stands still until the caller yields
            b.send_blocking("a", 0, b"once", timeout=10)
            wait_until(lambda: a.stats()["user_messages_received"] > received)
        else:
            await within(b.send("a", 0, b"once"))

    got = await consume(future, send)
    await within(asyncio.sleep(0.1))
    try:
        offered = [future.result()]
    except asyncio.CancelledError:
        offered = []
    assert all(shape(e) == user_message("b", b"once") for e in got + offered)
    assert got in ([], offered)
    later = [e for e in drain(sub) if e[0] == "UserMessage"]
    assert len(offered) + len(later) == 1, (offered, later)


@pytest.mark.asyncio
@pytest.mark.parametrize("cancelled", [(0,), (0, 1)])
async def test_a_read_awaited_twice_is_given_back_only_when_no_awaiter_resumes(pair, cancelled):
    a, b = pair
    sub = a.events()
    future = sub.next()
    tasks = []
    future.add_done_callback(lambda _: [tasks[i].cancel() for i in cancelled])

    async def reader():
        return await future

    tasks.extend(asyncio.ensure_future(reader()) for _ in range(2))
    await asyncio.sleep(0)
    await within(b.send("a", 0, b"m"))
    got = await within(asyncio.gather(*tasks, return_exceptions=True))
    resumed = [shape(e) for e in got if not isinstance(e, asyncio.CancelledError)]
    back = sub.try_next()
    if len(cancelled) == 2:
        assert resumed == [] and shape(back) == user_message("b", b"m")
    else:
        assert resumed == [user_message("b", b"m")] and back is None


@pytest.mark.asyncio
async def test_a_result_read_without_awaiting_is_handed_over(pair):
    a, b = pair
    sub = a.events()
    gathered = asyncio.gather(sub.next())
    await within(b.send("a", 0, b"1"))
    assert [shape(e) for e in await within(gathered)] == [user_message("b", b"1")]
    called = asyncio.get_running_loop().create_future()
    sub.next().add_done_callback(lambda f: called.set_result(f.result()))
    await within(b.send("a", 0, b"2"))
    assert shape(await within(called)) == user_message("b", b"2")
    assert sub.try_next() is None


@pytest.mark.asyncio
async def test_reads_under_a_short_time_limit_lose_nothing(pair):
    a, b = pair
    sub = a.events()
    sent = 400
    stop = threading.Event()

    def sender():
        for i in range(sent):
            b.send_blocking("a", 0, b"%d" % i, timeout=10)
            time.sleep(0.005)
        stop.set()

    seen = []
    thread = threading.Thread(target=sender)
    thread.start()
    try:
        while not stop.is_set():
            try:
                async with asyncio.timeout(0.001):
                    seen.append(await sub.next())
            except TimeoutError:
                pass
    finally:
        thread.join(60)
    deadline = time.monotonic() + 10
    while a.stats()["user_messages_received"] < sent:
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    payloads, lost = tally(seen + drain(sub))
    assert len(payloads) == len(set(payloads))
    assert len(payloads) + lost == sent


@pytest.mark.asyncio
async def test_a_queued_event_is_answered_at_once_but_never_past_a_waiting_reader(pair):
    a, b = pair
    sub = a.events()
    first = asyncio.ensure_future(sub.next())
    await asyncio.sleep(0)  # waits: nothing is queued
    for payload in (b"1", b"2"):
        b.send_blocking("a", 0, payload, timeout=10)
    # The loop stands still: the first read holds "1" and "2" is queued.
    wait_until(lambda: a.stats()["user_messages_received"] == 2)
    second = sub.next()
    assert not second.done()  # queued behind the first read, not answered at once
    assert sub.try_next() is None
    assert shape(await within(first)) == user_message("b", b"1")
    assert shape(await within(second)) == user_message("b", b"2")
    for payload in (b"3", b"4", b"5"):
        b.send_blocking("a", 0, payload, timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 5)
    third = sub.next()
    assert third.done()  # nobody else reads: answered at once
    assert shape(await third) == user_message("b", b"3")
    # A time limit of zero still gets what is queued.
    async with asyncio.timeout(0):
        assert shape(await sub.next()) == user_message("b", b"4")
    assert shape(await asyncio.wait_for(sub.next(), 0)) == user_message("b", b"5")
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0):
            await sub.next()
    assert sub.try_next() is None


@pytest.mark.asyncio
async def test_a_read_asked_for_is_not_overtaken_before_it_starts(pair):
    a, b = pair
    sub = a.events()
    first = sub.next()  # nothing queued: it must wait, and it has not started yet
    b.send_blocking("a", 0, b"1", timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 1)
    second = sub.next()
    assert not second.done()  # "1" is the first read's
    assert sub.try_next() is None
    b.send_blocking("a", 0, b"2", timeout=10)
    assert shape(await within(first)) == user_message("b", b"1")
    assert shape(await within(second)) == user_message("b", b"2")


@pytest.mark.parametrize("left", ["its loop stopped", "it was cancelled"])
def test_a_read_waiting_for_its_start_holds_nothing_back_once_it_cannot_start(pair, left):
    a, b = pair
    sub = a.events()
    loop = asyncio.new_event_loop()
    reads = []

    def ask():
        reads.append(sub.next())  # nothing queued: it waits for the loop's next pass
        if left == "its loop stopped":
            loop.stop()
        else:
            reads[0].cancel()
            b.send_blocking("a", 0, b"1", timeout=10)
            wait_until(lambda: a.stats()["user_messages_received"] == 1)
            reads.append(sub.try_next())  # before the next pass, on the running loop
            loop.stop()

    try:
        loop.call_soon(ask)
        loop.run_forever()
        if left == "its loop stopped":
            b.send_blocking("a", 0, b"1", timeout=10)
            wait_until(lambda: a.stats()["user_messages_received"] == 1)
            reads.append(sub.try_next())
        assert reads[1] is not None and shape(reads[1]) == user_message("b", b"1")
        if left == "its loop stopped":
            # Run again, the loop starts the read, which gets the next event.
            b.send_blocking("a", 0, b"2", timeout=10)
            assert shape(loop.run_until_complete(within(reads[0]))) == user_message("b", b"2")
        else:
            assert reads[0].cancelled()
            assert sub.try_next() is None
    finally:
        loop.close()
