"""Replica exchange over MPI ranks: which replicas a process holds, and how
the numbers of the others reach it."""

from __future__ import annotations

from typing import Any

__all__ = ["Ranks"]


class Ranks:
    """Which replicas this process holds, and how the numbers of the others
    reach it. Without a communicator every replica is here; under MPI replica
    k lives on rank k mod size, and each step shares only the acceptance rate,
    Tr D^2 and Tr D^4 of every replica, so that every rank makes the same
    exchange decisions and keeps the same books."""

    def __init__(self, comm: Any, rungs: int) -> None:
        self.comm = comm
        self.rank: int = 0 if comm is None else int(comm.Get_rank())
        self.size: int = 1 if comm is None else int(comm.Get_size())
        self.local = [k for k in range(rungs) if k % self.size == self.rank]

    def share(self, values: dict[int, tuple[float, ...]]) -> dict[int, tuple[float, ...]]:
        if self.comm is None:
            return values
        merged: dict[int, tuple[float, ...]] = {}
        for part in self.comm.allgather(values):
            merged.update(part)
        return merged

    def collect(self, values: dict[Any, Any]) -> dict[Any, Any]:
        """Everyone's entries (on every rank)."""
        return self.share(values) if self.comm is not None else values
