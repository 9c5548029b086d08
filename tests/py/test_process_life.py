"""A node's process: the fork rule, signals, other threads, and interpreter exit."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vostrel
from vostrel import Node, NotAMember, VostrelClosed

from conftest import BUFFER_RECORDS, fork_and_run, local_config, wait_until
from controls import Lateness, bounded_delay

FORKED = "this cluster was created in another process; create clusters after os.fork(), never before"
DROPPED = "node dropped without leave() or close(); peers will see a crash"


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


def test_fork_rule_for_a_subscription(start):
    node = start()
    sub = node.events()
    with pytest.raises(VostrelClosed):  # imports the error classes before the fork
        node.close_blocking(timeout=10)
        node.send_blocking("x", 0, b"")
    def child():
        nonlocal sub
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
        return code

    assert fork_and_run(child) == (0, b"")
    assert sub.try_next() is None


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


def assert_all_clean(statuses):
    bad = [s for s in statuses if s[0] != 0]
    assert not bad, f"{len(bad)} of {len(statuses)} runs did not exit cleanly: {bad[:3]}"


def run_many(code, runs, parallel=4, timeout=60):
    """Runs `code` in `runs` fresh interpreters; returns each exit status
    (None for one that had not ended within `timeout` seconds)."""
    script = textwrap.dedent(code)
    statuses = []
    for start in range(0, runs, parallel):
        procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
                 for _ in range(min(parallel, runs - start))]
        for p in procs:
            try:
                _, err = p.communicate(timeout=timeout)
                statuses.append((p.returncode, err[-400:]))
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                statuses.append((None, "hung"))
    return statuses


def test_a_fork_during_the_first_coroutine_call_never_hangs_the_child():
    # The fork handler resets the module's locks and gates; a fork that
    # comes while another thread builds one of them for its first use must
    # not leave the child waiting inside os.fork().
    statuses = run_many(
        """
        import asyncio, os, sys, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from vostrel import Config, Node

        done = threading.Event()
        hung = []

        def forker():
            for _ in range(200):
                if done.is_set():
                    return
                pid = os.fork()
                if pid == 0:
                    os._exit(0)
                deadline = time.monotonic() + 5
                while os.waitpid(pid, os.WNOHANG)[0] == 0:
                    if time.monotonic() > deadline:
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                        hung.append(pid)
                        break
                    time.sleep(0.0005)

        async def first_call():
            node = await Node.start(Config.local(bind="127.0.0.1:0"))
            await node.close()

        t = threading.Thread(target=forker)
        t.start()
        asyncio.run(first_call())
        done.set()
        t.join()
        sys.exit(3 if hung else 0)
        """,
        runs=60,
    )
    assert_all_clean(statuses)


# ---------------------------------------------------------------------------
# Signals and other threads


def run_fresh(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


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


# ---------------------------------------------------------------------------
# Interpreter exit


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


def test_exit_with_daemon_threads_in_each_kind_of_blocking_wait():
    statuses = run_many(
        """
        import threading, time
        import vostrel
        from vostrel import Config, Node

        node = Node.start_blocking(Config.local(bind="127.0.0.1:0"), timeout=30)
        sub = node.events()

        def events_forever():
            while True:
                sub.next_blocking(100)

        for target, args in ((vostrel.wait_logs_blocking, (100,)), (events_forever, ())):
            threading.Thread(target=target, args=args, daemon=True).start()
        time.sleep(0.3)  # both are inside their waits now
        """,
        runs=20,
    )
    assert_all_clean(statuses)


def test_exit_while_thousands_of_unawaited_coroutines_complete():
    statuses = run_many(
        BUFFER_RECORDS
        + """
import asyncio
buffer_records()
futures = []

async def call_many():
    # Records are buffered, so every one resolves at once, on its way while
    # the interpreter exits.
    futures.extend(vostrel.wait_logs() for _ in range(3000))

asyncio.new_event_loop().run_until_complete(call_many())
""",
        runs=12,
    )
    assert_all_clean(statuses)
