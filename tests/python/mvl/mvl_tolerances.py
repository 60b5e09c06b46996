"""Tolerances of the tests of the mvl package, each stated as relative or absolute.

(Named apart from tests/python/tolerances.py: both directories are on
sys.path when the whole suite runs.)
"""

# Gamma method on AR(1) series of 10^5 entries against the exact tau_int:
# |estimate - exact| in units of the method's own tau_int_error (absolute, in
# sigmas). Observed up to 2.3 sigma over seeds 0-2 and phi in 0..0.95.
TAU_SIGMAS = 4.0

# The same series: estimated standard error of the mean against the exact
# sqrt(2 tau_int var / N) (relative). Observed up to 4 %.
ERROR_REL = 0.10

# Mean of the same series against the exact mean 0 (absolute, in units of
# the exact standard error).
MEAN_SIGMAS = 4.0

# Wolff's tau_int against emcee's integrated_time / 2 on the same series
# (absolute, in units of Wolff's tau_int_error): the two differ only by their
# windows, so by less than the statistical error of tau_int.
EMCEE_SIGMAS = 3.0

# Jackknife identities that hold to rounding (relative).
EXACT_REL = 1e-12

# Jackknife error against an exact or delta-method error (relative): the
# jackknife error from B bins scatters by about 1/sqrt(2B); the tests use
# B >= 200, so 0.2 is four of those standard deviations.
JACKKNIFE_REL = 0.2

# Action from the measured traces against Action(g2, g4).calculate_s of the
# same operator (relative): one multiplication and one addition apart.
ACTION_REL = 1e-14

# Tuned acceptance rate of the measured part against the target (absolute).
TUNED_ACCEPTANCE_ABS = 0.08
# The same for HMC over a short chain (absolute): 100 trajectories, each
# accepted or not, scatter the rate by about 0.04, and the frozen step comes
# from the last blocks of 10 trajectories, whose rates scatter by 0.13.
TUNED_HMC_ACCEPTANCE_ABS = 0.15

# Schwinger-Dyson identity <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L:
# deviation in units of the Gamma-method error (absolute, in sigmas), and the
# largest relative error for which the check still has power.
SD_SIGMAS = 4.0
SD_MAX_REL_ERROR = 0.03

# Spectral observables of spectra known in closed form (truncated round
# sphere, D = 0, one eigenvalue) against the exact expressions (relative):
# the heat-kernel sums are shifted and summed in a different order.
SPECTRAL_EXACT_REL = 1e-10

# Plateau of d_s of the round sphere truncated at |lambda| <= 40 against 2
# (absolute): d_s = 2 / (1 - t/6) + O(t^2) below the cut-off scale, so the
# mean over the window where d_s is flat lies a few per cent above 2.
SPHERE_PLATEAU_ABS = 0.05

# <r~> of seeded NumPy GOE/GUE matrices and Poisson levels against the
# large-N values of Atas et al. (absolute, in units of the jackknife error),
# plus a systematic allowance for the spectrum edges of 200 x 200 matrices
# (absolute; observed |<r~> - reference| up to 0.003 at 8000 ratios).
RATIO_SIGMAS = 4.0
RATIO_EDGE_ABS = 0.003

# Gaussian type (0, 1) chains: <Tr D^2> and <Tr D^4> against their closed
# forms (absolute, in units of the Gamma-method error).
GAUSSIAN_MOMENT_SIGMAS = 4.0

# Density of D for Gaussian type (0, 1) at N = 20 against the large-N
# self-convolution of the semicircle, in bins wider than the level spacing
# of L (absolute, in units of the peak density): a loose comparison of shape, since the
# finite-N corrections are of order 1/N (observed 0.05).
SEMICIRCLE_SHAPE_ABS = 0.10

# Multicanonical toy (exact density of states): the recursion's W against
# ln n(T), absolute after removing the mean. Its last iteration passes as
# flat at min/mean >= 0.8, which leaves W uncertain by about
# ln(1/0.8) = 0.22 at a bin, and the steps of W add their scatter along the
# 40 bins. Reweighted values: in standard errors.
MUCA_TOY_WEIGHT_ABS = 0.5
MUCA_TOY_SIGMAS = 4.0
# Multicanonical runs reweighted against canonical chains (and the
# Schwinger-Dyson identity): standard errors, combined in quadrature.
MUCA_CANONICAL_SIGMAS = 4.0
# The reweighted heat kernel (K, d_s, v_s at every t of a grid) of a
# multicanonical run against canonical chains' spectra: standard errors,
# combined in quadrature, as for the moments. The points of one curve are
# strongly correlated, so the curve counts as a few comparisons, not as many
# as it has points.
MUCA_SPECTRAL_SIGMAS = 4.0
# The heat kernel of a phase against the direct average over the samples of
# its own cluster (relative): the same sums in another order, and the
# spectral dimension of the chains' accumulator, which shifts lambda^2 by its
# smallest value before summing.
MUCA_PHASE_REL = 1e-10
# The recorded condensate Tr M_k / N against the trace summed again from the
# matrices (absolute: entries of order 1, summed in another order).
MUCA_CONDENSATE_ABS = 1e-12
# The error of a joined W (absolute, at every node): the scatter of the
# windows' pieces about their offsets where they overlap, each piece
# uncertain by about ln(1/0.8) = 0.22 at a bin when it passes as flat.
MUCA_JOIN_ABS = 0.3
# The self-consistent equations of the windows' pooled samples, solved
# (absolute, in ln Z_j).
MUCA_MIXTURE_ABS = 1e-8
# Coverage of the multicanonical errors over independent toy runs: the
# fraction of |pull| < 1 and < 2 and the RMS pull. 100 runs of 2 quantities
# at 3 couplings: the fraction within 1 error of 0.68 scatters by about
# 0.05 between seeds (runs are independent, the quantities of one run not);
# with some 10 jackknife units the pulls follow Student's t with about 9
# degrees of freedom, 0.66 within 1 and 0.92 within 2, RMS 1.13 (measured
# at the test's seed: 0.69, 0.93, 1.27; the time blocks of 4 tau_int used
# before gave 0.57, 0.86, 1.81). The bounds refuse errors off by a third
# either way.
MUCA_COVERAGE_ONE = (0.55, 0.82)
MUCA_COVERAGE_TWO = 0.88
MUCA_COVERAGE_RMS = (0.6, 1.35)

# Stochastic heat-kernel and KPM estimates of one operator against the exact
# values from its spectrum (absolute, in units of the reported standard
# error): a deviation beyond 4 sigma has probability 6e-5 for a normal
# estimate.
STOCHASTIC_SIGMAS = 4.0

# Coverage of the reported errors over seeded repeats: the fraction of
# seeds whose estimate lies within 1.96 reported errors of the exact value
# should be 0.95. Over 40 seeds the count of misses is binomial(40, 0.05),
# mean 2, and 7 or more misses (a fraction below 0.85) has probability 0.3 %;
# a fraction of 1.0 is allowed, since the truncation part of the error is a
# bound, not a standard deviation.
COVERAGE_SIGMAS = 1.96
COVERAGE_SEEDS = 40
COVERAGE_MIN = 0.85

# The realised relative error of K(t) when the probe count is chosen for
# rtol, over rtol (relative): the count comes from the scatter of 16 pilot
# probes, whose standard deviation is itself uncertain by some 20-40 % for
# the skewed per-probe values at large t.
RTOL_OVERSHOOT = 2.0

# Matrix-free products against the spectrum and the closed traces (relative
# to the largest |eigenvalue| or to Tr D^2): sums of O(n d N) rounded terms.
MATRIX_FREE_REL = 1e-11

# Spectral skewness s3 = <lambda^3>/<lambda^2>^(3/2) (of order 1, and 0 for a
# symmetric spectrum) against NumPy's moments of the same spectrum (absolute):
# the two sum the powers in different orders.
SKEWNESS_ABS = 1e-12

# Ensemble d_s and v_s from a few probes per configuration against those of
# the exact spectra of the same configurations: the two differ by the probe
# noise alone, which the stochastic jackknife error bounds from above
# (absolute, in units of that error).
ENSEMBLE_PROBE_SIGMAS = 4.0

# Tr D^2, Tr D^4 (closed formulas) and the spectrum of an operator against
# those after a symmetry M -> R M of its matrices (relative, to the value or
# to the largest |eigenvalue|): the rotated matrices and the traces round
# differently; observed up to 1e-14 at N = 3 and 4.
SYMMETRY_REL = 1e-12
# The derivatives of Tr D^4 along candidate generators, by the exact five-point
# rule for a quartic: a singular value counts as zero below this fraction of
# the slope along a dilatation of the same size (relative). Observed: zeros
# below 4e-16 of it, the others above 1e-3, for p + q <= 5 at N = 3.
SYMMETRY_NULL_REL = 1e-8
# Rotating the H-type matrices alone where that is not a symmetry: Tr D^4
# must change by more than this (relative); observed 2e-4 to 3e-2 at N = 4
# and the angle 0.7.
BROKEN_SYMMETRY_REL = 1e-6
# The fermionic scaling identity <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L
# + k rank(D) and fermionic chains against bosonic chains reweighted by
# |det' D|^k: deviation in units of the combined error (absolute, in sigmas).
FERMION_SIGMAS = 4.0
