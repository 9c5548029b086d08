"""The future that EventSub.next() resolves."""

import asyncio

# What the subscription is told, through the future's `_handoff`. READ: result()
# is called; ASKED: exception() or cancelled() is. Both answer whether the event
# went back to the subscription.
WAITING, RESUMED, THROWN, READ, ASKED = 0, 1, 2, 3, 4

_plain_await = asyncio.Future.__await__


class EventFuture(asyncio.Future):
    """An asyncio future whose event is read only when a coroutine awaiting it
    resumes with it. A time limit cancels its task after the result is set
    but before the task runs again: the cancellation thrown in here gives the
    event back to the subscription instead of losing it with the task, and
    from then on the future answers as a cancelled one, so that the event has
    one reader only. Results read without awaiting (callbacks, gather,
    result()) are taken when they are set, or when they are read while a
    coroutine awaits. `_handoff` is None when the event was the reader's at
    once."""

    __slots__ = ("_handoff",)

    def __await__(self):
        if self._handoff is None:  # the reader's already: nothing to tell
            return _plain_await(self)
        return self._telling()

    __iter__ = __await__

    def _telling(self):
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

    def result(self):
        h = self._handoff
        if h is not None and h(READ):
            raise asyncio.CancelledError
        return super().result()

    def exception(self):
        h = self._handoff
        if h is not None and h(ASKED):
            raise asyncio.CancelledError
        return super().exception()

    def cancelled(self):
        if super().cancelled():
            return True
        h = self._handoff
        return h is not None and h(ASKED)
