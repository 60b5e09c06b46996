#pragma once

#include <cstdint>

#include "montecarlo/hybrid_monte_carlo.hpp"

namespace mvl {

// Hybrid Monte Carlo sampling of exp(-S) |det' D|^k, paired with moves that
// cross the zeros of det' D.
//
// Each trajectory is one of hybrid_monte_carlo under FermionPotential (the
// canonical action minus k log |det' D|, force -k Re Tr(D^{-1} dD)), with
// the step size, lengths and variates of HybridMonteCarlo. The log barrier
// keeps every trajectory inside one sector of the number of negative
// eigenvalues of D (has_fermion_sectors, fermion_reflections.hpp), so on the
// types where that number varies every trajectory is followed by a
// zero-crossing move, drawn from the same generator:
//   (1, 0): one sweep of N eigenvalue reflections lambda_i -> -lambda_i
//           and then M -> -M with probability 1/2 (fermion_reflections),
//           then one sweep of N draws of single eigenvalues from their
//           conditional density (fermion_eigenvalue_draws), which carry
//           eigenvalues to the minority side where the reflections, at
//           k >= 2 and N >= 12, are hardly ever accepted;
//   other types with sectors: with probability 1 / crossing_interval (u from
//           the generator after the trajectory; never for crossing_interval = 0)
//           one single-entry sweep of FermionMetropolis (fermion_sweeps) with
//           proposals of scale crossing_scale, whose finite steps jump across
//           zeros; then (u from the generator) every M_k -> -M_k with
//           probability 1/2, which maps D to -D, keeps S and |det' D| and
//           takes n_- negative eigenvalues to rank D - n_-.
// Each move keeps exp(-S) |det' D|^k, and the schedule does not depend on the
// state, so the chain samples the weight exactly; how fast the sectors mix is
// measured (tests, bench/fermions.py). Types without sectors run trajectories
// alone.
//
// With k = 0 update_dirac is HybridMonteCarlo's, bit for bit. Guarantees
// otherwise as for HybridMonteCarlo: equal seeds and call sequences give
// identical chains, and a call of 2t trajectories is two calls of t.
class FermionHybridMonteCarlo : public HybridMonteCarlo {
 public:
  // Throws std::invalid_argument for a negative number of flavours, a
  // negative crossing_interval or a crossing_scale that is not finite and
  // positive, and as HybridMonteCarlo.
  FermionHybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory, int num_trajectories,
                          std::uint32_t seed, double jitter, int flavours, int crossing_interval,
                          double crossing_scale);

  double update_dirac(IDiracOperator& dirac) override;

  int flavours() const override { return flavours_; }
  int crossing_interval() const { return crossing_interval_; }
  double crossing_scale() const { return crossing_scale_; }
  // Zero-crossing moves accepted since construction: reflections and
  // eigenvalue draws that changed a sign for (1, 0), single-entry proposals
  // otherwise.
  std::int64_t crossings_accepted() const { return crossings_accepted_; }

 private:
  int flavours_;
  int crossing_interval_;
  double crossing_scale_;
  std::int64_t crossings_accepted_ = 0;
};

}  // namespace mvl
