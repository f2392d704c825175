#include "tarvel/functions/model.h"

#include <string>

#include "tarvel/checks.h"
#include "tarvel/functions/builder_checks.h"
#include "tarvel/functions/builder_gemm.h"
#include "tarvel/functions/general.h"

namespace tarvel {

namespace {

constexpr const char* kFn = "build_hamiltonian_from_model";

// The operator sets and the batches beside them: input operators (K, N, N) with data (T, K);
// output operators (Q, N, N) with targets (T, Q). The masked builder checks the operators
// against the joined batch; these are the checks that the joining needs.
void check_full_model(const at::Tensor& input_operators, const at::Tensor& output_operators,
                      const at::Tensor& data, const at::Tensor& targets) {
  namespace ck = tarvel::checks;
  ck::square_stack(kFn, "get_input_operators()", input_operators);
  ck::square_stack(kFn, "get_output_operators()", output_operators, "(Q, N, N)");
  if (output_operators.size(1) != input_operators.size(1)) {
    ck::fail(kFn, "get_output_operators() must return matrices of the input operators' side " +
                      std::to_string(input_operators.size(1)) + ", but got shape " +
                      ck::shape_of(output_operators));
  }
  ck::dims(kFn, "data", data, 2, "(T, K)");
  ck::dims(kFn, "targets", targets, 2, "(T, Q)");
  ck::size_is(kFn, "targets", targets, 0, data.size(0),
              std::to_string(data.size(0)) + " rows, one per row of data");
  // Data column k goes with input operator k and target column r with output operator r. A
  // joined width of K + Q split another way would pass the masked builder's check and pair a
  // data column with an output operator (or a target column with an input one); other joined
  // widths are left to that check.
  const int64_t K = input_operators.size(0), Q = output_operators.size(0);
  const int64_t P = data.size(1), R = targets.size(1);
  if (P + R == K + Q && P != K) {
    ck::fail(kFn, "data must have " + std::to_string(K) +
                      " columns, one per operator of get_input_operators(), and targets " +
                      std::to_string(Q) +
                      " columns, one per operator of get_output_operators(), but got data of "
                      "shape " + ck::shape_of(data) + " and targets of shape " +
                      ck::shape_of(targets));
  }
}

}  // namespace

at::Tensor build_linear_hamiltonian(const at::Tensor& input_operators,
                                    const at::Tensor& central_operator,
                                    const at::Tensor& data) {
  builder_checks::check_operators_and_input(kFn, input_operators,
                                            data, "input_operators", "data");
  const at::Tensor& A = input_operators;
  const int64_t K = A.size(0), N = A.size(1), M = A.size(2);
  OperatorFactor F = operator_factor(A, data, K);
  at::Tensor x = data.to(F.coef_type);
  const int64_t T = x.size(0);
  auto as_operators = [&](const at::Tensor& out) {
    return F.real_view ? at::view_as_complex(out.view({T, N, M, 2})) : out.view({T, N, M});
  };
  const at::Tensor& C = central_operator;
  if (C.dim() == 2 && C.size(0) == N && C.size(1) == M && C.scalar_type() == A.scalar_type() &&
      C.device() == A.device()) {
    // An (N, N) central operator is the bias of the one GEMM; any other shape is broadcast
    // against the batch, as C[None, ...] would be.
    at::Tensor bias = F.real_view ? at::view_as_real(C.resolve_conj()).reshape({-1})
                                  : C.reshape({-1});
    return as_operators(product_with_bias(bias, x, F.flat, /*alpha=*/1));
  }
  return at::add(C.unsqueeze(0), as_operators(at::matmul(x, F.flat)));
}


at::Tensor build_full_hamiltonian(const at::Tensor& input_operators,
                                  const at::Tensor& output_operators, const at::Tensor& data,
                                  const at::Tensor& targets) {
  check_full_model(input_operators, output_operators, data, targets);
  return build_masked_hamiltonian(at::cat({input_operators, output_operators}, 0),
                                  at::cat({data, targets}, 1));
}

}  // namespace tarvel
