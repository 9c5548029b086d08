import asyncio
import base64
import errno
import gc
import math
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vostrel
from vostrel import (
    EventSub,
    JoinError,
    KeyringError,
    MetaTooLarge,
    Node,
    NotAMember,
    VostrelClosed,
)

from conftest import fork_and_run, local_config, wait_until, within
from controls import Lateness, bounded_delay

CLOSED = "the cluster is closed"
FORKED = "this cluster was created in another process; create clusters after os.fork(), never before"
NOT_A_MEMBER = "not a live member at that epoch: unknown, dead, left, restarted or this node"
BAD_TIMEOUT = "timeout must be a non-negative number of seconds"
BAD_KEY = "a key must be 32 bytes, or base64 text of 32 bytes"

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

SIGNATURES = [
    ("start", "(cfg)"),
    ("start_blocking", "(cfg, timeout=None)"),
    ("join", "($self, seeds=None)"),
    ("join_blocking", "($self, seeds=None, timeout=None)"),
    ("members", "($self)"),
    ("member", "($self, name)"),
    ("local", "($self)"),
    ("local_addr", "($self)"),
    ("stats", "($self)"),
    ("events", "($self)"),
    ("set_meta", "($self, meta)"),
    ("set_meta_blocking", "($self, meta, timeout=None)"),
    ("update_meta", "($self, changes)"),
    ("update_meta_blocking", "($self, changes, timeout=None)"),
    ("send", "($self, name, epoch, data)"),
    ("send_blocking", "($self, name, epoch, data, timeout=None)"),
    ("broadcast", "($self, data)"),
    ("broadcast_blocking", "($self, data, timeout=None)"),
    ("leave", "($self, timeout)"),
    ("leave_blocking", "($self, timeout)"),
    ("close", "($self)"),
    ("close_blocking", "($self, timeout=None)"),
    ("shutdown", "($self, timeout)"),
    ("shutdown_blocking", "($self, timeout)"),
    ("is_closed", "($self)"),
    ("key_install", "($self, key)"),
    ("key_use", "($self, key)"),
    ("key_remove", "($self, key)"),
    ("key_install_blocking", "($self, key, timeout=None)"),
    ("key_use_blocking", "($self, key, timeout=None)"),
    ("key_remove_blocking", "($self, key, timeout=None)"),
    ("key_ids", "($self)"),
]


def run_fresh(code):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def port_of(addr):
    return int(addr.rsplit(":", 1)[1])


# ---------------------------------------------------------------------------
# The class


def test_class_surface():
    assert Node.__module__ == "vostrel._vostrel"
    assert Node.__name__ == "Node"
    assert Node.__doc__ == "A running node. Created by `Node.start` or `Node.start_blocking`."
    methods = [k for k in Node.__dict__ if not k.startswith("__")]
    assert [(m, getattr(Node, m).__text_signature__) for m in methods] == SIGNATURES
    assert Node.send.__doc__ == (
        "Sends `data` to the member `name` at its life `epoch`, or whichever life this node holds\n"
        "with 0. Resolves once it is on its way."
    )
    assert Node.shutdown.__doc__ == (
        "Leaves with `timeout`, then closes; both finish even if the awaiting task is cancelled.\n"
        "Resolves to `True` if the leave ran out of time."
    )


@pytest.mark.parametrize("cls", [Node, EventSub])
def test_no_constructor_and_no_subclass(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):

        class Sub(cls):
            pass


def test_no_instance_attributes(start):
    node = start()
    with pytest.raises(AttributeError):
        node.extra = 1
    assert not hasattr(node, "__dict__")


# ---------------------------------------------------------------------------
# Start


def test_start_blocking_returns_running_node(start):
    node = start(name="solo", meta={"role": "db"})
    assert type(node) is Node
    assert not node.is_closed()
    name, addr, state, _inc, meta, epoch = node.local()
    assert (name, state, meta) == ("solo", 0, [("role", "db")])
    assert addr == node.local_addr()
    assert epoch > 0


@pytest.mark.asyncio
async def test_start_coroutine_resolves_to_node():
    node = await within(Node.start(local_config()))
    try:
        assert type(node) is Node
        assert port_of(node.local_addr()) != 0
    finally:
        assert await within(node.close()) == ()


def test_start_refuses_a_non_config():
    with pytest.raises(TypeError):
        Node.start_blocking({"bind": "127.0.0.1:0"})
    with pytest.raises(TypeError):
        Node.start_blocking(local_config(), timeout="soon")


def test_start_blocking_bad_timeout_after_runtime_is_built():
    out = run_fresh(
        """
        import os
        import vostrel
        cfg = vostrel.Config.local(bind="127.0.0.1:0", runtime_threads=3)
        try:
            vostrel.Node.start_blocking(cfg, timeout=-1)
        except ValueError as e:
            print(e.args)
        import time
        def workers():
            names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
            return names.count("vostrel-io")
        deadline = time.monotonic() + 5  # the workers name themselves once running
        while workers() < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(workers())
        """
    )
    args, threads = out.splitlines()
    assert args == repr((BAD_TIMEOUT,))
    assert int(threads) == 3


def test_start_on_a_taken_port_fails_with_address_in_use():
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    try:
        port = taken.getsockname()[1]
        with pytest.raises(OSError) as info:
            Node.start_blocking(local_config(bind=f"127.0.0.1:{port}"), timeout=10)
        assert type(info.value) is OSError
        assert info.value.args[0].endswith(f"(os error {errno.EADDRINUSE})")
    finally:
        taken.close()


def test_start_with_a_seed_that_never_resolves():
    cfg = local_config(seeds=["seed.invalid:7946"], resolve_timeout=1)
    with Lateness() as late:
        began = time.monotonic()
        with pytest.raises(JoinError) as info:
            Node.start_blocking(cfg, timeout=30)
        took = time.monotonic() - began
    assert info.value.args == ("no seed resolved to an address",)
    assert took >= 0.9
    bounded_delay(took, 1.0, late.worst, 1.0, "the resolve time limit")


# ---------------------------------------------------------------------------
# Join, members and the immediate readers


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
# Send and broadcast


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


# ---------------------------------------------------------------------------
# Timeouts and leave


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


# ---------------------------------------------------------------------------
# Close and shutdown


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


# ---------------------------------------------------------------------------
# Keys


def b64(raw):
    return base64.b64encode(raw).decode()


@pytest.mark.parametrize("key", [bytearray(32), b"k" * 31, b"k" * 33, 7, "not base64", None])
def test_bad_keys_are_refused_before_anything(start, key):
    node = start()
    for call in (node.key_install_blocking, node.key_use_blocking, node.key_remove_blocking):
        with pytest.raises(ValueError) as info:
            call(key)
        assert info.value.args == (BAD_KEY,)


def test_key_methods_on_a_plaintext_node(start):
    node = start()
    assert node.key_ids() == []
    with pytest.raises(KeyringError) as info:
        node.key_install_blocking(os.urandom(32), timeout=10)
    assert info.value.args == ("this node runs without encryption and has no keys",)


@pytest.mark.asyncio
async def test_key_rotation_order(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1])
    (first,) = node.key_ids()
    assert await within(node.key_install(b64(k2))) == ()
    ids = node.key_ids()
    assert len(ids) == 2 and ids[0] == first
    second = ids[1]
    assert second != first and len(second) == 8 and int(second, 16) >= 0
    assert await within(node.key_use(k2)) == ()
    assert node.key_ids() == [second, first]
    with pytest.raises(KeyringError):
        await within(node.key_remove(k2))
    assert node.key_remove_blocking(" " + b64(k1) + "\n", timeout=10) is None
    assert node.key_ids() == [second]


def test_encrypted_nodes_talk(start):
    key = vostrel.generate_key()
    a = start(name="a", keys=[key])
    b = start(name="b", keys=[key], seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 2)
    sub = a.events()
    b.send_blocking("a", 0, b"secret", timeout=10)
    assert sub.next_blocking(10)[5] == (b"secret", False)


# ---------------------------------------------------------------------------
# The fork rule


def test_fork_rule(pair):
    a, b = pair
    with pytest.raises(NotAMember):  # imports the error classes before the fork
        a.send_blocking("nobody", 0, b"x", timeout=10)

    def child():
        try:
            a.send_blocking("b", -1, b"x")
        except OverflowError:
            pass
        else:
            return 2
        for call in (
            lambda: a.send_blocking("b", 0, b"x"),
            lambda: a.members(),
            lambda: a.leave_blocking(1),
            lambda: a.events(),
            lambda: a.key_ids(),
        ):
            try:
                call()
            except VostrelClosed as e:
                if e.args != (FORKED,):
                    return 3
            else:
                return 4
        return 0

    code, err = fork_and_run(child)
    assert (code, err) == (0, b"")
    assert not a.is_closed()
    b.send_blocking("a", 0, b"still here", timeout=10)


def test_node_freed_in_child_leaves_parent_alone(start):
    b = start()
    holder = [Node.start_blocking(local_config(name="parent", seeds=[b.local_addr()]), timeout=30)]
    try:
        wait_until(lambda: len(b.members()) == 2)

        def child():
            holder.clear()  # the last reference in this process
            gc.collect()
            return 0

        # Releasing it here would log that the node was dropped without a leave.
        code, err = fork_and_run(child)
        assert (code, err) == (0, b"")
        a = holder[0]
        assert not a.is_closed()
        assert b.member("parent")[2] == 0
        assert a.join_blocking([b.local_addr()], timeout=10) == 1
    finally:
        holder[0].close_blocking(timeout=10)
