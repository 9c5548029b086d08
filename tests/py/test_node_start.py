"""Starting nodes, the class surface, the immediate readers and what a start leaves behind."""

import asyncio
import errno
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import blake3
import pytest

import vostrel
from vostrel import Config, JoinError, Node, VostrelClosed, _vostrel

from conftest import fork_and_run, local_config, wait_until, within
from controls import Lateness, bounded_delay

DROPPED = "node dropped without leave() or close(); peers will see a crash"
PLAINTEXT = "running without encryption: insecure_plaintext is set"
FORKED = "this cluster was created in another process; create clusters after os.fork(), never before"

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


def run_fresh(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


def bound_port(records):
    """The port of the last start, from its "node started" record: a start that fails leaves no
    node to ask, and a port picked free beforehand may be taken by another process before the
    node binds it."""
    started = messages(records, "node started")
    return int(re.search(r" bind=127\.0\.0\.1:(\d+)", started[-1][2]).group(1))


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


@pytest.fixture
def silent_seed():
    """A TCP listener that accepts connections (the kernel does) and never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    yield "127.0.0.1:%d" % s.getsockname()[1]
    s.close()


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


def messages(records, text):
    """The records whose message is `text`, with or without fields after it."""
    return [r for r in records if r[2] == text or r[2].startswith(text + " ")]


# ---------------------------------------------------------------------------
# The class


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


def test_key_ids_are_the_hash_prefix_of_each_key(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1, k2])
    assert node.key_ids() == [blake3.blake3(k).digest()[:4].hex() for k in (k1, k2)]
    assert start().key_ids() == []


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
# Start failures: no node and no bound port left behind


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


def test_unresolvable_seed_frees_the_port(logs):
    cfg = local_config(seeds=["seed.invalid:7946"], resolve_timeout=1)
    with Lateness() as late:
        began = time.monotonic()
        with pytest.raises(JoinError) as info:
            Node.start_blocking(cfg, timeout=30)
        took = time.monotonic() - began
    assert info.value.args == ("no seed resolved to an address",)
    assert took >= 0.9
    bounded_delay(took, 1.0, late.worst, 1.0, "the resolve time limit")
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


# ---------------------------------------------------------------------------
# After close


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


@pytest.mark.asyncio
async def test_close_twice_resolves_to_empty_tuples(start):
    node = start()
    assert await within(node.close()) == ()
    assert await within(node.close()) == ()
    assert node.close_blocking() is None
    assert node.is_closed()


# ---------------------------------------------------------------------------
# The fork rule, for every method


def method_table(peer):
    key = os.urandom(32)
    good = {
        "join": ([peer],), "join_blocking": ([peer],), "members": (), "member": ("b",), "local": (),
        "local_addr": (), "stats": (), "events": (), "set_meta": ({"a": "b"},),
        "set_meta_blocking": ({"a": "b"},), "update_meta": ({"a": None},), "update_meta_blocking": ({"a": None},),
        "send": ("b", 0, b"x"), "send_blocking": ("b", 0, b"x"), "broadcast": (b"x",),
        "broadcast_blocking": (b"x",), "leave": (1,), "leave_blocking": (1,), "close": (),
        "close_blocking": (), "shutdown": (1,), "shutdown_blocking": (1,), "is_closed": (),
        "key_install": (key,), "key_use": (key,), "key_remove": (key,), "key_install_blocking": (key,),
        "key_use_blocking": (key,), "key_remove_blocking": (key,), "key_ids": (),
    }
    bad = {
        "join": (("x",), TypeError), "join_blocking": (([peer], "soon"), TypeError), "member": ((1,), TypeError),
        "set_meta": ((42,), ValueError), "set_meta_blocking": ((42,), ValueError),
        "update_meta": (([],), TypeError), "update_meta_blocking": (({1: "a"},), TypeError),
        "send": (("b", -1, b"x"), OverflowError), "send_blocking": (("b", 0, "x"), TypeError),
        "broadcast": (("x",), TypeError), "broadcast_blocking": ((b"x", "soon"), TypeError),
        "leave": ((None,), TypeError), "leave_blocking": (("1",), TypeError),
        "close_blocking": (("soon",), TypeError), "shutdown": ((None,), TypeError),
        "shutdown_blocking": ((), TypeError), "key_install": ((7,), ValueError),
        "key_use": ((bytearray(32),), ValueError), "key_remove": ((b"k" * 31,), ValueError),
        "key_install_blocking": ((7,), ValueError), "key_use_blocking": ((7,), ValueError),
        "key_remove_blocking": ((7,), ValueError), "members": ((1,), TypeError), "stats": ((1,), TypeError),
    }
    return good, bad


def test_every_method_refuses_a_forked_child(pair):
    a, b = pair
    good, bad = method_table(b.local_addr())
    assert sorted(good) == sorted(k for k in Node.__dict__ if not k.startswith("__") and "start" not in k)
    with pytest.raises(vostrel.NotAMember):  # the error classes are imported before the fork
        a.send_blocking("nobody", 0, b"x", timeout=10)

    def child():
        wrong = []
        for name, (args, error) in bad.items():
            try:
                getattr(a, name)(*args)
                wrong.append("%s: no error" % name)
            except error:
                pass
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                wrong.append("%s: %r" % (name, e))
        for name, args in good.items():
            try:
                getattr(a, name)(*args)
                wrong.append("%s: no error" % name)
            except VostrelClosed as e:
                if e.args != (FORKED,):
                    wrong.append("%s: %r" % (name, e))
            except BaseException as e:  # noqa: BLE001
                wrong.append("%s: %r" % (name, e))
        if wrong:
            os.write(2, "\n".join(wrong).encode())
            return 5
        return 0

    code, err = fork_and_run(child)
    assert (code, err.decode()) == (0, "")
    # Nothing of it reached the parent's node.
    time.sleep(0.3)
    assert not a.is_closed()
    assert a.local()[2] == 0 and a.local()[4] == []
    assert b.member("a")[2] == 0
    assert a.send_blocking("b", 0, b"after", timeout=10) is None


# ---------------------------------------------------------------------------
# Signals, other threads and interpreter exit


def test_ctrl_c_interrupts_a_blocking_twin(silent_seed):
    late = Lateness()
    out = run_fresh(
        """
        import os, signal, threading, time
        import vostrel
        # A shell's background job starts with SIGINT ignored; the test needs Python's own handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        node = vostrel.Node.start_blocking(vostrel.Config.local(bind="127.0.0.1:0", tcp_timeout=60), timeout=10)
        sent = []
        def interrupt():
            time.sleep(0.3)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            node.join_blocking([%r])
            print("joined")
        except KeyboardInterrupt:
            print("interrupted %%.3f" %% (time.monotonic() - sent[0]))
        node.close_blocking(timeout=10)
        """
        % silent_seed
    )
    late.stop()
    assert out.returncode == 0, out.stderr
    word, after = out.stdout.split()
    assert word == "interrupted"
    print("KeyboardInterrupt %.0f ms after SIGINT" % (float(after) * 1000))
    # The wait runs in 100 ms slices; the join itself would take a minute.
    bounded_delay(float(after), 0.1, late.worst, 0.9, "the interrupt of a blocking call")


def test_other_threads_run_while_a_twin_waits(start, silent_seed):
    node = start(tcp_timeout=60)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    # The control: the ticks of the same length of time with nothing waiting.
    time.sleep(0.5)
    began = time.monotonic()
    try:
        with pytest.raises(TimeoutError):
            node.join_blocking([silent_seed], timeout=0.5)
    finally:
        stop.set()
        t.join()
    control = [x for x in ticks if began - 0.5 < x < began]
    during = [x for x in ticks if began < x < began + 0.5]
    # A wait holding the interpreter would let through a tick per 100 ms slice at most.
    if len(control) < 12:
        pytest.skip(f"the machine is too busy to tell: {len(control)} ticks of 10 ms in 0.5 s with nothing waiting")
    assert len(during) >= len(control) / 2, (len(during), len(control))


def test_exit_with_a_coroutine_in_flight(silent_seed):
    out = run_fresh(
        """
        import asyncio
        import vostrel
        async def main():
            node = await vostrel.Node.start(vostrel.Config.local(bind="127.0.0.1:0", tcp_timeout=60))
            pending = node.join([%r])  # answers in a minute at the earliest
            await asyncio.sleep(0.2)
            print("leaving", pending.done())
        asyncio.run(main())
        """
        % silent_seed,
        timeout=20,
    )
    assert out.returncode == 0, out.stderr
    assert (out.stdout, out.stderr) == ("leaving False\n", "")


def test_exit_with_blocking_twins_waiting_in_daemon_threads(silent_seed):
    out = run_fresh(
        """
        import threading, time
        import vostrel
        node = vostrel.Node.start_blocking(vostrel.Config.local(bind="127.0.0.1:0", tcp_timeout=60), timeout=10)
        for _ in range(4):
            threading.Thread(target=node.join_blocking, args=([%r],), daemon=True).start()
        class SlowExit:
            def __del__(self):
                time.sleep(0.3)  # the waiting threads wake while the interpreter finalises
        slow = SlowExit()
        time.sleep(0.3)
        print("leaving")
        """
        % silent_seed,
        timeout=20,
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "leaving\n", "")


def test_exit_with_a_node_left_open():
    out = run_fresh(
        """
        import vostrel
        node = vostrel.Node.start_blocking(vostrel.Config.local(bind="127.0.0.1:0"), timeout=10)
        print(node.is_closed())
        """,
        timeout=20,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "False\n"
    assert out.stderr == "vostrel  WARN vostrel_net: %s\n" % DROPPED
