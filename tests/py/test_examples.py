"""The demo and the examples run as a user would run them: as scripts."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run(script, timeout=60):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_demo_runs_the_whole_story():
    out = run("demo.py")
    for line in [
        "every node sees all five members",
        "charlie  UserMessage      alpha  direct: 'hello, charlie'",
        "broadcast: 'news for everyone'",
        "MemberUpdated    delta  {} -> {'role': 'leader'}",
        "all five nodes still see five live members, with no suspicion",
        "MemberSuspect    echo",
        "MemberDead       echo",
        "declared dead by all 4 survivors",
        "MemberLeft       delta",
        "alpha, bravo, charlie see 3 live members",
        "all nodes shut down; demo complete",
    ]:
        assert line in out, f"missing {line!r} in:\n{out}"
    # Four survivors report the death; nobody reports one about anyone else.
    deaths = [l for l in out.splitlines() if "MemberDead" in l]
    assert len(deaths) == 4 and all(l.rstrip().endswith("echo") for l in deaths), out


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
