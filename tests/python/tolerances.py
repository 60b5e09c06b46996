"""Tolerances shared by the Python tests, each stated as relative or absolute."""

# Eigenvalues of small fresh Dirac matrices (entries 0, +-1, +-i times 2)
# against closed forms: absolute, in units of the eigenvalues (which are O(1)).
EIGENVALUE_ABS = 1e-12

# Tr D^2 and Tr D^4 from the closed trace formulas (through Action.calculate_s)
# against the power sums of the LAPACK spectrum of the same operator: relative.
# Observed differences are a few 1e-16 for side <= 36 and O(1) entries.
TRACE_REL = 1e-12

# Action of a fresh operator against its hand-derived value (every quantity is
# a small integer multiple of the couplings, so only the final sum rounds):
# relative.
ACTION_REL = 1e-14

# Acceptance rate times the number of proposals must be an integer count:
# absolute, in units of one proposal (the count is at most a few hundred).
RATE_COUNT_ABS = 1e-9

# Schwinger-Dyson check of the sampler:
# |mean - exact| must stay below this many standard errors (absolute, in units
# of the binned standard error of the mean).
SD_SIGMAS = 4.0
# The standard error of the mean must be below this fraction of the exact
# value (relative), otherwise the check has no power.
SD_MAX_REL_ERROR = 0.01
# Bins must be at least this many integrated autocorrelation times long for
# the binned error to be honest (ratio, dimensionless).
SD_MIN_BIN_OVER_TAU = 20.0

# Check of the binning estimator itself on an AR(1) series with known
# asymptotic error: relative deviation allowed between estimated and exact
# standard error, and between estimated and exact tau_int.
STATS_REL = 0.15
