"""Ctrl-C pressed part way through a run, for the tests of stopping and resuming.

Both helpers raise SIGINT in the test's own process, which the run's handler
turns into a request to stop at its next safe point (the conftest gives every
test Python's own handler, whatever started the test run).
"""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Callable, Iterator
from typing import Any

import pytest


def ctrl_c_at_measurement(index: int) -> Callable[[int, Any], None]:
    """A ``callback`` of ``mvl.run_chain`` that presses Ctrl-C after measurement ``index`` (from 0)."""

    def press_ctrl_c(measurement: int, values: Any) -> None:
        if measurement == index:
            signal.raise_signal(signal.SIGINT)

    return press_ctrl_c


@contextlib.contextmanager
def ctrl_c_at_call(owner: type, method: str, call: int) -> Iterator[None]:
    """Within the block, the ``call``-th call (from 1) of ``owner.method`` presses Ctrl-C first and then
    runs as usual; the method is put back when the block ends (``call = 0``: it never presses)."""
    original, calls = getattr(owner, method), []

    def press_ctrl_c_once(*args: Any, **kwargs: Any) -> Any:
        calls.append(1)
        if len(calls) == call:
            signal.raise_signal(signal.SIGINT)
        return original(*args, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(owner, method, press_ctrl_c_once)
        yield
