"""Spectral observables of one Dirac operator from products D v alone.

The exact path diagonalises D, a dense problem of side d N^2 costing
(d N^2)^3; the heat kernel and the eigenvalue density are traces of
functions of D and need no single eigenvalue. Here D acts through N x N
matrix products (``mvl._engine.apply_dirac``, O(n d N^3) per vector) and the
traces come from random probes z with unit-modulus entries z_i = e^{i phi_i},
phi_i uniform, for which E[z z^H] = 1, so E[z^H f(D) z] = Tr f(D)
(Hutchinson) with variance sum_{i != j} abs(f(D)_ij)^2 <= (Tr f(D))^2 for
positive semi-definite f(D).

* :func:`heat_kernel_trace`: K(t) = Tr e^{-t D^2}, K'(t), K''(t), the spectral
  dimension d_s = -2 t K'/K and the spectral variance
  v_s = 2 t^2 (K''/K - (K'/K)^2) by stochastic Lanczos quadrature;
* :func:`spectral_density_kpm`: the eigenvalue density by the kernel
  polynomial method;
* :class:`StochasticHeatKernel`: the ensemble d_s and v_s from a few probes
  per configuration (:func:`heat_kernel_probe_samples`).

The first two resolve one configuration to a requested error. Over an
ensemble that is wasted work: the ensemble mean of an unbiased per-probe
estimate is unbiased, and its variance over configurations is the ensemble
variance plus the probe variance over the number of probes, so one or two
probes per configuration reach nearly the error of exact spectra at a
fraction of the cost.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from .accumulators import PLATEAU_MIN_DECADES, PLATEAU_SPREAD, HeatKernelAccumulator

__all__ = [
    "HeatKernelSamples",
    "HeatKernelTrace",
    "KpmDensity",
    "StochasticHeatKernel",
    "extreme_ritz_values",
    "heat_kernel_probe_samples",
    "heat_kernel_trace",
    "largest_square",
    "spectral_density_kpm",
]

FloatArray = npt.NDArray[np.float64]

# Probes drawn first, from whose scatter the number of probes for rtol is set.
PILOT_PROBES = 16
# The most probes a call may use; an rtol needing more is refused.
MAX_PROBES = 4096
# Probes handed to the engine per call (memory: d N^2 x this many vectors).
PROBES_PER_CALL = 32
# The Gauss and Gauss-Radau values of every probe must agree to this
# fraction of rtol before Lanczos stops, so that truncation stays well
# below the probe scatter.
TRUNCATION_SHARE = 0.1
# At most this many Lanczos steps per probe (and never more than d N^2).
MAX_LANCZOS_STEPS = 1000
# Lanczos steps on D that locate the ends of the spectrum for the KPM window.
BOUND_STEPS = 60
# The KPM window extends the Lanczos estimate of the spectrum by this
# fraction of its half width on either side.
BOUND_PAD = 0.05
# Moments the KPM density may use at most.
MAX_MOMENTS = 4096


def _unit_modulus_probes(rng: np.random.Generator, dimension: int, count: int) -> npt.NDArray[np.complex128]:
    phases = rng.random((dimension, count))
    return np.asarray(np.exp(2j * np.pi * phases), dtype=np.complex128, order="F")


def _dimension_of(dirac: _mvl.DiracOperator) -> int:
    p, q = dirac.get_type()
    n = dirac.get_matrix_dimension()
    return int(2 ** ((p + q) // 2)) * n * n


def _checked_probes(probes: int | None) -> int | None:
    if probes is not None and (isinstance(probes, bool) or int(probes) != probes or probes < 2):
        raise ValueError(f"probes must be an integer of at least 2 (an error needs two), got {probes!r}")
    return None if probes is None else int(probes)


# ---------------------------------------------------------------- heat kernel


@dataclass(frozen=True)
class HeatKernelTrace:
    r"""K(t) = Tr e^{-t D^2}, its derivatives and the heat-kernel measures of one operator.

    What :func:`heat_kernel_trace` returns. Every ``*_error`` is one standard
    error: the probe scatter (a delete-one jackknife over the probes, which
    also carries the correlation of K, K' and K'' from the same probes into
    d_s and v_s) combined in quadrature with the quadrature truncation (half
    the difference between the Gauss and the Gauss-Radau values, which
    bracket K from below and above). Values are the midpoints of the two
    rules.

    Parameters
    ----------
    t : numpy.ndarray
        The grid of t.
    value, error : numpy.ndarray
        The heat kernel K(t) and its error.
    first, first_error : numpy.ndarray
        The derivative K'(t) and its error.
    second, second_error : numpy.ndarray
        The second derivative K''(t) and its error.
    spectral_dimension, spectral_dimension_error : numpy.ndarray
        The spectral dimension d_s(t) = -2 t K'/K and its error.
    spectral_variance, spectral_variance_error : numpy.ndarray
        The spectral variance v_s(t) = 2 t^2 (K''/K - (K'/K)^2) and its
        error.
    probes : int
        The probes used.
    lanczos_steps : int
        The most Lanczos steps a probe took.
    lowest_nonzero_square : float
        The smallest Ritz value theta of D^2 over the probes that is certainly
        no zero mode (NaN if none; see the notes).
    largest_square : float
        The largest Ritz value, a lower estimate of lambda_max^2 (the isolated
        end converges first).

    See Also
    --------
    heat_kernel_trace : The function that gives it.
    mvl.spectral_dimension : The same from exact spectra of an ensemble.

    Notes
    -----
    ``lowest_nonzero_square`` is above 1e-12 times the largest Ritz value
    (abs(lambda) below 1e-6 max abs(lambda) counts as zero) and above its
    residual bound :math:`r = \beta_m |y_m|`, so that the eigenvalue of
    :math:`D^2` within r of theta is not 0. A Ritz value still converging to an
    exact zero mode ((0, 1), (0, 2)) is thereby skipped. It is an eigenvalue
    estimate converged as far as the Lanczos runs went (they stop when the heat
    kernel has converged on the grid, not the lowest mode), so at worst it is
    a higher non-zero :math:`\lambda^2`: use it as a scale, as the plateau
    search does, not as a precise eigenvalue.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> from mvl.spectral.stochastic import heat_kernel_trace
    >>> found = heat_kernel_trace(d, [0.1, 0.5], probes=4)
    >>> found.spectral_dimension.round(6).tolist()  # d_s = 8 t
    [0.8, 4.0]
    >>> found.largest_square
    4.0
    """

    t: FloatArray
    value: FloatArray
    error: FloatArray
    first: FloatArray
    first_error: FloatArray
    second: FloatArray
    second_error: FloatArray
    spectral_dimension: FloatArray
    spectral_dimension_error: FloatArray
    spectral_variance: FloatArray
    spectral_variance_error: FloatArray
    probes: int
    lanczos_steps: int
    lowest_nonzero_square: float
    largest_square: float

    def infrared_scale(self) -> float:
        """The scale 1 / ``lowest_nonzero_square``, beyond which the lowest modes rule K.

        As :meth:`mvl.spectral.HeatKernelAccumulator.infrared_scale` for one
        spectrum.

        Returns
        -------
        float
            The scale; infinite when no Ritz value is certainly non-zero.

        See Also
        --------
        mvl.spectral.HeatKernelAccumulator.infrared_scale : The same over an ensemble.

        Examples
        --------
        >>> import _mvl
        >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
        >>> d = _mvl.DiracOperator(1, 0, 4)
        >>> from mvl.spectral.stochastic import heat_kernel_trace
        >>> heat_kernel_trace(d, [0.1], probes=2).infrared_scale()  # 1 / 2^2
        0.25
        """
        low = self.lowest_nonzero_square
        return 1.0 / low if math.isfinite(low) and low > 0 else math.inf


def _heat_kernel_curves(means: FloatArray, t: FloatArray) -> FloatArray:
    """[K, K', K'', d_s, v_s] from the probe means of z^H D^{2r} e^{-t D^2} z, r = 0, 1, 2.

    With S_r those means, K = S_0, K' = -S_1, K'' = S_2, d_s = 2 t S_1/S_0 and
    v_s = 2 t^2 (S_2/S_0 - (S_1/S_0)^2). ``means`` has shape (..., 3, T).
    """
    s0, s1, s2 = means[..., 0, :], means[..., 1, :], means[..., 2, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_x = np.where(s0 > 0, s1 / s0, 0.0)
        mean_x2 = np.where(s0 > 0, s2 / s0, 0.0)
    return np.stack([s0, -s1, s2, 2.0 * t * mean_x, 2.0 * t * t * (mean_x2 - mean_x * mean_x)], axis=-2)


def _jackknife_error(samples: FloatArray, curves: Callable[[FloatArray], FloatArray]) -> FloatArray:
    """Delete-one jackknife error of curves(mean over the first axis of samples)."""
    count = samples.shape[0]
    left_out = (samples.sum(axis=0) - samples) / (count - 1)
    replicas = curves(left_out)
    spread = replicas - replicas.mean(axis=0)
    return np.asarray(np.sqrt((count - 1) / count * np.sum(spread * spread, axis=0)), dtype=np.float64)


def _relative_scatter(samples: FloatArray) -> float:
    """Largest std/|mean| over rows and scales of per-probe values (shape (probes, 3, T))."""
    mean = np.abs(samples.mean(axis=0))
    std = samples.std(axis=0, ddof=1)
    ratio = np.divide(std, mean, out=np.zeros_like(std), where=mean > 0)
    return float(ratio.max())


def _probes_for(rtol: float, scatter: float) -> int:
    needed = math.ceil((scatter / rtol) ** 2)
    if needed > MAX_PROBES:
        raise ValueError(
            f"rtol={rtol:g} needs about {needed} probes on this grid (per-probe scatter {scatter:.3g}), more than "
            f"MAX_PROBES={MAX_PROBES}; ask for a larger rtol, fewer large t, or pass probes= explicitly"
        )
    return max(needed, PILOT_PROBES)


def heat_kernel_trace(
    dirac: _mvl.DiracOperator, t: npt.ArrayLike, *, probes: int | None = None, seed: int = 0, rtol: float = 1e-2
) -> HeatKernelTrace:
    r"""K(t) = Tr e^{-t D^2}, K', K'', d_s and v_s of one operator, without forming D.

    For operators too large to diagonalise: D acts through N x N matrix
    products, and the traces come from random probes resolved to the relative
    error ``rtol`` (or from a given number of probes).

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.
    t : array_like
        Positive scales, any order.
    probes : int, optional
        Exactly this many probes (at least 2); ``rtol`` then only sets the
        truncation. By default as many as ``rtol`` needs.
    seed : int, default 0
        Seeds NumPy's default generator, which draws the probes.
    rtol : float, default 1e-2
        The relative standard error sought for K, K' and K'' at every t
        (0 < rtol < 1).

    Returns
    -------
    HeatKernelTrace
        The values with their errors. d_s and v_s inherit the error of the
        ratios, usually smaller than that of K since the probes correlate.

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of finite positive scales,
        ``rtol`` is not in (0, 1), ``probes`` is not an integer of at least 2,
        or ``rtol`` needs more than 4096 probes (``MAX_PROBES``).

    See Also
    --------
    heat_kernel_probe_samples : A few probes of one configuration, for ensembles.
    mvl.spectral.StochasticHeatKernel : The ensemble d_s and v_s by probes.

    Notes
    -----
    Stochastic Lanczos quadrature: for each probe z (unit-modulus entries
    :math:`z_i = e^{i\phi_i}`, so :math:`E[z z^H] = 1` and
    :math:`E[z^H f(D) z] = \mathrm{Tr}\,f(D)`), Lanczos on :math:`D^2` (with full
    reorthogonalisation) from :math:`z/\|z\|` gives a tridiagonal :math:`T_m`
    whose eigenvalues and squared first eigenvector components are the nodes
    and weights of the Gauss rule for the spectral measure of z, so that

    .. math::

        z^H D^{2r} e^{-t D^2} z \approx \|z\|^2 \sum_j w_j \theta_j^r e^{-t\theta_j},
        \qquad r = 0, 1, 2,

    at every t at once. The Gauss rule bounds :math:`z^H e^{-tD^2} z` from
    below and the Gauss-Radau rule with a node at 0 from above (the even
    derivatives of :math:`e^{-tx}` are positive, the odd ones negative);
    Lanczos runs until the two agree within 0.1 ``rtol`` at every t, for all
    three r, or for at most min(1000, d N^2) steps. Without ``probes``, 16
    pilot probes measure the per-probe relative scatter s (at most 1) and
    about :math:`(s / \mathrm{rtol})^2` probes are used in all.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> found = heat_kernel_trace(d, [0.1, 0.5], rtol=0.05)
    >>> found.probes, round(float(found.value[0]), 3)  # 16 exp(-0.4)
    (16, 10.725)
    """
    scales = np.asarray(t, dtype=np.float64)
    if scales.ndim != 1 or scales.size == 0 or not np.all(np.isfinite(scales)) or np.any(scales <= 0):
        raise ValueError("t must be a non-empty 1-d array of finite positive scales")
    if not (math.isfinite(rtol) and 0.0 < rtol < 1.0):
        raise ValueError(f"rtol must lie in (0, 1), got {rtol!r}")
    requested = _checked_probes(probes)
    dimension = _dimension_of(dirac)
    rng = np.random.default_rng(seed)
    max_steps = min(MAX_LANCZOS_STEPS, dimension)
    parts: list[dict[str, npt.NDArray[np.float64]]] = []

    def run(count: int) -> None:
        for start in range(0, count, PROBES_PER_CALL):
            block = _unit_modulus_probes(rng, dimension, min(PROBES_PER_CALL, count - start))
            parts.append(_engine.heat_kernel_probes(dirac, block, scales, TRUNCATION_SHARE * rtol, max_steps))

    def joined(key: str) -> FloatArray:
        return np.concatenate([part[key] for part in parts])

    if requested is None:
        run(PILOT_PROBES)
        total = _probes_for(rtol, _relative_scatter(0.5 * (joined("gauss") + joined("radau"))))
        run(total - PILOT_PROBES)
    else:
        run(requested)
    gauss, radau = joined("gauss"), joined("radau")
    midpoints = 0.5 * (gauss + radau)
    values = _heat_kernel_curves(midpoints.mean(axis=0), scales)
    truncation = 0.5 * np.abs(_heat_kernel_curves(radau.mean(axis=0), scales) - _heat_kernel_curves(gauss.mean(axis=0), scales))
    errors = np.hypot(_jackknife_error(midpoints, lambda means: _heat_kernel_curves(means, scales)), truncation)
    lowest_nonzero = joined("lowest_nonzero")
    lowest_nonzero = lowest_nonzero[np.isfinite(lowest_nonzero)]
    return HeatKernelTrace(
        scales, values[0], errors[0], values[1], errors[1], values[2], errors[2],
        values[3], errors[3], values[4], errors[4],
        probes=gauss.shape[0],
        lanczos_steps=int(joined("steps").max()),
        lowest_nonzero_square=float(lowest_nonzero.min()) if lowest_nonzero.size else math.nan,
        largest_square=float(joined("highest").max()),
    )  # fmt: skip


# ---------------------------------------------------------------- ensembles

# Default Gauss/Gauss-Radau agreement (relative) per probe for ensemble use:
# the midpoint's bias is at most half of it, below the ensemble errors of a
# few per mille that a few hundred configurations reach.
ENSEMBLE_TRUNCATION_RTOL = 2e-3


@dataclass(frozen=True)
class HeatKernelSamples:
    """Per-probe heat-kernel values of one configuration on the grid ``t``.

    What :func:`heat_kernel_probe_samples` returns, to be averaged over an
    ensemble (:meth:`StochasticHeatKernel.add_samples`).

    Parameters
    ----------
    t : numpy.ndarray
        The grid of t.
    values : numpy.ndarray
        ``values[i]`` (shape (3, T)) holds :math:`z_i^H D^{2r} e^{-tD^2} z_i`
        for r = 0, 1, 2, i.e. probe i's unbiased estimates of K, -K' and K''
        (midpoints of the Gauss and Gauss-Radau rules, which agreed to
        ``truncation_rtol``).
    lanczos_steps : int
        The most Lanczos steps a probe took.
    lowest_nonzero_square, largest_square : float
        As in :class:`HeatKernelTrace` (NaN when no certified non-zero Ritz
        value).

    See Also
    --------
    heat_kernel_probe_samples : The function that gives it.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> from mvl.spectral.stochastic import heat_kernel_probe_samples
    >>> rng = np.random.default_rng(1)
    >>> heat_kernel_probe_samples(d, [0.1, 0.5], rng).values.shape
    (2, 3, 2)
    """

    t: FloatArray
    values: FloatArray
    lanczos_steps: int
    lowest_nonzero_square: float
    largest_square: float


def heat_kernel_probe_samples(
    dirac: _mvl.DiracOperator,
    t: npt.ArrayLike,
    rng: np.random.Generator,
    *,
    probes: int = 2,
    truncation_rtol: float = ENSEMBLE_TRUNCATION_RTOL,
) -> HeatKernelSamples:
    """The heat kernel of one configuration from a few probes, each kept apart.

    ``probes`` unit-modulus probes drawn from ``rng``, each run by stochastic
    Lanczos quadrature on D^2 (see :func:`heat_kernel_trace`): the
    measurement of an ensemble, where one or two probes per configuration
    reach nearly the error of exact spectra.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.
    t : array_like
        Positive scales.
    rng : numpy.random.Generator
        The generator that draws the probes.
    probes : int, default 2
        The number of probes, at least 1.
    truncation_rtol : float, default 2e-3
        Lanczos runs until each probe's Gauss and Gauss-Radau values agree
        within this (relative) at every t, for all three rows, or for
        min(1000, d N^2) steps.

    Returns
    -------
    HeatKernelSamples
        The values of every probe.

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of finite positive scales,
        ``probes`` is not a positive integer, or ``truncation_rtol`` is not in
        (0, 1).

    Warns
    -----
    RuntimeWarning
        When a probe stopped at the cap of Lanczos steps with the rules still
        apart: the values at the largest t are then biased.

    See Also
    --------
    mvl.spectral.StochasticHeatKernel : Their ensemble average.
    heat_kernel_trace : One configuration to a requested error.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> rng = np.random.default_rng(1)
    >>> samples = heat_kernel_probe_samples(d, [0.1], rng, probes=3)
    >>> samples.values.shape, samples.lanczos_steps
    ((3, 3, 1), 1)
    """
    scales = np.asarray(t, dtype=np.float64)
    if scales.ndim != 1 or scales.size == 0 or not np.all(np.isfinite(scales)) or np.any(scales <= 0):
        raise ValueError("t must be a non-empty 1-d array of finite positive scales")
    if isinstance(probes, bool) or int(probes) != probes or probes < 1:
        raise ValueError(f"probes must be a positive integer, got {probes!r}")
    if not (math.isfinite(truncation_rtol) and 0.0 < truncation_rtol < 1.0):
        raise ValueError(f"truncation_rtol must lie in (0, 1), got {truncation_rtol!r}")
    dimension = _dimension_of(dirac)
    parts = [
        _engine.heat_kernel_probes(dirac, _unit_modulus_probes(rng, dimension, min(PROBES_PER_CALL, probes - start)),
                                   scales, truncation_rtol, min(MAX_LANCZOS_STEPS, dimension))
        for start in range(0, int(probes), PROBES_PER_CALL)
    ]  # fmt: skip

    def joined(key: str) -> FloatArray:
        return np.concatenate([part[key] for part in parts])

    steps_cap = min(MAX_LANCZOS_STEPS, dimension)
    if dimension > steps_cap and np.any(joined("steps") >= steps_cap):
        warnings.warn(
            f"Lanczos reached its cap of {steps_cap} steps before the Gauss and Gauss-Radau values agreed: the "
            "values at the largest t are biased (the grid reaches beyond what the cap resolves, about "
            "t lambda_max^2 < steps^2)",
            RuntimeWarning,
            stacklevel=2,
        )
    lowest_nonzero = joined("lowest_nonzero")
    lowest_nonzero = lowest_nonzero[np.isfinite(lowest_nonzero)]
    return HeatKernelSamples(
        scales,
        0.5 * (joined("gauss") + joined("radau")),
        lanczos_steps=int(joined("steps").max()),
        lowest_nonzero_square=float(lowest_nonzero.min()) if lowest_nonzero.size else math.nan,
        largest_square=float(joined("highest").max()),
    )


class StochasticHeatKernel(HeatKernelAccumulator):
    r"""Ensemble d_s and v_s from a few probes per configuration.

    The heat kernel at sizes where no spectrum is affordable, with the result
    types of :class:`~mvl.spectral.HeatKernelAccumulator`:
    pass :meth:`add_operator` as the ``on_operator`` of :func:`mvl.run_chain`.
    ``add(spectrum)`` still adds an exact spectrum (with m = 0), so exact and
    stochastic configurations may mix.

    Parameters
    ----------
    t : array_like
        The grid of scales, positive.
    probes : int, default 2
        Probes per configuration.
    seed : int, default 0
        Seeds the generator that draws the probes of every configuration.
    truncation_rtol : float, default 2e-3
        The agreement of the Gauss and Gauss-Radau rules per probe: the
        truncation is a bias of at most half of it (relative) in K, K' and K''.
    plateau_spread, plateau_decades : float
        The plateau of d_s, as for :class:`~mvl.spectral.HeatKernelAccumulator`
        (defaults 0.05 and 1.0).

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of positive scales.

    See Also
    --------
    mvl.spectral.HeatKernelAccumulator : The same from exact spectra.
    heat_kernel_probe_samples : The measurement of one configuration.

    Notes
    -----
    Each configuration adds the mean of (K, -K', K'') over its probes as the
    sums :math:`S_0, X_1, X_2` of the parent class with shift m = 0
    (:math:`x = \lambda^2`), so that :meth:`result` gives
    :math:`d_s = -2t\langle K'\rangle/\langle K\rangle` and
    :math:`v_s = 2t^2(\langle K''\rangle/\langle K\rangle - (\langle K'\rangle/\langle K\rangle)^2)`
    of the ensemble means and a jackknife over configurations. The probes of
    different configurations are independent, so the spread of the
    per-configuration estimates around the mean, which the jackknife measures,
    holds the probe variance with the ensemble variance: the error needs no
    separate probe term.

    Without the shift the sums are :math:`e^{-t\lambda^2}` unscaled: the grid
    should end where :math:`t \lambda_\text{low}^2` stays far from underflow
    (below 700), which every grid up to a few times :meth:`infrared_scale`
    does. :meth:`infrared_scale` is 1 / the median over configurations of the
    smallest certified non-zero Ritz value of :math:`D^2` (a scale, see
    :class:`HeatKernelTrace`).

    Examples
    --------
    >>> import numpy as np, mvl
    >>> from mvl.spectral import StochasticHeatKernel
    >>> acc = StochasticHeatKernel(np.geomspace(0.01, 1.0, 5), probes=2, seed=1)
    >>> r = mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=200, sweeps=800,
    ...                   measure_every=10, seed=1, progress=False,
    ...                   on_operator=acc.add_operator)
    >>> ds, vs = acc.result()
    >>> ds.measurements
    80
    """

    def __init__(
        self,
        t: npt.ArrayLike,
        *,
        probes: int = 2,
        seed: int = 0,
        truncation_rtol: float = ENSEMBLE_TRUNCATION_RTOL,
        plateau_spread: float = PLATEAU_SPREAD,
        plateau_decades: float = PLATEAU_MIN_DECADES,
    ) -> None:
        super().__init__(t, plateau_spread=plateau_spread, plateau_decades=plateau_decades)
        self._shift = 0.0
        self.probes = probes
        self.truncation_rtol = truncation_rtol
        self._rng = np.random.default_rng(seed)
        self.lanczos_steps: list[int] = []

    def add_operator(self, dirac: _mvl.DiracOperator) -> None:
        """Measure one configuration by its probes and add it.

        The probes come from the accumulator's own generator, in the order of the
        calls.

        Parameters
        ----------
        dirac : _mvl.DiracOperator
            The operator of the configuration; read, not kept.

        Warns
        -----
        RuntimeWarning
            As :func:`heat_kernel_probe_samples`, when Lanczos reached its cap.

        See Also
        --------
        StochasticHeatKernel.add_samples : Add values measured elsewhere.

        Examples
        --------
        >>> import _mvl
        >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
        >>> d = _mvl.DiracOperator(1, 0, 4)
        >>> from mvl.spectral import StochasticHeatKernel
        >>> StochasticHeatKernel([0.1]).add_operator(d)
        """
        self.add_samples(
            heat_kernel_probe_samples(dirac, self.t, self._rng, probes=self.probes, truncation_rtol=self.truncation_rtol)
        )

    def add_samples(self, samples: HeatKernelSamples) -> None:
        """Add one configuration's probe values (on this accumulator's grid).

        Their mean over the probes is the configuration's estimate.

        Parameters
        ----------
        samples : HeatKernelSamples
            The values of :func:`heat_kernel_probe_samples` on the grid ``t``.

        Raises
        ------
        ValueError
            When the samples are on another grid of t.

        See Also
        --------
        StochasticHeatKernel.add_operator : Measure and add in one call.

        Examples
        --------
        >>> import _mvl
        >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
        >>> d = _mvl.DiracOperator(1, 0, 4)
        >>> import numpy as np
        >>> from mvl.spectral import StochasticHeatKernel
        >>> from mvl.spectral.stochastic import heat_kernel_probe_samples
        >>> acc = StochasticHeatKernel([0.1])
        >>> rng = np.random.default_rng(1)
        >>> acc.add_samples(heat_kernel_probe_samples(d, [0.1], rng))
        """
        if samples.t.shape != self.t.shape or not np.array_equal(samples.t, self.t):
            raise ValueError("the samples are on another grid of t")
        sums = samples.values.mean(axis=0)
        # Monitors for the bin length: the estimates of Tr D^2 e^{-t D^2} at the
        # first scale and of K at the last.
        self._sums.add(sums, [sums[1, 0], sums[0, -1]])
        self._lowest_nonzero.append(samples.lowest_nonzero_square)
        self.lanczos_steps.append(samples.lanczos_steps)


# ---------------------------------------------------------------- density


@dataclass(frozen=True)
class KpmDensity:
    r"""Eigenvalue density of one operator by the kernel polynomial method.

    What :func:`spectral_density_kpm` returns, normalised as
    :class:`~mvl.spectral.SpectralDensity` (area 1 over the spectrum).

    Parameters
    ----------
    edges : numpy.ndarray
        The edges of the bins.
    rho : numpy.ndarray
        ``rho[i]`` is the fraction of eigenvalues in [edges[i], edges[i+1]]
        divided by the bin width.
    error : numpy.ndarray
        Its standard error over the probes.
    moments : int
        The Chebyshev moments M used.
    probes : int
        The probes used.
    center, half_width : float
        The window [center - half_width, center + half_width] where the
        Chebyshev expansion lives.

    See Also
    --------
    spectral_density_kpm : The function that gives it.

    Notes
    -----
    The resolution is about :math:`\pi\,\mathrm{half\_width} / M` (the Jackson
    kernel's width at the window's center, narrower towards its ends).

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> found = spectral_density_kpm(d, np.linspace(-3.5, 3.5, 8), probes=4)
    >>> int(np.argmax(found.rho)), float(found.edges[5])  # the bin [1.5, 2.5]
    (5, 1.5)
    """

    edges: FloatArray
    rho: FloatArray
    error: FloatArray
    moments: int
    probes: int
    center: float
    half_width: float


def jackson_kernel(count: int) -> FloatArray:
    """The Jackson damping factors g_n, n = 0 .. count - 1 (M = count).

    g_n = ((M - n + 1) cos(pi n / (M + 1)) + sin(pi n / (M + 1)) cot(pi / (M + 1))) / (M + 1)
    (Weisse, Wellein, Alvermann and Fehske, Rev. Mod. Phys. 78 (2006) 275,
    eq. (71)): the truncated series with these factors is a positive
    approximation of the density, each delta function becoming a near-Gaussian
    of width about pi / M in the rescaled variable, g_0 = 1 keeps the
    normalisation.
    """
    m = count
    n = np.arange(m, dtype=np.float64)
    angle = np.pi / (m + 1)
    return np.asarray(((m - n + 1) * np.cos(angle * n) + np.sin(angle * n) / np.tan(angle)) / (m + 1), dtype=np.float64)


def kpm_bin_fractions(moments: FloatArray, edges: FloatArray) -> FloatArray:
    """Integrals of the Jackson-damped Chebyshev density over bins of the rescaled variable.

    ``moments``: (..., M) normalised moments mu_n = Tr T_n(H) / dim H;
    ``edges``: bin edges in [-1, 1] (clipped). The density
    (g_0 mu_0 + 2 sum_n g_n mu_n T_n(x)) / (pi sqrt(1 - x^2)) integrates
    exactly with x = cos(theta): the integral of T_n(x) / (pi sqrt(1 - x^2))
    from a to b is (theta_a - theta_b) / pi for n = 0 and
    (sin(n theta_a) - sin(n theta_b)) / (n pi) for n >= 1.
    """
    count = moments.shape[-1]
    damped = moments * jackson_kernel(count)
    theta = np.arccos(np.clip(edges, -1.0, 1.0))
    n = np.arange(1, count, dtype=np.float64)
    sines = np.sin(np.outer(n, theta)) / n[:, None] / np.pi  # (M - 1, edges)
    antiderivative = damped[..., :1] * theta / np.pi + 2.0 * damped[..., 1:] @ sines
    return np.asarray(antiderivative[..., :-1] - antiderivative[..., 1:], dtype=np.float64)


def extreme_ritz_values(dirac: _mvl.DiracOperator, rng: np.random.Generator, steps: int) -> tuple[float, float]:
    """The smallest and largest Ritz values of a short Lanczos run on D.

    The isolated ends of the spectrum converge first, from inside:
    lambda_min <= low and high <= lambda_max.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.
    rng : numpy.random.Generator
        Draws the one unit-modulus probe that starts Lanczos.
    steps : int
        Lanczos steps, at most d N^2.

    Returns
    -------
    low : float
        The smallest Ritz value.
    high : float
        The largest Ritz value.

    See Also
    --------
    largest_square : The estimate of lambda_max^2 from them.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> extreme_ritz_values(d, np.random.default_rng(1), 10)
    (2.0, 2.0)
    """
    dimension = _dimension_of(dirac)
    ritz = _engine.ritz_values(dirac, _unit_modulus_probes(rng, dimension, 1), min(steps, dimension))[0]
    return float(ritz.min()), float(ritz.max())


def largest_square(dirac: _mvl.DiracOperator, rng: np.random.Generator, steps: int = 40) -> float:
    """An estimate of lambda_max^2 from below, by :func:`extreme_ritz_values`.

    The scale that fixes a grid of t in units of 1/lambda_max^2, at the cost of
    a few products with D.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.
    rng : numpy.random.Generator
        Draws the probe that starts Lanczos.
    steps : int, default 40
        Lanczos steps.

    Returns
    -------
    float
        The larger of low^2 and high^2.

    See Also
    --------
    extreme_ritz_values : The Ritz values it comes from.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> largest_square(d, np.random.default_rng(1))
    4.0
    """
    low, high = extreme_ritz_values(dirac, rng, steps)
    return max(low * low, high * high)


def _spectral_window(dirac: _mvl.DiracOperator, rng: np.random.Generator, dimension: int) -> tuple[float, float]:
    """center, half_width of a window holding the spectrum of D.

    From the extreme Ritz values of BOUND_STEPS Lanczos steps on D (extreme
    eigenvalues converge first), widened by BOUND_PAD of the half width on
    each side; D = 0 gets the window [-1, 1].
    """
    low, high = extreme_ritz_values(dirac, rng, BOUND_STEPS)
    half = 0.5 * (high - low)
    scale = max(abs(low), abs(high))
    if scale == 0.0:
        return 0.0, 1.0
    half_width = (1.0 + BOUND_PAD) * half + 1e-3 * scale
    return 0.5 * (high + low), half_width


def spectral_density_kpm(
    dirac: _mvl.DiracOperator,
    edges: npt.ArrayLike,
    *,
    moments: int | None = None,
    probes: int = 32,
    seed: int = 0,
) -> KpmDensity:
    r"""Eigenvalue density of D on the bins ``edges`` by the kernel polynomial method.

    For operators too large to diagonalise: Chebyshev moments of D from random
    probes, damped and integrated over each bin.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.
    edges : array_like
        The edges of the bins: at least two, finite, increasing.
    moments : int, optional
        The Chebyshev moments M, 2 .. 4096; by default the number that makes
        the kernel's width :math:`\pi\,\mathrm{half\_width}/M` at most half the
        narrowest bin (between 16 and 4096).
    probes : int, default 32
        The probes, at least 2.
    seed : int, default 0
        Seeds NumPy's default generator, which draws the probes and the
        Lanczos start.

    Returns
    -------
    KpmDensity
        The density with its standard error over the probes, which are
        independent; the kernel's smoothing is a bias, not in the error.

    Raises
    ------
    ValueError
        When ``edges``, ``moments`` or ``probes`` is invalid.
    RuntimeError
        When a Chebyshev moment exceeds 1: the spectrum of D leaves the
        Lanczos window.

    See Also
    --------
    mvl.spectral_density : The ensemble density from exact spectra.

    Notes
    -----
    D is rescaled to :math:`H = (D - c)/h` with the window from a short
    Lanczos run on D (its extreme Ritz values, widened by 5 % of the half
    width), the normalised moments :math:`\mu_n = \mathrm{Tr}\,T_n(H)/dN^2` are
    estimated from the probes, damped with the Jackson kernel :math:`g_n`
    (Weisse, Wellein, Alvermann and Fehske, Rev. Mod. Phys. 78 (2006) 275) and
    the density

    .. math::

        \rho(x) = \frac{g_0\mu_0 + 2\sum_{n \ge 1} g_n \mu_n T_n(x)}{\pi\sqrt{1 - x^2}}

    is integrated exactly over each bin with :math:`x = \cos\theta`.

    Examples
    --------
    >>> import _mvl
    >>> # H = 1: every eigenvalue of D is 2, and K(t) = 16 exp(-4 t)
    >>> d = _mvl.DiracOperator(1, 0, 4)
    >>> import numpy as np
    >>> found = spectral_density_kpm(d, np.linspace(-3.5, 3.5, 8), probes=4)
    >>> found.moments, found.probes
    (16, 4)
    """
    bins = np.asarray(edges, dtype=np.float64)
    if bins.ndim != 1 or bins.size < 2 or not np.all(np.isfinite(bins)) or np.any(np.diff(bins) <= 0):
        raise ValueError("edges must be a 1-d array of at least two finite, increasing values")
    count = _checked_probes(probes)
    assert count is not None
    if moments is not None and (int(moments) != moments or not 2 <= moments <= MAX_MOMENTS):
        raise ValueError(f"moments must be an integer in [2, {MAX_MOMENTS}], got {moments!r}")
    dimension = _dimension_of(dirac)
    rng = np.random.default_rng(seed)
    center, half_width = _spectral_window(dirac, rng, dimension)
    if moments is None:
        narrowest = float(np.diff(bins).min())
        moments = int(np.clip(math.ceil(2.0 * np.pi * half_width / narrowest), 16, MAX_MOMENTS))
    per_probe = np.concatenate([
        _engine.chebyshev_moments(dirac, _unit_modulus_probes(rng, dimension, min(PROBES_PER_CALL, count - start)),
                                  center, half_width, moments)
        for start in range(0, count, PROBES_PER_CALL)
    ]) / dimension  # fmt: skip
    if np.any(np.abs(per_probe) > 1.0 + 1e-6):
        raise RuntimeError("a Chebyshev moment exceeds 1: the spectrum of D leaves the Lanczos window")
    widths = np.diff(bins)
    fractions = kpm_bin_fractions(per_probe, (bins - center) / half_width) / widths
    return KpmDensity(
        bins, fractions.mean(axis=0), fractions.std(axis=0, ddof=1) / math.sqrt(count),
        moments=moments, probes=count, center=center, half_width=half_width,
    )  # fmt: skip
