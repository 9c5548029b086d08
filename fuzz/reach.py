"""Per handler, the edges a fuzz target reaches from its seeds.

    python3 fuzz/reach.py TARGET SEED_DIR...

Runs TARGET (a libFuzzer binary) once over every seed, without mutating,
with libFuzzer's -print_coverage, and prints for each input handler of that
target the edges reached out of the edges it has (summed over the functions
of that name: overloads, and the lambdas inside it). Edges are libFuzzer's,
sanitizer checks included, so no handler reaches all of its own. Exits 1
when a handler is reached nowhere or no longer exists, so that a seed set or
a handler list that stopped matching the code is seen, not assumed.
"""

import os
import re
import subprocess
import sys

# The handlers whose reach is checked, per target. A name matches every
# function whose qualified name starts with it followed by "(".
HANDLERS = {
    "fuzz_engine": [
        "vostrel_core::Node::handle_datagram",
        "vostrel_core::Node::dispatch_datagram",
        "vostrel_core::Node::handle_stream",
        "vostrel_core::Node::dispatch_inbound_frame",
        "vostrel_core::Node::dispatch_outbound_frame",
        "vostrel_core::Node::on_ping",
        "vostrel_core::Node::on_indirect_ping",
        "vostrel_core::Node::on_ack",
        "vostrel_core::Node::on_nack",
        "vostrel_core::Node::on_stream_ping",
        "vostrel_core::Node::relay_timers",
        # on_alive is always inlined into the dispatch; the Alive handler
        # proper is alive_news.
        "vostrel_core::Node::alive_news",
        "vostrel_core::Node::on_suspect",
        "vostrel_core::Node::on_dead",
        "vostrel_core::Node::about_self",
        "vostrel_core::Node::merge",
        "vostrel_core::Node::merge_suspect_record",
        "vostrel_core::Node::send_state",
        "vostrel_core::Node::seed_done",
        "vostrel_core::Node::settle_unanswered",
        "vostrel_core::Node::on_user",
        "vostrel_core::Node::send_user",
        "vostrel_core::Node::open_user_stream",
        "vostrel_core::Node::user_stream_ended",
    ],
    "fuzz_intake": [
        "vostrel_net::conn::Intake::push",
        "vostrel_net::conn::Ledger::take",
        "vostrel_net::conn::Ledger::keep",
        "vostrel_net::conn::Ledger::release",
    ],
    "fuzz_payload_keep": [
        "vostrel_proto::message::Payload::parse",
        "vostrel_proto::message::Messages::next",
    ],
    "fuzz_packet": [
        "vostrel_proto::packet::HeaderCheck::check",
        "vostrel_proto::packet::Codec::open",
        "vostrel_core::replay::Replay::check",
    ],
}

LINE = re.compile(r"^(?:UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) (.*)$")


def reach(target, seed_dirs):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    out = subprocess.run(
        [target, "-runs=0", "-print_coverage=1", *seed_dirs],
        capture_output=True, text=True, env=env, check=False,
    )
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-4000:])
        raise SystemExit(f"{target} failed on its seeds (exit {out.returncode})")
    funcs = []
    total = None
    for line in out.stderr.splitlines():
        m = LINE.match(line)
        if m:
            funcs.append((int(m.group(1)), int(m.group(2)), m.group(3)))
        elif "INITED cov:" in line:
            total = line
    return funcs, total


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    target, seed_dirs = sys.argv[1], sys.argv[2:]
    name = os.path.basename(target)
    seeds = sum(len(os.listdir(d)) for d in seed_dirs if os.path.isdir(d))
    funcs, total = reach(target, seed_dirs)
    cov = re.search(r"cov: (\d+)", total or "")
    print(f"{name}: {seeds} seeds, {cov.group(1) if cov else '?'} edges reached in all")
    failed = []
    for handler in HANDLERS.get(name, []):
        hit = [(r, t) for r, t, f in funcs if f.startswith(handler + "(")]
        reached = sum(r for r, _ in hit)
        edges = sum(t for _, t in hit)
        short = handler.rsplit("::", 2)
        label = "::".join(short[-2:])
        if not hit:
            print(f"  {label:<34} not found")
            failed.append(label)
            continue
        print(f"  {label:<34} {reached:>4} of {edges}")
        if reached == 0:
            failed.append(label)
    if failed:
        print(f"{name}: not reached from the seeds: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
