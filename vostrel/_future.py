"""The future that EventSub.next() resolves."""

import asyncio

# What the subscription is told, through the future's `_handoff`.
WAITING, RESUMED, THROWN = 0, 1, 2


class EventFuture(asyncio.Future):
    """An asyncio future whose event is read only when a coroutine awaiting it
    resumes with it. A time limit cancels its task after the result is set
    but before the task runs again: the cancellation thrown in here gives the
    event back to the subscription instead of losing it with the task.
    Results read without awaiting (callbacks, gather, result()) are taken
    when they are set."""

    __slots__ = ("_handoff",)

    def __await__(self):
        if not self.done():
            self._handoff(WAITING)
            self._asyncio_future_blocking = True
            try:
                yield self
            except BaseException:
                self._handoff(THROWN)
                raise
            self._handoff(RESUMED)
        if not self.done():
            raise RuntimeError("await wasn't used with future")
        return self.result()

    __iter__ = __await__
