"""Shared fixtures: real nodes on 127.0.0.1, each on a port the OS picks."""

import asyncio
import os
import socket
import time
import warnings

import pytest

from vostrel import Config, Node


def local_config(**fields):
    """The local preset on loopback, port 0."""
    fields.setdefault("bind", "127.0.0.1:0")
    return Config.local(**fields)


@pytest.fixture
def config():
    return local_config


@pytest.fixture
def start():
    """Starts nodes with start_blocking; every node still open is closed at the end."""
    nodes = []

    def start_node(**fields):
        node = Node.start_blocking(local_config(**fields), timeout=30)
        nodes.append(node)
        return node

    yield start_node
    for node in nodes:
        node.close_blocking(timeout=10)


@pytest.fixture
def pair(start):
    """Two nodes that have joined each other and both see two live members."""
    a = start(name="a")
    b = start(name="b", seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 2 and len(b.members()) == 2)
    return a, b


@pytest.fixture
def refused_seed():
    """A "host:port" where TCP connections are refused: a socket bound there that never
    listens, held for the whole test, so that no other process can take the port meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    yield "127.0.0.1:%d" % s.getsockname()[1]
    s.close()


@pytest.fixture
def silent_seed():
    """A TCP listener that accepts connections (the kernel does) and never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    yield "127.0.0.1:%d" % s.getsockname()[1]
    s.close()


def wait_until(cond, timeout=10.0, step=0.02):
    """Polls cond until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.1f s" % timeout)
        time.sleep(step)


@pytest.fixture
def eventually():
    return wait_until


async def within(awaitable, timeout=10.0):
    """Awaits with a bound, so that a hang fails one test instead of stalling the run."""
    return await asyncio.wait_for(awaitable, timeout)


def fork_and_run(child):
    """Runs child() in a forked process; returns its exit status and stderr."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.dup2(write_end, 2)
            code = child()
        finally:
            os._exit(code)
    os.close(write_end)
    _, status = os.waitpid(pid, 0)
    with os.fdopen(read_end, "rb") as f:
        err = f.read()
    return os.waitstatus_to_exitcode(status), err


# Source for fresh interpreters: a function that leaves at least one record in
# the log buffer.
BUFFER_RECORDS = '''
import vostrel
from vostrel import Config, Node

def buffer_records():
    # A start asking for another runtime size than the running one logs a
    # warning, so at least one record is buffered.
    vostrel.route_to_python(30)
    nodes = [Node.start_blocking(Config.local(bind="127.0.0.1:0", runtime_threads=n), timeout=30) for n in (1, 2)]
    for node in nodes:
        node.close_blocking(timeout=10)
    assert vostrel.wait_logs_blocking(0)
'''


def completions_waiting(loop, timeout=20.0):
    """With `loop` standing still: true once finished calls wait for it (the
    descriptor through which they wake it is readable)."""
    import select

    fds = [key.fd for key in loop._selector.get_map().values()
           if getattr(getattr(key.data[0], "_callback", None), "__name__", "") == "_vostrel_deliver"]
    assert len(fds) == 1, "the loop watches no door for finished calls"
    return bool(select.select(fds, [], [], timeout)[0])
