"""Node operations: results, errors, the metadata lock, time limits and key rotation."""

import asyncio
import base64
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import blake3
import pytest

from vostrel import Config, JoinError, KeyringError, MessageTooLarge, MetaTooLarge, Node, NotAMember, VostrelClosed

from conftest import local_config, wait_until, within
from controls import HEALTH, ControlNodes, Lateness, bounded_delay, judge, record

CLOSED = "the cluster is closed"
LEFT = "this node has left the cluster"
NOT_A_MEMBER = "not a live member at that epoch: unknown, dead, left, restarted or this node"
TOO_LARGE = "message larger than max_user_message, or broadcast than max_user_broadcast"
BAD_TIMEOUT = "timeout must be a non-negative number of seconds"
BAD_KEY = "a key must be 32 bytes, or base64 text of 32 bytes"


def key_id(raw):
    return blake3.blake3(raw).digest()[:4].hex()


# ---------------------------------------------------------------------------
# Results: () from coroutines, None from their twins


@pytest.mark.asyncio
async def test_no_value_methods_give_empty_tuple_or_none(pair):
    a, b = pair
    key = os.urandom(32)
    keyed = Node.start_blocking(local_config(keys=[key]), timeout=10)
    try:
        other = os.urandom(32)
        coroutines = [
            a.set_meta({"a": "1"}),
            a.update_meta({"b": "2"}),
            a.send("b", 0, b"x"),
            a.broadcast(b"x"),
            keyed.key_install(other),
            keyed.key_use(other),
            keyed.key_remove(key),
        ]
        assert await within(asyncio.gather(*coroutines)) == [()] * 7
        twins = [
            lambda: a.set_meta_blocking({"a": "1"}),
            lambda: a.update_meta_blocking({"b": "2"}),
            lambda: a.send_blocking("b", 0, b"x"),
            lambda: a.broadcast_blocking(b"x"),
            lambda: keyed.key_install_blocking(key),
            lambda: keyed.key_use_blocking(key),
            lambda: keyed.key_remove_blocking(other),
            lambda: keyed.close_blocking(),
        ]
        assert [t() for t in twins] == [None] * 8
        assert await within(a.close()) == ()
    finally:
        keyed.close_blocking(timeout=10)


# ---------------------------------------------------------------------------
# Join


def test_join_a_closed_port_raises_join_error(start, refused_seed):
    node = start()
    with pytest.raises(JoinError) as info:
        node.join_blocking([refused_seed], timeout=30)
    assert info.value.args == ("no seed answered",)


@pytest.mark.asyncio
async def test_empty_join_still_asks_a_closed_or_left_node(pair):
    a, b = pair
    assert a.join_blocking([]) == 0
    assert a.leave_blocking(5) is False
    for call in (lambda: a.join_blocking([]), lambda: a.join_blocking()):
        with pytest.raises(VostrelClosed) as info:
            call()
        assert info.value.args == (LEFT,)
    b.close_blocking(timeout=10)
    for empty in ([], None):
        with pytest.raises(VostrelClosed) as info:
            await within(b.join(empty))
        assert info.value.args == (CLOSED,)


# ---------------------------------------------------------------------------
# Send and broadcast


def test_send_refuses_members_that_cannot_take_it(start):
    a = start(name="a")
    b = start(name="b", seeds=[a.local_addr()])
    c = start(name="c", seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 3)
    epoch_b = a.member("b")[5]
    assert a.send_blocking("b", epoch_b, b"at its epoch", timeout=10) is None
    assert c.leave_blocking(5) is False
    wait_until(lambda: a.member("c")[2] == 3)
    b.close_blocking(timeout=10)  # no leave: a finds it dead
    wait_until(lambda: a.member("b")[2] == 2, timeout=20)
    cases = [
        ("nobody", 0),  # unknown
        ("b", 0),  # dead
        ("c", 0),  # left
        ("a", 0),  # this node
        ("c", a.member("c")[5] ^ 1),  # wrong epoch
    ]
    for name, epoch in cases:
        with pytest.raises(NotAMember) as info:
            a.send_blocking(name, epoch, b"x", timeout=10)
        assert info.value.args == (NOT_A_MEMBER,), name


def test_wrong_epoch_of_a_live_member(pair):
    a, b = pair
    epoch = a.member("b")[5]
    for wrong in (epoch + 1, epoch - 1, 2**64 - 1):
        with pytest.raises(NotAMember):
            a.send_blocking("b", wrong, b"x", timeout=10)
    assert a.send_blocking("b", epoch, b"x", timeout=10) is None


def test_messages_over_the_limits(pair):
    a, b = pair
    sub = b.events()
    assert a.send_blocking("b", 0, b"s" * 65536, timeout=10) is None
    assert a.broadcast_blocking(b"b" * 256, timeout=10) is None
    for call in (lambda: a.send_blocking("b", 0, b"s" * 65537, timeout=10),
                 lambda: a.broadcast_blocking(b"b" * 257, timeout=10)):
        with pytest.raises(MessageTooLarge) as info:
            call()
        assert info.value.args == (TOO_LARGE,)
    got = []
    while len(got) < 2:
        event = sub.next_blocking(10)
        assert event, "no message arrived"
        if event[0] == "UserMessage":
            got.append((len(event[5][0]), event[5][1]))
    assert sorted(got) == [(256, True), (65536, False)]
    wait_until(lambda: b.stats()["user_messages_received"] == 2)


def test_send_after_leave(pair):
    a, b = pair
    assert a.leave_blocking(0) is True
    wait_until(lambda: b.member("a")[2] == 3)
    assert a.leave_blocking(1) is False
    for call in (lambda: a.send_blocking("b", 0, b"x", timeout=10), lambda: a.set_meta_blocking({"k": "v"})):
        with pytest.raises(VostrelClosed) as info:
            call()
        assert info.value.args == (LEFT,)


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


# ---------------------------------------------------------------------------
# Metadata


def test_set_meta_at_the_limit(start):
    # Each pair costs 1 + len(key) + 1 + len(value) bytes.
    node = start(max_meta_bytes=20)
    exact = {"k": "v" * 6, "key": "w" * 6}  # 9 + 11 = 20
    assert node.set_meta_blocking(exact, timeout=10) is None
    assert node.local()[4] == list(exact.items())
    with pytest.raises(MetaTooLarge):
        node.set_meta_blocking({"k": "v" * 6, "key": "w" * 7}, timeout=10)
    assert node.update_meta_blocking({"key": "w" * 6}, timeout=10) is None
    with pytest.raises(MetaTooLarge):
        node.update_meta_blocking({"key": "w" * 7}, timeout=10)
    assert node.local()[4] == list(exact.items())


@pytest.mark.asyncio
async def test_cancelled_or_timed_out_update_releases_the_lock(start):
    node = start()
    for i in range(20):
        try:
            node.update_meta_blocking({"t%d" % i: "x"}, timeout=0)
        except TimeoutError:
            pass
    pending = [node.update_meta({"c%d" % i: "x"}) for i in range(20)]
    for p in pending:
        p.cancel()
    await asyncio.sleep(0.05)
    assert await within(node.update_meta({"last": "1"}), 5) == ()
    assert node.set_meta_blocking({"final": "2"}, timeout=5) is None
    assert node.local()[4] == [("final", "2")]


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def items(self):
        raise self.exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        raise self.exc

    def __iter__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_conversions_let_interrupts_through(start, exc):
    node = start(meta={"keep": "me"})
    bad = Raising(exc("from the argument"))
    calls = [
        lambda: node.set_meta_blocking(bad),
        lambda: node.send_blocking("x", bad, b"x"),
        lambda: node.broadcast_blocking(b"x", timeout=bad),
        lambda: node.leave_blocking(bad),
        lambda: node.join_blocking(bad),
    ]
    for call in calls:
        with pytest.raises(exc) as info:
            call()
        assert info.value.args == ("from the argument",)
    assert node.local()[4] == [("keep", "me")] and node.local()[2] == 0


@pytest.mark.parametrize("exc", [TypeError, ValueError])
def test_a_timeout_that_refuses_its_float_conversion_is_the_argument_error(start, exc):
    node = start()
    bad = Raising(exc("from the argument"))
    calls = [
        ("broadcast_blocking", "a number or None", lambda: node.broadcast_blocking(b"x", timeout=bad)),
        ("leave_blocking", "a number", lambda: node.leave_blocking(bad)),
        ("leave", "a number", lambda: node.leave(bad)),
        ("start_blocking", "a number or None", lambda: Node.start_blocking(local_config(), timeout=bad)),
    ]
    for fname, what, call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.args == (f"{fname}() argument 'timeout' must be {what}, not Raising",)
    assert not node.is_closed() and node.local()[2] == 0


def test_a_refusing_mapping_is_the_meta_error(start):
    node = start()
    with pytest.raises(ValueError) as info:
        node.set_meta_blocking(Raising(TypeError("no")))
    assert info.value.args == ("meta must be a mapping of str to str",)


# A fresh interpreter held to 1 GiB of address space: a mapping whose items()
# never end must be refused long before that, as too large (or, when a key
# repeats, as the repeat), by a Config and by set_meta.
ENDLESS_META = """
import asyncio, itertools, resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from vostrel import Config, Node

class Endless:
    def __init__(self, pairs):
        self.pairs = pairs
    def items(self):
        return self.pairs()

unique = Endless(lambda: (("k%d" % i, "v") for i in itertools.count()))
same = Endless(lambda: itertools.repeat(("k", "v")))
node = Node.start_blocking(Config.local(bind="127.0.0.1:0"), timeout=30)

async def coroutine(meta):
    await node.set_meta(meta)

for name, call in [
    ("config", lambda: Config.local(meta=unique)),
    ("config, the limit after it", lambda: Config.local(meta=unique, max_meta_bytes=1000)),
    ("config, a repeated key", lambda: Config.local(meta=same)),
    ("set_meta_blocking", lambda: node.set_meta_blocking(unique)),
    ("set_meta", lambda: asyncio.run(coroutine(unique))),
    ("set_meta_blocking, a repeated key", lambda: node.set_meta_blocking(same)),
]:
    try:
        call()
        print(name, "ok", flush=True)
    except BaseException as e:
        print(name, type(e).__name__, e.args, flush=True)
node.close_blocking(timeout=10)
"""


def test_a_mapping_without_end_is_refused_at_the_limit():
    out = subprocess.run([sys.executable, "-c", ENDLESS_META], capture_output=True, text=True, timeout=120)
    too_large = "ConfigError ('meta must encode to at most max_meta_bytes', 'meta')"
    assert out.stdout.splitlines() == [
        "config " + too_large,
        "config, the limit after it " + too_large,
        "config, a repeated key ConfigError ('meta keys must be unique', 'meta')",
        "set_meta_blocking MetaTooLarge ('encoded metadata is larger than max_meta_bytes',)",
        "set_meta MetaTooLarge ('encoded metadata is larger than max_meta_bytes',)",
        "set_meta_blocking, a repeated key ValueError ('meta keys must be unique',)",
    ], out.stderr


def test_a_limit_given_after_the_mapping_is_the_one_it_is_read_against(start):
    meta = {"k%d" % i: "x" * 200 for i in range(4)}  # 816 bytes
    assert Config.local(meta=meta, max_meta_bytes=1000).meta == meta
    assert start(meta=meta, max_meta_bytes=1000).local()[4] == list(meta.items())


# Out of memory in a call is MemoryError: here a send whose data cannot be
# copied under the address-space limit set just before.
NO_MEMORY = """
import asyncio, resource
from vostrel import Config, Node
node = Node.start_blocking(Config.local(bind="127.0.0.1:0"), timeout=30)
data = bytes(256 << 20)
with open("/proc/self/status") as f:
    used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) << 10
resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))

async def coroutine():
    await node.send("nobody", 0, data)

for name, call in [("send_blocking", lambda: node.send_blocking("nobody", 0, data)),
                   ("send", lambda: asyncio.run(coroutine()))]:
    try:
        call()
        print(name, "ok", flush=True)
    except BaseException as e:
        print(name, type(e).__name__, flush=True)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
node.close_blocking(timeout=10)
"""


def test_no_memory_for_a_call_is_memory_error():
    out = subprocess.run([sys.executable, "-c", NO_MEMORY], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == ["send_blocking MemoryError", "send MemoryError"], out.stderr


# ---------------------------------------------------------------------------
# Time limits


def test_a_huge_limit_is_no_limit(pair):
    a, b = pair
    assert a.send_blocking("b", 0, b"x", timeout=1e18) is None
    assert a.join_blocking([b.local_addr()], timeout=2.0**63) == 1


@pytest.mark.parametrize("value", [True, 1])
def test_leave_true_means_one_second(start, value):
    assert start().leave_blocking(value) is False


# A node whose event loop is held busy: it logs to a pipe nobody reads, and
# once the pipe is full the loop is stuck in its next log write while the
# runtime's other worker still keeps time.
BUSY_NODE = textwrap.dedent(
    """
    import os, sys, threading, time
    import vostrel
    node = vostrel.Node.start_blocking(
        vostrel.Config.local(bind="127.0.0.1:0", name="busy", runtime_threads=2, max_meta_bytes=64), timeout=10)
    key = os.urandom(32)
    def flood():
        while True:
            try:
                node.key_install_blocking(key)  # refused, and logged by the loop
            except vostrel.KeyringError:
                pass
    for _ in range(4):
        threading.Thread(target=flood, daemon=True).start()
    deadline = time.monotonic() + 20
    while True:
        try:
            node.key_use_blocking(key, timeout=0.3)
        except TimeoutError:
            break
        except vostrel.KeyringError:
            pass
        if time.monotonic() > deadline:
            print("never busy", flush=True)
            os._exit(0)
    def timed(call):
        began = time.monotonic()
        try:
            call()
            return "ok %.3f" % (time.monotonic() - began)
        except Exception as e:
            return "%s %.3f" % (type(e).__name__, time.monotonic() - began)
    def lateness():
        # How late this thread wakes up beside the flooding ones: the machine's
        # delay and the interpreter's, in the window of the calls timed.
        worst = 0.0
        for _ in range(10):
            asked = time.monotonic() + 0.01
            time.sleep(0.01)
            worst = max(worst, time.monotonic() - asked)
        return "late %.3f" % worst
    """
)


def run_busy(tail):
    """The (outcome, seconds) pairs the tail prints, and the worst lateness of a sleep
    in the busy process and in this one meanwhile."""
    with Lateness() as late:
        proc = subprocess.Popen([sys.executable, "-c", BUSY_NODE + textwrap.dedent(tail)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
        finally:
            proc.kill()
            proc.communicate()
    words = line.split()
    pairs = [(words[i], float(words[i + 1])) for i in range(0, len(words), 2)]
    assert pairs[-1][0] == "late", line
    return pairs[:-1], max(pairs[-1][1], late.worst)


def test_send_blocking_limit_against_a_busy_loop():
    ((what, took),), late = run_busy(
        """
        print(timed(lambda: node.send_blocking("busy", 0, b"x", timeout=0.5)), lateness(), flush=True)
        os._exit(0)
        """
    )
    assert what == "TimeoutError"
    assert took >= 0.45
    bounded_delay(took, 0.5, late, 1.0, "a send's time limit against a busy loop")


def test_refused_set_meta_does_not_wait_for_the_lock():
    results, late = run_busy(
        """
        # Holds the metadata lock while it waits for the stuck loop.
        threading.Thread(target=node.update_meta_blocking, args=({"a": "1"},), daemon=True).start()
        time.sleep(0.3)
        print(timed(lambda: node.set_meta_blocking({"k": "x" * 100}, timeout=2)),
              timed(lambda: node.set_meta_blocking({"": "x"}, timeout=2)),
              timed(lambda: node.set_meta_blocking({"k": "x"}, timeout=0.5)), lateness(), flush=True)
        os._exit(0)
        """
    )
    assert [r[0] for r in results] == ["MetaTooLarge", "ValueError", "TimeoutError"]
    too_large, empty_key, waited = (r[1] for r in results)
    # A refusal that waited for the lock would wait out some of its 2 s.
    bounded_delay(max(too_large, empty_key), 0, late, 1.0, "a refused set_meta")
    assert waited >= 0.45
    bounded_delay(waited, 0.5, late, 1.0, "set_meta's time limit against a busy loop")


# ---------------------------------------------------------------------------
# Keys


def test_key_rotation_keeps_the_cluster(start):
    old, new = os.urandom(32), os.urandom(32)
    a = start(name="a", keys=[old])
    b = start(name="b", keys=[old], seeds=[a.local_addr()])
    c = start(name="c", keys=[old], seeds=[a.local_addr()])
    nodes = (a, b, c)
    wait_until(lambda: all(len(n.members()) == 3 for n in nodes))
    seen = [[] for _ in nodes]
    for out, n in zip(seen, nodes):
        record(out, n.events(), HEALTH + ("MemberLeft",))

    def settle():
        time.sleep(0.5)  # several probe rounds of the local preset
        wait_until(lambda: all([m[2] for m in n.members()] == [0, 0, 0] for n in nodes))

    steps = [
        (lambda n: n.key_install_blocking(base64.b64encode(new).decode(), timeout=10), [old, new]),
        (lambda n: n.key_use_blocking(new, timeout=10), [new, old]),
        (lambda n: n.key_remove_blocking(base64.b64encode(old).decode().rstrip("="), timeout=10), [new]),
    ]
    with ControlNodes() as control, Lateness() as late:
        since = time.monotonic()
        for change, ring in steps:
            for n in nodes:
                assert change(n) is None
                assert n.key_ids() == [key_id(k) for k in ring]
            settle()
        until = time.monotonic()
        seen.append(control.stop())
    assert [e for out in seen[:3] for e in out if e[1] == "MemberLeft"] == []
    judge(seen, {"a", "b", "c"}, control.names, since, until, late.worst, strict_if_quiet=True)
    # The old key no longer opens anything.
    outsider = start(name="d", keys=[old])
    with pytest.raises(JoinError):
        outsider.join_blocking([a.local_addr()], timeout=30)


def test_keyring_error_texts(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1])
    cases = [
        (lambda: node.key_remove_blocking(k1), "key is the last one installed"),
        (lambda: node.key_use_blocking(k2), "key is not installed"),
    ]
    node_2 = start(keys=[k1, k2])
    cases.append((lambda: node_2.key_remove_blocking(k1), "key is the one in use"))
    plain = start()
    cases.append((lambda: plain.key_install_blocking(k2), "this node runs without encryption and has no keys"))
    for call, text in cases:
        with pytest.raises(KeyringError) as info:
            call()
        assert info.value.args == (text,)
    assert node.key_ids() == [key_id(k1)]
    assert node_2.key_ids() == [key_id(k1), key_id(k2)]


@pytest.mark.parametrize(
    "form, ok",
    [
        (lambda k: k, True),
        (lambda k: base64.b64encode(k).decode(), True),
        (lambda k: base64.b64encode(k).decode().rstrip("="), True),
        (lambda k: bytearray(k), False),
        (lambda k: k[:31], False),
        (lambda k: int.from_bytes(k, "big"), False),
        (lambda k: base64.b64encode(k[:31]).decode(), False),
        (lambda k: base64.urlsafe_b64encode(b"\xff" * 32).decode(), False),
    ],
)
def test_key_argument_forms(start, form, ok):
    k1, k2 = os.urandom(32), b"\xff" * 32
    node = start(keys=[k1])
    if ok:
        assert node.key_install_blocking(form(k2), timeout=10) is None
        assert node.key_ids() == [key_id(k1), key_id(k2)]
    else:
        with pytest.raises(ValueError) as info:
            node.key_install_blocking(form(k2), timeout=10)
        assert info.value.args == (BAD_KEY,)
        assert node.key_ids() == [key_id(k1)]
