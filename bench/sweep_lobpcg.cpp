// Convergence sweep of the batched LOBPCG solver with default arguments: random Hermitian
// batches (and batches mixing hard members among random ones) over dtypes, sizes and seeds.
// Prints, per case, the calls that raised, the worst eigenvalue error against eigh (relative to
// the matrix's largest |eigenvalue|), the worst true relative residual
// ‖A·x − θ·x‖ / ((‖A‖₂ + |θ|)·‖x‖), and the members' iteration counts.
//
// Usage: sweep_lobpcg [seeds=10] [batch=300]
#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvel/linalg/lobpcg.h"

namespace {

at::Tensor random_hermitian(int64_t b, int64_t n, at::ScalarType dtype) {
  at::Tensor M = at::randn({b, n, n}, at::TensorOptions().dtype(dtype));
  return (M + M.mH()) / 2;
}

// Random members with, in the first rows, a member whose lowest eigenvalue is repeated k + 1
// times, the zero matrix, 2·I, a diagonal matrix and a member scaled by 1e6.
at::Tensor mixed(int64_t b, int64_t n, int64_t k, at::ScalarType dtype) {
  at::Tensor A = random_hermitian(b, n, dtype);
  const auto options = at::TensorOptions().dtype(dtype);
  at::Tensor Q = std::get<0>(at::linalg_qr(at::randn({n, n}, options)));
  at::Tensor values = at::arange(n, at::TensorOptions().dtype(at::kDouble)).to(dtype) + 1;
  values.narrow(0, 0, k + 1).fill_(-1);
  A[0] = at::matmul(Q * values.unsqueeze(0), Q.mH());
  A[1].zero_();
  A[2] = at::eye(n, options) * 2;
  A[3] = at::diag(at::randn({n}, at::TensorOptions().dtype(at::kDouble)).to(dtype));
  A[4] = A[4] * 1e6;
  return A;
}

const char* name(at::ScalarType t) {
  switch (t) {
    case at::kFloat: return "float32";
    case at::kDouble: return "float64";
    case at::kComplexFloat: return "complex64";
    case at::kComplexDouble: return "complex128";
    default: return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int64_t b = argc > 2 ? std::atoll(argv[2]) : 300;
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{8, 2}, {10, 3}, {16, 1}, {16, 2},
                                                          {16, 4}, {30, 4}, {64, 4}, {96, 2},
                                                          {128, 8}, {256, 4}};
  const std::vector<at::ScalarType> dtypes = {at::kFloat, at::kDouble, at::kComplexFloat,
                                              at::kComplexDouble};
  std::printf("%-5s %-10s %4s %3s %6s %6s %10s %10s %6s %6s %6s %8s\n", "batch", "dtype", "n",
              "k", "calls", "raised", "max|dλ|/|λ|", "max res", "med it", "max it", "loop",
              "s/call");
  for (const char* kind : {"random", "mixed"}) {
    for (at::ScalarType dtype : dtypes) {
      for (auto [n, k] : sizes) {
        int raised = 0;
        double worst_error = 0, worst_residual = 0, seconds = 0;
        int64_t max_loop = 0;
        std::vector<int64_t> its;
        std::string first_error;
        for (int seed = 0; seed < seeds; ++seed) {
          at::manual_seed(seed);
          at::Tensor A = std::string(kind) == "mixed" ? mixed(b, n, k, dtype)
                                                      : random_hermitian(b, n, dtype);
          tarvel::LobpcgResult result;
          const auto start = std::chrono::steady_clock::now();
          try {
            result = tarvel::lobpcg(A, k);
          } catch (const std::exception& e) {
            if (first_error.empty()) first_error = std::string(e.what()).substr(0, 100);
            ++raised;
            continue;
          }
          seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count();
          max_loop = std::max(max_loop, result.iterations);
          its.insert(its.end(), result.member_iterations.begin(),
                     result.member_iterations.end());
          const at::Tensor A64 = A.to(c10::isComplexType(dtype) ? at::kComplexDouble : at::kDouble);
          const at::Tensor exact = at::linalg_eigvalsh(A64);
          // The zero matrix has no scale of its own; its pairs are exact.
          const at::Tensor scale = exact.abs().amax(-1, true).clamp_min(1e-300);
          const at::Tensor lam = result.eigenvalues.to(at::kDouble);
          worst_error = std::max(
              worst_error,
              ((lam - exact.narrow(-1, 0, k)).abs() / scale).max().item<double>());
          const at::Tensor V = result.eigenvectors.to(A64.scalar_type());
          const at::Tensor r = at::linalg_vector_norm(
              at::matmul(A64, V) - V * lam.unsqueeze(1).to(V.scalar_type()), 2, {1});
          const at::Tensor denominator =
              (scale + lam.abs()) * at::linalg_vector_norm(V, 2, {1});
          worst_residual = std::max(worst_residual, (r / denominator).max().item<double>());
        }
        std::sort(its.begin(), its.end());
        const int calls = seeds - raised;
        std::printf("%-6s %-10s %4lld %3lld %6d %6d %10.2e %10.2e %6lld %6lld %6lld %8.3f\n",
                    kind, name(dtype), static_cast<long long>(n), static_cast<long long>(k),
                    seeds, raised, worst_error, worst_residual,
                    static_cast<long long>(its.empty() ? -1 : its[its.size() / 2]),
                    static_cast<long long>(its.empty() ? -1 : its.back()),
                    static_cast<long long>(max_loop), calls ? seconds / calls : 0.0);
        if (!first_error.empty()) std::printf("       first error: %s\n", first_error.c_str());
        std::fflush(stdout);
      }
    }
  }
}
