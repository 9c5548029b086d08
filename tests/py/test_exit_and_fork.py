"""Interpreter exit while native work is still under way: threads inside a
blocking wait, and coroutine completions racing finalisation; and forks racing
the process's first calls. Each case runs many fresh interpreters and needs
every one to exit cleanly."""

import subprocess
import sys
import textwrap

from conftest import BUFFER_RECORDS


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


def assert_all_clean(statuses):
    bad = [s for s in statuses if s[0] != 0]
    assert not bad, f"{len(bad)} of {len(statuses)} runs did not exit cleanly: {bad[:3]}"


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
