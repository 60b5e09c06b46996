"""Replica exchange (parallel tempering) over a ladder of couplings.

R replicas of one Dirac operator type are sampled at R rungs g2[0], ...,
g2[R-1] (with g4 per rung). Every ``swap_every`` sweeps neighbouring rungs
try to exchange their configurations, even pairs (0-1, 2-3, ...) and odd
pairs (1-2, 3-4, ...) in turn, accepting with probability

    min(1, exp((g2_a - g2_b)(T2_a - T2_b) + (g4_a - g4_b)(T4_a - T4_b))),

T2 and T4 the current Tr D^2 and Tr D^4 of the configurations at rungs a and
b: the ratio of exp(-S) after and before the exchange. The exchange leaves
the product of the rungs' weights invariant (detailed balance), so each rung
samples its own weight while configurations wander across the ladder, and
a configuration stuck at a first-order transition can leave through a rung
where it is not.

Each replica carries its own Metropolis sampler (its own ranlxd1 stream,
seeded from the root seed through ``numpy.random.SeedSequence``); when it
moves to another rung, the sampler takes that rung's couplings and proposal
scale. The random streams thus travel with the configurations, and an
exchange moves nothing but two rung labels. Swap decisions come from a
PCG64 generator seeded from the same root. The sweeps of all replicas run
concurrently on ``workers`` threads, outside the interpreter lock; the
result depends only on the parameters and the seed, never on the workers.

Order parameter: for odd p + q, where D -> -D is not a symmetry of a single
configuration, each measurement records the standardised third moment of
the spectrum, s3 = <lambda^3> / <lambda^2>^(3/2) (means over the d N^2
eigenvalues): 0 in the symmetric phase, near +-1 once the spectrum sits on
one side. For type (1, 0) it comes from the eigenvalues h of H alone
(lambda = h_i + h_j), otherwise from the spectrum of D.

Owns the run (:mod:`.run`, :mod:`.loop`, :mod:`.replicas`,
:mod:`.result`), the exchange and the tuning of the ladder
(:mod:`.exchange`), the sector check of runs with fermions, replica by
replica (:mod:`.sectors`), the MPI ranks (:mod:`.ranks`), the order parameter
(:mod:`.order_parameter`), reweighting of chains into curves over g2
(:mod:`.reweighting`) and the plots of a run (:mod:`.plots`). Reuses the
chain's samplers, scale tuning, interruption and progress bar
(:mod:`mvl.chain`) and writes through :mod:`mvl.io`; may import
:mod:`mvl.results`, :mod:`mvl.analysis` and :mod:`mvl.plots`, never the
scan or the command line.
"""

from ..io.tempering_storage import is_tempering_file, load_tempering, save_tempering
from ..results import TemperingParameters, TemperingResult
from .exchange import flavour_log_ratio, swap_log_ratio
from .order_parameter import spectral_skewness
from .run import run_tempering

__all__ = [
    "TemperingParameters",
    "TemperingResult",
    "flavour_log_ratio",
    "is_tempering_file",
    "load_tempering",
    "run_tempering",
    "save_tempering",
    "spectral_skewness",
    "swap_log_ratio",
]
