"""vostrel beside the two Python membership libraries a user would otherwise pick.

    python bench/compare.py [--quick] [--libs vostrel,swim,aiocluster]

`./dev bench compare` sets up the interpreter this needs (CPython 3.13 with
swim-protocol 0.6.3 and aiocluster 1.1.0 in a bench-only venv) and runs it.

Every library runs with a 1 s probe or gossip interval on 127.0.0.1, on ports
below the kernel's ephemeral range (so no outgoing connection of another
program can hold one). The libraries are measured side by side: each phase
starts one cluster of every library at once and takes its figures from all of
them in the same window, so a busy machine weighs on all three alike.

  - idle cost with 10 nodes in one process, and with 50 nodes in one process
    that join one after another: CPU time per node per second and RSS per
    node, over a 60 s window that starts at least 15 s after convergence;
  - the time for 50 nodes in one process to all see each other, joining
    through one seed all at once, and one after another (each start 0.2 s
    after the last one returned; timed from the last start);
  - 10 nodes, one per process: CPU per node per second, RSS per process, and
    bytes on the wire per node per second (counted on the loopback device),
    over the same kind of window;
  - 10 processes after a 30 s warm-up, then SIGKILL of one that is not the
    seed: time until every other node no longer counts it live (5 fresh
    clusters: median and max);
  - 10 processes after a 30 s warm-up, one of them (not the seed) spinning in
    a pure-Python loop (holding the GIL) for 60 s, in its asyncio loop's
    thread and in a second thread: the suspicions and failures of it that
    the 9 others report.

The SWIM library's seed is given one peer (the second node), as it needs one.
A child that fails has its exit and the end of its stderr printed, and its
cells read "failed [k]" with note k under the table. Figures are printed,
never judged.
"""

import argparse
import asyncio
import datetime
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PROBE_INTERVAL = 1.0
SEQUENTIAL_GAP_S = 0.2
CONVERGE_LIMIT_S = 120
# One key per run, made by the driver and handed to its node processes in
# their environment (never on a command line, which every user can read).
KEY_ENV = "VOSTREL_BENCH_KEY"
# Where the children's stderr goes; the driver shows it when one fails.
LOG_DIR = tempfile.mkdtemp(prefix="vostrel-compare-")

# --------------------------------------------------------------- libraries


class Vostrel:
    name = "vostrel"

    async def start(self, index, port, seed_ports):
        import vostrel

        cfg = vostrel.Config.lan(
            name=f"n{index}",
            bind=f"127.0.0.1:{port}",
            keys=[os.environ[KEY_ENV]],
            probe_interval=PROBE_INTERVAL,
            seeds=[f"127.0.0.1:{p}" for p in seed_ports] or None,
        )
        return await vostrel.Node.start(cfg)

    def states(self, node):
        """Every other member this node knows: "ok" or "suspect"."""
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

    async def start(self, index, port, seed_ports):
        from contextlib import AsyncExitStack

        from swimprotocol.members import Members
        from swimprotocol.udp import UdpConfig, UdpTransport
        from swimprotocol.worker import Worker

        cfg = UdpConfig(
            local_name=f"127.0.0.1:{port}",
            peers=[f"127.0.0.1:{p}" for p in seed_ports],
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

    async def start(self, index, port, seed_ports):
        from aiocluster import Cluster, Config, NodeId

        cfg = Config(
            node_id=NodeId(name=f"n{index}", gossip_advertise_addr=("127.0.0.1", port)),
            gossip_interval=PROBE_INTERVAL,
            seed_nodes=[("127.0.0.1", p) for p in seed_ports],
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


def seeds_of(lib, ports, index):
    """The seed ports node `index` starts with: the seed itself knows none,
    except under SWIM, whose seed needs one peer (the second node)."""
    if index > 0:
        return [ports[0]]
    return [ports[1]] if lib == "swim" and len(ports) > 1 else []


def name_of(lib, index, port):
    return f"127.0.0.1:{port}" if lib == "swim" else f"n{index}"


MODULES = {"vostrel": "vostrel", "swim": "swimprotocol", "aiocluster": "aiocluster"}


def available(key):
    try:
        __import__(MODULES[key])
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


# ------------------------------------------------------------------ ports


class Ports:
    """Ports below the ephemeral range, free for UDP and TCP on 127.0.0.1 when
    taken, and never handed out twice in one run."""

    def __init__(self):
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                ephemeral = int(f.read().split()[0])
        except OSError:
            ephemeral = 32768
        self.lo = 10000
        self.hi = ephemeral - 1
        self.next = random.randrange(self.lo, self.hi - 2000)

    def free(self, port):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, socket.socket(
                socket.AF_INET, socket.SOCK_DGRAM
            ) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False

    def take(self, n):
        out = []
        while len(out) < n:
            if self.next >= self.hi:
                self.next = self.lo
            port = self.next
            self.next += 1
            if self.free(port):
                out.append(port)
        return out


# --------------------------------------------------------------- failures


class Notes:
    """Why a figure is missing: numbered notes printed under the table."""

    def __init__(self):
        self.items = []

    def add(self, lib, what, text):
        self.items.append(f"{LIBS[lib].name}, {what}: {text.strip() or 'no output'}")
        return f"failed [{len(self.items)}]"


def tail(path, lines=8):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# ------------------------------------------ one process, many nodes (child)


async def cluster_in_process(lib, ports, mode, idle, settle):
    """Starts a cluster, reports its convergence, then (with idle > 0) waits
    `settle` seconds, says so, and on "go" measures the idle cost for `idle`
    seconds."""
    impl = LIBS[lib]()
    n = len(ports)
    __import__(MODULES[lib])  # the library's own import is no node's cost
    base_rss = rss_bytes()
    loop = asyncio.get_running_loop()
    t0 = time.monotonic()
    nodes = [await impl.start(0, ports[0], seeds_of(lib, ports, 0))]
    if mode == "at_once":
        nodes += await asyncio.gather(*(impl.start(i, ports[i], seeds_of(lib, ports, i)) for i in range(1, n)))
    else:
        for i in range(1, n):
            await asyncio.sleep(SEQUENTIAL_GAP_S)
            nodes.append(await impl.start(i, ports[i], seeds_of(lib, ports, i)))
    start = t0 if mode == "at_once" else time.monotonic()
    deadline = start + CONVERGE_LIMIT_S
    while not all(sum(1 for s in impl.states(h).values() if s == "ok") == n - 1 for h in nodes):
        if time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    now = time.monotonic()
    emit({"converged_s": now - start if now <= deadline else None})
    if idle > 0:
        await asyncio.sleep(settle)
        emit({"ready": True})
        await loop.run_in_executor(None, sys.stdin.readline)
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        w0 = time.monotonic()
        await asyncio.sleep(idle)
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.monotonic() - w0
        cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        emit({"cpu_per_node_per_s": cpu / n / wall, "rss_per_node": (rss_bytes() - base_rss) / n})
    try:
        await asyncio.wait_for(asyncio.gather(*(impl.stop(h) for h in nodes), return_exceptions=True), 10)
    except asyncio.TimeoutError:
        pass


def emit(msg):
    print(json.dumps(msg), flush=True)


class Spawned:
    """A child of this script: its stderr kept in a file of LOG_DIR, and each
    JSON line it prints handed to on_message by a reader thread. Subclasses
    set up what on_message uses before calling this constructor."""

    def __init__(self, err_name, *args):
        self.err = os.path.join(LOG_DIR, err_name)
        self.ready = threading.Event()
        with open(self.err, "w") as err:
            self.p = subprocess.Popen(
                [sys.executable, __file__, *map(str, args)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True,
            )
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            if line.startswith("{"):
                self.on_message(json.loads(line))
        self.p.wait()
        self.ready.set()
        self.ended()

    def on_message(self, msg):
        raise NotImplementedError

    def ended(self):
        pass


class Child(Spawned):
    """A child running one in-process cluster, read as it reports."""

    def __init__(self, lib, ports, mode, idle, settle):
        self.lib = lib
        self.result = {}
        self.done = threading.Event()
        super().__init__(f"cluster-{lib}-{mode}-{len(ports)}.err", "--cluster", lib, mode, idle, settle, *ports)

    def on_message(self, msg):
        if msg.pop("ready", False):
            self.ready.set()
        self.result.update(msg)

    def ended(self):
        self.done.set()

    def go(self):
        # Unbuffered, so that a child already gone leaves nothing to flush.
        try:
            os.write(self.p.stdin.fileno(), b"go\n")
        except OSError:
            pass

    def why(self):
        return f"exit {self.p.returncode}; stderr ends:\n{tail(self.err)}"


def in_process_phase(libs, ports, notes, n, mode, idle, settle):
    kids = {lib: Child(lib, ports.take(n), mode, idle, settle) for lib in libs}
    limit = CONVERGE_LIMIT_S + settle + 120
    for k in kids.values():
        k.ready.wait(limit)
    if idle > 0:
        for k in kids.values():  # the same window for every library
            k.go()
    out = {}
    for lib, k in kids.items():
        k.done.wait(idle + 120)
        if k.p.poll() is None:
            k.p.kill()
            k.p.wait()
        out[lib] = dict(k.result)
        want = "cpu_per_node_per_s" if idle > 0 else "converged_s"
        if want not in k.result:
            out[lib]["note"] = notes.add(lib, f"{n} nodes in one process ({mode})", k.why())
        print(f"  {LIBS[lib].name}: {out[lib]}", flush=True)
    return out


# ------------------------------------------------ one node per process (child)


def spin(seconds):
    end = time.monotonic() + seconds
    x = 0
    while time.monotonic() < end:
        x += 1
    return x


async def one_node(lib, index, port, seed_ports):
    """One node; reports what it sees on stdout and obeys commands on stdin."""
    impl = LIBS[lib]()
    handle = await impl.start(index, port, seed_ports)
    loop = asyncio.get_running_loop()
    emit({"ready": index})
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
                emit({"t": time.monotonic(), "member": name, "state": state})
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
            emit({"spun": True})
        elif cmd["op"] == "spin_thread":
            t = threading.Thread(target=spin, args=(cmd["seconds"],))
            t.start()
            await loop.run_in_executor(None, t.join)
            emit({"spun": True})
    try:
        await asyncio.wait_for(impl.stop(handle), 5)
    except Exception:
        pass


class Proc(Spawned):
    """A node process and what it reported."""

    def __init__(self, lib, index, ports):
        self.lib, self.index, self.port = lib, index, ports[index]
        self.name = name_of(lib, index, self.port)
        self.states = {}
        self.log = []  # (t, member, state)
        self.spun = threading.Event()
        self.killed = False
        super().__init__(f"node-{lib}-{self.port}.err", "--node", lib, index, self.port, *seeds_of(lib, ports, index))

    def on_message(self, msg):
        if "ready" in msg:
            self.ready.set()
        elif "spun" in msg:
            self.spun.set()
        else:
            self.states[msg["member"]] = msg["state"]
            self.log.append((msg["t"], msg["member"], msg["state"]))

    def send(self, **cmd):
        try:
            self.p.stdin.write(json.dumps(cmd) + "\n")
            self.p.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def kill(self):
        self.killed = True
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

    def failure(self):
        code = self.p.poll()
        if self.killed or code in (0, None):
            return None
        return f"node {self.index} exit {code}; stderr ends:\n{tail(self.err)}"

    def stop(self):
        if self.p.poll() is None:
            try:
                self.send(op="exit")
                self.p.wait(10)
            except Exception:
                self.p.kill()
                self.p.wait()


class Clusters:
    """One cluster of n node processes per library, started at the same time."""

    def __init__(self, libs, ports, n):
        self.n = n
        self.procs = {lib: [] for lib in libs}
        port_sets = {lib: ports.take(n) for lib in libs}
        for lib in libs:
            self.procs[lib].append(Proc(lib, 0, port_sets[lib]))
        for lib in libs:
            self.procs[lib][0].ready.wait(30)
        for lib in libs:
            self.procs[lib] += [Proc(lib, i, port_sets[lib]) for i in range(1, n)]
        for ps in self.procs.values():
            for p in ps:
                p.ready.wait(30)

    def converged(self, timeout=CONVERGE_LIMIT_S):
        """Per library, whether every node came to see every other as live."""
        deadline = time.monotonic() + timeout
        out = {lib: False for lib in self.procs}
        while time.monotonic() < deadline and not all(out.values()):
            for lib, ps in self.procs.items():
                out[lib] = all(
                    p.p.poll() is None and sum(1 for s in p.states.values() if s == "ok") == self.n - 1 for p in ps
                )
            time.sleep(0.05)
        return out

    def why(self, lib, otherwise=None):
        """The first node that ended on its own, with its stderr; else `otherwise`."""
        for p in self.procs[lib]:
            f = p.failure()
            if f:
                return f
        return otherwise or f"not every node saw every other as live within {CONVERGE_LIMIT_S} s"

    def stop(self):
        for ps in self.procs.values():
            for p in ps:
                p.stop()


# ------------------------------------------------ bytes on the loopback wire


class Sniffer:
    """Counts, per library, the IP bytes of packets leaving on lo from or to
    its ports. A kernel filter passes only outgoing IPv4 TCP and UDP packets
    within the ports' range, and only their headers; the receive buffer is
    large; and the kernel's count of packets it dropped for lack of room is
    read at the end (`drops`), since a figure with drops is no figure."""

    SOL_PACKET = 263
    PACKET_STATISTICS = 6
    SO_ATTACH_FILTER = 26
    RCVBUF = 64 << 20
    SNAP = 14 + 60 + 4  # the link header, the longest IPv4 header and both ports

    def __init__(self, ports_by_lib):
        self.lib_of = {port: lib for lib, ports in ports_by_lib.items() for port in ports}
        self.bytes = {lib: 0 for lib in ports_by_lib}
        self.packets = 0
        self.drops = None
        self.ok = True
        try:
            self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        except OSError:
            self.ok = False
            return
        try:
            if self.lib_of:
                self._attach(min(self.lib_of), max(self.lib_of))
            try:
                # Past the rmem_max cap; needs CAP_NET_ADMIN, else the capped size.
                self.s.setsockopt(socket.SOL_SOCKET, 33, self.RCVBUF)  # SO_RCVBUFFORCE
            except OSError:
                self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RCVBUF)
            self.s.bind(("lo", 0))
            self._stats()  # reading them resets them
            # What was queued before the filter held is not of the window.
            self.s.setblocking(False)
            while True:
                try:
                    self.s.recv(self.SNAP)
                except BlockingIOError:
                    break
            self._stats()
            self.s.settimeout(0.2)
        except OSError:
            self.s.close()
            self.ok = False
        self.stop = threading.Event()

    def _attach(self, lo, hi):
        import ctypes

        def op(code, jt, jf, k):
            return struct.pack("HBBI", code, jt, jf, k & 0xFFFFFFFF)

        LD_B_ABS, LD_H_ABS, LD_H_IND, LDX_MSH = 0x30, 0x28, 0x48, 0xB1
        JEQ, JGE, JGT, JSET, RET = 0x15, 0x35, 0x25, 0x45, 0x06
        PKTTYPE = -0x1000 + 4  # the ancillary load of the packet's type
        prog = [
            op(LD_B_ABS, 0, 0, PKTTYPE),
            op(JEQ, 0, 16, socket.PACKET_OUTGOING),  # -> drop
            op(LD_H_ABS, 0, 0, 12),
            op(JEQ, 0, 14, 0x0800),  # IPv4
            op(LD_B_ABS, 0, 0, 23),
            op(JEQ, 1, 0, 6),  # TCP
            op(JEQ, 0, 11, 17),  # or UDP
            op(LD_H_ABS, 0, 0, 20),
            op(JSET, 9, 0, 0x1FFF),  # not a later fragment
            op(LDX_MSH, 0, 0, 14),
            op(LD_H_IND, 0, 0, 14),  # source port
            op(JGE, 0, 2, lo),
            op(JGT, 1, 0, hi),
            op(RET, 0, 0, self.SNAP),
            op(LD_H_IND, 0, 0, 16),  # destination port
            op(JGE, 0, 2, lo),
            op(JGT, 1, 0, hi),
            op(RET, 0, 0, self.SNAP),
            op(RET, 0, 0, 0),
        ]
        code = b"".join(prog)
        self._filter = ctypes.create_string_buffer(code, len(code))
        fprog = struct.pack("HL", len(prog), ctypes.addressof(self._filter))
        self.s.setsockopt(socket.SOL_SOCKET, self.SO_ATTACH_FILTER, fprog)

    def _stats(self):
        packets, drops = struct.unpack("II", self.s.getsockopt(self.SOL_PACKET, self.PACKET_STATISTICS, 8))
        return packets, drops

    def run(self):
        while self.ok and not self.stop.is_set():
            try:
                frame, addr = self.s.recvfrom(self.SNAP)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING or len(frame) < 14 + 20:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] not in (6, 17):
                continue
            off = (ip[0] & 0x0F) * 4
            if len(ip) < off + 4:
                continue
            sport, dport = struct.unpack("!HH", ip[off : off + 4])
            lib = self.lib_of.get(sport) or self.lib_of.get(dport)
            if lib:
                self.packets += 1
                self.bytes[lib] += struct.unpack("!H", ip[2:4])[0]  # the length before the snap

    def measure(self, seconds):
        if not self.ok:
            time.sleep(seconds)
            return None
        t = threading.Thread(target=self.run)
        t.start()
        time.sleep(seconds)
        self.stop.set()
        t.join()
        _, self.drops = self._stats()
        self.s.close()
        print(f"  sniffer: {self.packets} packets counted, {self.drops} dropped by the kernel", flush=True)
        return self.bytes


# ------------------------------------------------------------- the driver


def per_process_phase(libs, ports, notes, n, idle, settle, warmup):
    """Idle cost of n processes per library in one window; then, the clusters
    being warm by then, the first kill round. Returns the figures and the
    first round's detections."""
    out = {lib: {} for lib in libs}
    cl = Clusters(libs, ports, n)
    try:
        ok = cl.converged()
        live = [lib for lib in libs if ok[lib]]
        for lib in libs:
            if not ok[lib]:
                out[lib]["note"] = notes.add(lib, f"{n} processes", cl.why(lib))
        time.sleep(settle)
        for lib in live:
            for p in cl.procs[lib]:
                p.send(op="pause")
        time.sleep(0.5)
        pids = {lib: [p.p.pid for p in cl.procs[lib]] for lib in live}
        c0 = {lib: sum(cpu_seconds(pid) for pid in pids[lib]) for lib in live}
        w0 = time.monotonic()
        sniffer = Sniffer({lib: [p.port for p in cl.procs[lib]] for lib in live})
        wire = sniffer.measure(idle)
        wall = time.monotonic() - w0
        for lib in live:
            c1 = sum(cpu_seconds(pid) for pid in pids[lib])
            out[lib]["cpu_per_node_per_s"] = (c1 - c0[lib]) / n / wall
            out[lib]["rss_per_process"] = statistics.mean(rss_bytes(pid) for pid in pids[lib])
            if wire is not None and sniffer.drops:
                # Some packets went uncounted: the figure would be too low.
                out[lib]["wire_dropped"] = sniffer.drops
            elif wire is not None:
                out[lib]["wire_bytes_per_node_per_s"] = wire[lib] / n / wall
            for p in cl.procs[lib]:
                p.send(op="resume")
        for lib in libs:
            print(f"  {LIBS[lib].name}: {out[lib]}", flush=True)
        # The settle time and the window were the warm-up; the state loops
        # take a moment to report again.
        time.sleep(max(2.0, warmup - settle - idle))
        first = kill_round(cl, live, notes)
        for lib in libs:
            first.setdefault(lib, (None, out[lib].get("note")))
    finally:
        cl.stop()
    return out, first


def kill_round(cl, libs, notes):
    """SIGKILL of the last node of every library's cluster at one moment;
    per library, (the time until every other node counts it failed, or
    None and the note saying why)."""
    victims = {lib: cl.procs[lib][-1] for lib in libs}
    killed = time.monotonic()
    for v in victims.values():
        v.kill()
    deadline = killed + CONVERGE_LIMIT_S
    others = {lib: cl.procs[lib][:-1] for lib in libs}

    def all_failed(lib):
        return all(p.states.get(victims[lib].name) == "failed" for p in others[lib])

    while time.monotonic() < deadline and not all(all_failed(lib) for lib in libs):
        time.sleep(0.02)
    out = {}
    for lib in libs:
        name = victims[lib].name
        times = [next((t for t, m, s in p.log if m == name and s == "failed" and t >= killed), None) for p in others[lib]]
        if all(t is not None for t in times):
            out[lib] = (max(t - killed for t in times), None)
        else:
            missing = sum(1 for t in times if t is None)
            why = cl.why(lib, f"{missing} of {len(times)} peers still counted it live after {CONVERGE_LIMIT_S} s")
            out[lib] = (None, notes.add(lib, "kill test", why))
    return out


def kill_phase(libs, ports, notes, n, warmup, rounds, first):
    detect = {lib: [first[lib]] for lib in libs}
    for _ in range(rounds - 1):
        cl = Clusters(libs, ports, n)
        try:
            ok = cl.converged()
            live = [lib for lib in libs if ok[lib]]
            for lib in libs:
                if not ok[lib]:
                    detect[lib].append((None, notes.add(lib, "kill test", cl.why(lib))))
            time.sleep(warmup)
            for lib, d in kill_round(cl, live, notes).items():
                detect[lib].append(d)
        finally:
            cl.stop()
        print(f"  detections so far: { {LIBS[l].name: [t for t, _ in d] for l, d in detect.items()} }", flush=True)
    return detect


BUSY = 5  # the busy node: neither the seed nor the node killed in the other test


def busy_phase(libs, ports, notes, n, how, seconds, warmup):
    cl = Clusters(libs, ports, n)
    out = {}
    try:
        ok = cl.converged()
        live = [lib for lib in libs if ok[lib]]
        for lib in libs:
            if not ok[lib]:
                out[lib] = {"note": notes.add(lib, f"busy test ({how})", cl.why(lib))}
        time.sleep(warmup)
        t0 = time.monotonic()
        for lib in live:
            cl.procs[lib][BUSY].send(op=how, seconds=seconds)
        for lib in live:
            cl.procs[lib][BUSY].spun.wait(seconds + 60)
        time.sleep(10)  # a failure declared just after the spin still counts
        for lib in live:
            busy = cl.procs[lib][BUSY]
            counts = {"suspect": 0, "failed": 0}
            for p in cl.procs[lib]:
                if p is busy:
                    continue
                for t, m, s in p.log:
                    if m == busy.name and t >= t0 and s in counts:
                        counts[s] += 1
            out[lib] = counts
            if not busy.spun.is_set() or any(p.p.poll() is not None for p in cl.procs[lib]):
                out[lib]["note"] = notes.add(lib, f"busy test ({how})", cl.why(lib, "the busy node never finished"))
    finally:
        cl.stop()
    for lib in libs:
        print(f"  {LIBS[lib].name}: {out.get(lib)}", flush=True)
    return out


def fmt(v, scale=1.0, digits=2):
    if v is None:
        return "n/a"
    return f"{v * scale:.{digits}f}"


def load():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="short windows and fewer runs, to check the bench itself")
    ap.add_argument("--libs", default="vostrel,swim,aiocluster")
    args = ap.parse_args()
    quick = args.quick
    idle = 5 if quick else 60
    settle = 2 if quick else 15
    warmup = 5 if quick else 30
    kills = 1 if quick else 5
    spin_s = 5 if quick else 60
    big = 20 if quick else 50
    libs = []
    for lib in [l for l in args.libs.split(",") if l]:
        if available(lib):
            libs.append(lib)
        else:
            print(f"{lib}: not installed here, skipped")
    if "vostrel" in libs:
        import vostrel

        os.environ[KEY_ENV] = vostrel.generate_key()
    started = datetime.datetime.now().astimezone()
    print(
        f"{started:%Y-%m-%d %H:%M %Z}; {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}); "
        f"CPython {sys.version.split()[0]}; probe/gossip interval {PROBE_INTERVAL} s; loopback; "
        f"load average {load()}",
        flush=True,
    )
    ports = Ports()
    notes = Notes()
    r = {lib: {} for lib in libs}

    print("== 10 nodes in one process", flush=True)
    for lib, v in in_process_phase(libs, ports, notes, 10, "at_once", idle, settle).items():
        r[lib]["in10"] = v
    print(f"== {big} nodes in one process, joining at once", flush=True)
    for lib, v in in_process_phase(libs, ports, notes, big, "at_once", 0, 0).items():
        r[lib]["at_once"] = v
    print(f"== {big} nodes in one process, joining one after another", flush=True)
    for lib, v in in_process_phase(libs, ports, notes, big, "sequential", idle, settle).items():
        r[lib]["seq"] = v
    print("== 10 processes: idle, then the first kill", flush=True)
    proc, first = per_process_phase(libs, ports, notes, 10, idle, settle, warmup)
    for lib in libs:
        r[lib]["proc"] = proc[lib]
    if kills > 1:
        print(f"== 10 processes: kill rounds 2 to {kills}", flush=True)
    detect = kill_phase(libs, ports, notes, 10, warmup, kills, first)
    for lib in libs:
        r[lib]["detect"] = detect[lib]
    for how in ("spin_loop", "spin_thread"):
        print(f"== 10 processes: busy Python ({how}, {spin_s} s)", flush=True)
        for lib, v in busy_phase(libs, ports, notes, 10, how, spin_s, warmup).items():
            r[lib][how] = v

    print()
    print(f"Run of {started:%Y-%m-%d}, {os.cpu_count()} cores; load average at the end {load()}")
    print()
    print("| | " + " | ".join(LIBS[l].name for l in libs) + " |")
    print("|---|" + "---|" * len(libs))

    def line(label, get):
        cells = []
        for lib in libs:
            try:
                cells.append(get(r[lib]))
            except (KeyError, TypeError):
                cells.append("n/a")
        print(f"| {label} | " + " | ".join(cells) + " |")

    def fig(part, key, scale=1.0, digits=2):
        def get(x):
            v = x[part]
            return v["note"] if key not in v else fmt(v[key], scale, digits)

        return get

    def converge(part):
        def get(x):
            v = x[part]
            if "converged_s" not in v:
                return v["note"]
            return f"not within {CONVERGE_LIMIT_S}" if v["converged_s"] is None else fmt(v["converged_s"])

        return get

    line("CPU per node, idle, 10 in one process (ms/s)", fig("in10", "cpu_per_node_per_s", 1e3))
    line(f"CPU per node, idle, {big} in one process (ms/s)", fig("seq", "cpu_per_node_per_s", 1e3))
    line("CPU per node, idle, 10 processes (ms/s)", fig("proc", "cpu_per_node_per_s", 1e3))
    line("RSS per node, 10 in one process (KiB)", fig("in10", "rss_per_node", 1 / 1024, 0))
    line(f"RSS per node, {big} in one process (KiB)", fig("seq", "rss_per_node", 1 / 1024, 0))
    line("RSS per process, 10 processes (MiB)", fig("proc", "rss_per_process", 1 / 2**20, 1))
    line(f"{big} nodes joining at once through one seed: all see all (s)", converge("at_once"))
    line(f"{big} nodes joining one after another: all see all, after the last start (s)", converge("seq"))
    def wire_cell(x):
        v = x["proc"]
        if "wire_dropped" in v:
            return f"not published: the sniffer dropped {v['wire_dropped']} packets"
        return fig("proc", "wire_bytes_per_node_per_s", 1, 0)(x)

    line("wire bytes per node per second, 10 processes", wire_cell)

    def detect_cell(x):
        d = x["detect"]
        ok = [t for t, _ in d if t is not None]
        why = " ".join(note.split(" ", 1)[1] for t, note in d if t is None and note)
        if not ok:
            return f"none of {len(d)} {why}".strip()
        miss = f", {len(d) - len(ok)} missed {why}".rstrip() if len(ok) < len(d) else ""
        return f"{statistics.median(ok):.2f} / {max(ok):.2f}{miss}"

    line(f"SIGKILL to failed at every peer, median / max of {kills} (s)", detect_cell)
    for how, label in (("spin_loop", "in the asyncio loop"), ("spin_thread", "in a second thread")):

        def busy_cell(x, how=how):
            v = x[how]
            if "suspect" not in v or "note" in v:
                return v["note"]
            return f"{v['suspect']} / {v['failed']}"

        line(f"{spin_s} s busy Python {label}: suspicions / failures seen by 9 peers", busy_cell)
    if notes.items:
        print()
        for i, text in enumerate(notes.items, 1):
            print(f"[{i}] {text}")
    if notes.items:
        print(f"\n(children's stderr kept in {LOG_DIR})")
    else:
        shutil.rmtree(LOG_DIR, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--cluster":
        lib, mode, idle, settle = sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
        asyncio.run(cluster_in_process(lib, [int(p) for p in sys.argv[6:]], mode, idle, settle))
    elif len(sys.argv) > 1 and sys.argv[1] == "--node":
        lib, index, port = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        asyncio.run(one_node(lib, index, port, [int(p) for p in sys.argv[5:]]))
    else:
        main()
