"""Checks the typing programs with mypy --strict and pyright (strict).

The programs named ok_*.py and usage.py must give no error at all; in
mistakes.py exactly the lines marked `# expect-error` must be flagged, each by
both checkers. Run from this folder with the venv's Python: python check.py
"""

import json
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CLEAN = sorted(p.name for p in HERE.glob("ok_*.py")) + ["usage.py"]
MISTAKES = "mistakes.py"
MARK = "# expect-error"


def mypy(files: list[str]) -> dict[tuple[str, int], list[str]]:
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes", *files],
        cwd=HERE,
        capture_output=True,
        text=True,
    )
    found: dict[tuple[str, int], list[str]] = {}
    for line in run.stdout.splitlines():
        m = re.match(r"^(.+?):(\d+): error: (.*)$", line)
        if m:
            found.setdefault((pathlib.Path(m[1]).name, int(m[2])), []).append(m[3])
    if run.returncode not in (0, 1) or (run.returncode == 1 and not found):
        sys.exit(f"mypy failed to run:\n{run.stdout}{run.stderr}")
    return found


def pyright(files: list[str]) -> dict[tuple[str, int], list[str]]:
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *files],
        cwd=HERE,
        capture_output=True,
        text=True,
    )
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        sys.exit(f"pyright failed to run:\n{run.stdout}{run.stderr}")
    found: dict[tuple[str, int], list[str]] = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            key = (pathlib.Path(d["file"]).name, d["range"]["start"]["line"] + 1)
            found.setdefault(key, []).append(f'{d["message"]} [{d.get("rule", "")}]')
    return found


def main() -> int:
    text = (HERE / MISTAKES).read_text().splitlines()
    marked = {i + 1 for i, line in enumerate(text) if MARK in line}
    if len(marked) != 7:
        print(f"{MISTAKES}: expected 7 marked lines, found {len(marked)}")
        return 1
    bad = 0
    for name, check in (("mypy --strict", mypy), ("pyright strict", pyright)):
        found = check(CLEAN + [MISTAKES])
        clean_errors = {k: v for k, v in found.items() if k[0] != MISTAKES}
        for (f, n), msgs in sorted(clean_errors.items()):
            print(f"{name}: {f}:{n}: unexpected: {'; '.join(msgs)}")
        flagged = {n for (f, n) in found if f == MISTAKES}
        for n in sorted(marked - flagged):
            print(f"{name}: {MISTAKES}:{n}: not flagged: {text[n - 1].strip()}")
        for n in sorted(flagged - marked):
            print(f"{name}: {MISTAKES}:{n}: unexpected: {'; '.join(found[(MISTAKES, n)])}")
        ok = not clean_errors and flagged == marked
        bad += not ok
        print(
            f"{name}: {len(CLEAN)} clean programs with {sum(map(len, clean_errors.values()))} errors, "
            f"{len(flagged & marked)} of {len(marked)} mistakes flagged: {'ok' if ok else 'FAILED'}"
        )
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
