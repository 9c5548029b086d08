"""The coroutine bridge and the module's process-wide objects, through the
public package: values, memory per call, the blocking pool's size, re-import
and subinterpreters."""

import asyncio
import subprocess
import sys
import textwrap
import time

import pytest

import vostrel
from vostrel import Config, Node

from conftest import BUFFER_RECORDS, completions_waiting, wait_until


def fresh(code, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


def test_coroutines_without_a_value_resolve_to_an_empty_tuple():
    async def main():
        a = await Node.start(Config.local(bind="127.0.0.1:0", name="a"))
        b = await Node.start(Config.local(bind="127.0.0.1:0", name="b"))
        try:
            sub = a.events()
            assert await asyncio.wait_for(b.join([a.local_addr()]), 10) == 1
            event = await asyncio.wait_for(sub.next(), 10)
            assert isinstance(event, tuple) and len(event) == 6
            # A record buffered now: wait_logs resolves at once.
            vostrel.route_to_python(30)
            for n in (1, 2):
                extra = await Node.start(Config.local(bind="127.0.0.1:0", runtime_threads=n))
                await extra.close()
            assert await asyncio.wait_for(vostrel.wait_logs(), 10) == ()
            assert await asyncio.wait_for(a.broadcast(b"x"), 10) == ()
        finally:
            vostrel.drain_logs()
            vostrel.route_to_stderr()
            await a.close()
            await b.close()

    asyncio.run(main())


def test_the_callables_a_future_is_given_say_what_they_are():
    # They show in the future's repr, and so in asyncio's debug output.
    async def main():
        node = await Node.start(Config.local(bind="127.0.0.1:0"))
        try:
            logs = vostrel.wait_logs()
            read = node.events().next()
            assert "._vostrel_done()]" in repr(logs)
            assert "._vostrel_done()]" in repr(read)
            assert read._handoff.__name__ == "_vostrel_await"
            logs.cancel()
            read.cancel()
        finally:
            await node.close()

    asyncio.run(main())


def test_no_native_memory_grows_with_resolved_or_cancelled_calls():
    out = fresh(
        BUFFER_RECORDS
        + """
import asyncio, gc, time

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

async def resolved(n):
    for _ in range(n // 1000):
        assert await asyncio.gather(*[vostrel.wait_logs() for _ in range(1000)]) == [()] * 1000

async def quiet():
    # Cancelled calls are torn down on the runtime after their futures are
    # done: wait until the process stops working.
    for _ in range(100):
        spent = time.process_time()
        await asyncio.sleep(0.05)
        if time.process_time() - spent < 0.005:
            return

async def cancelled(n):
    vostrel.drain_logs()  # nothing buffered: each call waits until cancelled
    for _ in range(n // 5000):
        futures = [vostrel.wait_logs() for _ in range(5000)]
        await asyncio.sleep(0)
        for f in futures:
            f.cancel()
        await asyncio.gather(*futures, return_exceptions=True)
        await quiet()

async def main():
    buffer_records()
    await resolved(10_000)
    await cancelled(10_000)
    gc.collect()
    before = rss()
    buffer_records()
    await resolved(100_000)
    await cancelled(100_000)
    gc.collect()
    print(rss() - before)

asyncio.run(main())
"""
    )
    grown = int(out)
    # A record per call left behind would be tens of bytes at least:
    # 2 * 10^5 calls * 825 bytes is 165 MB.
    assert grown < 25 * 2**20, f"RSS grew by {grown / 2**20:.1f} MB"


def test_a_burst_of_completions_keeps_the_blocking_pool_small():
    out = fresh(
        BUFFER_RECORDS
        + """
import asyncio, os
buffer_records()

async def main():
    assert await asyncio.gather(*[vostrel.wait_logs() for _ in range(5000)]) == [()] * 5000

asyncio.run(main())
names = []
for t in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{t}/comm") as f:
        names.append(f.read().strip())
print(names.count("vostrel-io"))
"""
    )
    # The runtime's one worker and the pool: one converter at a time, with
    # room for threads of converters that had just finished.
    assert int(out) <= 1 + 4


# A loop that will not watch a descriptor for its finished calls: they reach
# it through a converter thread and call_soon_threadsafe.
REFUSING_LOOP = """
import asyncio

class Refusing(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError
"""

THREAD_STATES = """
import ctypes

_api = ctypes.pythonapi
_api.PyInterpreterState_Get.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
_api.PyThreadState_Next.restype = ctypes.c_void_p
_api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

def thread_states():
    n, ts = 0, _api.PyInterpreterState_ThreadHead(_api.PyInterpreterState_Get())
    while ts:
        n, ts = n + 1, _api.PyThreadState_Next(ts)
    return n
"""


@pytest.mark.parametrize("loop", ["asyncio.new_event_loop()", "Refusing()"])
def test_a_completion_is_delivered_when_no_pool_thread_can_be_started(loop):
    # Through a converter, the runtime's worker converts it itself, and keeps
    # no thread state afterwards.
    out = fresh(
        BUFFER_RECORDS
        + REFUSING_LOOP
        + THREAD_STATES
        + """
import asyncio, os, resource, time
buffer_records()
node = Node.start_blocking(Config.local(bind="127.0.0.1:0", runtime_threads=1), timeout=30)
loop = %s
before = thread_states()

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096

# The pool has no thread yet, and no room is left for a new thread's stack.
resource.setrlimit(resource.RLIMIT_AS, (mapped() + 6 * 2**20, resource.RLIM_INFINITY))

async def main():
    try:
        print(await asyncio.wait_for(vostrel.wait_logs(), 5))
    except asyncio.TimeoutError:
        print("pending")

loop.run_until_complete(main())
deadline = time.monotonic() + 2
while thread_states() > before and time.monotonic() < deadline:
    time.sleep(0.01)
print(thread_states() - before)
os._exit(0)  # nothing more may need memory
""" % loop
    )
    assert out == "()\n0\n"


@pytest.mark.parametrize("loop", ["asyncio.new_event_loop()", "Refusing()"])
def test_results_reach_a_loop_without_bringing_another_thread_into_the_interpreter(loop):
    # A thread waiting for the interpreter waits as long as a busy loop holds
    # it; the loop's own thread, which holds it anyway, converts and sets.
    # A loop that watches no door is the control: its converter is a pool
    # thread with a thread state of its own.
    out = fresh(
        REFUSING_LOOP
        + THREAD_STATES
        + """
import asyncio
from vostrel import Config, Node

node = Node.start_blocking(Config.local(bind="127.0.0.1:0", user_broadcast_queue=3000), timeout=30)
loop = %s
before = thread_states()

async def main():
    for _ in range(3):
        assert await asyncio.gather(*[node.broadcast(b"x") for _ in range(1000)]) == [()] * 1000

loop.run_until_complete(main())
print(thread_states() - before)
node.close_blocking(timeout=10)
""" % loop
    )
    if loop == "Refusing()":
        assert int(out) >= 1
    else:
        assert int(out) == 0


def test_a_completion_that_its_closed_loop_refuses_goes_to_the_unraisable_hook():
    out = fresh(
        """
        import asyncio, sys, time
        import vostrel
        from vostrel import Config, Node
        seen = []
        sys.unraisablehook = lambda u: seen.append(
            (type(u.exc_value).__name__, str(u.exc_value), type(u.object).__name__))
        vostrel.route_to_python(30)
        dead = asyncio.new_event_loop()

        async def ask():
            return vostrel.wait_logs()

        left = dead.run_until_complete(ask())
        dead.close()
        # A start asking for another size than the running runtime logs one
        # record, which completes the waiter of the closed loop.
        node = Node.start_blocking(Config.local(bind="127.0.0.1:0", runtime_threads=2), timeout=30)
        deadline = time.monotonic() + 10
        while not seen and time.monotonic() < deadline:
            time.sleep(0.01)
        node.close_blocking(timeout=10)
        print(seen, left.done())
        """
    )
    assert out == "[('RuntimeError', 'Event loop is closed', 'Future')] False\n"


def test_reimport_shares_the_classes_and_a_config_from_before_starts_a_node():
    out = fresh(
        """
        import sys
        import vostrel._vostrel as m1
        cfg = m1.Config.local(bind="127.0.0.1:0")
        del sys.modules["vostrel._vostrel"]
        import vostrel._vostrel as m2
        assert m1 is not m2
        assert m2.Config is m1.Config and m2.Node is m1.Node and m2.EventSub is m1.EventSub
        node = m2.Node.start_blocking(cfg, timeout=30)
        assert type(node) is m2.Node
        assert isinstance(node.events(), m2.EventSub)
        node.close_blocking(timeout=10)
        print("ok")
        """
    )
    assert out == "ok\n"


@pytest.mark.skipif(sys.version_info < (3, 13), reason="no subinterpreter module to try it with")
def test_a_subinterpreter_cannot_import_the_module():
    out = fresh(
        """
        import _interpreters
        # The main interpreter's GIL, so only the module's own declaration
        # can refuse the import.
        config = _interpreters.new_config("legacy")
        config.check_multi_interp_extensions = True
        interp = _interpreters.create(config)
        failure = _interpreters.exec(interp, "import vostrel._vostrel")
        print(failure.type.__name__ if failure else "imported")
        print("does not support loading in subinterpreters" in (failure.msg if failure else ""))
        """
    )
    assert out == "ImportError\nTrue\n"


def test_a_non_exception_class_in_errors_gives_the_type_error(monkeypatch):
    import vostrel._errors

    monkeypatch.setattr(vostrel._errors, "ConfigError", int)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        Config(name=5)


# Completions reach their loops in batches: these check that every future
# still gets its value once, on its own loop, whatever happens around a batch.


def test_a_burst_across_two_loops_in_two_threads_sets_each_future_once_on_its_loop():
    out = fresh(
        """
        import asyncio, threading
        from vostrel import Config, Node

        CALLS = 5000
        node = Node.start_blocking(Config.local(bind="127.0.0.1:0", user_broadcast_queue=2 * CALLS), timeout=30)

        class Recorded(asyncio.Future):
            def __init__(self, *, loop):
                super().__init__(loop=loop)
                self.sets = []

            def set_result(self, value):
                self.sets.append(threading.get_ident())
                super().set_result(value)

            def set_exception(self, exc):
                self.sets.append(threading.get_ident())
                super().set_exception(exc)

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return Recorded(loop=self)

        report = {}

        def run(name):
            loop = Loop()
            async def burst():
                futures = [node.broadcast(b"x") for _ in range(CALLS)]
                values = await asyncio.wait_for(asyncio.gather(*futures), 60)
                return futures, values
            futures, values = loop.run_until_complete(burst())
            loop.close()
            me = threading.get_ident()
            report[name] = (len(futures), values == [()] * CALLS,
                            sum(f.sets == [me] for f in futures), len({id(f) for f in futures}))

        threads = [threading.Thread(target=run, args=(n,)) for n in "ab"]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        node.close_blocking(timeout=10)
        print(sorted(report.items()))
        """
    )
    each = (5000, True, 5000, 5000)
    assert out == "%s\n" % [("a", each), ("b", each)]


@pytest.mark.asyncio
async def test_a_future_cancelled_in_the_middle_of_a_batch_leaves_the_others_their_values(start):
    node = start(user_broadcast_queue=1000)
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    futures = [node.broadcast(b"x") for _ in range(200)]
    # The loop stands still while the results queue up for it: the node
    # answers in order, so a later call's answer comes after theirs.
    assert completions_waiting(loop)
    node.broadcast_blocking(b"y", timeout=20)
    time.sleep(0.1)
    for f in futures[50:150:10]:
        f.cancel()
    got = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 20)
    cancelled = set(range(50, 150, 10))
    assert [i for i, v in enumerate(got) if isinstance(v, asyncio.CancelledError)] == sorted(cancelled)
    assert all(v == () for i, v in enumerate(got) if i not in cancelled)
    assert reported == []


def test_the_loop_closed_while_a_batch_is_queued_gives_every_event_back(pair):
    a, b = pair
    subs = [a.events() for _ in range(5)]
    loop = asyncio.new_event_loop()

    async def ask():
        return [s.next() for s in subs]  # every read waits: nothing is queued

    futures = loop.run_until_complete(ask())
    b.send_blocking("a", 0, b"m", timeout=10)
    assert completions_waiting(loop)
    time.sleep(0.1)  # the other reads take the same event at once
    loop.close()  # with the results still queued for it
    got = []
    deadline = time.monotonic() + 10
    for s in subs:
        while (e := s.try_next()) is None:
            assert time.monotonic() < deadline, "a read of the closed loop still holds its subscription"
            time.sleep(0.01)
        got.append(e[5])
    assert got == [(b"m", False)] * len(subs)
    assert not any(f.done() for f in futures)


def test_a_fork_while_a_batch_is_queued():
    out = fresh(
        """
        import asyncio, os, warnings
        from vostrel import Config, Node

        warnings.simplefilter("ignore", DeprecationWarning)
        CALLS = 5000
        node = Node.start_blocking(Config.local(bind="127.0.0.1:0", user_broadcast_queue=CALLS), timeout=30)
        loop = asyncio.new_event_loop()

        async def ask():
            return [node.broadcast(b"x") for _ in range(CALLS)]

        children = []
        for pause in (0, 0.001, 0.01):
            futures = loop.run_until_complete(ask())
            loop.run_until_complete(asyncio.sleep(pause))
            pid = os.fork()  # completions are under way, some queued
            if pid == 0:
                async def child():
                    mine = await Node.start(Config.local(bind="127.0.0.1:0", user_broadcast_queue=100))
                    values = await asyncio.wait_for(asyncio.gather(*[mine.broadcast(b"y") for _ in range(100)]), 20)
                    await mine.close()
                    return values == [()] * 100
                os._exit(0 if asyncio.run(child()) else 1)
            children.append(pid)
            values = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 30))
            assert values == [()] * CALLS
        print([os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children])
        node.close_blocking(timeout=10)
        """
    )
    assert out == "[0, 0, 0]\n"
