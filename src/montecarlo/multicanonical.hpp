#pragma once

#include <cstdint>
#include <memory>

#include "montecarlo/algorithm.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/pseudofermion_trajectories.hpp"
#include "montecarlo/tabulated_weight.hpp"
#include "montecarlo/trace_action.hpp"

namespace mvl {

class GslRng;
class IDiracOperator;
namespace single_entry {
class IncrementalPricer;
}

// Everything but the weight and the generator that decides how a
// multicanonical sampler continues. trajectory_steps = 0 chooses single-entry
// Metropolis sweeps (scale the proposal scale, num_steps sweeps per call);
// trajectory_steps >= 1 Hybrid Monte Carlo (scale the step size, jitter its
// relative spread, num_steps trajectories of trajectory_steps integrator
// steps per call, or with random_lengths a count drawn uniformly in
// 1 .. 2 trajectory_steps - 1 for each trajectory; see hybrid_monte_carlo).
struct MulticanonicalSettings {
  double g_4;
  double scale;
  int num_steps;
  int trajectory_steps = 0;
  double jitter = 0.0;
  Integrator integrator = Integrator::leapfrog;
  bool random_lengths = false;
};

// How the trajectories with fermions treat |det' D|^k: dense, the force
// -k Re Tr(D^{-1} dD) and the log-determinant of the formed D
// (FermionPotential); pseudofermion, m = k / 2 pseudofermion fields with
// CG solves to force_tolerance in the force and to action_tolerance in the
// accept step (pseudofermion_trajectories.hpp). The sweeps decide on the
// exact determinant ratio with either.
enum class FermionMethod { dense, pseudofermion };

// The tolerances are relative CG residuals; the defaults are those the
// Python package's chains use (loose in the force, which costs acceptance
// only; tight in the accept step, whose action enters the test).
struct FermionSettings {
  FermionMethod method = FermionMethod::dense;
  double force_tolerance = 1e-7;
  double action_tolerance = 1e-11;
};

// S = W(Tr D^2) + g_4 Tr D^4 with a tabulated weight W, as eigenvalue moves
// take it. Throws std::invalid_argument when the moves could not bound their
// proposals: g_4 <= 0 and a slope of W that is not positive.
class TabulatedTraceAction final : public TraceAction {
 public:
  TabulatedTraceAction(const TabulatedWeight& weight, double g_4);
  double operator()(double trace_d2, double trace_d4) const override { return weight(trace_d2) + g_4 * trace_d4; }
  double least_slope_d2() const override { return weight.least_slope(); }
  double greatest_slope_d2() const override { return weight.greatest_slope(); }
  double coupling_d4() const override { return g_4; }

 private:
  const TabulatedWeight& weight;
  double g_4;
};

// Sampling of the multicanonical weight exp(-W(Tr D^2) - g_4 Tr D^4), W a
// TabulatedWeight, by single-entry Metropolis sweeps or by Hybrid Monte Carlo
// (MulticanonicalSettings). With W chosen so that
// the distribution of Tr D^2 is flat across the coexisting phases of a
// first-order transition, the chain crosses between them freely; the
// canonical expectation at any g_2 follows by reweighting each configuration
// with exp(W(Tr D^2) - g_2 Tr D^2).
//
// The proposals, their variates and their order are exactly those of
// Metropolis (single_entry_sweeps.hpp); a proposal is decided on
//   Delta = W(T + dT_2) - W(T) + g_4 dT_4,
// with dT_2, dT_4 the changes of Tr D^2 and Tr D^4 it makes and T the
// running Tr D^2: recomputed from the matrices at the start of every sweep
// and advanced by dT_2 at every accepted proposal. When T and T + dT_2 lie on
// one piece of W the change of W is that piece's slope times dT_2
// (TabulatedWeight::change), so that a W of slope g_2 everywhere makes the
// same decisions, bit for bit, as Metropolis(g_2, g_4) from the same seed.
//
// Hybrid Monte Carlo runs the trajectories of hybrid_monte_carlo
// (hamiltonian_dynamics.hpp) under S = W(Tr D^2) + g_4 Tr D^4, whose gradient
// is W'(Tr D^2) G(Tr D^2) + g_4 G(Tr D^4): the gradient of the canonical
// action with g_2 = W'(T), T = Tr D^2 of the matrices where it is taken. At a
// node of W the slope jumps; the trajectory stays reversible and
// volume-preserving and the test on dH keeps the chain exact.
//
// With flavours = k >= 1 the weight is exp(-W(Tr D^2) - g_4 Tr D^4) |det' D|^k,
// the complex fermion integral of k flavours (fermion_metropolis.hpp): each
// proposal of the sweeps is decided on Delta - k log |det' D' / det' D|, the
// ratio from FermionDeterminant (fermion_decision.hpp), with the same
// variates in the same order. A W of slope g_2 everywhere then makes the
// chain of FermionMetropolis(g_2, g_4, k) bit for bit. Reweighting to g_2 is
// unchanged: the determinant is a factor of every configuration's weight,
// multicanonical and canonical alike, and cancels from exp(W - g_2 Tr D^2).
// The trajectories run under S = W(Tr D^2) + g_4 Tr D^4 - k log |det' D|
// (FermionPotential around the tabulated potential): the force gains
// -k Re Tr(D^{-1} dD), and the test on dH includes the log-determinant at
// both ends. A trajectory never crosses a zero of det' D (the term is an
// infinite wall there), so HMC walkers stay between the zeros they start
// in; the sweeps jump across them. With k = 0 nothing of D is formed and the
// chain is the one without fermions, bit for bit.
//
// With FermionMethod::pseudofermion (even k = 2 m, a type without structural
// kernel and without sectors) the trajectories are those of
// pseudofermion_trajectories under the base potential W(Tr D^2) + g_4 Tr D^4:
// m fields phi = D eta drawn before each trajectory, the force of
// sum_f phi_f^H D^{-2} phi_f from CG on D^2 with the matrix-free D, the accept
// step with a tighter solve; no dense D is formed. The fields integrate to
// det(D^2)^m = |det D|^k at every M, so the chain samples the same weight as
// the dense force; the force is a deterministic function of M, which keeps
// the trajectories reversible and volume-preserving, also across the jumps of
// W' (pseudofermion_potential.hpp, pseudofermion_trajectories.hpp). A W of
// slope g_2 everywhere with dyadic nodes gives, with leapfrog steps of fixed
// count, the chain of PseudofermionHybridMonteCarlo(g_2, g_4, k) bit for bit.
// The potential is evaluated afresh at the start of every trajectory, so no
// gradient is kept from call to call.
//
// weight(), settings(), generator() and their setters expose the whole state
// of the sampler (with flavours() and fermion_settings(), fixed at
// construction), so that a chain can be stopped and continued bit for bit.
//
// With Pricing::kept the sampler keeps, from one call to the next, the
// cached products of its sweeps (IncrementalTraces::adopt) or the gradient
// at the end of its last trajectory (GradientCache), each used only when the
// operator's matrices are bit for bit those it was formed from, and the
// gradient only while the weight and g_4 are unchanged. The trajectories are
// then the same bit for bit; the sweeps the same up to the rounding of the
// cached products, as for any split of sweeps into calls.
class Multicanonical : public IAlgorithm {
 public:
  // Throws std::invalid_argument for trajectory_steps < 0, or with
  // trajectory_steps >= 1 for a step size that is not finite and positive or
  // a jitter outside [0, 1] (set_settings checks alike), for negative
  // flavours, and with FermionMethod::pseudofermion for an odd number of
  // flavours or a tolerance outside (0, 1). update_dirac throws it, before
  // any variate, for pseudofermion trajectories on a type with a structural
  // kernel or with sectors (has_fermion_sectors).
  Multicanonical(TabulatedWeight weight, const MulticanonicalSettings& settings, std::uint32_t seed,
                 Pricing pricing = Pricing::incremental, int flavours = 0, const FermionSettings& fermions = {});
  ~Multicanonical() override;
  Multicanonical(const Multicanonical&) = delete;
  Multicanonical& operator=(const Multicanonical&) = delete;

  double update_dirac(IDiracOperator& dirac) override;

  const TabulatedWeight& weight() const { return tabulated; }
  void set_weight(TabulatedWeight weight);
  MulticanonicalSettings settings() const { return current; }
  void set_settings(const MulticanonicalSettings& settings);
  GslRng& generator() { return *rng; }
  Pricing pricing_mode() const { return pricing; }
  int flavours() const override { return flavours_; }
  const FermionSettings& fermion_settings() const { return fermion_; }
  // CG solves and iterations of the pseudofermion trajectories since construction.
  const PseudofermionSolves& solves() const { return solves_; }

  // The action the eigenvalue moves use with this sampler's weight
  // (see TabulatedTraceAction); valid while the weight is not replaced.
  TabulatedTraceAction trace_action() const { return {tabulated, current.g_4}; }

  // Tr D^2 as the single-entry chain carried it at the end of its last sweep
  // (NaN before any sweep was made).
  double running_trace_d2() const { return running; }

 private:
  TabulatedWeight tabulated;
  int flavours_;
  FermionSettings fermion_;
  MulticanonicalSettings current;
  std::unique_ptr<GslRng> rng;  // the concrete (final) type: direct calls in the hot loop
  Pricing pricing;
  double running;
  // Pricing::kept only: reached only through adopt() and the bit-for-bit
  // check, so no operator of an earlier call is ever read through them.
  std::unique_ptr<single_entry::IncrementalPricer> kept_pricer;
  GradientCache kept_gradient;
  PseudofermionSolves solves_;
};

}  // namespace mvl
