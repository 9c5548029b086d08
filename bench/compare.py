"""vostrel beside the two Python membership libraries a user would otherwise pick.

    python bench/compare.py [--quick] [--libs vostrel,swim,aiocluster]

`./dev bench compare` sets up the interpreter this needs (CPython 3.13 with
swim-protocol 0.6.3 and aiocluster 1.1.0 in a bench-only venv) and runs it.

Every library runs with a 1 s probe or gossip interval on 127.0.0.1. Measured
in one run, for each library:
  - idle cost with 10 and 50 nodes in one process: CPU time per node per
    second and RSS per node, after the cluster converged;
  - the time for 50 nodes in one process, joining through one seed, to all
    see each other;
  - 10 nodes, one per process: CPU per node per second, RSS per process, and
    bytes on the wire per node per second (counted on the loopback device);
  - the same cluster, after SIGKILL of one node's process: time until every
    other node no longer counts it live (5 fresh clusters: median and max);
  - a node whose Python program spins in a pure-Python loop (holding the
    GIL) for 60 s, in its asyncio loop's thread and in a second thread: the
    suspicions and failures its two peers (other processes) report.
Figures are printed, never judged.
"""

import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

PROBE_INTERVAL = 1.0
# One key per run, made by the driver and handed to its node processes in
# their environment (never on a command line, which every user can read).
KEY_ENV = "VOSTREL_BENCH_KEY"

# --------------------------------------------------------------- libraries


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1 (a bench may race another program; it is loopback only)."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Vostrel:
    name = "vostrel"

    async def start(self, index, port, seed_port):
        import vostrel

        cfg = vostrel.Config.lan(
            name=f"n{index}",
            bind=f"127.0.0.1:{port}",
            keys=[os.environ[KEY_ENV]],
            probe_interval=PROBE_INTERVAL,
            seeds=[f"127.0.0.1:{seed_port}"] if seed_port else None,
        )
        return await vostrel.Node.start(cfg)

    def states(self, node):
        """Every other member this node knows: "ok", "suspect" or "failed"."""
        out = {}
        me = node.local()[0]
        for name, _addr, state, *_ in node.members():
            if name != me:
                out[name] = "suspect" if state == 1 else "ok"
        return out

    async def stop(self, node):
        await node.close()


class Swim:
    name = "swim-protocol"

    async def start(self, index, port, seed_port):
        from contextlib import AsyncExitStack

        from swimprotocol.members import Members
        from swimprotocol.udp import UdpConfig, UdpTransport
        from swimprotocol.worker import Worker

        cfg = UdpConfig(
            local_name=f"127.0.0.1:{port}",
            peers=[f"127.0.0.1:{seed_port}"] if seed_port else [],
            secret="bench",
            ping_interval=PROBE_INTERVAL,
        )
        members = Members(cfg)
        worker = Worker(cfg, members)
        stack = AsyncExitStack()
        await stack.enter_async_context(UdpTransport(cfg, worker))
        await stack.enter_async_context(worker)
        return (members, stack)

    def states(self, handle):
        from swimprotocol.status import Status

        members, _ = handle
        out = {}
        for m in members.non_local:
            if m.status & Status.SUSPECT:
                out[m.name] = "suspect"
            elif m.status & Status.ONLINE:
                out[m.name] = "ok"
        return out

    async def stop(self, handle):
        await handle[1].aclose()


class AioCluster:
    name = "aiocluster"

    async def start(self, index, port, seed_port):
        from aiocluster import Cluster, Config, NodeId

        cfg = Config(
            node_id=NodeId(name=f"n{index}", gossip_advertise_addr=("127.0.0.1", port)),
            gossip_interval=PROBE_INTERVAL,
            seed_nodes=[("127.0.0.1", seed_port)] if seed_port else [],
            cluster_id="bench",
        )
        cluster = Cluster(cfg)
        await cluster.start()
        return cluster

    def states(self, cluster):
        me = cluster.self_node_id.name
        return {n.name: "ok" for n in cluster.live_nodes() if n.name != me}

    async def stop(self, cluster):
        await cluster.close()


LIBS = {"vostrel": Vostrel, "swim": Swim, "aiocluster": AioCluster}


def available(key):
    mod = {"vostrel": "vostrel", "swim": "swimprotocol", "aiocluster": "aiocluster"}[key]
    try:
        __import__(mod)
        return True
    except ImportError:
        return False


def rss_bytes(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ------------------------------------------- one process, many nodes (child)


async def cluster_in_process(lib, n, idle):
    """Starts n nodes through one seed, times their convergence, measures the idle cost."""
    impl = LIBS[lib]()
    base_rss = rss_bytes()
    ports = [free_port() for _ in range(n)]
    t0 = time.monotonic()
    seed = await impl.start(0, ports[0], None)
    rest = await asyncio.gather(*(impl.start(i, ports[i], ports[0]) for i in range(1, n)))
    nodes = [seed, *rest]
    deadline = t0 + 120
    while not all(len(impl.states(h)) == n - 1 for h in nodes):
        if time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    converged = time.monotonic() - t0 if time.monotonic() <= deadline else None
    await asyncio.sleep(2)  # let the join traffic settle
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    w0 = time.monotonic()
    await asyncio.sleep(idle)
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    wall = time.monotonic() - w0
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    result = {
        "converged_s": converged,
        "cpu_per_node_per_s": cpu / n / wall,
        "rss_per_node": (rss_bytes() - base_rss) / n,
    }
    for h in nodes:
        try:
            await asyncio.wait_for(impl.stop(h), 5)
        except Exception:
            pass
    print(json.dumps(result), flush=True)


# ------------------------------------------------ one node per process (child)


def spin(seconds):
    end = time.monotonic() + seconds
    x = 0
    while time.monotonic() < end:
        x += 1
    return x


async def one_node(lib, index, port, seed_port):
    """One node; reports what it sees on stdout and obeys commands on stdin."""
    impl = LIBS[lib]()
    handle = await impl.start(index, port, seed_port)
    loop = asyncio.get_running_loop()
    print(json.dumps({"ready": index}), flush=True)
    commands = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(commands.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(commands.put_nowait, {"op": "exit"})

    threading.Thread(target=read_stdin, daemon=True).start()
    seen = {}
    paused = False
    while True:
        if paused:
            # Nothing of ours runs while the idle cost is measured.
            cmd = await commands.get()
            paused = cmd["op"] == "pause"
            if not paused and cmd["op"] != "resume":
                commands.put_nowait(cmd)
            continue
        now = impl.states(handle)
        for name in set(seen) | set(now):
            state = now.get(name, "failed")
            if seen.get(name) != state:
                print(json.dumps({"t": time.monotonic(), "member": name, "state": state}), flush=True)
        seen = {**{k: "failed" for k in seen}, **now}
        try:
            cmd = await asyncio.wait_for(commands.get(), 0.05)
        except asyncio.TimeoutError:
            continue
        if cmd["op"] == "exit":
            break
        if cmd["op"] == "pause":
            paused = True
        if cmd["op"] == "spin_loop":
            spin(cmd["seconds"])  # the asyncio loop itself is held
            print(json.dumps({"spun": True}), flush=True)
        elif cmd["op"] == "spin_thread":
            t = threading.Thread(target=spin, args=(cmd["seconds"],))
            t.start()
            await loop.run_in_executor(None, t.join)
            print(json.dumps({"spun": True}), flush=True)
    try:
        await asyncio.wait_for(impl.stop(handle), 5)
    except Exception:
        pass


class Proc:
    """A node process and what it reported."""

    def __init__(self, lib, index, port, seed_port):
        args = [sys.executable, __file__, "--node", lib, str(index), str(port), str(seed_port or 0)]
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.index, self.port = index, port
        self.states = {}
        self.log = []  # (t, member, state)
        self.ready = threading.Event()
        self.spun = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            msg = json.loads(line)
            if "ready" in msg:
                self.ready.set()
            elif "spun" in msg:
                self.spun.set()
            else:
                self.states[msg["member"]] = msg["state"]
                self.log.append((msg["t"], msg["member"], msg["state"]))

    def send(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            try:
                self.send(op="exit")
                self.p.wait(10)
            except Exception:
                self.p.kill()
                self.p.wait()


def start_procs(lib, n):
    ports = [free_port() for _ in range(n)]
    procs = [Proc(lib, 0, ports[0], None)]
    procs[0].ready.wait(30)
    procs += [Proc(lib, i, ports[i], ports[0]) for i in range(1, n)]
    for p in procs:
        p.ready.wait(30)
    return procs


def wait_all_ok(procs, n, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(sum(1 for s in p.states.values() if s == "ok") == n - 1 for p in procs if p.p.poll() is None):
            return True
        time.sleep(0.05)
    return False


def name_of(lib, proc):
    return f"127.0.0.1:{proc.port}" if lib == "swim" else f"n{proc.index}"


# ------------------------------------------------ bytes on the loopback wire


class Sniffer:
    """Counts the IP bytes of packets leaving on lo from or to the given ports."""

    def __init__(self, ports):
        self.ports = set(ports)
        self.bytes = 0
        self.ok = True
        try:
            self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
            self.s.bind(("lo", 0))
            self.s.settimeout(0.2)
        except OSError:
            self.ok = False
        self.stop = threading.Event()

    def run(self):
        while self.ok and not self.stop.is_set():
            try:
                frame, addr = self.s.recvfrom(65535)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING or len(frame) < 14 + 20:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] not in (6, 17):
                continue
            off = (ip[0] & 0x0F) * 4
            sport, dport = struct.unpack("!HH", ip[off : off + 4])
            if sport in self.ports or dport in self.ports:
                self.bytes += len(ip)

    def measure(self, seconds):
        if not self.ok:
            time.sleep(seconds)
            return None
        t = threading.Thread(target=self.run)
        t.start()
        time.sleep(seconds)
        self.stop.set()
        t.join()
        self.s.close()
        return self.bytes


# ------------------------------------------------------------- the driver


def run_child(*args, timeout=600):
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=timeout)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    return json.loads(lines[-1]) if lines else None


def per_process(lib, n, idle, kills):
    result = {}
    procs = start_procs(lib, n)
    try:
        result["converged"] = wait_all_ok(procs, n)
        time.sleep(2)
        pids = [p.p.pid for p in procs]
        for p in procs:
            p.send(op="pause")
        time.sleep(0.5)
        c0 = sum(cpu_seconds(pid) for pid in pids)
        w0 = time.monotonic()
        wire = Sniffer([p.port for p in procs]).measure(idle)
        wall = time.monotonic() - w0
        c1 = sum(cpu_seconds(pid) for pid in pids)
        result["cpu_per_node_per_s"] = (c1 - c0) / n / wall
        result["rss_per_process"] = statistics.mean(rss_bytes(pid) for pid in pids)
        result["wire_bytes_per_node_per_s"] = wire / n / wall if wire is not None else None
    finally:
        for p in procs:
            p.stop()
    detect = []
    for _ in range(kills):
        procs = start_procs(lib, n)
        try:
            if not wait_all_ok(procs, n):
                detect.append(None)
                continue
            victim = procs[-1]
            vname = name_of(lib, victim)
            killed = time.monotonic()
            victim.p.send_signal(signal.SIGKILL)
            victim.p.wait()
            others = procs[:-1]
            deadline = killed + 120
            while time.monotonic() < deadline and not all(p.states.get(vname) == "failed" for p in others):
                time.sleep(0.02)
            times = [next((t for t, m, s in p.log if m == vname and s == "failed" and t >= killed), None) for p in others]
            detect.append(max(t - killed for t in times) if all(t is not None for t in times) else None)
        finally:
            for p in procs:
                p.stop()
    result["detect_s"] = detect
    return result


def busy(lib, how, seconds):
    procs = start_procs(lib, 3)
    try:
        if not wait_all_ok(procs, 3):
            return None
        busy_node, peers = procs[0], procs[1:]
        bname = name_of(lib, busy_node)
        t0 = time.monotonic()
        busy_node.send(op=how, seconds=seconds)
        busy_node.spun.wait(seconds + 60)
        time.sleep(1)
        counts = {"suspect": 0, "failed": 0}
        for p in peers:
            for t, m, s in p.log:
                if m == bname and t >= t0 and s in counts:
                    counts[s] += 1
        return counts
    finally:
        for p in procs:
            p.stop()


def fmt(v, unit="", scale=1.0, digits=2):
    if v is None:
        return "n/a"
    return f"{v * scale:.{digits}f}{unit}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="short windows and fewer runs, to check the bench itself")
    ap.add_argument("--libs", default="vostrel,swim,aiocluster")
    args = ap.parse_args()
    idle = 5 if args.quick else 20
    kills = 1 if args.quick else 5
    spin_s = 5 if args.quick else 60
    libs = [l for l in args.libs.split(",") if l]
    if available("vostrel"):
        import vostrel

        os.environ[KEY_ENV] = vostrel.generate_key()
    print(f"CPython {sys.version.split()[0]}; probe/gossip interval {PROBE_INTERVAL} s; loopback")
    rows = {}
    for lib in libs:
        if not available(lib):
            print(f"{lib}: not installed here, skipped")
            continue
        name = LIBS[lib].name
        print(f"== {name}", flush=True)
        r = {}
        for n in (10, 50):
            r[f"in{n}"] = run_child("--cluster", lib, str(n), str(idle))
            print(f"  {n} nodes in one process: {r[f'in{n}']}", flush=True)
        r["proc"] = per_process(lib, 10, idle, kills)
        print(f"  10 processes: {r['proc']}", flush=True)
        for how in ("spin_loop", "spin_thread"):
            r[how] = busy(lib, how, spin_s)
            print(f"  busy Python ({how}, {spin_s} s): {r[how]}", flush=True)
        rows[name] = r

    print()
    print("| | " + " | ".join(rows) + " |")
    print("|---|" + "---|" * len(rows))

    def line(label, get):
        cells = []
        for r in rows.values():
            try:
                cells.append(get(r))
            except (KeyError, TypeError):
                cells.append("n/a")
        print(f"| {label} | " + " | ".join(cells) + " |")

    line("CPU per node, idle, 10 in one process (ms/s)", lambda r: fmt(r["in10"]["cpu_per_node_per_s"], "", 1e3))
    line("CPU per node, idle, 50 in one process (ms/s)", lambda r: fmt(r["in50"]["cpu_per_node_per_s"], "", 1e3))
    line("CPU per node, idle, 10 processes (ms/s)", lambda r: fmt(r["proc"]["cpu_per_node_per_s"], "", 1e3))
    line("RSS per node, 10 in one process (KiB)", lambda r: fmt(r["in10"]["rss_per_node"], "", 1 / 1024, 0))
    line("RSS per node, 50 in one process (KiB)", lambda r: fmt(r["in50"]["rss_per_node"], "", 1 / 1024, 0))
    line("RSS per process, 10 processes (MiB)", lambda r: fmt(r["proc"]["rss_per_process"], "", 1 / 2**20, 1))
    line(
        "50 nodes through one seed: all see all (s)",
        lambda r: "not within 120" if r["in50"]["converged_s"] is None else fmt(r["in50"]["converged_s"]),
    )
    line("wire bytes per node per second, 10 processes", lambda r: fmt(r["proc"]["wire_bytes_per_node_per_s"], "", 1, 0))

    def detect(r):
        d = r["proc"]["detect_s"]
        ok = [x for x in d if x is not None]
        if not ok:
            return "n/a"
        miss = f", {len(d) - len(ok)} missed" if len(ok) < len(d) else ""
        return f"{statistics.median(ok):.2f} / {max(ok):.2f}{miss}"

    line(f"SIGKILL to failed at every peer, median / max of {kills} (s)", detect)
    for how, label in (("spin_loop", "in the asyncio loop"), ("spin_thread", "in a second thread")):
        line(
            f"{spin_s} s busy Python {label}: suspicions / failures seen by 2 peers",
            lambda r, how=how: f"{r[how]['suspect']} / {r[how]['failed']}",
        )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--cluster":
        asyncio.run(cluster_in_process(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    elif len(sys.argv) > 1 and sys.argv[1] == "--node":
        lib, index, port, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        asyncio.run(one_node(lib, index, port, seed or None))
    else:
        main()
