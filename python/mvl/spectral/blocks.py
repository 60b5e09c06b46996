"""Block sums of per-measurement vectors, for jackknife errors of a stream.

A spectral observable that is a vector per measurement (a histogram, the
heat-kernel sums on a grid of t) cannot keep its whole history cheaply, but
the jackknife needs only sums over blocks of consecutive measurements.
:class:`BlockedSums` keeps such sums with a bounded number of blocks: when
the blocks fill up, neighbours are merged and the block length doubles, so
the blocks are always of equal length (a power of two). Alongside, a few
scalars per measurement (monitors such as Tr D^2) are kept in full, so that
the Gamma method can measure the autocorrelation time and the jackknife can
use bins several tau_int long.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .. import analysis

__all__ = ["BlockedSums", "JackknifeResult"]

# The number of stored blocks stays between MAX_BLOCKS / 2 and MAX_BLOCKS.
MAX_BLOCKS = 1024


@dataclass(frozen=True)
class JackknifeResult:
    """Value and error arrays of a jackknife, with the bin length in measurements."""

    value: npt.NDArray[np.float64]
    error: npt.NDArray[np.float64]
    bin_size: int


class BlockedSums:
    """Sums of per-measurement vectors over blocks of equal length.

    ``add(vector, monitors)`` records one measurement: ``vector`` of shape
    ``shape`` and a 1-d array of scalar monitors. :meth:`jackknife` gives
    value and error of any function of the means from bins of whole blocks
    (a trailing incomplete block is left out); the bin length is the
    smallest multiple of the block length that reaches four times the
    largest tau_int of the monitors (see :func:`mvl.analysis.default_bin_size`).
    ``transform(func)`` applies a linear map to every stored sum, for
    estimators that change the reference of their vectors on the way.
    """

    def __init__(self, shape: tuple[int, ...]) -> None:
        self.shape = shape
        self.block_size = 1
        self._blocks = np.zeros((MAX_BLOCKS, *shape))
        self._num_blocks = 0
        self._partial = np.zeros(shape)
        self._in_partial = 0
        self._monitors: list[npt.NDArray[np.float64]] = []

    @property
    def measurements(self) -> int:
        return len(self._monitors)

    def add(self, vector: npt.NDArray[np.float64], monitors: npt.ArrayLike) -> None:
        self._partial += vector
        self._in_partial += 1
        self._monitors.append(np.atleast_1d(np.asarray(monitors, dtype=np.float64)))
        if self._in_partial < self.block_size:
            return
        if self._num_blocks == MAX_BLOCKS:
            half = MAX_BLOCKS // 2
            self._blocks[:half] = self._blocks[0::2] + self._blocks[1::2]
            self._blocks[half:] = 0.0
            self._num_blocks = half
            self.block_size *= 2
            if self._in_partial < self.block_size:
                return
        self._blocks[self._num_blocks] = self._partial
        self._num_blocks += 1
        self._partial = np.zeros(self.shape)
        self._in_partial = 0

    def transform(self, func: Callable[[npt.NDArray[np.float64]], npt.NDArray[np.float64]]) -> None:
        """Replace every stored sum s by func(s); func must be linear (it maps sums to sums)."""
        if self._num_blocks:
            self._blocks[: self._num_blocks] = func(self._blocks[: self._num_blocks])
        self._partial = func(self._partial[np.newaxis])[0]

    def jackknife(self, func: Callable[[npt.NDArray[np.float64]], npt.ArrayLike]) -> JackknifeResult:
        """Jackknife of ``func`` of the means; errors are NaN with fewer than 2 bins."""
        blocks = self._blocks[: self._num_blocks]
        if self._num_blocks < 2:
            total = blocks.sum(axis=0) if self._num_blocks else self._partial
            count = self._num_blocks * self.block_size or self._in_partial
            if count == 0:
                raise ValueError("no measurements were added")
            value = np.asarray(func(total / count), dtype=np.float64)
            return JackknifeResult(value, np.full(value.shape, np.nan), count)
        wanted = analysis.default_bin_size(np.array(self._monitors[: self._num_blocks * self.block_size]))
        per_bin = min(-(-wanted // self.block_size), self._num_blocks // 2)
        num_bins = self._num_blocks // per_bin
        bins = blocks[: num_bins * per_bin].reshape(num_bins, per_bin, *self.shape).sum(axis=1)
        bin_size = per_bin * self.block_size
        value, error = analysis.jackknife_bins(func, bins, bin_size)
        return JackknifeResult(value, error, bin_size)
