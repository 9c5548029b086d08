"""A slow-loris from 100 loopback addresses (127.0.1.1 to 127.0.1.100) against one keyed lan node
while a peer of its cluster sends it user messages too large for a datagram (so each goes over
TCP) and pushes and pulls state with it; with 1 and with 2 runtime workers.

The stalled connections show a header that passes the first-frame check (the cluster's stream
flag and key id) and then send nothing, opened by three processes as fast as the node accepts
them.
Per run: connections opened, the peer's messages sent and received (a send that returned but
never arrived is lost), messages the sender itself reported as dropped (user_queue_overflow),
and the peer's push-pulls and push-pull failures. Each worker count runs in a process of its own
(the runtime's worker count is set once per process).

    python bench/py_slowloris.py [SECONDS [RUNS]]     (default: 20 s, 1 run)

Prints figures; never fails on time.
"""

import base64
import multiprocessing
import socket
import subprocess
import sys
import threading
import time

import vostrel
from vostrel import Config, Node

SIZE = 4096  # past any datagram: sent over a stream


def key_id(key_text):
    from blake3 import blake3  # the test environment's; any BLAKE3 gives the same id

    return blake3(base64.b64decode(key_text)).digest()[:4]


def loris(port, header, stop, opened, t):
    held = []
    k = 0
    while not stop.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.1.%d" % (1 + (3 * k + t) % 100), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(header)
            held.append(s)
            with opened.get_lock():
                opened.value += 1
        except OSError:
            s.close()
        if len(held) > 300:
            held.pop(0).close()
        k += 1
    for s in held:
        s.close()


def one_run(workers, seconds):
    key = vostrel.generate_key()
    cfg = dict(keys=[key], runtime_threads=workers, push_pull_interval=1, rejoin_interval=0)
    r = Node.start_blocking(Config.lan(name="r", bind="127.0.0.1:0", **cfg), timeout=30)
    s = Node.start_blocking(Config.lan(name="s", bind="127.0.0.2:0", seeds=[r.local_addr()], **cfg), timeout=30)
    sub = r.events()
    port = int(r.local_addr().rsplit(":", 1)[1])
    # A frame announcing 1000 bytes, stream and keyed flags, the cluster's key id.
    header = (1000).to_bytes(4, "big") + b"vo\x01\x03" + key_id(key)
    # Processes, not threads: the attack is not to wait for the interpreter lock.
    stop = multiprocessing.Event()
    opened = multiprocessing.Value("q", 0)
    threads = [multiprocessing.Process(target=loris, args=(port, header, stop, opened, t)) for t in range(3)]
    for t in threads:
        t.start()
    got = set()
    done = threading.Event()

    def read():
        while not done.is_set():
            e = sub.next_blocking(timeout=0.5)
            if e is None:
                return
            if e is not False and e[0] == "UserMessage":
                got.add(int.from_bytes(e[5][0][:4], "big"))

    reader = threading.Thread(target=read)
    reader.start()
    sent = 0
    before = s.stats()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            s.send_blocking("r", 0, sent.to_bytes(4, "big") + bytes(SIZE), timeout=10)
            sent += 1
        except Exception as e:  # a send that reports failure is not a silent loss
            print("  send failed: %r" % (e,))
        time.sleep(0.02)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(3)  # the last messages in flight
    done.set()
    reader.join()
    after = s.stats()
    rs = r.stats()
    s.close_blocking(timeout=30)
    r.close_blocking(timeout=30)
    return dict(
        opened=opened.value, sent=sent, received=len(got), lost=sent - len(got),
        overflow=after["user_queue_overflow"] - before["user_queue_overflow"],
        push_pulls=after["push_pulls"] - before["push_pulls"],
        push_pull_failures=after["push_pull_failures"] - before["push_pull_failures"],
        served=rs["push_pulls_served"], seconds=seconds)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        workers, seconds = int(sys.argv[2]), float(sys.argv[3])
        res = one_run(workers, seconds)
        print("  %d workers, %.0f s: %d stalled connections opened; messages sent %d, received %d, "
              "lost %d, reported dropped by the sender %d; push-pulls %d, failed %d (served by the "
              "target %d)" % (workers, res["seconds"], res["opened"], res["sent"], res["received"],
                              res["lost"], res["overflow"], res["push_pulls"],
                              res["push_pull_failures"], res["served"]), flush=True)
        return
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    print("vostrel %s, Python %s: slow-loris from 100 addresses" % (vostrel.__version__, sys.version.split()[0]))
    for workers in (1, 2):
        for _ in range(runs):
            subprocess.run([sys.executable, __file__, "--one", str(workers), str(seconds)], check=True)


if __name__ == "__main__":
    main()
