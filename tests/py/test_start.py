"""Starting nodes: the class, a start, and what a failed start leaves behind."""

import asyncio
import errno
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vostrel
from vostrel import Config, EventSub, JoinError, Node, _vostrel

from conftest import local_config, wait_until, within
from controls import Lateness, bounded_delay

BAD_TIMEOUT = "timeout must be a non-negative number of seconds"
DROPPED = "node dropped without leave() or close(); peers will see a crash"
PLAINTEXT = "running without encryption: insecure_plaintext is set"


# ---------------------------------------------------------------------------
# The class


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


def test_node_class_surface():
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


DOCS = {
    "start": "Validates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`.",
    "local_addr": "The address UDP and TCP are bound to.",
    "events": "A new subscription, starting now.",
    "send": "Sends `data` to the member `name` at its life `epoch`, or whichever life this node holds\n"
    "with 0. Resolves once it is on its way.",
    "broadcast": "Queues `data` to be gossiped to every member. Resolves once it is queued.",
    "leave": "Resolves to `True` if the leave ran out of time.",
    "close": "Closes the node; it finishes even if the awaiting task is cancelled.",
    "shutdown": "Leaves with `timeout`, then closes; both finish even if the awaiting task is cancelled.\n"
    "Resolves to `True` if the leave ran out of time.",
    "key_ids": "Ids of the installed keys, the one in use first, as 8 hex characters each.",
}


def test_every_docstring_is_exact():
    methods = [k for k in Node.__dict__ if not k.startswith("__")]
    assert len(methods) == 32
    for m in methods:
        doc = getattr(Node, m).__doc__
        if m in DOCS:
            assert doc == DOCS[m], m
        else:
            # The others say what they do; a blocking twin, what its limit is.
            assert doc and doc.strip() == doc, m
            if m.endswith("_blocking"):
                assert "`timeout`" in doc, m


def test_local_has_the_member_tuple_shape(start):
    node = start(name="shape", meta={"b": "2", "a": "1"})
    local = node.local()
    assert type(local) is tuple and len(local) == 6
    assert [type(v) for v in local] == [str, str, int, int, list, int]
    name, addr, state, incarnation, meta, epoch = local
    assert (name, addr, state) == ("shape", node.local_addr(), 0)
    assert incarnation >= 0 and epoch > 0
    assert meta == [("b", "2"), ("a", "1")]
    assert all(type(p) is tuple and len(p) == 2 for p in meta)
    # A new list every time: the caller may change it.
    node.members().clear()
    assert node.members() == [local]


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


def port_of(addr):
    return int(addr.rsplit(":", 1)[1])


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


def run_fresh(code):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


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


@pytest.mark.asyncio
async def test_two_nodes_started_together_both_run():
    a, b = await within(asyncio.gather(Node.start(local_config(name="a")), Node.start(local_config(name="b"))))
    try:
        assert a.local_addr() != b.local_addr()
        assert not a.is_closed() and not b.is_closed()
        assert await within(b.join([a.local_addr()])) == 1
    finally:
        await within(asyncio.gather(a.close(), b.close()))


def test_nodes_started_from_threads_both_run():
    nodes = [None, None]

    def starter(i):
        nodes[i] = Node.start_blocking(local_config(name="t%d" % i), timeout=30)

    threads = [threading.Thread(target=starter, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert nodes[0].local_addr() != nodes[1].local_addr()
        assert nodes[1].join_blocking([nodes[0].local_addr()], timeout=10) == 1
    finally:
        for n in nodes:
            n.close_blocking(timeout=10)


# ---------------------------------------------------------------------------
# Start failures: a taken port, a seed that never resolves, a start cut short; no node and no bound port left behind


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


def bindable(kind, port):
    """Whether a socket of `kind` can be bound to the port now (TCP ports in TIME-WAIT count as
    free, as they do for the node's listener)."""
    s = socket.socket(socket.AF_INET, kind)
    try:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        return False
    finally:
        s.close()


@pytest.mark.parametrize("kind", [socket.SOCK_DGRAM, socket.SOCK_STREAM])
def test_taken_port_leaves_the_other_socket_free(kind):
    other = socket.SOCK_STREAM if kind == socket.SOCK_DGRAM else socket.SOCK_DGRAM
    # A port whose other socket is free to begin with: another process may hold it.
    for _ in range(50):
        taken = socket.socket(socket.AF_INET, kind)
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        if bindable(other, port):
            break
        taken.close()
    else:
        pytest.fail("no port with both sockets free")
    if kind == socket.SOCK_STREAM:
        taken.listen(1)
    try:
        with pytest.raises(OSError) as info:
            Node.start_blocking(local_config(bind="127.0.0.1:%d" % port), timeout=10)
        assert type(info.value) is OSError
        assert info.value.args[0].endswith("(os error 98)")
        assert bindable(other, port)
    finally:
        taken.close()


def fail_to_start_on_a_seed_that_never_resolves():
    """A start whose only seed never resolves fails with JoinError once the resolve limit passes."""
    cfg = local_config(seeds=["seed.invalid:7946"], resolve_timeout=1)
    with Lateness() as late:
        began = time.monotonic()
        with pytest.raises(JoinError) as info:
            Node.start_blocking(cfg, timeout=30)
        took = time.monotonic() - began
    assert info.value.args == ("no seed resolved to an address",)
    assert took >= 0.9
    bounded_delay(took, 1.0, late.worst, 1.0, "the resolve time limit")


def test_start_with_a_seed_that_never_resolves():
    fail_to_start_on_a_seed_that_never_resolves()


def messages(records, text):
    """The records whose message is `text`, with or without fields after it."""
    return [r for r in records if r[2] == text or r[2].startswith(text + " ")]


def bound_port(records):
    """The port of the last start, from its "node started" record: a start that fails leaves no
    node to ask, and a port picked free beforehand may be taken by another process before the
    node binds it."""
    started = messages(records, "node started")
    return int(re.search(r" bind=127\.0\.0\.1:(\d+)", started[-1][2]).group(1))


@pytest.fixture
def logs():
    """Routes records to the buffer for the test; read() gives every (level, target, message) so far."""
    _vostrel.route_to_python(10)
    _vostrel.drain_logs()
    got = []

    def read():
        records, _ = _vostrel.drain_logs()
        got.extend(records)
        return got

    yield read
    _vostrel.route_to_stderr()


def port_is_free(port):
    """Both the UDP port and the TCP listener port can be bound again."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def test_unresolvable_seed_frees_the_port(logs):
    fail_to_start_on_a_seed_that_never_resolves()
    records = logs()
    assert port_is_free(bound_port(records))
    assert messages(records, "no seed resolved; stopping")
    assert not messages(records, DROPPED)  # closed, not dropped


def test_start_blocking_limit_drops_the_half_started_node(silent_seed, logs):
    cfg = local_config(seeds=[silent_seed])
    with Lateness() as late:
        began = time.monotonic()
        with pytest.raises(TimeoutError) as info:
            Node.start_blocking(cfg, timeout=0.5)
        took = time.monotonic() - began
    assert info.value.args == ("timed out",)
    assert took >= 0.45
    bounded_delay(took, 0.5, late.worst, 1.0, "start_blocking's time limit")
    wait_until(lambda: messages(logs(), DROPPED))
    assert [r[:2] for r in messages(logs(), DROPPED)] == [(30, "vostrel_net")]
    port = bound_port(logs())
    wait_until(lambda: port_is_free(port))


@pytest.mark.asyncio
async def test_start_cancelled_by_wait_for_drops_the_half_started_node(silent_seed, logs):
    cfg = local_config(seeds=[silent_seed])
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(Node.start(cfg), 0.5)
    port = bound_port(logs())
    deadline = time.monotonic() + 10
    while not (messages(logs(), DROPPED) and port_is_free(port)):
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)
    assert len(messages(logs(), DROPPED)) == 1


def test_failed_startup_join_without_rejoin_fails_the_start(logs, refused_seed):
    cfg = local_config(seeds=[refused_seed], rejoin_interval=0)
    with pytest.raises(JoinError) as info:
        Node.start_blocking(cfg, timeout=30)
    assert info.value.args == ("no seed answered",)
    records = logs()
    assert port_is_free(bound_port(records))
    assert not messages(records, "startup join failed; retrying in the background")
    assert not messages(records, DROPPED)


def test_failed_startup_join_with_rejoin_starts_the_node(start, logs, refused_seed):
    node = start(seeds=[refused_seed], rejoin_interval=60)
    assert not node.is_closed()
    assert node.members() == [node.local()]
    found = messages(logs(), "startup join failed; retrying in the background")
    assert [(r[0], r[1]) for r in found] == [(30, "vostrel_net")]
    assert found[0][2].endswith("error=no seed answered")


# ---------------------------------------------------------------------------
# The plaintext warning


def test_plaintext_warning_once_per_start_and_only_without_keys(logs):
    plain = Config.lan(bind="127.0.0.1:0", insecure_plaintext=True)
    keyed = Config.lan(bind="127.0.0.1:0", keys=[vostrel.generate_key()], insecure_plaintext=True)
    assert not messages(logs(), PLAINTEXT)  # making a Config logs nothing
    counts = []
    for cfg in (plain, plain, keyed, local_config()):
        node = Node.start_blocking(cfg, timeout=10)
        node.close_blocking(timeout=10)
        counts.append(len(messages(logs(), PLAINTEXT)))
    assert counts == [1, 2, 2, 2]
    assert [r[:2] for r in messages(logs(), PLAINTEXT)] == [(30, "_vostrel::config")] * 2
