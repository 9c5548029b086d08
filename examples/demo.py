"""A vostrel cluster of five processes on loopback.

Run with no arguments. The demo starts five nodes on 127.0.0.1, each in its
own process, all sharing one key from ``vostrel.generate_key()``, and joins
them through the first. It then shows the cluster at work: a direct message
and a broadcast (both best effort: the demo reports who received them), a
metadata change, a key rotation while the cluster runs, a
node killed without a goodbye (suspicion, then death), a graceful leave, and
the shutdown. Every event any node reports is printed on one line with the
time since the demo started.

Each node process reads one JSON command per line on stdin and writes one
JSON line per reply or event on stdout; the coordinator drives them. The demo
fails only on what the library guarantees, and any failure, or a node that
stops answering, ends every node process at once.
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
    else:
        # stdin closed: the coordinator is gone, and so is whoever would read our output
        await node.close()
        return
    await pumping
    emit({"reply": "shutdown"})


# --------------------------------------------------------- coordinator side

# How long a node process may take to answer a command beyond the command's
# own time, and how long the whole demo may run. Either limit ends every node
# process at once: the demo never hangs on one that stopped answering.
ANSWER_SECONDS = 3.5
DEMO_SECONDS = 150
# A broadcast or a direct message that has not arrived by then will not: the
# gossip that carries a broadcast has run out, and a datagram is not resent.
DELIVERY_SECONDS = 5.0
# What the protocol does guarantee (membership, metadata, a death, a leave)
# arrives within a few push-pull rounds at worst (15 s each in the local preset).
GUARANTEED_SECONDS = 45.0


class Failed(Exception):
    """The demo saw something that the library promises not happen, or a node stopped answering."""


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
        self.procs[name] = proc
        self.replies[name] = queue.Queue()
        # The key goes through the pipe: a command line is readable by every user.
        proc.stdin.write(key + "\n")
        proc.stdin.flush()
        threading.Thread(target=self.read, args=(name, proc), daemon=True).start()
        # A start takes a fresh interpreter and its imports: more than a command.
        return self.reply(name, "start", 20.0)["ready"]

    def read(self, name, proc):
        try:
            for line in proc.stdout:
                msg = json.loads(line)
                if "event" in msg:
                    self.events.put((self.elapsed(), name, msg))
                    self.show(name, msg)
                else:
                    self.replies[name].put(msg)
        finally:
            self.replies[name].put(None)  # the process is gone: nothing more will answer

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

    def reply(self, name, what, seconds):
        try:
            msg = self.replies[name].get(timeout=seconds)
        except queue.Empty:
            raise Failed(f"{name} did not answer {what!r} within {seconds:.1f} s") from None
        if msg is None:
            code = self.procs[name].wait()
            raise Failed(f"{name}'s process ended (exit status {code}) before answering {what!r}")
        return msg

    def ask(self, name, op, seconds=0.0, **args):
        """Sends a command and waits for its answer: ANSWER_SECONDS beyond the command's own `seconds`."""
        try:
            self.procs[name].stdin.write(json.dumps({"op": op, **args}) + "\n")
            self.procs[name].stdin.flush()
        except OSError:
            raise Failed(f"{name}'s process is gone: could not send it {op!r}") from None
        return self.reply(name, op, seconds + ANSWER_SECONDS)

    def wait_for(self, check, what, timeout):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise Failed(f"{what} did not happen within {timeout:.0f} s")
            time.sleep(0.05)

    def live_counts(self, names):
        return {n: len(self.ask(n, "members")["members"]) for n in names}

    def reports(self, kind, member, since, nodes, timeout):
        """Collects, until every node in `nodes` reported `kind` about `member` or `timeout` passed,
        the time since `since` at which each of them did; events of other kinds stay queued."""
        seen, kept = {}, []
        deadline = time.monotonic() + timeout
        while len(seen) < len(nodes):
            try:
                t, node, msg = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if msg["event"] == kind and msg.get("member") == member and node in nodes and t >= since:
                seen.setdefault(node, t - since)
            else:
                kept.append((t, node, msg))
        for item in kept:
            self.events.put(item)
        return seen

    def guaranteed(self, kind, member, since, nodes):
        """Waits until every node in `nodes` reported `kind` about `member`: the protocol promises it."""
        seen = self.reports(kind, member, since, nodes, GUARANTEED_SECONDS)
        if len(seen) < len(nodes):
            missing = ", ".join(sorted(set(nodes) - set(seen)))
            raise Failed(f"{missing} never reported {kind} for {member} within {GUARANTEED_SECONDS:.0f} s")
        return seen

    def taken(self):
        """Every event reported so far, in order; the queue is left empty."""
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def end_nodes(self):
        """Ends every node process still running, at once, and reaps it."""
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs.values():
            proc.wait()


def story(demo):
    print(f"vostrel {vostrel.__version__}, wire version {vostrel.wire_version()}: five processes on 127.0.0.1")
    key = vostrel.generate_key()
    seed = None
    for name in NAMES:
        addr = demo.spawn(name, seed, key)
        demo.say(f"{name:<8} started on {addr}" + (f", joining through {seed}" if seed else ", the seed"))
        seed = seed or addr

    demo.wait_for(lambda: all(c == 5 for c in demo.live_counts(NAMES).values()), "convergence",
                  GUARANTEED_SECONDS)
    demo.say("every node sees all five members:")
    for member, addr, state in demo.ask("alpha", "members")["members"]:
        print(f"{'':10}{member:<8} {addr:<21} {STATES[state]}")

    demo.say("alpha sends a direct message to charlie (one datagram: delivery is best effort)")
    demo.ask("alpha", "send", to="charlie", data="hello, charlie")
    got = demo.reports("UserMessage", "alpha", 0, {"charlie"}, DELIVERY_SECONDS)
    demo.say("charlie received it" if got else f"charlie did not receive it within {DELIVERY_SECONDS:.0f} s")

    demo.say("bravo broadcasts to everyone")
    demo.ask("bravo", "broadcast", data="news for everyone")
    others = set(NAMES) - {"bravo"}
    got = demo.reports("UserMessage", "bravo", 0, others, DELIVERY_SECONDS)
    missed = sorted(others - set(got))
    demo.say(
        f"bravo's broadcast reached {len(got)} of the {len(others)} other nodes"
        + (f" ({', '.join(missed)} missed it)" if missed else "")
        + "; broadcasts are best effort: each node forwards one a few times, and push-pull does not repair them"
    )

    demo.say("delta sets its metadata role=leader")
    demo.ask("delta", "update_meta", changes={"role": "leader"})
    demo.guaranteed("MemberUpdated", "delta", 0, set(NAMES) - {"delta"})

    new_key = vostrel.generate_key()
    demo.taken()
    demo.say("rotating the key ring on every node: install the new key, use it, remove the old one")
    for step, k in (("key_install", new_key), ("key_use", new_key), ("key_remove", key)):
        for name in NAMES:
            demo.ask(name, step, key=k)
    ids = {tuple(demo.ask(n, "key_ids")["key_ids"]) for n in NAMES}
    if len(ids) != 1 or len(next(iter(ids))) != 1:
        raise Failed(f"the nodes hold different keys after the rotation: {sorted(ids)}")
    demo.say(f"rotation done: every node holds only key {sorted(ids)[0][0]}; probing goes on for a second")
    time.sleep(1.0)
    counts = demo.live_counts(NAMES)
    during = [m for _, _, m in demo.taken()]
    lost = [m for m in during if m["event"] in ("MemberDead", "MemberLeft")]
    if set(counts.values()) != {5} or lost:
        raise Failed(f"the key rotation lost members: members seen {counts}, events {lost}")
    # A suspicion that the suspect refutes loses nothing: on a loaded machine a probe can miss its
    # deadline for reasons of the machine alone.
    suspicions = sum(m["event"] == "MemberSuspect" for m in during)
    demo.say("all five nodes still see all five members"
             + (f" ({suspicions} suspicions on the way, each refuted)" if suspicions else ", with no suspicion"))

    victim = "echo"
    survivors = [n for n in NAMES if n != victim]
    demo.taken()
    demo.say(f"killing {victim}'s process (SIGKILL, no leave)")
    killed_at = demo.elapsed()
    demo.procs[victim].send_signal(signal.SIGKILL)
    demo.procs[victim].wait()
    dead = demo.guaranteed("MemberDead", victim, killed_at, set(survivors))
    # Suspicion comes first wherever a node probes the victim itself; a node may also hear of the
    # death before it probes.
    suspected = [t for t, _, m in demo.taken()
                 if m["event"] == "MemberSuspect" and m.get("member") == victim]
    first = f"suspected after {min(suspected) - killed_at:.2f} s, " if suspected else ""
    demo.say(f"{victim} {first}declared dead by all {len(dead)} survivors after {max(dead.values()):.2f} s")

    leaver = "delta"
    stayers = [n for n in survivors if n != leaver]
    demo.say(f"{leaver} leaves gracefully")
    reply = demo.ask(leaver, "leave", seconds=5.0, timeout=5.0)
    demo.guaranteed("MemberLeft", leaver, 0, set(stayers))
    demo.say(f"{leaver} left (ran out of time: {reply['timed_out']})")
    demo.wait_for(lambda: all(c == len(stayers) for c in demo.live_counts(stayers).values()), "the leave",
                  GUARANTEED_SECONDS)
    demo.say(f"{', '.join(stayers)} see {len(stayers)} live members")

    for name in survivors:
        demo.ask(name, "shutdown", seconds=2.0)
    for name in survivors:
        try:
            demo.procs[name].wait(timeout=ANSWER_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failed(f"{name}'s process did not exit after its shutdown") from None
    bad = {n: p.returncode for n, p in demo.procs.items() if n != victim and p.returncode != 0}
    if bad:
        raise Failed(f"node processes exited with {bad}")
    demo.say("all nodes shut down; demo complete")


def coordinate():
    demo = Demo()

    def too_long():
        demo.end_nodes()
        print(f"demo failed: not done within {DEMO_SECONDS} s; its node processes are ended", file=sys.stderr,
              flush=True)
        os._exit(1)

    watchdog = threading.Timer(DEMO_SECONDS, too_long)
    watchdog.daemon = True
    watchdog.start()
    try:
        story(demo)
    except Failed as e:
        raise SystemExit(f"demo failed: {e}") from None
    finally:
        watchdog.cancel()
        demo.end_nodes()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--node":
        asyncio.run(run_node(sys.argv[2], sys.argv[3] or None, sys.stdin.readline().strip()))
    else:
        try:
            coordinate()
        except KeyboardInterrupt:
            sys.exit(130)
