// Operator-set initialization and the operator checks used from C++ alone.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tarvel/errors.h"
#include "tarvel/initialization/normal.h"
#include "tarvel/initialization/opguard.h"
#include "test_util.h"

namespace {

using namespace tarvel_test;

const c10::optional<at::Device> cpu = at::Device(at::kCPU);

TEST(NormalInitialization, ZeroStdGivesTheMeansAndDrawOrderIsFixed) {
  at::Tensor means = at::tensor({1.5, -2.0}, at::kDouble);
  // With every std zero each draw equals its mean: the diagonals are the means spread over 3
  // entries.
  auto [diags, triu] = tarvel::initialize_operator_set(3, means, at::zeros({2}), cpu);
  ASSERT_EQ(diags.sizes(), (at::IntArrayRef{2, 3}));
  // The listed upper entries come back as complex float even though the means are double.
  ASSERT_EQ(triu.scalar_type(), at::kComplexFloat);
  EXPECT_TRUE(at::equal(diags, means.unsqueeze(1).expand({2, 3}).to(at::kFloat)));
  // Real and imaginary parts both equal the mean when the std is zero.
  EXPECT_TRUE(at::equal(at::real(triu), at::imag(triu)));

  // Diagonals, real parts, imaginary parts: three draws on per-entry tensors.
  at::Tensor m = at::randn({4}), s = at::rand({4});
  at::manual_seed(9);
  auto [d, t] = tarvel::initialize_operator_set(5, m, s, cpu);
  at::manual_seed(9);
  // Each block draws from normal with per-entry tensors of means and stds, one row per operator.
  auto block = [&](int64_t dim) {
    return at::normal(m.unsqueeze(1).expand({4, dim}).contiguous(),
                      s.unsqueeze(1).expand({4, dim}).contiguous());
  };
  at::Tensor want_d = block(5), want_re = block(10), want_im = block(10);
  EXPECT_TRUE(at::equal(d, want_d));
  EXPECT_TRUE(at::equal(t, at::complex(want_re, want_im)));
}

// The mismatch is found before any random draw is made.
TEST(NormalInitialization, LengthMismatchDrawsNothing) {
  at::manual_seed(1);
  EXPECT_EQ(message_of<tarvel::ValueError>([] {
              tarvel::initialize_operator_set(3, at::zeros({3}), at::ones({2}), cpu);
            }),
            "Length of means and stds must match.");
  // The draws after the failed call match those of a fresh seed, so the generator was not
  // advanced.
  at::Tensor after = at::randn({3});
  at::manual_seed(1);
  EXPECT_TRUE(at::equal(after, at::randn({3})));
}

TEST(NormalInitialization, CompositeDefaultsAndBlocks) {
  at::manual_seed(2);
  // Without means and stds, this call gives the same tensors as zeros and 0.25 over the 2 + 3 = 5
  // operators under the same seed.
  auto got = tarvel::initialize_input_output_operators_normal(2, 3, 8, std::nullopt,
                                                               std::nullopt, cpu);
  at::manual_seed(2);
  auto want = tarvel::initialize_input_output_operators_normal(
      2, 3, 8, at::zeros({5}), at::full({5}, 0.25), cpu);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(at::equal(got[i], want[i]));
  // The third tensor's leading size follows the second count, 3.
  EXPECT_EQ(got[2].size(0), 3);

  auto five = tarvel::initialize_input_polynomial_parameter_operators_normal_povm(
      1, 2, 3, 4, std::nullopt, std::nullopt, cpu, /*complex=*/false);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[2].sizes(), (at::IntArrayRef{2, 4, 4}));
  // Six columns are the 4·3/2 strict upper entries of a side-4 matrix.
  EXPECT_EQ(five[4].sizes(), (at::IntArrayRef{3, 6}));
  EXPECT_FALSE(five[2].is_complex());
}

TEST(OperatorChecks, OrderMessagesAndLazyPrefix) {
  at::Tensor a = at::randn({2, 3, 3}, at::kComplexDouble);
  at::Tensor h = hermitian({2, 3, 3}, at::kComplexDouble);
  int built = 0;
  // The prefix is a callable so that its text is built only when a message needs it.
  tarvel::NamePrefix counted = [&built] {
    ++built;
    return std::string("Input");
  };
  tarvel::validate_operator(h, counted, true, 3);
  // A valid operator set never calls the prefix.
  EXPECT_EQ(built, 0);

  auto check = [&](const at::Tensor& ops, bool complex, c10::optional<int64_t> dim) {
    return message_of<tarvel::ValueError>(
        [&] { tarvel::validate_operator(ops, "iNPUT", complex, dim); });
  };
  // The cases follow the order of the checks: rank, squareness, complexness, the requested side,
  // then symmetry; each input passes the checks before the one it fails.
  EXPECT_EQ(check(at::zeros({3, 3}), true, c10::nullopt),
            "Input operators must have 3 dimensions (operator_count, dim, dim).");
  EXPECT_EQ(check(at::zeros({1, 3, 4}), true, c10::nullopt),
            "Input operators must be square matrices.");
  EXPECT_EQ(check(at::real(h), true, c10::nullopt), "Input operators must be complex.");
  EXPECT_EQ(check(h, false, c10::nullopt), "Input operators must not be complex.");
  // The random complex set a has side 3, so asking for 4 fails on the side before symmetry is
  // examined.
  EXPECT_EQ(check(a, true, 4), "Input operators must have hilbert space dim 4.");
  EXPECT_EQ(check(a, true, 3), "Input operators must be Hermitian.");
  at::Tensor nan = h.clone();
  nan.index_put_({0, 0, 0}, kNaN);
  // A NaN on the diagonal is not equal to itself, so the set counts as not Hermitian.
  EXPECT_EQ(check(nan, true, c10::nullopt), "Input operators must be Hermitian.");

  EXPECT_EQ(message_of<tarvel::ValueError>(
                [&] { tarvel::validate_input_output_operators(h, c10::nullopt); }),
            "If provided by the user, both input and output operators must not be None.");
  EXPECT_EQ(message_of<tarvel::ValueError>([&] {
              tarvel::validate_input_output_operators(at::zeros({1, 2, 2}), h);
            }),
            "Input and Output operators must have the same hilbert space dimension.");
  // The input set passes, so the output set's failure carries the "Output" prefix.
  EXPECT_EQ(message_of<tarvel::ValueError>(
                [&] { tarvel::validate_input_output_operators(h, a); }),
            "Output operators must be Hermitian.");
  // A 1-D input fails with c10::IndexError, not ValueError.
  EXPECT_THROW(tarvel::validate_input_output_operators(at::zeros({3}), h), c10::IndexError);
}

}  // namespace
