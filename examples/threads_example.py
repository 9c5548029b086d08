"""Two nodes driven from plain threads with the blocking twins."""

import threading

import vostrel

a = vostrel.Node.start_blocking(vostrel.Config.local(name="a", bind="127.0.0.1:0"), timeout=10)
inbox = a.events()


def reader():
    # next_blocking releases the GIL while it waits; False means the time ran out.
    while (event := inbox.next_blocking(timeout=10)) not in (None, False):
        if event[0] == "UserMessage":
            print(f"a got {event[5][0]!r} from {event[1][0]}")
            return


t = threading.Thread(target=reader)
t.start()

cfg = vostrel.Config.local(name="b", bind="127.0.0.1:0", seeds=[a.local_addr()])
b = vostrel.Node.start_blocking(cfg, timeout=10)
b.send_blocking("a", 0, b"hello from a thread", timeout=5)
t.join()

print("b sees", [m[0] for m in b.members()])
b.shutdown_blocking(2.0)
a.close_blocking()
