"""A typical program on plain threads; checked, never run: no error under either checker."""

import threading
from typing import Optional

import vostrel


def watch(sub: vostrel.EventSub, seen: list[vostrel.Member]) -> None:
    while True:
        ev = sub.next_blocking(timeout=1.0)
        if ev is None:
            return  # the node closed
        if ev is False:
            continue  # nothing within a second
        match ev:
            case ("MemberJoined" | "MemberRecovered", member, _, _, _, _):
                seen.append(member)
            case ("UserMessage", sender, _, _, _, (payload, broadcast)):
                print(sender[0], payload.decode(), broadcast)
            case ("EventsLost", _, _, _, lost, _):
                print("lost", lost)
            case _:
                pass


def by_name(node: vostrel.Node, name: str) -> Optional[vostrel.Member]:
    return node.member(name)


def live(member: vostrel.Member) -> bool:
    state: vostrel.State = member[2]
    return state in (0, 1)


def main() -> None:
    cfg = vostrel.Config.local(bind="127.0.0.1:0")
    node = vostrel.Node.start_blocking(cfg, timeout=5.0)
    seen: list[vostrel.Member] = []
    t = threading.Thread(target=watch, args=(node.events(), seen), daemon=True)
    t.start()
    node.join_blocking(["127.0.0.1:7946"], timeout=3.0)
    node.set_meta_blocking({"zone": "a"})
    node.key_ids()
    m = by_name(node, "other")
    if m is not None and live(m):
        node.send_blocking(m[0], m[5], b"hi", timeout=1.0)
    counters: vostrel.Stats = node.stats()
    print(counters["probes_sent"], counters["decrypt_failures"])
    print(node.shutdown_blocking(2.0))
    t.join()


main()
