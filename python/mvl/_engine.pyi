import numpy
import numpy.typing

import _mvl

def update(
    sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical,
    dirac: _mvl.DiracOperator,
    eigenvalue_sweeps: int = 0,
    collective_moves: int = 0,
) -> float: ...
def eigenvalue_sweeps(
    sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical, dirac: _mvl.DiracOperator, sweeps: int
) -> tuple[int, int, int]: ...
def collective_moves(
    sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical, dirac: _mvl.DiracOperator, rounds: int
) -> tuple[int, int, int, int]: ...
def eigenvalues(dirac: _mvl.DiracOperator) -> numpy.typing.NDArray[numpy.float64]: ...
def spectral_skewness(spectrum: numpy.typing.ArrayLike) -> float: ...
def randomize(dirac: _mvl.DiracOperator, seed: int) -> None: ...
def get_matrices(dirac: _mvl.DiracOperator) -> numpy.typing.NDArray[numpy.complex128]: ...
def condensate(dirac: _mvl.DiracOperator) -> numpy.typing.NDArray[numpy.float64]: ...
def set_matrices(dirac: _mvl.DiracOperator, matrices: numpy.typing.ArrayLike) -> None: ...
def get_settings(sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical) -> tuple[float, float, float, int]:
    """(g_2, g_4, scale, num_steps); g_2 is NaN for a Multicanonical."""
def set_settings(
    sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical, g_2: float, g_4: float, scale: float, num_steps: int
) -> None:
    """A Multicanonical ignores g_2: its weight is set by Multicanonical.set_weight."""
def get_generator_state(sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical) -> list[int]: ...
def set_generator_state(sampler: _mvl.Metropolis | HybridMonteCarlo | Multicanonical, state: list[int]) -> None: ...
def update_replicas(
    samplers: list[_mvl.Metropolis | HybridMonteCarlo | Multicanonical],
    operators: list[_mvl.DiracOperator],
    threads: int,
    eigenvalue_sweeps: int = 0,
    skewness: bool = False,
    collective_moves: int = 0,
) -> tuple[list[float], list[float], list[float], list[float]]: ...
def apply_dirac(
    dirac: _mvl.DiracOperator, block: numpy.typing.ArrayLike
) -> numpy.typing.NDArray[numpy.complex128]: ...
def apply_dirac_squared(
    dirac: _mvl.DiracOperator, block: numpy.typing.ArrayLike
) -> numpy.typing.NDArray[numpy.complex128]: ...
def heat_kernel_probes(
    dirac: _mvl.DiracOperator,
    probes: numpy.typing.ArrayLike,
    t: numpy.typing.ArrayLike,
    truncation_rtol: float,
    max_steps: int,
) -> dict[str, numpy.typing.NDArray[numpy.float64]]: ...
def chebyshev_moments(
    dirac: _mvl.DiracOperator, probes: numpy.typing.ArrayLike, center: float, half_width: float, count: int
) -> numpy.typing.NDArray[numpy.float64]: ...
def ritz_values(
    dirac: _mvl.DiracOperator, starts: numpy.typing.ArrayLike, steps: int, squared: bool = False
) -> list[numpy.typing.NDArray[numpy.float64]]: ...

def log_abs_reduced_determinant(dirac: _mvl.DiracOperator) -> float: ...
def structural_kernel_dimension(p: int, q: int, dim: int) -> int: ...
def has_fermion_sectors(p: int, q: int) -> bool: ...
def fermion_eigenvalue_draws(
    dirac: _mvl.DiracOperator, g_2: float, g_4: float, flavours: int, seed: int, sweeps: int
) -> int: ...

class FermionMetropolis(_mvl.Metropolis):
    def __init__(self, g_2: float, g_4: float, scale: float, num_steps: int, seed: int, flavours: int) -> None: ...
    @property
    def flavours(self) -> int: ...

class HybridMonteCarlo:
    def __init__(
        self,
        g_2: float,
        g_4: float,
        step_size: float,
        steps_per_trajectory: int,
        num_trajectories: int,
        seed: int,
        jitter: float = 0.0,
    ) -> None: ...
    def update_dirac(self, dirac: _mvl.DiracOperator) -> float: ...
    @property
    def steps_per_trajectory(self) -> int: ...
    @property
    def jitter(self) -> float: ...
    @property
    def last_delta_h(self) -> float: ...

class FermionHybridMonteCarlo(HybridMonteCarlo):
    def __init__(
        self,
        g_2: float,
        g_4: float,
        step_size: float,
        steps_per_trajectory: int,
        num_trajectories: int,
        seed: int,
        jitter: float,
        flavours: int,
        crossing_interval: int,
        crossing_scale: float,
    ) -> None: ...
    @property
    def flavours(self) -> int: ...
    @property
    def crossing_interval(self) -> int: ...
    @property
    def crossing_scale(self) -> float: ...
    @property
    def crossings_accepted(self) -> int: ...

class PseudofermionHybridMonteCarlo(HybridMonteCarlo):
    def __init__(
        self,
        g_2: float,
        g_4: float,
        step_size: float,
        steps_per_trajectory: int,
        num_trajectories: int,
        seed: int,
        jitter: float,
        flavours: int,
        force_tolerance: float,
        action_tolerance: float,
    ) -> None: ...
    @property
    def flavours(self) -> int: ...
    @property
    def force_tolerance(self) -> float: ...
    @property
    def action_tolerance(self) -> float: ...
    @property
    def force_solves(self) -> int: ...
    @property
    def force_iterations(self) -> int: ...
    @property
    def action_solves(self) -> int: ...
    @property
    def action_iterations(self) -> int: ...

class Multicanonical:
    """Sampling of exp(-W(Tr D^2) - g_4 Tr D^4) by single-entry Metropolis sweeps
    (trajectory_steps = 0) or Hybrid Monte Carlo (trajectory_steps >= 1).

    W takes weights[k] at t_low + k (t_high - t_low) / (len(weights) - 1), is
    linear between these nodes and continues linearly with slope_below below
    t_low and slope_above above t_high (give there the couplings g_2 of the
    canonical ensembles at the two ends). Sweeps: proposals and variates are
    those of _mvl.Metropolis; each proposal is decided on
    W(T + dT_2) - W(T) + g_4 dT_4, T the running Tr D^2. Trajectories: those
    of HybridMonteCarlo (step size ``scale``, num_steps per call) with the
    force of g_2 = W'(Tr D^2) and the test on H = W + g_4 Tr D^4 + kinetic
    energy; ``integrator="omelyan"`` integrates with Omelyan's second-order
    minimum-norm scheme, ``random_lengths`` draws each trajectory's step
    count uniformly in 1 .. 2 trajectory_steps - 1, and ``keep_products``
    keeps the cached products (gradient) between calls while the operator's
    matrices are bit for bit those they came from. ``fermions`` = k >= 1
    samples exp(-W(Tr D^2) - g_4 Tr D^4) |det' D|^k: each proposal of the
    sweeps is decided with the extra factor |det' D' / det' D|^k, exactly, as
    FermionMetropolis decides. The trajectories carry the determinant by the
    dense force (``fermion_method="dense"``, FermionHybridMonteCarlo's) or,
    for even k on the types without structural kernel and without sectors,
    by k / 2 pseudofermion fields (``fermion_method="pseudofermion"``,
    PseudofermionHybridMonteCarlo's: CG solves to ``force_tolerance`` in the
    force and ``action_tolerance`` in the accept step, no dense D); the
    sweeps decide on the exact ratio with either. Canonical expectations at
    any g_2 follow by reweighting with exp(W(Tr D^2) - g_2 Tr D^2), W
    evaluated by `weight`. The whole state: weight_table, get_settings (g_2
    NaN), get_generator_state, and the method and tolerances fixed at
    construction. ValueError for t_low >= t_high, fewer than two weights, a
    weight or slope that is not finite, trajectory_steps < 0, and with
    trajectories a step size that is not positive or a jitter outside
    [0, 1]; for fermions < 0, an unknown fermion_method, and with
    "pseudofermion" for odd fermions or a tolerance outside (0, 1);
    update_dirac raises it for pseudofermion trajectories on a type with a
    kernel or with sectors.
    """

    def __init__(
        self,
        t_low: float,
        t_high: float,
        weights: numpy.typing.ArrayLike,
        slope_below: float,
        slope_above: float,
        g_4: float,
        scale: float,
        num_steps: int,
        seed: int,
        trajectory_steps: int = 0,
        jitter: float = 0.0,
        *,
        integrator: str = "leapfrog",
        random_lengths: bool = False,
        keep_products: bool = False,
        fermions: int = 0,
        fermion_method: str = "dense",
        force_tolerance: float = 1e-07,
        action_tolerance: float = 1e-11,
    ) -> None: ...
    def update_dirac(self, dirac: _mvl.DiracOperator) -> float:
        """num_steps sweeps (trajectories) without the interpreter lock; the acceptance rate."""
    @property
    def fermions(self) -> int:
        """The flavours k of the factor |det' D|^k of the weight (0: none)."""
    @property
    def fermion_method(self) -> str:
        """How the trajectories carry |det' D|^k: "dense" or "pseudofermion"."""
    @property
    def force_tolerance(self) -> float:
        """The relative CG residual of the pseudofermion force."""
    @property
    def action_tolerance(self) -> float:
        """The relative CG residual of the pseudofermions' accept step."""
    @property
    def force_solves(self) -> int:
        """CG solves of the pseudofermion force since construction."""
    @property
    def force_iterations(self) -> int:
        """CG iterations of the pseudofermion force since construction."""
    @property
    def action_solves(self) -> int:
        """CG solves of the pseudofermions' accept steps since construction."""
    @property
    def action_iterations(self) -> int:
        """CG iterations of the pseudofermions' accept steps since construction."""
    @property
    def integrator(self) -> str:
        """The integrator of the trajectories: "leapfrog" or "omelyan"."""
    @property
    def random_lengths(self) -> bool:
        """Whether each trajectory draws its step count uniformly in 1 .. 2 trajectory_steps - 1."""
    @property
    def keep_products(self) -> bool:
        """Whether the cached products (the gradient) are kept from call to call."""
    @property
    def trajectory_steps(self) -> int:
        """Leapfrog steps per trajectory; 0 for single-entry sweeps."""
    @property
    def jitter(self) -> float:
        """The relative spread of the step size of the trajectories."""
    def set_weight(
        self,
        t_low: float,
        t_high: float,
        weights: numpy.typing.ArrayLike,
        slope_below: float,
        slope_above: float,
    ) -> None:
        """Replaces the weight; the generator runs on."""
    @property
    def weight_table(self) -> tuple[float, float, numpy.typing.NDArray[numpy.float64], float, float]:
        """(t_low, t_high, weights, slope_below, slope_above), the weights copied."""
    def weight(self, values: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]:
        """W at every entry of `values` (same shape), by the sampler's own code."""
