"""Large sends that find no room behind a member's stream wait for it: no send
reports success for a message that was not put on its way."""

import threading
import time

from conftest import wait_until


def test_concurrent_large_sends_are_received_or_counted_lost(pair):
    a, b = pair
    payload = b"p" * 65536
    ok = [0] * 4
    timed_out = [0] * 4
    until = time.monotonic() + 3

    def send(i):
        while time.monotonic() < until:
            try:
                a.send_blocking("b", 0, payload, timeout=1)
                ok[i] += 1
            except TimeoutError:
                timed_out[i] += 1

    threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent = sum(ok)
    assert sent > 0
    # Each success is received, or counted as lost once it was on its way;
    # a send that timed out while waiting for room was never sent.
    wait_until(
        lambda: b.stats()["user_messages_received"] + a.stats()["user_messages_dropped"] == sent,
        timeout=30,
    )
    assert a.stats()["user_queue_overflow"] == 0
    assert b.stats()["user_messages_received"] <= sent
