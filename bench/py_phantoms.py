"""Crash detection after a flood of names nobody answers for.

Ten keyed lan nodes, one process each, on 127.0.0.1, taking datagrams of up to 64 KiB so that
one holds the whole flood. Once they all list each other, a holder of
the cluster key hands node 0 either one datagram of 1024 Alives or a push-pull state of 8192
records, all for names at loopback addresses where nothing listens; some seconds later one
member is killed with SIGKILL. Each figure is the time from the kill until the last survivor
lists the killed member as dead, printed beside the same run's figure without the flood and
their ratio. Prints figures; never fails on time.

  python bench/py_phantoms.py [ROUNDS]
"""

import base64
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import vostrel

# The wire's writers, shared with the golden packets and the hostile-input tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
from gen_packet_vectors import keyed_packet, length_prefixed, varint  # noqa: E402

NODES = 10
SETTLE = 5.0  # seconds between a full view and the flood
DELAY = 30.0  # seconds between the flood and the kill: long enough for the names to reach every node
LIMIT = 180.0  # seconds a death may take before the run gives up on it
LABEL = b"default"

# One process per node: it prints its address, then every half second how many members it
# lists as live and in all and its health score, and, once, the moment
# (CLOCK_MONOTONIC, shared by every process here) it first lists the victim as dead. Stdin
# closing ends it. The victim's state is polled rather than read from events, which a flood
# of joins can overrun.
CHILD = r"""
import sys, threading, time
from vostrel import Config, Node
name, seed, key, victim = sys.argv[1:5]
cfg = Config.lan(name=name, bind="127.0.0.1:0", keys=[key], seeds=[seed] if seed != "-" else [],
                 udp_max_payload=65507)
node = Node.start_blocking(cfg, timeout=30)
print("addr", node.local_addr(), flush=True)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
dead = False
last = 0.0
while not stop.wait(0.02):
    now = time.monotonic()
    if not dead:
        m = node.member(victim)
        if m is not None and m[2] == 2:
            dead = True
            print("dead", now, flush=True)
    if now - last >= 0.5:
        last = now
        ms = node.members()
        print("view", sum(m[2] in (0, 1) for m in ms), len(ms), node.stats()["local_health"], flush=True)
node.close_blocking(timeout=10)
"""


def alive_body(name, host, port, epoch):
    return (struct.pack(">I", 1) + length_prefixed(name.encode()) + b"\x04" + socket.inet_aton(host) + struct.pack(">H", port)
            + length_prefixed(b"") + b"\x01\x01" + struct.pack(">Q", epoch))


def phantom(i):
    # Loopback addresses where nothing listens.
    return alive_body("phantom-%d" % i, "127.0.%d.%d" % (100 + (i >> 8), i & 255), 9, 12345)


def seal(messages, key, stamp_ms, stream=False):
    payload = varint(len(messages)) + b"".join(messages)
    return keyed_packet(LABEL, stream, key, struct.pack(">Q", stamp_ms) + os.urandom(16), payload)


class Member:
    def __init__(self, name, seed, key, victim):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, name, seed, key, victim],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addr = None
        self.view = 0
        self.listed = 0
        self.health = 0
        self.dead_at = None
        self.ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            word = line.split()
            if word[0] == "addr":
                self.addr = word[1]
                self.ready.set()
            elif word[0] == "view":
                self.view, self.listed, self.health = int(word[1]), int(word[2]), int(word[3])
            elif word[0] == "dead":
                self.dead_at = float(word[1])

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def one_run(flood):
    """Seconds from the kill to the last survivor's death of the victim (None: not within
    LIMIT), the highest health score at the kill, and the most members a survivor listed
    as live and in all at the kill."""
    key_text = vostrel.generate_key()
    key = base64.b64decode(key_text)
    victim = "node-%d" % (NODES - 1)
    # The cluster clock starts with the first node's engine, after this.
    clock0 = time.monotonic()
    members = [Member("node-0", "-", key_text, victim)]
    try:
        members[0].ready.wait(30)
        members += [Member("node-%d" % i, members[0].addr, key_text, victim) for i in range(1, NODES)]
        if not wait(lambda: all(m.view == NODES for m in members), 60):
            raise RuntimeError("no full view")
        time.sleep(SETTLE)
        stamp = int((time.monotonic() - clock0) * 1000)
        host, port = members[0].addr.rsplit(":", 1)
        if flood == "datagram":
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.sendto(seal([bytes([5]) + length_prefixed(phantom(i)) for i in range(1024)], key, stamp), (host, int(port)))
            u.close()
        elif flood == "push-pull":
            records = b"".join(length_prefixed(b"\x00" + phantom(i)) for i in range(8192))
            packet = seal([bytes([8]) + length_prefixed(b"\x00" + varint(8192) + records)], key, stamp, stream=True)
            s = socket.create_connection((host, int(port)), timeout=10)
            s.sendall(struct.pack(">I", len(packet)) + packet)
            s.shutdown(socket.SHUT_WR)
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
            s.close()
        time.sleep(DELAY)
        health = max(m.health for m in members[:-1])
        live, listed = max(m.view for m in members[:-1]), max(m.listed for m in members[:-1])
        t0 = time.monotonic()
        os.kill(members[-1].proc.pid, signal.SIGKILL)
        survivors = members[:-1]
        if not wait(lambda: all(m.dead_at is not None for m in survivors), LIMIT):
            return None, health, live, listed
        return max(m.dead_at for m in survivors) - t0, health, live, listed
    finally:
        for m in members:
            m.stop()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print("vostrel %s, Python %s, %d keyed lan nodes on 127.0.0.1, %d cores, load %s"
          % (vostrel.__version__, sys.version.split()[0], NODES, os.cpu_count(),
             " ".join(open("/proc/loadavg").read().split()[:3])))
    for r in range(rounds):
        base, base_health, _, _ = one_run(None)
        print("round %d: %-24s last death %6.2f s                           (health at the kill %d)"
              % (r + 1, "no flood", base if base is not None else float("nan"), base_health))
        for flood, what in (("datagram", "1024 names, one datagram"), ("push-pull", "8192 names, push-pull")):
            t, health, live, listed = one_run(flood)
            shown = "%6.2f s" % t if t is not None else "none within %.0f s" % LIMIT
            ratio = "%5.2fx the run without" % (t / base) if t is not None and base else "-"
            print("round %d: %-24s last death %s   %s   (health at the kill %d; %d live of %d listed)"
                  % (r + 1, what, shown, ratio, health, live, listed))


if __name__ == "__main__":
    main()
