"""A thousand nodes in one process: the start, convergence, idle CPU and memory.

One process starts N nodes (default 1000), keyed `lan`, each on its own 127.x address, in
concurrent waves of 8 through one seed, with 1 and with 4 runtime workers (a child process per
worker count: the count is fixed once per process). Beside it, optionally, CPU hogs (`--hogs K`
per core) load the machine. Each run prints

- the seconds each hundred nodes took to start, and their ratio to the first hundred's;
- the seconds from the last start until every node sees all N alive (the convergence), and
  the suspicions, failed probes and failed push-pulls of all nodes by then;
- the idle CPU of the whole process per node per second, measured over a quiet window after
  convergence;
- the RSS per node (the process's growth over a process that started no node), and, from a
  second run at a smaller N (`--small`), the cost of one member in one node's state.

Prints figures; never fails on time. Only loopback addresses are used.
"""

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import time

WAVE = 8
CONVERGE_LIMIT = 400.0  # seconds after the last start
QUIET_WINDOW = 10.0


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def addr_of(i):
    # 127.0.0.0/8 beyond 127.0.0.1: one address per node.
    i += 2
    return "127.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


def totals(nodes):
    keys = ("suspicions", "probes_failed", "push_pull_failures", "refutations")
    t = dict.fromkeys(keys, 0)
    for nd in nodes:
        s = nd.stats()
        for k in keys:
            t[k] += s[k]
    return t


def child(args):
    from vostrel import Config, Node, generate_key

    key = generate_key()
    base_rss = rss_kib()
    fields = dict(keys=[key], runtime_threads=args.workers, cluster="bench-start")

    def cfg(i, seeds):
        return Config.lan(name="n%04d" % i, bind="%s:%d" % (addr_of(i), args.port), seeds=seeds, **fields)

    async def start_all():
        seed = await Node.start(cfg(0, []))
        seeds = [seed.local_addr()]
        nodes = [seed]
        began = time.perf_counter()
        marks = []
        i = 1
        while i < args.n:
            wave = [Node.start(cfg(j, seeds)) for j in range(i, min(i + WAVE, args.n))]
            nodes.extend(await asyncio.gather(*wave))
            i += len(wave)
            while len(marks) < len(nodes) // 100:
                marks.append(time.perf_counter() - began)
                t = totals(nodes)
                sys.stderr.write("  (%d started after %.1f s: %d suspicions, %d failed probes, %d failed push-pulls, "
                                 "%d refutations so far)\n" % (len(nodes), marks[-1], t["suspicions"],
                                                                t["probes_failed"], t["push_pull_failures"],
                                                                t["refutations"]))
        total = time.perf_counter() - began
        return nodes, marks, total

    nodes, marks, total = asyncio.run(start_all())
    last_start = time.perf_counter()

    def alive_count(node):
        return sum(1 for m in node.members() if m[2] == 0)

    # Nodes are looked at in turn, the first short one alone each half second:
    # reading every node's thousand members twice a second would load the
    # machine the nodes run on.
    pending = list(nodes)
    worst = args.n
    shown = last_start
    while pending and time.perf_counter() - last_start < CONVERGE_LIMIT:
        while pending and alive_count(pending[0]) == args.n:
            pending.pop(0)
        if pending:
            if time.perf_counter() - shown > 10:
                shown = time.perf_counter()
                worst = min(alive_count(nd) for nd in pending[:50])
                t = totals(nodes)
                sys.stderr.write("  (%.0f s after the last start: %d nodes not yet seen converged, one sees %d alive; "
                                 "%d suspicions, %d failed probes, %d failed push-pulls, %d refutations)\n"
                                 % (shown - last_start, len(pending), worst, t["suspicions"], t["probes_failed"],
                                    t["push_pull_failures"], t["refutations"]))
            time.sleep(0.5)
    converged = None if pending else time.perf_counter() - last_start
    if pending:
        worst = min(alive_count(nd) for nd in pending[:50])
    # Once every node saw all, a last look at all of them.
    if converged is not None and any(alive_count(nd) != args.n for nd in nodes):
        converged = None

    at_converge = totals(nodes)
    time.sleep(args.settle)
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    time.sleep(QUIET_WINDOW)
    cpu1, t1 = cpu_seconds(), time.perf_counter()
    idle_ms = (cpu1 - cpu0) / (t1 - t0) / args.n * 1e3
    rss = rss_kib() - base_rss
    # What of it is free memory the allocator keeps: glibc returns the free
    # pages of its heaps to the system on request.
    import ctypes
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    rss_trimmed = rss_kib() - base_rss
    end = totals(nodes)
    out = dict(n=args.n, workers=args.workers, marks=marks, total=total, converged=converged,
               pending=len(pending), worst=worst, at_converge=at_converge, end=end,
               idle_ms=idle_ms, rss_per_node=rss / args.n, rss_trimmed_per_node=rss_trimmed / args.n)
    print("RESULT " + json.dumps(out), flush=True)
    for nd in nodes:
        nd.close_blocking(timeout=10)


HOG = "import time\nend = time.monotonic() + %f\nwhile time.monotonic() < end: pass\n"


def run_child(n, workers, hogs, settle, port):
    hog_procs = []
    if hogs:
        limit = CONVERGE_LIMIT + 600
        hog_procs = [subprocess.Popen([sys.executable, "-c", HOG % limit]) for _ in range(hogs)]
    try:
        p = subprocess.run([sys.executable, __file__, "--child", "--n", str(n), "--workers", str(workers),
                            "--settle", str(settle), "--port", str(port)], stdout=subprocess.PIPE, text=True,
                           timeout=CONVERGE_LIMIT + 900)
    finally:
        for h in hog_procs:
            h.kill()
        for h in hog_procs:
            h.wait()
    for line in p.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    sys.stderr.write(p.stdout)
    raise SystemExit("the child printed no result (exit %s)" % p.returncode)


def show(r, load):
    marks = r["marks"]
    per_hundred = [b - a for a, b in zip([0.0] + marks, marks)]
    first = per_hundred[0] if per_hundred else float("nan")
    print("N = %d, %d worker(s)%s: start %.2f s in all" % (r["n"], r["workers"], load, r["total"]))
    print("  seconds per hundred: " + " ".join("%.2f" % s for s in per_hundred))
    if per_hundred:
        print("  worst hundred / first hundred: %.1fx" % (max(per_hundred) / first))
    if r["converged"] is None:
        print("  NOT converged within %.0f s of the last start: %d nodes short, one saw %d alive"
              % (CONVERGE_LIMIT, r["pending"], r["worst"]))
    else:
        print("  converged %.2f s after the last start" % r["converged"])
    c, e = r["at_converge"], r["end"]
    print("  by convergence: %d suspicions, %d failed probes, %d failed push-pulls, %d refutations"
          % (c["suspicions"], c["probes_failed"], c["push_pull_failures"], c["refutations"]))
    print("  at the end:     %d suspicions, %d failed probes, %d failed push-pulls, %d refutations"
          % (e["suspicions"], e["probes_failed"], e["push_pull_failures"], e["refutations"]))
    print("  idle: %.4f ms CPU per node per second; RSS %.0f KiB per node (%.0f KiB once the allocator "
          "returned its free pages)" % (r["idle_ms"], r["rss_per_node"], r["rss_trimmed_per_node"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--workers", type=int, nargs="*", default=[1, 4])
    ap.add_argument("--hogs", type=int, default=0, help="CPU hogs per core beside the nodes")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--small", type=int, default=100, help="the smaller N of the per-member cost (0: none)")
    ap.add_argument("--port", type=int, default=7946, help="the port every node binds on its address")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds between convergence and the idle window")
    args = ap.parse_args()
    if args.child:
        args.workers = args.workers[0]
        child(args)
        return
    import vostrel

    cores = len(os.sched_getaffinity(0)) or 1
    hogs = args.hogs * cores
    load = ", %d CPU hogs on %d cores" % (hogs, cores) if hogs else ""
    print("vostrel %s, Python %s" % (vostrel.__version__, sys.version.split()[0]))
    for w in args.workers:
        big = []
        for _ in range(args.runs):
            r = run_child(args.n, w, hogs, args.settle, args.port)
            show(r, load)
            big.append(r)
        if args.small and args.small < args.n:
            s = run_child(args.small, w, hogs, args.settle, args.port)
            show(s, load)
            per_member = ((big[0]["rss_per_node"] - s["rss_per_node"]) / (args.n - args.small))
            print("  per member in one node's state: %.3f KiB (RSS per node at N = %d against N = %d)"
                  % (per_member, args.n, args.small))


if __name__ == "__main__":
    main()
