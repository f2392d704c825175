// The core's argument checks and its cancellation hook, as C++ callers meet them.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>

#include "tarvel/cancellation.h"
#include "tarvel/errors.h"
#include "tarvel/functions/general.h"
#include "tarvel/initialization/normal.h"
#include "tarvel/linalg/lobpcg.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

// Each case compares the whole message text, so rewording an error in the library breaks this
// test; A holds 3 operators, and the first call gives an input with only 2 columns.
TEST(Checks, MessagesNameTheFunctionAndTheArgument) {
  const at::Tensor A = at::randn({3, 4, 4});
  EXPECT_EQ(message_of<tarvel::RuntimeError>(
                [&] { tarvel::build_hamiltonian(A, at::zeros({5, 2})); }),
            "build_hamiltonian: input must have 3 columns, one per operator of A, but got shape "
            "[5, 2]");
  EXPECT_EQ(message_of<tarvel::RuntimeError>([&] {
              tarvel::build_hamiltonian(A, at::zeros({5, 3}, at::kComplexFloat));
            }),
            "build_hamiltonian: input is complex (torch.complex64) but A is real "
            "(torch.float32); its imaginary part would be lost");
  EXPECT_EQ(message_of<tarvel::ValueError>([] {
              tarvel::initialize_input_output_operators_normal(-1, 3, 4, {}, {}, at::kCPU);
            }),
            "initialize_input_output_operators_normal: input_operator_count must be "
            "non-negative, but got -1");
}

// A holds 6×6 matrices: a block of 3 is refused and a block of 2 is accepted, so the width check
// passes at the 6-column limit and refuses past it.
TEST(Checks, WorkingStateRejectsATooWideBasisAndAMalformedW) {
  const at::Tensor A = hermitian({2, 6, 6});
  EXPECT_THROW(tarvel::SObject(A, 3), tarvel::ValueError);
  tarvel::SObject S(A, 2);
  const at::Tensor before = S.S_.clone(), AS_before = S.AS_.clone();
  // A W of 3 columns is refused where the block of 2 expects 2.
  EXPECT_THROW(S.update_W(at::zeros({2, 6, 3}, at::kDouble)), tarvel::RuntimeError);
  // This W has the right width but float32 instead of the operators' double, and is refused as
  // well.
  EXPECT_THROW(S.update_W(at::zeros({2, 6, 2}, at::kFloat)), tarvel::RuntimeError);
  // Both refused updates leave S_ and AS_ bit-for-bit as before, so the checks run before anything
  // is written.
  EXPECT_TRUE(at::equal(S.S_, before));
  EXPECT_TRUE(at::equal(S.AS_, AS_before));
}

// Thrown by the hook to tell the cancellation apart from any error the solver raises itself.
struct Cancelled {};
// Kept at namespace scope because the hook is a plain function with no captures.
int polls = 0;
void cancel_on_third_poll() {
  if (++polls == 3) throw Cancelled{};
}

TEST(Checks, TheCancellationHookStopsALongLoopAndIsScoped) {
  const at::Tensor U = at::randn({2, 20, 3}, at::kDouble), V = at::randn({2, 20, 2}, at::kDouble);
  polls = 0;
  {
    tarvel::CancellationScope scope(&cancel_on_third_poll);
    // A tolerance of 1e-30 and a cap of a billion passes keep the loop going until the hook's
    // third poll throws.
    EXPECT_THROW(tarvel::solve_ortho(U, V, 1e-30, 1000000000, 1), Cancelled);
  }
  // Exactly 3 polls shows that the exception ended the loop at once, with no further poll.
  EXPECT_EQ(polls, 3);
  // Outside the scope nothing polls.
  tarvel::solve_ortho(U, V, 1e-30, 5, 1);
  // Once the scope is destroyed the hook is gone: five more passes leave the count unchanged.
  EXPECT_EQ(polls, 3);
}

}  // namespace
