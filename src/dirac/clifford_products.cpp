#include "dirac/clifford_products.hpp"

#include <bitset>

#include "clifford/hermitian.hpp"

namespace mvl {

namespace {

const arma::cx_double kI(0.0, 1.0);

// A matrix with one non-zero entry per row: row r holds value[r] in column column[r].
struct Monomial {
  std::vector<arma::uword> column;
  std::vector<arma::cx_double> value;
};

Monomial as_monomial(const arma::cx_mat& m) {
  Monomial result{std::vector<arma::uword>(m.n_rows, 0), std::vector<arma::cx_double>(m.n_rows, 0.0)};
  for (arma::uword c = 0; c < m.n_cols; ++c) {
    for (arma::uword r = 0; r < m.n_rows; ++r) {
      if (m.at(r, c) != arma::cx_double(0.0, 0.0)) {
        result.column[r] = c;
        result.value[r] = m.at(r, c);
      }
    }
  }
  return result;
}

}  // namespace

CliffordProducts form_clifford_products(const std::vector<arma::cx_mat>& gammas, int p) {
  const int m = static_cast<int>(gammas.size());
  std::vector<arma::cx_mat> h_list, l_list;
  std::vector<std::uint64_t> h_masks, l_masks;
  for (int j = 0; j < m; ++j) {
    const std::uint64_t mask = std::uint64_t{1} << j;
    if (j < p) {
      h_list.push_back(gammas[j]);
      h_masks.push_back(mask);
    } else {
      l_list.push_back(kI * gammas[j]);
      l_masks.push_back(mask);
    }
  }
  const std::uint64_t num_subsets = m == 0 ? 1 : std::uint64_t{1} << m;
  for (std::uint64_t t = 0; t < num_subsets; ++t) {
    const std::size_t size = std::bitset<64>(t).count();
    if (size % 2 == 0 || size == 1) continue;
    arma::cx_mat product;
    for (int j = 0; j < m; ++j) {
      if ((t >> j & 1U) == 0) continue;
      product = product.is_empty() ? gammas[j] : arma::cx_mat(product * gammas[j]);
    }
    // A product of r gammas with a anti-Hermitian factors is Hermitian exactly
    // when a + r(r-1)/2 is even; otherwise i times it is.
    if (is_exactly_hermitian(product)) {
      h_list.push_back(std::move(product));
      h_masks.push_back(t);
    } else {
      l_list.push_back(kI * product);
      l_masks.push_back(t);
    }
  }

  CliffordProducts result;
  result.num_h = static_cast<int>(h_list.size());
  result.num_l = static_cast<int>(l_list.size());
  result.products = std::move(h_list);
  result.products.insert(result.products.end(), std::make_move_iterator(l_list.begin()),
                         std::make_move_iterator(l_list.end()));
  result.subset_masks = std::move(h_masks);
  result.subset_masks.insert(result.subset_masks.end(), l_masks.begin(), l_masks.end());
  return result;
}

// Each Gamma_k is a phase times g_S for the subset S = subset_masks[k], and
// g_S g_T = (phase) g_(S xor T). A product of gammas over a subset U has zero
// trace unless it is a multiple c I of the identity: for |U| even and non-empty,
// any g_a with a in U anticommutes with g_U; for |U| odd, some g_b with b not in
// U anticommutes with it, unless U is the full set of an odd count m. Four odd
// subsets have an even symmetric difference, so Tr(G_i G_j G_k G_l) is non-zero
// only when S_i xor S_j xor S_k xor S_l is empty, which fixes l given i, j, k.
// Then the product is c I and its trace is d times its (0, 0) entry, read off
// the one-entry-per-row structure along the path that starts at row 0. All
// values are 0, +-1, +-i, so the result is exact.
std::vector<arma::cx_double> four_fold_clifford_traces(const CliffordProducts& products, int gamma_dimension) {
  const std::size_t n = products.products.size();
  std::vector<arma::cx_double> table(n * n * n * n, arma::cx_double(0.0, 0.0));
  if (n == 0) return table;

  std::vector<Monomial> monomials;
  monomials.reserve(n);
  for (const arma::cx_mat& product : products.products) monomials.push_back(as_monomial(product));

  std::uint64_t all_bits = 0;
  for (std::uint64_t mask : products.subset_masks) all_bits |= mask;
  std::vector<long long> index_of_mask(static_cast<std::size_t>(all_bits) + 1, -1);
  for (std::size_t k = 0; k < n; ++k) index_of_mask[products.subset_masks[k]] = static_cast<long long>(k);

  const double d = static_cast<double>(gamma_dimension);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t mask = products.subset_masks[i] ^ products.subset_masks[j] ^ products.subset_masks[k];
        const long long l = index_of_mask[mask];
        if (l < 0) continue;
        arma::uword row = 0;
        arma::cx_double corner(1.0, 0.0);
        for (std::size_t factor : {i, j, k, static_cast<std::size_t>(l)}) {
          corner *= monomials[factor].value[row];
          row = monomials[factor].column[row];
        }
        table[((i * n + j) * n + k) * n + static_cast<std::size_t>(l)] = d * corner;
      }
    }
  }
  return table;
}

}  // namespace mvl
