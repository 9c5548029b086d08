"""The README's logging recipes; checked, never run: no error under either checker."""

import asyncio
import logging
import threading

import vostrel


def forward(records: list[tuple[int, str, str]]) -> None:
    for level, target, message in records:
        logging.getLogger("vostrel." + target.replace("::", ".")).log(level, message)


async def forward_logs() -> None:
    vostrel.route_to_python(logging.INFO)
    while True:
        await vostrel.wait_logs()
        records, dropped = vostrel.drain_logs()
        forward(records)
        if dropped:
            logging.getLogger("vostrel").warning("%d log records dropped", dropped)


def forward_logs_blocking(stop: threading.Event) -> None:
    vostrel.route_to_python(logging.INFO)
    while not stop.is_set():
        if vostrel.wait_logs_blocking(0.5):
            forward(vostrel.drain_logs()[0])


async def main() -> None:
    node = await vostrel.Node.start(vostrel.Config.local(bind="127.0.0.1:0"))
    task = asyncio.ensure_future(forward_logs())
    stop = threading.Event()
    threading.Thread(target=forward_logs_blocking, args=(stop,), daemon=True).start()
    await node.close()
    stop.set()
    task.cancel()


asyncio.run(main())
