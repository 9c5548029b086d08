"""Log routing at its edges: long waits, forked children, conversions that
raise, and what a field value may put on stderr."""

import os
import subprocess
import sys
import textwrap

import pytest

import vostrel

from controls import Lateness, bounded_delay


def fresh(code, timeout=60, env=None):
    full_env = dict(os.environ)
    full_env.pop("VOSTREL_LOG", None)
    full_env.update(env or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout, env=full_env)
    assert out.returncode == 0, out.stderr[-2000:]
    return out


@pytest.mark.parametrize("timeout", [1e10, 2.0**63, 1.8e19])
def test_a_timeout_past_the_clock_waits_and_ctrl_c_ends_it(timeout):
    late = Lateness()
    out = fresh(
        f"""
        import os, signal, threading, time
        import vostrel
        # A shell's background job starts with SIGINT ignored; the test needs Python's own handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            vostrel.wait_logs_blocking({timeout!r})
            print("returned")
        except KeyboardInterrupt:
            print("interrupted %.3f" % (time.monotonic() - started))
        """,
        timeout=20,
    )
    late.stop()
    word, took = out.stdout.split()
    assert word == "interrupted"
    # SIGINT comes at 0.3 s and the wait looks for signals every 100 ms.
    bounded_delay(float(took), 0.4, late.worst, 1.0, "the interrupt of a wait past the clock")


FORK_AND_WAIT = '''
import os, time

def in_child(check):
    """Forks; the child runs check() and exits with its status. Returns the
    child's status, or None when it hung."""
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(check())
        except BaseException:
            os._exit(70)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None
'''


def test_a_child_forked_while_the_log_buffer_is_locked_does_not_hang():
    out = fresh(
        FORK_AND_WAIT
        + """
import threading, warnings
import vostrel
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

def lock_often():
    while True:
        vostrel.wait_logs_blocking(0)  # takes the buffer lock detached

for _ in range(3):
    threading.Thread(target=lock_often, daemon=True).start()

def child():
    vostrel.drain_logs()
    vostrel.wait_logs_blocking(0)
    return 0

statuses = []
for _ in range(300):
    statuses.append(in_child(child))
    if statuses[-1] != 0:
        break
print(statuses[-1], len(statuses))
""",
        timeout=120,
    )
    assert out.stdout == "0 300\n"


def test_a_child_forked_while_the_error_classes_are_imported_does_not_hang():
    out = fresh(
        FORK_AND_WAIT
        + """
import sys, threading, time
import vostrel
import vostrel._errors as errors

# The extension has not looked vostrel._errors up yet: make that lookup slow.
del sys.modules["vostrel._errors"]

class Slow:
    def find_spec(self, name, path=None, target=None):
        if name == "vostrel._errors":
            time.sleep(1)
        return None

sys.meta_path.insert(0, Slow())

def bad_config():
    try:
        vostrel.Config(name=5)
    except Exception as e:
        return type(e).__name__

looking_up = threading.Thread(target=bad_config)
looking_up.start()
time.sleep(0.3)  # inside the lookup now

def child():
    sys.meta_path.pop(0)
    sys.modules["vostrel._errors"] = errors
    return 0 if bad_config() == "ConfigError" else 3

print(in_child(child))
looking_up.join()
"""
    )
    assert out.stdout == "0\n"


def test_the_parents_pending_waiters_do_not_swallow_a_childs_wake_up():
    out = fresh(
        FORK_AND_WAIT
        + """
import asyncio, warnings
import vostrel
from vostrel import Config, Node
warnings.simplefilter("ignore", DeprecationWarning)

async def parent():
    waiting = [vostrel.wait_logs() for _ in range(3)]
    await asyncio.sleep(0.2)  # registered as waiters now
    status = in_child(child)
    for w in waiting:
        w.cancel()
    return status

def child():
    async def main():
        vostrel.route_to_python(30)
        waiter = vostrel.wait_logs()  # the child's runtime: one worker
        await asyncio.sleep(0.1)
        # A start asking for another size logs a warning: one record.
        node = await Node.start(Config.local(bind="127.0.0.1:0", runtime_threads=2))
        try:
            await asyncio.wait_for(waiter, 3)
            return 0
        except asyncio.TimeoutError:
            return 4
        finally:
            await node.close()
    return asyncio.run(main())

print(asyncio.run(parent()))
"""
    )
    assert out.stdout == "0\n"


@pytest.mark.parametrize("closed_before_the_record", [True, False])
def test_a_waiter_whose_loop_closed_does_not_swallow_the_wake_up(closed_before_the_record):
    # The first waiter's loop closes with its future pending (before the
    # record, or after its completion was queued on the stopped loop): the
    # wake-up it took goes on to the live waiter.
    out = fresh(
        f"""
        import asyncio, select, threading, time
        import vostrel
        from vostrel import Config, Node
        vostrel.route_to_python(30)
        dead = asyncio.new_event_loop()

        def queued(loop):
            # The descriptor through which finished calls wake the loop is readable.
            fds = [k.fd for k in loop._selector.get_map().values()
                   if getattr(getattr(k.data[0], "_callback", None), "__name__", "") == "_vostrel_deliver"]
            return bool(select.select(fds, [], [], 0)[0])

        async def ask():
            return vostrel.wait_logs()

        left = dead.run_until_complete(ask())
        if {closed_before_the_record!r}:
            dead.close()
        time.sleep(0.2)  # registered as a waiter now

        async def live():
            waiter = vostrel.wait_logs()
            await asyncio.sleep(0.2)
            # A start asking for another size than the running runtime logs
            # one warning record.
            node = await Node.start(Config.local(bind="127.0.0.1:0", runtime_threads=2))
            if not {closed_before_the_record!r}:
                while not queued(dead):
                    await asyncio.sleep(0.01)
                dead.close()
            try:
                await asyncio.wait_for(waiter, 5)
                return "woken"
            except asyncio.TimeoutError:
                return "still waiting"
            finally:
                await node.close()

        print(asyncio.run(live()), left.done())
        """
    )
    assert out.stdout == "woken False\n"


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("call", [vostrel.route_to_python, vostrel.wait_logs_blocking],
                         ids=["route_to_python", "wait_logs_blocking"])
@pytest.mark.parametrize("exc, seen", [
    (KeyboardInterrupt, KeyboardInterrupt),
    (SystemExit, SystemExit),
    (MemoryError, MemoryError),
    (ValueError, TypeError),
    (TypeError, TypeError),
])
def test_only_type_and_value_errors_of_a_conversion_become_argument_errors(call, exc, seen):
    with pytest.raises(seen) as info:
        call(Raises(exc("from the user's object")))
    assert type(info.value) is seen


def test_control_characters_in_field_values_cannot_forge_stderr_lines():
    out = fresh(
        """
        from vostrel import Config, Node
        name = "a\\nvostrel ERROR forged: fake\\x1b[31m\\x7f\\r"
        node = Node.start_blocking(Config.local(bind="127.0.0.1:0", name=name), timeout=30)
        node.close_blocking(timeout=10)
        """,
        env={"VOSTREL_LOG": "info"},
    )
    lines = out.stderr.splitlines()
    started = [line for line in lines if "node started" in line]
    assert len(started) == 1
    assert "name=a\\nvostrel ERROR forged: fake\\u{1b}[31m\\u{7f}\\r addr=" in started[0]
    assert not any(line.startswith("vostrel ERROR") for line in lines)
    assert "\x1b" not in out.stderr and "\x7f" not in out.stderr and "\r" not in out.stderr
