import asyncio
import math
import os
import subprocess
import sys
import textwrap

import pytest

import vostrel
from vostrel import _vostrel


def fresh(code: str, env=None) -> str:
    full_env = dict(os.environ)
    full_env.pop("VOSTREL_LOG", None)
    full_env.update(env or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], check=True, capture_output=True,
                         text=True, env=full_env)
    return out.stdout


def test_signatures_and_docs():
    assert _vostrel.route_to_python.__text_signature__ == "(level)"
    assert _vostrel.route_to_stderr.__text_signature__ == "()"
    assert _vostrel.drain_logs.__text_signature__ == "()"
    assert _vostrel.wait_logs.__text_signature__ == "()"
    assert _vostrel.wait_logs_blocking.__text_signature__ == "(timeout)"
    assert _vostrel.route_to_python.__doc__ == "Sends logs at `level` and above to the buffer instead of stderr."
    assert _vostrel.wait_logs_blocking.__doc__ == (
        "Blocks up to `timeout` seconds, with the GIL released, until a record is buffered; `True`\nif one is.")


def test_empty_buffer():
    _vostrel.drain_logs()
    assert _vostrel.drain_logs() == ([], 0)
    for timeout in (0, -1, math.nan, math.inf, 0.01):
        assert _vostrel.wait_logs_blocking(timeout) is False


@pytest.mark.parametrize("bad", ["x", None, b"1"])
def test_wait_logs_blocking_refuses_non_numbers(bad):
    with pytest.raises(TypeError):
        _vostrel.wait_logs_blocking(bad)


@pytest.mark.parametrize("bad", [1.5, "10", None])
def test_route_to_python_refuses_non_integers(bad):
    with pytest.raises(TypeError):
        _vostrel.route_to_python(bad)


def test_wait_logs_is_a_coroutine_needing_a_loop():
    with pytest.raises(RuntimeError):
        _vostrel.wait_logs()


def test_generate_key():
    a, b = vostrel.generate_key(), vostrel.generate_key()
    import base64

    assert len(a) == 44 and a.endswith("=")
    assert len(base64.b64decode(a)) == 32
    assert a != b
    assert _vostrel.generate_key.__text_signature__ == "()"
