"""The heat kernel of a multicanonical run: measured per walker, reweighted to
any g2, and split by phase.

Each measurement records, on the run's grid of t, the three sums

    S_r(t) = Tr D^{2r} e^{-t D^2},  r = 0, 1, 2,

i.e. K(t), -K'(t) and K''(t) of the walker's operator: exactly from its
eigenvalues, or as the mean of a few stochastic Lanczos probes
(:func:`mvl.spectral.stochastic.heat_kernel_probe_samples`), whose scatter
then enters the jackknife with the ensemble's. Reweighting is linear in each
measurement, so <S_r>_g2 are canonical averages like any other, and

    d_s = 2 t <S_1>/<S_0>,  v_s = 2 t^2 (<S_2>/<S_0> - (<S_1>/<S_0>)^2)

follow from them with the formula of the chains' spectra
(:func:`mvl.spectral.accumulators.dimension_and_variance`): ratios of the
canonical means, as for a canonical ensemble, not averages of ratios.

A phase is a set of measurements, those with Tr D^2 on one side of the
valley of P(Tr D^2) at the equal-height point; its average at g2 is the
canonical one restricted to the phase and normalised within it,

    <A>_phase = sum_{n in phase} w_n A_n / sum_{n in phase} w_n,

the canonical average of the ensemble conditioned to that side.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from ..analysis import Estimate
from ..spectral.accumulators import HeatKernelCurve, dimension_and_variance, heat_kernel_sums
from ..spectral.stochastic import heat_kernel_probe_samples
from .canonical import MIN_UNITS, Coexistence, Samples, TunnellingWarning, Units, _replica_sums, _spread

__all__ = ["DEFAULT_PROBES", "EXACT_SIDE_LIMIT", "PhaseHeatKernels", "ReweightedHeatKernel"]

Array = npt.NDArray[np.float64]

#: Operators of side d N^2 up to this are measured from their eigenvalues by
#: default, larger ones by stochastic probes.
EXACT_SIDE_LIMIT = 256
#: Stochastic probes per walker and measurement by default, beyond EXACT_SIDE_LIMIT.
DEFAULT_PROBES = 2
# The three sums S_0, S_1, S_2 measured at every t.
SUMS = 3


def resolve_probes(p: int, q: int, dim: int, probes: int | None) -> int:
    """The probes of each measurement: 0 for exact eigenvalues (the default up
    to a side d N^2 of EXACT_SIDE_LIMIT), else the stochastic probes."""
    if probes is not None:
        return probes
    side = 2 ** ((p + q) // 2) * dim * dim
    return 0 if side <= EXACT_SIDE_LIMIT else DEFAULT_PROBES


def measure(dirac: _mvl.DiracOperator, t: Array, probes: int, key: tuple[int, ...]) -> Array:
    """S_0, S_1, S_2 of one operator on the grid t, shape (3, T): exact with
    ``probes`` = 0, else the mean of that many probes drawn from the generator
    seeded with ``key`` (so that a measurement depends on nothing but its key)."""
    if probes == 0:
        return heat_kernel_sums(np.square(_engine.eigenvalues(dirac)[:, 0]), t)
    samples = heat_kernel_probe_samples(dirac, t, np.random.default_rng(list(key)), probes=probes)
    means: Array = samples.values.mean(axis=0)
    return means


@dataclass(frozen=True)
class ReweightedHeatKernel:
    r"""The heat kernel of a multicanonical run reweighted to one g2.

    What :meth:`MulticanonicalResult.reweighted_heat_kernel` returns, and
    each phase of :class:`PhaseHeatKernels`. Every error is a jackknife over
    ``units`` units of measurements (:meth:`MulticanonicalResult.units`),
    each replica reweighted on its own, so it holds the error of the weights.

    Parameters
    ----------
    g2 : float
        The coupling reweighted to.
    phase : str
        "all" (every measurement), or "ordered" / "disordered" (the
        measurements of that phase only, normalised within it; see
        :class:`PhaseHeatKernels`).
    t : numpy.ndarray
        The grid of t.
    heat_kernel, heat_kernel_error : numpy.ndarray
        The mean <K(t)>_g2 on the grid ``t``, with its error.
    spectral_dimension, spectral_variance : HeatKernelCurve
        The curves d_s(t) and v_s(t), as :func:`mvl.spectral_dimension` and
        :func:`mvl.spectral_variance` define them (no plateau is searched;
        their ``measurements`` are those of the phase, their ``bin_size`` the
        jackknife's block length).
    probability : mvl.Estimate
        The canonical probability of the phase at g2 (exactly 1 for "all").
    units : int
        The jackknife's units.

    See Also
    --------
    mvl.MulticanonicalResult.reweighted_heat_kernel : Where it comes from.
    mvl.spectral.HeatKernelCurve : The curves of d_s and v_s.

    Notes
    -----
    .. math::

        d_s(t) = -2t \frac{\langle K'(t) \rangle}{\langle K(t) \rangle}, \qquad
        v_s(t) = 2t^2 \left(\frac{\langle K''(t) \rangle}{\langle K(t) \rangle}
        - \frac{\langle K'(t) \rangle^2}{\langle K(t) \rangle^2}\right).

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False,
    ...     heat_kernel_t=[0.1, 0.3, 1.0])
    >>> found = r.reweighted_heat_kernel(-2.8)
    >>> found.t.tolist(), found.probability.mean
    ([0.1, 0.3, 1.0], 1.0)
    """

    g2: float
    phase: str
    t: Array
    heat_kernel: Array
    heat_kernel_error: Array
    spectral_dimension: HeatKernelCurve
    spectral_variance: HeatKernelCurve
    probability: Estimate
    units: int


@dataclass(frozen=True)
class PhaseHeatKernels:
    """The heat kernel of each phase of a first-order transition at one g2.

    What :meth:`MulticanonicalResult.heat_kernel_by_phase` returns: the
    geometry of the two phases that coexist at the transition, each measured
    on its own configurations.

    Parameters
    ----------
    g2 : float
        The coupling reweighted to.
    valley : float
        The Tr D^2 of the lowest bin of P(Tr D^2) between its two peaks at the
        equal-height point, where the measurements are split.
    coexistence : Coexistence
        The equal-height point the valley comes from
        (:meth:`MulticanonicalResult.coexistence`).
    ordered : ReweightedHeatKernel
        The measurements above the valley: the phase of the stronger coupling
        (more negative g2), whose eigenvalues have left the origin.
    disordered : ReweightedHeatKernel
        Those at or below it, the symmetric phase.

    See Also
    --------
    mvl.MulticanonicalResult.heat_kernel_by_phase : Where it comes from.

    Notes
    -----
    Each phase is normalised within its phase; the ``probability`` of the two
    adds up to 1.

    Examples
    --------
    A run without two peaks has no phases (see
    :meth:`MulticanonicalResult.heat_kernel_by_phase`):

    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False,
    ...     heat_kernel_t=[0.1, 0.3, 1.0])
    >>> r.coexistence() is None
    True
    """

    g2: float
    valley: float
    coexistence: Coexistence
    ordered: ReweightedHeatKernel
    disordered: ReweightedHeatKernel


def reweight(samples: Samples, sums: Array, t: Array, g2: float, units: Units,
             phase: str = "all", inside: npt.NDArray[np.bool_] | None = None) -> ReweightedHeatKernel:  # fmt: skip
    """<S_r>_g2 of the measurements ``inside`` (all by default), their d_s and v_s, with jackknife errors."""
    members = np.ones(samples.t2.shape) if inside is None else inside.astype(np.float64)
    columns = [members] + [members * sums[:, :, r, k] for r in range(SUMS) for k in range(t.size)]
    total, replicas = _replica_sums(samples, g2, units, columns)
    with np.errstate(invalid="ignore", divide="ignore"):  # a replica may hold none of the phase
        means, replica_means = _phase_means(total, t.size), _phase_means(replicas, t.size)
        probability, replica_probability = total[1] / total[0], replicas[:, 1] / replicas[:, 0]
        curves = dimension_and_variance(means, t, 0.0)
        replica_curves = dimension_and_variance(np.moveaxis(replica_means, 1, 0), t, 0.0)
    curve_errors, kernel_error = _spread(np.moveaxis(replica_curves, 1, 0)), _spread(replica_means[:, 0])
    count, length = int(np.count_nonzero(members)), units.length
    _warn_if_untrustworthy(phase, g2, units, np.concatenate([curves.ravel(), curve_errors.ravel(), kernel_error]))
    return ReweightedHeatKernel(
        float(g2), phase, t, means[0], kernel_error,
        HeatKernelCurve("d_s", t, curves[0], curve_errors[0], count, length),
        HeatKernelCurve("v_s", t, curves[1], curve_errors[1], count, length),
        Estimate(float(probability), float(_spread(replica_probability)), window=length, samples=count),
        units.count,
    )  # fmt: skip


def _phase_means(sums: Array, points: int) -> Array:
    """<S_r> within the phase from [sum w, sum w 1_phase, sum w 1_phase S_rk ...]: shape (..., 3, T)."""
    means: Array = sums[..., 2:] / sums[..., 1:2]
    return means.reshape(*sums.shape[:-1], SUMS, points)


def _warn_if_untrustworthy(phase: str, g2: float, units: Units, numbers: Array) -> None:
    where = f"the heat kernel ({phase}) at g2 = {g2:.6g}"
    if units.count < MIN_UNITS:
        warnings.warn(f"{where}: the errors rest on {units.count} jackknife units, fewer than {MIN_UNITS}: they are "
                      "no errors at all; run more walkers or longer", TunnellingWarning, stacklevel=4)  # fmt: skip
    if not np.all(np.isfinite(numbers)):
        warnings.warn(f"{where}: some values or errors are not finite: K(t) underflowed at the largest t (keep "
                      "t lambda_low^2 below about 700), or a jackknife unit held no measurement of the phase",
                      TunnellingWarning, stacklevel=4)  # fmt: skip


def split_by_phase(samples: Samples, sums: Array, t: Array, g2: float, units: Units,
                   found: Coexistence) -> PhaseHeatKernels:  # fmt: skip
    """The heat kernel of each phase at g2, split at the valley of ``found``."""
    valley = found.peaks.valley_at
    above = samples.t2 > valley
    return PhaseHeatKernels(
        float(g2), valley, found,
        reweight(samples, sums, t, g2, units, "ordered", above),
        reweight(samples, sums, t, g2, units, "disordered", ~above),
    )  # fmt: skip
