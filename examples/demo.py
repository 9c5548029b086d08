"""A vostrel cluster of five processes on loopback.

Run with no arguments. The demo starts five nodes on 127.0.0.1, each in its
own process, all sharing one key from ``vostrel.generate_key()``, and joins
them through the first. It then shows the cluster at work: a direct message
and a broadcast, a metadata change, a key rotation while the cluster runs, a
node killed without a goodbye (suspicion, then death), a graceful leave, and
the shutdown. Every event any node reports is printed on one line with the
time since the demo started.

Each node process reads one JSON command per line on stdin and writes one
JSON line per reply or event on stdout; the coordinator drives them.
"""

import asyncio
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import vostrel

NAMES = ["alpha", "bravo", "charlie", "delta", "echo"]
STATES = {0: "alive", 1: "suspect", 2: "dead", 3: "left"}


# ---------------------------------------------------------------- node side


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def event_line(event):
    kind, member, previous, addr, lost, message = event
    out = {"event": kind}
    if member is not None:
        out["member"] = member[0]
        out["meta"] = dict(member[4])
    if previous is not None:
        out["previous"] = dict(previous)
    if addr is not None:
        out["addr"] = addr
    if lost is not None:
        out["lost"] = lost
    if message is not None:
        out["data"] = message[0].decode("utf-8", "replace")
        out["broadcast"] = message[1]
    return out


async def run_node(name, seed, key):
    cfg = vostrel.Config.local(name=name, bind="127.0.0.1:0", keys=[key], seeds=[seed] if seed else None)
    node = await vostrel.Node.start(cfg)
    sub = node.events()
    emit({"ready": node.local_addr()})

    async def pump():
        while (event := await sub.next()) is not None:
            emit(event_line(event))

    pumping = asyncio.create_task(pump())
    loop = asyncio.get_running_loop()
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "members":
            emit({"reply": op, "members": [(m[0], m[1], m[2]) for m in node.members()]})
        elif op == "key_ids":
            emit({"reply": op, "key_ids": node.key_ids()})
        elif op == "send":
            await node.send(cmd["to"], 0, cmd["data"].encode())
            emit({"reply": op})
        elif op == "broadcast":
            await node.broadcast(cmd["data"].encode())
            emit({"reply": op})
        elif op == "update_meta":
            await node.update_meta(cmd["changes"])
            emit({"reply": op})
        elif op in ("key_install", "key_use", "key_remove"):
            await getattr(node, op)(cmd["key"])
            emit({"reply": op})
        elif op == "leave":
            timed_out = await node.leave(cmd["timeout"])
            emit({"reply": op, "timed_out": timed_out})
        elif op == "shutdown":
            await node.shutdown(2.0)
            break
    await pumping
    emit({"reply": "shutdown"})


# --------------------------------------------------------- coordinator side


class Demo:
    def __init__(self):
        self.t0 = time.monotonic()
        self.procs = {}
        self.replies = {}
        self.events = queue.Queue()
        self.lock = threading.Lock()

    def elapsed(self):
        return time.monotonic() - self.t0

    def say(self, text):
        with self.lock:
            print(f"{self.elapsed():7.3f}s  {text}", flush=True)

    def spawn(self, name, seed, key):
        args = [sys.executable, os.path.abspath(__file__), "--node", name, seed or ""]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        # The key goes through the pipe: a command line is readable by every user.
        proc.stdin.write(key + "\n")
        proc.stdin.flush()
        self.procs[name] = proc
        self.replies[name] = queue.Queue()
        threading.Thread(target=self.read, args=(name, proc), daemon=True).start()
        ready = self.replies[name].get(timeout=20)
        return ready["ready"]

    def read(self, name, proc):
        for line in proc.stdout:
            msg = json.loads(line)
            if "event" in msg:
                self.events.put((self.elapsed(), name, msg))
                self.show(name, msg)
            else:
                self.replies[name].put(msg)

    def show(self, name, msg):
        kind = msg["event"]
        detail = msg.get("member", "")
        if kind == "UserMessage":
            how = "broadcast" if msg["broadcast"] else "direct"
            detail += f"  {how}: {msg['data']!r}"
        elif kind == "MemberUpdated":
            detail += f"  {msg['previous']} -> {msg['meta']}"
        elif kind == "EventsLost":
            detail = f"{msg['lost']} events lost"
        elif kind == "NameConflict":
            detail += f"  claimed by {msg['addr']}"
        self.say(f"{name:<8} {kind:<16} {detail}")

    def ask(self, name, op, **args):
        self.procs[name].stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.procs[name].stdin.flush()
        return self.replies[name].get(timeout=20)

    def wait_for(self, check, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise SystemExit(f"demo failed: {what} did not happen within {timeout:.0f} s")
            time.sleep(0.05)

    def live_counts(self, names):
        return {n: len(self.ask(n, "members")["members"]) for n in names}

    def first_event(self, kind, member, since, nodes):
        """Waits until every node in `nodes` reported `kind` about `member`; returns their times."""
        seen = {}
        deadline = time.monotonic() + 30
        while len(seen) < len(nodes):
            try:
                t, node, msg = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise SystemExit(f"demo failed: not every node reported {kind} for {member}")
            if msg["event"] == kind and msg.get("member") == member and node in nodes and t >= since:
                seen.setdefault(node, t - since)
        return seen

    def drain_events(self):
        while not self.events.empty():
            self.events.get_nowait()


def coordinate():
    demo = Demo()
    print(f"vostrel {vostrel.__version__}, wire version {vostrel.wire_version()}: five processes on 127.0.0.1")
    key = vostrel.generate_key()
    seed = None
    for name in NAMES:
        addr = demo.spawn(name, seed, key)
        demo.say(f"{name:<8} started on {addr}" + (f", joining through {seed}" if seed else ", the seed"))
        seed = seed or addr

    demo.wait_for(lambda: all(c == 5 for c in demo.live_counts(NAMES).values()), "convergence")
    demo.say("every node sees all five members:")
    for member, addr, state in demo.ask("alpha", "members")["members"]:
        print(f"{'':10}{member:<8} {addr:<21} {STATES[state]}")

    demo.say("alpha sends a direct message to charlie")
    demo.ask("alpha", "send", to="charlie", data="hello, charlie")
    demo.first_event("UserMessage", "alpha", 0, {"charlie"})

    demo.say("bravo broadcasts to everyone")
    demo.ask("bravo", "broadcast", data="news for everyone")
    demo.first_event("UserMessage", "bravo", 0, set(NAMES) - {"bravo"})

    demo.say("delta sets its metadata role=leader")
    demo.ask("delta", "update_meta", changes={"role": "leader"})
    demo.first_event("MemberUpdated", "delta", 0, set(NAMES) - {"delta"})

    new_key = vostrel.generate_key()
    demo.drain_events()
    demo.say("rotating the key ring on every node: install the new key, use it, remove the old one")
    for step, k in (("key_install", new_key), ("key_use", new_key), ("key_remove", key)):
        for name in NAMES:
            demo.ask(name, step, key=k)
    ids = {tuple(demo.ask(n, "key_ids")["key_ids"]) for n in NAMES}
    demo.say(f"rotation done: every node holds only key {sorted(ids)[0][0]}; probing goes on for a second")
    time.sleep(1.0)
    counts = demo.live_counts(NAMES)
    trouble = [m for _, _, m in list(demo.events.queue) if m["event"] in ("MemberSuspect", "MemberDead")]
    if len(ids) != 1 or set(counts.values()) != {5} or trouble:
        raise SystemExit("demo failed: the key rotation lost members")
    demo.say("all five nodes still see five live members, with no suspicion")

    victim = "echo"
    survivors = [n for n in NAMES if n != victim]
    demo.drain_events()
    demo.say(f"killing {victim}'s process (SIGKILL, no leave)")
    killed_at = demo.elapsed()
    demo.procs[victim].send_signal(signal.SIGKILL)
    demo.procs[victim].wait()
    suspected = demo.first_event("MemberSuspect", victim, killed_at, {survivors[0]})
    dead = demo.first_event("MemberDead", victim, killed_at, set(survivors))
    demo.say(
        f"{victim} suspected after {min(suspected.values()):.2f} s, "
        f"declared dead by all {len(dead)} survivors after {max(dead.values()):.2f} s"
    )

    leaver = "delta"
    stayers = [n for n in survivors if n != leaver]
    demo.say(f"{leaver} leaves gracefully")
    reply = demo.ask(leaver, "leave", timeout=5.0)
    demo.first_event("MemberLeft", leaver, 0, set(stayers))
    demo.say(f"{leaver} left (ran out of time: {reply['timed_out']})")
    demo.wait_for(lambda: all(c == len(stayers) for c in demo.live_counts(stayers).values()), "the leave")
    demo.say(f"{', '.join(stayers)} see {len(stayers)} live members")

    for name in survivors:
        demo.ask(name, "shutdown")
        demo.procs[name].wait(timeout=20)
    bad = {n: p.returncode for n, p in demo.procs.items() if n != victim and p.returncode != 0}
    if bad:
        raise SystemExit(f"demo failed: node processes exited with {bad}")
    demo.say("all nodes shut down; demo complete")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--node":
        asyncio.run(run_node(sys.argv[2], sys.argv[3] or None, sys.stdin.readline().strip()))
    else:
        try:
            coordinate()
        except KeyboardInterrupt:
            sys.exit(130)
