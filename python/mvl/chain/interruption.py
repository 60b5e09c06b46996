"""Ctrl-C during a run: a request to stop at the next safe point, not an exception."""

from __future__ import annotations

import signal
import threading
import types
from typing import Any

__all__ = ["StopRequest"]


class StopRequest:
    """Turns the first Ctrl-C of a run into a request to stop between chunks.

    The request is a flag that the run loop reads after every sampler call.
    The previous handler is put back as soon as the flag is set, so a second
    Ctrl-C interrupts at once. Outside the main thread, or when SIGINT is
    ignored or handled outside Python, nothing is installed.
    """

    def __init__(self) -> None:
        self.requested = False
        self._previous: Any = None

    def __enter__(self) -> StopRequest:
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if previous is not None and previous is not signal.SIG_IGN:
                self._previous = previous
                signal.signal(signal.SIGINT, self._handle)
        return self

    def _handle(self, signum: int, frame: types.FrameType | None) -> None:
        self.requested = True
        signal.signal(signal.SIGINT, self._previous)

    def agreed(self, comm: Any) -> bool:
        """Whether the run stops here: under MPI, whether any rank of ``comm``
        was asked to, the same answer on every rank so that all leave their
        loop after the same sweep (a collective, every rank must call it).

        A Ctrl-C that arrives while the ranks gather is kept for the next
        call, never overwritten by this one's answer."""
        if comm is None:
            return self.requested
        agreed = any(comm.allgather(self.requested))
        if agreed:
            self.requested = True
        return agreed

    def __exit__(self, *exc: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
