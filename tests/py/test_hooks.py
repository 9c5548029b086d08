"""The module through the test-only hooks of a test build
(VOSTREL_TEST_HOOKS): values of every kind through the coroutine bridge,
C++ exceptions on paths without handling of their own, the caller's context
and the hand-on of a wake-up. ./dev runs this file a second time against such a build with
VOSTREL_TEST_HOOKS_RUN=1; an installed package has no hooks at all."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap

import pytest

import vostrel
from vostrel import _vostrel

HOOKS_RUN = os.environ.get("VOSTREL_TEST_HOOKS_RUN") == "1"
hooks = pytest.mark.skipif(not HOOKS_RUN, reason="needs a build with VOSTREL_TEST_HOOKS")


def fresh(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.skipif(HOOKS_RUN, reason="this run is against a test build")
def test_an_installed_package_has_no_test_hooks():
    assert not hasattr(_vostrel, "_testing")


@hooks
@pytest.mark.parametrize("kind, value", [
    (0, ()),
    (1, (1, "two", None, 4.5)),
    (2, None),
    (3, False),
    (4, 2**64 - 1),
])
def test_a_coroutine_resolves_to_its_value_whatever_it_is(kind, value):
    async def main():
        return await asyncio.wait_for(_vostrel._testing.resolve(kind), 5)

    got = asyncio.run(main())
    assert got == value and type(got) is type(value)


@hooks
def test_an_exception_can_be_a_value_and_a_failed_conversion_is_raised():
    async def main():
        value = await asyncio.wait_for(_vostrel._testing.resolve(5), 5)
        assert type(value) is ValueError and value.args == ("a value, not raised",)
        with pytest.raises(LookupError, match="raised by the conversion"):
            await asyncio.wait_for(_vostrel._testing.resolve(6), 5)

    asyncio.run(main())


@hooks
def test_a_cpp_exception_in_a_conversion_or_an_operation_fails_the_future():
    async def main():
        with pytest.raises(Exception, match="thrown by the conversion") as info:
            await asyncio.wait_for(_vostrel._testing.resolve(7), 5)
        assert type(info.value).__name__ == "InternalFault"
        with pytest.raises(Exception, match="thrown by the operation") as info:
            await asyncio.wait_for(_vostrel._testing.fault(), 5)
        assert type(info.value).__name__ == "InternalFault"

    asyncio.run(main())
    with pytest.raises(vostrel.VostrelClosed, match="the cluster is closed"):
        _vostrel._testing.fault_blocking()


@hooks
def test_a_cpp_exception_of_no_standard_class_fails_the_future_too():
    async def main():
        for future in (_vostrel._testing.resolve(9), _vostrel._testing.fault(3)):
            with pytest.raises(Exception, match="^vostrel operation failed: unknown error$") as info:
                await asyncio.wait_for(future, 5)
            assert type(info.value).__name__ == "InternalFault"

    asyncio.run(main())
    with pytest.raises(vostrel.VostrelClosed, match="the cluster is closed"):
        _vostrel._testing.fault_blocking(3)


@hooks
def test_out_of_memory_in_a_conversion_or_an_operation_is_memory_error():
    async def main():
        with pytest.raises(MemoryError):
            await asyncio.wait_for(_vostrel._testing.resolve(8), 5)
        with pytest.raises(MemoryError):
            await asyncio.wait_for(_vostrel._testing.fault(2), 5)

    asyncio.run(main())
    with pytest.raises(MemoryError):
        _vostrel._testing.fault_blocking(2)


# A fault in a function the interpreter calls raises the internal error (a
# BaseException) from that call; one in the completion of a coroutine fails
# its future with the internal fault (an Exception).
@hooks
@pytest.mark.parametrize("point, call, expected", [
    ("drain_logs", "vostrel.drain_logs()", "InternalError"),
    ("generate_key", "vostrel.generate_key()", "InternalError"),
    ("wait_logs_blocking", "vostrel.wait_logs_blocking(0)", "InternalError"),
    ("wait_logs", "asyncio.run(wait())", "InternalError"),
    ("complete", "asyncio.run(wait())", "InternalFault"),
    ("finish", "asyncio.run(wait())", "InternalFault"),
])
def test_a_cpp_exception_on_a_path_without_its_own_handling_is_raised_not_fatal(point, call, expected):
    out = fresh(
        f"""
        import asyncio
        import vostrel
        from vostrel._vostrel import _testing

        async def wait():
            vostrel.route_to_python(30)
            _testing.log("buffered")
            return await asyncio.wait_for(vostrel.wait_logs(), 5)

        _testing.arm({point!r})
        try:
            {call}
            print("no error")
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    name, _, text = out.stdout.strip().partition(" ")
    assert name == expected
    assert f"injected fault at {point}" in text


@hooks
@pytest.mark.parametrize("point, call", [
    ("done", "vostrel.wait_logs()"),
    ("handoff_done", "node.events().next()"),
])
def test_a_cpp_exception_in_a_done_callback_is_reported_not_fatal(point, call):
    out = fresh(
        f"""
        import asyncio
        import vostrel
        from vostrel import Config, Node
        from vostrel._vostrel import _testing

        async def main():
            node = await Node.start(Config.local(bind="127.0.0.1:0"))
            future = {call}
            _testing.arm({point!r})
            future.cancel()
            await asyncio.sleep(0.2)  # the done-callbacks have run
            await node.close()
            print("survived")

        asyncio.run(main())
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "survived\n"
    assert f"InternalError: injected fault at {point}" in out.stderr


@hooks
def test_the_bridge_copies_the_callers_context_at_the_call():
    var = contextvars.ContextVar("var")

    async def main():
        var.set("at the call")
        future = _vostrel._testing.context()
        var.set("later")
        return await asyncio.wait_for(future, 5)

    ctx = asyncio.run(main())
    assert isinstance(ctx, contextvars.Context)
    assert ctx[var] == "at the call"


@hooks
def test_a_cancelled_waiter_passes_its_wake_up_on():
    out = fresh(
        """
        import asyncio
        import vostrel
        from vostrel._vostrel import _testing

        async def main():
            vostrel.route_to_python(30)
            first, second = vostrel.wait_logs(), vostrel.wait_logs()
            await asyncio.sleep(0.2)  # both wait, the first in front
            first.cancel()
            _testing.log("one record")  # its one wake-up goes to the first
            try:
                print(await asyncio.wait_for(second, 3))
            except asyncio.TimeoutError:
                print("still pending")

        asyncio.run(main())
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "()\n"


@hooks
def test_reads_after_the_loop_failed():
    async def main():
        node = await vostrel.Node.start(vostrel.Config.local(bind="127.0.0.1:0"))
        try:
            sub = node.events()
            node.broadcast_blocking(b"x", timeout=5)  # nothing arrives: no peers
            _vostrel._testing.fail_events(node)
            with pytest.raises(vostrel.VostrelClosed) as e:
                await asyncio.wait_for(sub.next(), 5)
            assert e.value.args == ("the node stopped on an internal error",)
            with pytest.raises(vostrel.VostrelClosed) as e:
                await asyncio.get_running_loop().run_in_executor(None, sub.next_blocking, 5)
            assert e.value.args == ("the node stopped on an internal error",)
            assert sub.try_next() is None
            late = node.events()  # made after the failure: the same from the start
            with pytest.raises(vostrel.VostrelClosed):
                late.next_blocking(5)
        finally:
            await node.close()

    asyncio.run(main())
