"""Controls measured in the same window as a timing-sensitive property.

On a loaded machine any process can miss the local preset's 0.1 s probe
deadline, and any wait can end late, for reasons of the machine alone. So a
test that asserts a delay, or that nodes stay unsuspected, holds what it saw
to what the machine did meanwhile: the lateness of a thread's short sleeps,
and the suspicions of control nodes in a process of their own that the test
does nothing to. When that margin grows too large to tell the property from
the load, the test skips and says what it measured.
"""

import base64
import json
import statistics
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# A node that stops answering stays suspected for about as long as it is
# stalled, less the probe and the gossip that start the suspicion: a process
# stopped for 2 s left one of its nodes suspected for 1.5 to 1.8 s at a
# stretch, on a machine loaded to six times its cores.
STALL_SEEN = 1.2
# What the margin allows beyond the control's suspected time, before the
# measured scheduling delay is added: a refutation takes a gossip round or two.
BASE_MARGIN = 0.4
# Half the local preset's probe time limit: a window whose sleeps all woke up
# sooner than this gave no node a reason to miss a probe.
QUIET = 0.05

HEALTH = ("MemberSuspect", "MemberRecovered", "MemberDead", "MemberJoined", "EventsLost")


class Lateness:
    """How late a thread's 10 ms sleeps wake up while it runs: how far behind the
    machine schedules a wake-up in this window. Use as a context manager or stop()."""

    def __init__(self):
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            asked = time.monotonic() + 0.01
            time.sleep(0.01)
            self.samples.append(time.monotonic() - asked)

    @property
    def worst(self):
        return max(self.samples, default=0.0)

    @property
    def typical(self):
        return statistics.median(self.samples) if self.samples else 0.0

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.worst

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def bounded_delay(took, nominal, late, fault, what):
    """Asserts that a wait of `nominal` seconds took no longer than the machine's
    measured lateness explains; skips when that margin reaches `fault`, the extra
    delay the fault under test would add."""
    margin = 0.05 + 4 * late
    if margin >= fault:
        pytest.skip(f"the machine is too busy to tell {what}: sleeps woke up to {late * 1000:.0f} ms late, "
                    f"a margin of {margin:.2f} s against the {fault:.2f} s to tell")
    assert took <= nominal + margin, (
        f"{what}: {took:.3f} s, beyond {nominal:.3f} s + {margin:.3f} s (sleeps up to {late * 1000:.0f} ms late)")


def record(out, sub, kinds=HEALTH):
    """Pumps sub until its node closes, appending (time, kind, member name) of each
    event of those kinds; returns the thread."""

    def pump():
        while (event := sub.next_blocking(None)) is not None:
            if event[0] in kinds:
                out.append((time.monotonic(), event[0], None if event[1] is None else event[1][0]))

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    return t


def suspected(seen_lists, name, since, until):
    """The longest time, over the lists of recorded events, that `name` stayed suspect
    or dead at a stretch between `since` and `until`, and how often it was declared dead."""
    longest, deaths = 0.0, 0
    for seen in seen_lists:
        down = None
        for t, kind, member in list(seen):
            if member != name or t > until:
                continue
            if kind in ("MemberSuspect", "MemberDead"):
                deaths += kind == "MemberDead" and t >= since
                if down is None:
                    down = max(t, since)
            elif down is not None:  # recovered or joined again
                longest = max(longest, t - down)
                down = None
        if down is not None:
            longest = max(longest, until - down)
    return longest, deaths


def judge(seen_lists, watched, control, since, until, late, strict_if_quiet=False, noise_lists=None):
    """Fails when a watched node was suspected beyond what the control shows of the
    machine; skips when the control shows the machine too busy for a stall to stand out.
    The control's suspicions are read from noise_lists (all the lists unless given).
    With strict_if_quiet, a window in which no control node was suspected and no sleep
    woke up later than half the probe time limit allows no suspicion of a watched node."""
    assert [e for seen in seen_lists for e in seen if e[1] == "EventsLost"] == []
    got = {n: suspected(seen_lists, n, since, until) for n in watched}
    got.update({n: suspected(noise_lists or seen_lists, n, since, until) for n in control})
    noise = max(got[n][0] for n in control)
    if strict_if_quiet and noise == 0 and late < QUIET:
        suspicions = [e for seen in seen_lists for e in seen
                      if e[2] in watched and e[1] in ("MemberSuspect", "MemberDead") and since <= e[0] <= until]
        assert suspicions == [], f"suspicions in a quiet window (sleeps up to {late * 1000:.0f} ms late)"
        print(f"a quiet window of {until - since:.1f} s: sleeps up to {late * 1000:.0f} ms late, no suspicion")
        return
    margin = BASE_MARGIN + 4 * late
    if noise + margin >= STALL_SEEN:
        pytest.skip(
            f"the machine is too busy to tell about {', '.join(sorted(watched))}: the control nodes were "
            f"suspected for up to {noise:.2f} s and 10 ms sleeps woke up to {late * 1000:.0f} ms late"
        )
    report = ", ".join(f"{n}: {s:.2f} s suspected, {d} deaths" for n, (s, d) in sorted(got.items()))
    print(f"window {until - since:.1f} s, sleeps up to {late * 1000:.0f} ms late, margin {margin:.2f} s; {report}")
    for n in watched:
        assert got[n][0] <= noise + margin, f"{n} beyond the control's {noise:.2f} s + {margin:.2f} s: {report}"


# Control nodes that have joined each other in a process of their own (and the
# seed, if given) and that nothing is done to; on "stop" they print what each
# saw of the health of the others.
CONTROL = textwrap.dedent(
    """
    import json, sys, threading, time
    import vostrel

    def cfg(name, **fields):
        return vostrel.Config.local(name=name, bind="127.0.0.1:0", keys=json.loads(sys.argv[2]), **fields)

    names, seed = sys.argv[1].split(","), sys.argv[3:]
    nodes = [vostrel.Node.start_blocking(cfg(names[0], seeds=seed), timeout=30)]
    nodes += [vostrel.Node.start_blocking(cfg(n, seeds=[nodes[0].local_addr()]), timeout=30) for n in names[1:]]
    seen = []
    def pump(sub):
        while (event := sub.next_blocking(None)) is not None:
            seen.append((time.monotonic(), event[0], None if event[1] is None else event[1][0]))
    subs = [n.events() for n in nodes]
    threads = [threading.Thread(target=pump, args=(s,), daemon=True) for s in subs]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 20
    while not all(set(names) <= {m[0] for m in n.members()} for n in nodes):
        assert time.monotonic() < deadline, "the control nodes never joined"
        time.sleep(0.02)
    print("ready", flush=True)
    sys.stdin.readline()
    for n in nodes:
        n.close_blocking(timeout=10)
    for t in threads:
        t.join(timeout=10)
    print(json.dumps(seen), flush=True)
    """
)


class ControlNodes:
    """Nodes in a process of their own, joined to each other, that the test does
    nothing to: what they saw of each other is what the machine alone causes.
    Joined to `seed`, they also watch that cluster from outside this process.
    The clock is the machine's monotonic one, shared with this process."""

    def __init__(self, names=("control-1", "control-2"), seed=None, keys=()):
        self.names = set(names)
        self._proc = subprocess.Popen(
            [sys.executable, "-c", CONTROL, ",".join(names), json.dumps([base64.b64encode(k).decode() for k in keys]),
             *([seed] if seed else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().strip()
        if line != "ready":
            self._proc.kill()
            raise AssertionError(f"the control nodes did not start: {line!r}")

    def stop(self):
        """Closes the control nodes; returns the list of events they recorded."""
        out, _ = self._proc.communicate("stop\n", timeout=60)
        return [tuple(e) for e in json.loads(out)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
