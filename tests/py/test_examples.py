"""The demo and the examples run as a user would run them: as scripts."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from controls import Lateness, bounded_delay

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(script, timeout=60):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_demo_runs_the_whole_story():
    # The demo bounds every wait of its own, and the whole run well below this limit.
    out = run("demo.py", timeout=240)
    for line in [
        "every node sees all five members",
        "MemberUpdated    delta  {} -> {'role': 'leader'}",
        "all five nodes still see all five members",
        "MemberDead       echo",
        "declared dead by all 4 survivors",
        "MemberLeft       delta",
        "alpha, bravo, charlie see 3 live members",
        "all nodes shut down; demo complete",
    ]:
        assert line in out, f"missing {line!r} in:\n{out}"
    # Best effort: the demo says how far each message got, and never fails on it.
    assert re.search(r"charlie (received it|did not receive it within)", out), out
    reached = re.search(r"bravo's broadcast reached ([0-4]) of the 4 other nodes.*push-pull does not repair them",
                        out)
    assert reached, out
    assert out.count("broadcast: 'news for everyone'") == int(reached.group(1)), out
    # Four survivors report the death; nobody reports one about anyone else.
    deaths = [l for l in out.splitlines() if "MemberDead" in l]
    assert len(deaths) == 4 and all(l.rstrip().endswith("echo") for l in deaths), out


def processes_running(script):
    """Pids of the processes whose command line names script."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(script).encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass  # gone meanwhile
    return found


def test_a_node_that_never_answers_ends_the_demo_and_its_processes_within_5_s(tmp_path):
    # A copy of the demo whose charlie reads its commands and never answers one.
    source = (EXAMPLES / "demo.py").read_text()
    mute = '        cmd = json.loads(line)\n'
    assert source.count(mute) == 1
    script = tmp_path / "demo_mute.py"
    script.write_text(source.replace(mute, mute + '        if name == "charlie":\n            continue\n'))
    late = Lateness()
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        # The first command goes to every node right after the last one started.
        asked = None
        for line in proc.stdout:
            if "echo     started" in line:
                asked = time.monotonic()
                break
        assert asked is not None, proc.stderr.read()
        nodes = [pid for pid in processes_running(script) if pid != proc.pid]
        assert len(nodes) == 5
        # Output ends when the demo and every node process holding it are gone.
        try:
            rest, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"30 s on, the demo ran still ({proc.poll()}) or left processes holding its output: "
                        f"{processes_running(script)}")
        ended = time.monotonic()
    finally:
        late.stop()
        proc.kill()
        proc.wait()
        for pid in processes_running(script):
            os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 1, rest + err
    assert "demo failed: charlie did not answer 'members' within 3.5 s" in err, rest + err
    # A demo that waited out its 3.5 s twice would be a fault.
    bounded_delay(ended - asked, 5.0, late.worst, 3.5, "the end of the demo after its time limit")
    assert [pid for pid in nodes if pid in processes_running(script)] == []
    assert "every node sees all five members" not in rest


@pytest.mark.parametrize(
    "script, lines",
    [
        ("asyncio_example.py", ["a got b'hello from b' from b (broadcast=False)", "a saw b leave"]),
        ("threads_example.py", ["a got b'hello from a thread' from b", "b sees ['b', 'a']"]),
    ],
)
def test_examples(script, lines):
    out = run(script)
    for line in lines:
        assert line in out, out


def test_readme_example(tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    script = tmp_path / "readme_example.py"
    script.write_text(code)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("('UserMessage', ('b', '127.0.0.1:") and lines[0].endswith(
        "None, None, None, (b'hello', False))"
    ), proc.stdout
    assert lines[1] == "['a', 'b']"
