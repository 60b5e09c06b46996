#pragma once

#include <memory>

#include "clifford/clifford.hpp"
#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// The Dirac operator of type (p, q) on N x N matrices, N = dim. Construction
// builds the Clifford products and the table of four-fold Clifford traces once
// and sets every random matrix to the identity.
class DiracOperator : public IDiracOperator {
 public:
  // Throws std::invalid_argument for dim < 1 (checked first) and for a bad
  // signature (see Clifford); std::bad_alloc when the tables cannot fit in memory.
  DiracOperator(int p, int q, int dim);
  ~DiracOperator() override;

  void randomize(IRng& rng) override;

  std::pair<int, int> get_type() const override;
  int get_matrix_dimension() const override { return dim; }
  int get_gamma_dimension() const override { return gamma_dimension; }
  int get_num_matrices() const override { return num_matrices; }
  int get_num_h() const override { return num_h; }
  int get_num_l() const override { return num_l; }

  std::vector<arma::cx_mat>* get_matrices() const override { return matrices.get(); }
  const std::vector<int>* get_signs() const override { return signs.get(); }
  const std::vector<arma::cx_mat>* get_aux_matrices() const override { return aux_matrices.get(); }

  double trace_d2() const override;
  double trace_d4() const override;

  arma::cx_mat build_dirac_matrix() const override;
  arma::vec get_eigenvalues() const override;

  std::vector<arma::cx_mat> get_h_matrices() const override;
  std::vector<arma::cx_mat> get_l_matrices() const override;

  const std::vector<arma::cx_double>* get_clifford_traces() const override { return clifford_traces.get(); }

 private:
  // D assembled entry by entry: the same matrix as build_dirac_matrix, bit for
  // bit, without its N^4 and (d N^2)^2 temporaries.
  arma::cx_mat assemble_dirac_matrix() const;
  // Spectrum of a type with a single product Gamma_0 = (1), (1, 0) or (0, 1).
  arma::vec single_matrix_spectrum() const;
  // Spectrum of an even type from the off-diagonal block in the chirality basis.
  arma::vec chiral_spectrum() const;
  // Spectrum of an odd type with a real structure from D's real symmetric form.
  arma::vec real_form_spectrum() const;

  int dim;
  Clifford clifford;
  int num_matrices;
  int num_h;
  int num_l;
  int gamma_dimension;
  std::unique_ptr<std::vector<arma::cx_mat>> matrices;
  std::unique_ptr<std::vector<arma::cx_mat>> aux_matrices;
  std::unique_ptr<std::vector<arma::cx_mat>> clifford_products;
  std::unique_ptr<std::vector<int>> signs;
  std::unique_ptr<std::vector<arma::cx_double>> clifford_traces;
  // The spinor basis of find_real_structure for odd types with J^2 = +1; empty otherwise.
  arma::cx_mat real_spinor_basis_;
};

}  // namespace mvl
