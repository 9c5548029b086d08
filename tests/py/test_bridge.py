"""The coroutine bridge and the module's process-wide objects, through the
public package: values, memory per call, the blocking pool's size, re-import
and subinterpreters."""

import asyncio
import subprocess
import sys
import textwrap

import pytest

import vostrel
from vostrel import Config, Node

from conftest import BUFFER_RECORDS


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
            assert "._vostrel_done()" in repr(read) and "._vostrel_handoff()" in repr(read)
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
    # The runtime's one worker plus a modest pool.
    assert int(out) <= 1 + 64


def test_a_completion_is_delivered_when_no_pool_thread_can_be_started():
    out = fresh(
        BUFFER_RECORDS
        + """
import asyncio, os, resource
buffer_records()
node = Node.start_blocking(Config.local(bind="127.0.0.1:0", runtime_threads=1), timeout=30)
loop = asyncio.new_event_loop()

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
os._exit(0)  # nothing more may need memory
"""
    )
    assert out == "()\n"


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
