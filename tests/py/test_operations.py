"""What a running node does when called: the results, join, the readers, send and broadcast,
metadata, time limits and leave."""

import asyncio
import errno
import math
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vostrel import Config, JoinError, MessageTooLarge, MetaTooLarge, Node, NotAMember, VostrelClosed

from conftest import local_config, wait_until, within
from controls import Lateness, bounded_delay

CLOSED = "the cluster is closed"
LEFT = "this node has left the cluster"
NOT_A_MEMBER = "not a live member at that epoch: unknown, dead, left, restarted or this node"
TOO_LARGE = "message larger than max_user_message, or broadcast than max_user_broadcast"
BAD_TIMEOUT = "timeout must be a non-negative number of seconds"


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


def test_two_nodes_see_each_other(pair):
    a, b = pair
    for me, other in ((a, b), (b, a)):
        members = me.members()
        assert members[0] == me.local()
        seen = me.member(other.local()[0])
        assert seen in members
        name, addr, state, _inc, meta, epoch = seen
        mine = other.local()
        assert (name, addr, state, meta, epoch) == (mine[0], other.local_addr(), 0, [], mine[5])


def test_three_nodes_join_through_one_seed(start):
    a = start(name="a")
    b = start(name="b", seeds=[a.local_addr()])
    c = start(name="c")
    assert c.join_blocking([b.local_addr()], timeout=10) == 1
    wait_until(lambda: all(len(n.members()) == 3 for n in (a, b, c)))
    assert [m[0] for m in a.members()] == ["a", "b", "c"]
    assert [m[0] for m in c.members()] == ["c", "a", "b"]


def test_join_uses_configured_seeds(start):
    a = start(name="a")
    b = start(name="b", seeds=[a.local_addr()])
    assert b.join_blocking() == 1
    assert b.join_blocking(None, timeout=10) == 1
    assert b.join_blocking(seeds=[], timeout=10) == 0
    assert a.join_blocking() == 0  # no seeds configured


@pytest.mark.asyncio
async def test_join_coroutine_resolves_to_int(start):
    a = start()
    b = start()
    assert await within(b.join([a.local_addr()])) == 1
    assert await within(b.join([])) == 0


@pytest.mark.parametrize(
    "seeds, error, text",
    [
        ("127.0.0.1:7946", TypeError, None),
        ([7946], TypeError, None),
        (["  not a seed  "], ValueError, 'seed "not a seed" is not "host:port" with an IP address or a DNS name'),
        (["127.0.0.1"], ValueError, 'seed "127.0.0.1" is not "host:port" with an IP address or a DNS name'),
        (["a\tb"], ValueError, 'seed "a\\tb" is not "host:port" with an IP address or a DNS name'),
    ],
)
def test_join_refuses_bad_seeds(start, seeds, error, text):
    node = start()
    with pytest.raises(error) as info:
        node.join_blocking(seeds)
    if text is not None:
        assert info.value.args == (text,)


def test_seed_with_blanks_is_accepted(start):
    a = start()
    b = start()
    assert b.join_blocking([f"  {a.local_addr()}  "], timeout=10) == 1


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
# Members and the immediate readers


def test_member_and_local(start):
    node = start(name="me")
    assert node.member("me") == node.local()
    assert node.member("nobody") is None
    with pytest.raises(TypeError):
        node.member(b"me")
    with pytest.raises(TypeError):
        node.members(1)


def test_local_addr_is_the_bound_port(start):
    node = start()
    host, port = node.local_addr().rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) != 0
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        with pytest.raises(OSError) as info:
            probe.bind(("127.0.0.1", int(port)))
        assert info.value.errno == errno.EADDRINUSE
    finally:
        probe.close()


STAT_KEYS = [
    "local_health",
    "packets_received",
    "decode_errors",
    "decrypt_failures",
    "replays_dropped",
    "probes_sent",
    "probes_failed",
    "indirect_probes",
    "missed_nacks",
    "suspicions",
    "refutations",
    "misdirected",
    "name_conflicts",
    "restarts",
    "members_refused",
    "push_pulls",
    "push_pull_failures",
    "push_pulls_served",
    "state_too_large",
    "gossip_too_large",
    "tcp_pings",
    "tcp_ping_acks",
    "user_messages_sent",
    "user_messages_received",
    "user_messages_dropped",
    "user_messages_too_large",
    "user_queue_overflow",
]


def test_stats_has_27_counters_local_health_first(pair):
    a, b = pair
    b.send_blocking("a", 0, b"x", timeout=10)
    wait_until(lambda: a.stats()["user_messages_received"] == 1)
    stats = a.stats()
    assert list(stats) == STAT_KEYS
    assert all(type(v) is int and v >= 0 for v in stats.values())
    assert stats["push_pulls_served"] >= 1
    assert b.stats()["user_messages_sent"] == 1


# ---------------------------------------------------------------------------
# Send and broadcast, and a member at a wrong epoch


def test_send_blocking_returns_none_and_arrives(pair):
    a, b = pair
    sub = a.events()
    payload = bytearray(b"hello")
    assert b.send_blocking("a", 0, payload, timeout=10) is None
    payload[:] = b"XXXXX"  # copied at the call
    event = sub.next_blocking(10)
    assert event[0] == "UserMessage"
    assert event[1][0] == "b"
    assert event[5] == (b"hello", False)


@pytest.mark.asyncio
async def test_send_and_broadcast_coroutines(pair):
    a, b = pair
    sub = a.events()
    assert await within(b.send("a", b.member("a")[5], b"direct")) == ()
    assert await within(b.broadcast(b"to all")) == ()
    got = []
    while len(got) < 2:
        event = await within(sub.next())
        if event[0] == "UserMessage":
            got.append(event[5])
    assert sorted(got) == [(b"direct", False), (b"to all", True)]


def test_broadcast_blocking_arrives_flagged(pair):
    a, b = pair
    sub = b.events()
    assert a.broadcast_blocking(b"news", timeout=10) is None
    event = sub.next_blocking(10)
    assert event[0] == "UserMessage" and event[5] == (b"news", True)


def test_send_to_unknown_member_or_wrong_epoch(pair):
    a, b = pair
    with pytest.raises(NotAMember) as info:
        a.send_blocking("nobody", 0, b"x", timeout=10)
    assert info.value.args == (NOT_A_MEMBER,)
    wrong = (b.local()[5] + 1) % 2**64 or 1
    with pytest.raises(NotAMember):
        a.send_blocking("b", wrong, b"x", timeout=10)


def test_wrong_epoch_of_a_live_member(pair):
    a, b = pair
    epoch = a.member("b")[5]
    for wrong in (epoch + 1, epoch - 1, 2**64 - 1):
        with pytest.raises(NotAMember):
            a.send_blocking("b", wrong, b"x", timeout=10)
    assert a.send_blocking("b", epoch, b"x", timeout=10) is None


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


@pytest.mark.parametrize(
    "args, error",
    [
        (("b", -1, b"x"), OverflowError),
        (("b", 2**64, b"x"), OverflowError),
        (("b", 1.0, b"x"), TypeError),
        (("b", 0, "text"), TypeError),
        ((b"b", 0, b"x"), TypeError),
        (("b", 0), TypeError),
    ],
)
def test_send_argument_errors(start, args, error):
    node = start()
    with pytest.raises(error):
        node.send_blocking(*args)


def test_keywords_work_and_are_checked(pair):
    a, b = pair
    assert b.send_blocking(data=b"k", epoch=0, name="a", timeout=10) is None
    with pytest.raises(TypeError):
        b.send_blocking("a", 0, b"x", timeout=1, extra=2)
    with pytest.raises(TypeError):
        b.send_blocking("a", 0, b"x", name="a")
    with pytest.raises(TypeError):
        b.send_blocking("a", 0, b"x", 1, 2)


def test_coroutine_method_needs_a_running_loop(start):
    node = start()
    for call in (lambda: node.join([]), lambda: node.set_meta({"a": "b"}), lambda: node.leave(1)):
        with pytest.raises(RuntimeError):
            call()
    time.sleep(0.3)
    # Neither the leave nor the metadata change was started.
    assert node.local()[2] == 0 and node.local()[4] == []
    assert not node.is_closed()


# ---------------------------------------------------------------------------
# Metadata


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({"a": "2"}, [("a", "2"), ("b", "3")]),
        ({"a": None}, [("b", "3")]),
        ({"c": "4"}, [("a", "1"), ("b", "3"), ("c", "4")]),
        ({"x": None}, [("a", "1"), ("b", "3")]),
        ({"b": None, "a": "5", "b2": "6"}, [("a", "5"), ("b2", "6")]),
    ],
)
def test_update_meta_applies_changes_in_order(start, changes, expected):
    node = start(meta={"a": "1", "b": "3"})
    assert node.update_meta_blocking(changes, timeout=10) is None
    assert node.local()[4] == expected


def test_set_meta_replaces_everything(start):
    node = start(meta={"a": "1"})
    assert node.set_meta_blocking({"z": "9", "y": "8"}, timeout=10) is None
    assert node.local()[4] == [("z", "9"), ("y", "8")]
    node.set_meta_blocking({})
    assert node.local()[4] == []


@pytest.mark.asyncio
async def test_concurrent_update_meta_both_take_effect(start):
    node = start()
    results = await within(asyncio.gather(*(node.update_meta({f"k{i}": str(i)}) for i in range(8))))
    assert results == [()] * 8
    assert sorted(node.local()[4]) == sorted((f"k{i}", str(i)) for i in range(8))


def test_concurrent_update_meta_blocking_from_threads(start):
    node = start()
    threads = [
        threading.Thread(target=node.update_meta_blocking, args=({f"t{i}": "v"},), kwargs={"timeout": 10})
        for i in range(6)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(k for k, _ in node.local()[4]) == [f"t{i}" for i in range(6)]


def test_meta_update_reaches_the_peer(pair):
    a, b = pair
    sub = b.events()
    a.set_meta_blocking({"zone": "eu"}, timeout=10)
    wait_until(lambda: b.member("a")[4] == [("zone", "eu")])
    event = sub.next_blocking(10)
    assert event[0] == "MemberUpdated"
    assert event[1][0] == "a" and event[1][4] == [("zone", "eu")]
    assert event[2] == []


def test_meta_size_limit(start):
    # 1 + 1 + 1 + n bytes for the key "k" and a value of n bytes.
    node = start(max_meta_bytes=16)
    node.set_meta_blocking({"k": "x" * 13}, timeout=10)
    assert node.local()[4] == [("k", "x" * 13)]
    with pytest.raises(MetaTooLarge) as info:
        node.set_meta_blocking({"k": "x" * 14}, timeout=10)
    assert info.value.args == ("encoded metadata is larger than max_meta_bytes",)
    with pytest.raises(MetaTooLarge):
        node.update_meta_blocking({"j": "y"}, timeout=10)
    assert node.local()[4] == [("k", "x" * 13)]


class Pairs:
    """A mapping-like object whose items() repeats a key."""

    def items(self):
        return [("a", "1"), ("a", "2")]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda n: n.set_meta_blocking({"": "v"}), ValueError, "meta keys must be non-empty"),
        (lambda n: n.set_meta_blocking(Pairs()), ValueError, "meta keys must be unique"),
        (lambda n: n.set_meta_blocking(42), ValueError, "meta must be a mapping of str to str"),
        (lambda n: n.set_meta_blocking({"a": 1}), ValueError, "meta must be a mapping of str to str"),
        (lambda n: n.update_meta_blocking({"": "v"}), ValueError, "meta keys must be non-empty"),
        (lambda n: n.update_meta_blocking({"k": 1}), ValueError, 'meta value for "k" must be a str or None'),
        (lambda n: n.update_meta_blocking({'q"\n': b""}), ValueError, 'meta value for "q\\"\\n" must be a str or None'),
        (lambda n: n.update_meta_blocking({1: "a"}), TypeError, None),
        (lambda n: n.update_meta_blocking([("a", "b")]), TypeError, None),
    ],
)
def test_meta_argument_errors(start, call, error, text):
    node = start(meta={"keep": "me"})
    with pytest.raises(error) as info:
        call(node)
    if text is not None:
        assert info.value.args == (text,)
    assert node.local()[4] == [("keep", "me")]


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
# Time limits and leave


@pytest.mark.parametrize("value", [-1, -0.5, math.nan, math.inf, -math.inf, 2.0**64, 2**70])
def test_bad_timeout_values(start, value):
    node = start()
    for call in (node.leave_blocking, node.shutdown_blocking):
        with pytest.raises(ValueError) as info:
            call(value)
        assert info.value.args == (BAD_TIMEOUT,)
    with pytest.raises(ValueError):
        node.join_blocking([], timeout=value)
    assert not node.is_closed()


def test_leave_needs_a_timeout(start):
    node = start()
    with pytest.raises(TypeError):
        node.leave_blocking(None)
    with pytest.raises(TypeError):
        node.leave_blocking()
    with pytest.raises(TypeError):
        node.leave_blocking("1")


@pytest.mark.parametrize("zero", [0, -0.0, 1e-10])
def test_leave_with_zero_deadline_runs_out_then_left(pair, zero):
    a, b = pair
    assert a.leave_blocking(zero) is True
    wait_until(lambda: b.member("a")[2] == 3)
    assert a.leave_blocking(5) is False
    with pytest.raises(VostrelClosed) as info:
        a.broadcast_blocking(b"x", timeout=10)
    assert info.value.args == ("this node has left the cluster",)


@pytest.mark.asyncio
async def test_leave_coroutine_resolves_to_bool(start):
    node = start()
    assert await within(node.leave(5)) is False
    assert await within(node.leave(True)) is False


def test_blocking_limit_passes_with_timeout_error(pair):
    a, b = pair
    # A join waits for the peer's answer; a zero limit over the whole call
    # passes first.
    with pytest.raises(TimeoutError) as info:
        a.join_blocking([b.local_addr()], timeout=0)
    assert info.value.args == ("timed out",)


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
