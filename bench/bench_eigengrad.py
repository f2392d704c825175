"""Eigengrad.apply against torch.linalg.eigh with PyTorch's own backward.

Batches (4096, 8, 8), (4096, 16, 16) and (256, 64, 64) of Hermitian matrices, float64 and
complex128, at 1, 2, 4 and 8 threads. The incoming gradients are fixed before timing: a random
grad_L and grad_V = C * V with C real, so the loss does not depend on eigenvector phases. Every
compared call is interleaved, round after round, and ratios are medians of per-round ratios.

1. forward + backward: each one's time at 1 thread, and speed-up over its own 1-thread time
   (t(1 thread) / t(k threads); > 1 means more threads are faster). Each thread count is timed
   in its own block (the count set once, then the calls interleaved round after round): switching
   the count between timed calls would charge the resize of the thread teams to the call.
2. backward alone, at each thread count: eigh's backward / Eigengrad's backward (> 1 means
   Eigengrad's is faster), and Eigengrad's backward / a clone of a tensor of the gradient's size
   (>= 1, the limit of writing the result).
3. few large matrices against many small ones, float64 forward + backward at each thread count:
   one 1000 x 1000 and one 1500 x 1500 matrix, where there is no batch to split over the threads
   and the work is left to BLAS's own, and (64, 128, 128), split over the threads. Each time,
   and Eigengrad's time / eigh's in the same round (< 1 means Eigengrad is faster).
   `--few-large-only` runs this table alone.
"""
import argparse

import torch

from _timing import interleaved_times
from tarvel.linalg.eigengrad import Eigengrad

THREADS = (1, 2, 4, 8)
CASES = [(4096, 8), (4096, 16), (256, 64)]
FEW_LARGE_CASES = [(1, 1000), (1, 1500), (64, 128)]
DTYPES = (torch.float64, torch.complex128)


def problem(b, n, dtype):
    X = torch.randn(b, n, n, dtype=dtype)
    A = (0.5 * (X + X.mH)).requires_grad_(True)
    L0, V0 = torch.linalg.eigh(A.detach())
    grad_L = torch.randn_like(L0)
    grad_V = torch.randn(b, n, n, dtype=L0.dtype) * V0
    return A, grad_L, grad_V


def at_threads(threads, calls, repeat):
    """interleaved_times(calls) with the thread count set once for the whole block. Changing
    torch.set_num_threads between timed calls makes the calls after each change several times
    slower (the thread teams are resized), so a thread count is never switched inside a block."""
    torch.set_num_threads(threads)
    return interleaved_times(calls, repeat=repeat)


def forward_backward(decompose, A, grad_L, grad_V):
    def step():
        L, V = decompose(A)
        torch.autograd.grad((L, V), A, (grad_L, grad_V))
    return step


def few_large(repeat):
    """Table 3: Eigengrad against eigh's autograd, forward + backward, at each thread count."""
    print("3. few large matrices, float64 forward + backward: Eigengrad's time / eigh's"
          " (< 1: Eigengrad faster)")
    print(f"{'batch':<18} {'threads':>7} {'eigh s':>8} {'Eigengrad s':>11} {'ours/eigh':>9}")
    for b, n in FEW_LARGE_CASES:
        A, grad_L, grad_V = problem(b, n, torch.float64)
        calls = [forward_backward(torch.linalg.eigh, A, grad_L, grad_V),
                 forward_backward(Eigengrad.apply, A, grad_L, grad_V)]
        for k in THREADS:
            (theirs, mine), (_, ratio) = at_threads(k, calls, repeat)
            print(f"{f'({b}, {n}, {n})':<18} {k:>7} {theirs:>8.4f} {mine:>11.4f} {ratio:>8.2f}x")


def main():
    global THREADS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default=",".join(map(str, THREADS)),
                        help="thread counts, the first one the reference (default 1,2,4,8)")
    parser.add_argument("--repeat", type=int, default=7, help="rounds per comparison")
    parser.add_argument("--only-eigengrad", action="store_true",
                        help="leave torch.linalg.eigh out of the thread table, and table 3 out"
                             " (on a loaded machine its thread teams can take minutes per call)")
    parser.add_argument("--few-large-only", action="store_true",
                        help="run only table 3, the few large matrices against eigh")
    options = parser.parse_args()
    THREADS = tuple(int(k) for k in options.threads.split(","))
    repeat = options.repeat
    torch.manual_seed(0)
    default_threads = torch.get_num_threads()
    if options.few_large_only:
        few_large(repeat)
        torch.set_num_threads(default_threads)
        return
    print("1. forward + backward: 1-thread time, and t(1 thread) / t(k threads) (> 1: faster)")
    header = " ".join(f"{f'{k} thr':>7}" for k in THREADS[1:])
    print(f"{'batch':<14} {'dtype':<11} {'who':<9} {'1 thr s':>8} {header}")
    backward_rows = []
    for b, n in CASES:
        for dtype in DTYPES:
            A, grad_L, grad_V = problem(b, n, dtype)
            batch = f"({b}, {n}, {n})"
            steps = {}
            who = (("Eigengrad", Eigengrad.apply),) if options.only_eigengrad else (
                ("eigh", torch.linalg.eigh), ("Eigengrad", Eigengrad.apply))
            for name, decompose in who:
                steps[name] = forward_backward(decompose, A, grad_L, grad_V)
            # One block per solver and thread count: a solver is compared with itself here, and
            # eigh's thread teams are kept out of Eigengrad's timings.
            medians = {name: [at_threads(k, [step], repeat)[0][0] for k in THREADS]
                       for name, step in steps.items()}
            for name, row in medians.items():
                scale = " ".join(f"{row[0] / t:>6.2f}x" for t in row[1:])
                print(f"{batch:<14} {str(dtype)[6:]:<11} {name:<9} {row[0]:>8.4f} {scale}")

            # Backward alone: one forward, then the backward pass again and again.
            torch.set_num_threads(THREADS[0])
            graphs = {name: decompose(A) for name, decompose in
                      (("eigh", torch.linalg.eigh), ("Eigengrad", Eigengrad.apply))}
            result = torch.empty(b, n, n, dtype=dtype)
            def back(name):
                return lambda: torch.autograd.grad(graphs[name], A, (grad_L, grad_V),
                                                   retain_graph=True)
            for k in THREADS:
                (mine, _, _), (_, theirs, clone) = at_threads(
                    k, [back("Eigengrad"), back("eigh"), result.clone], repeat)
                backward_rows.append((batch, str(dtype)[6:], k, mine, theirs, 1 / clone))
    print()
    print("2. backward alone: eigh's / Eigengrad's (> 1: Eigengrad faster), and Eigengrad's /"
          " clone of the result (>= 1, lower is closer)")
    print(f"{'batch':<14} {'dtype':<11} {'threads':>7} {'Eigengrad s':>11} {'eigh/ours':>9} {'ours/clone':>10}")
    for batch, dtype, k, mine, theirs, clone in backward_rows:
        print(f"{batch:<14} {dtype:<11} {k:>7} {mine:>11.5f} {theirs:>8.2f}x {clone:>9.1f}x")
    if not options.only_eigengrad:
        print()
        few_large(repeat)
    torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
