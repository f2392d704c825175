"""Eigengrad.apply forward + backward against torch.linalg.eigh forward + backward.

Batches (4096, 8, 8) and (256, 64, 64) of Hermitian matrices, float64 and complex128, with
PyTorch's default number of threads and with one thread (steadier on a loaded machine). The
incoming gradients are fixed before timing: a random grad_L and grad_V = C * V with C real, so
the loss does not depend on eigenvector phases. Prints medians and the ratio eigh / Eigengrad
(> 1 means Eigengrad is faster).
"""
import statistics
import time

import torch

from tarvel.linalg.eigengrad import Eigengrad


def step(decompose, A, grad_L, grad_V):
    L, V = decompose(A)
    torch.autograd.backward((L, V), (grad_L, grad_V))


def median_times(decomposers, args, repeat=11):
    """Median time of a step with each decomposer, the runs interleaved so that a change of
    load on the machine hits all of them alike."""
    for decompose in decomposers:
        step(decompose, *args)
    times = [[] for _ in decomposers]
    for _ in range(repeat):
        for decompose, spent in zip(decomposers, times):
            start = time.perf_counter()
            step(decompose, *args)
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def main():
    torch.manual_seed(0)
    default_threads = torch.get_num_threads()
    print(f"{'threads':>7} {'batch':<14} {'dtype':<11} {'eigh s':>9} {'Eigengrad s':>12} {'ratio':>7}")
    for threads in (default_threads, 1):
        torch.set_num_threads(threads)
        for b, n in ((4096, 8), (256, 64)):
            for dtype in (torch.float64, torch.complex128):
                X = torch.randn(b, n, n, dtype=dtype)
                A = (0.5 * (X + X.mH)).requires_grad_(True)
                L0, V0 = torch.linalg.eigh(A.detach())
                grad_L = torch.randn_like(L0)
                grad_V = torch.randn(b, n, n, dtype=L0.dtype) * V0
                base, ours = median_times(
                    [torch.linalg.eigh, Eigengrad.apply], (A, grad_L, grad_V))
                batch = f"({b}, {n}, {n})"
                print(f"{threads:>7} {batch:<14} {str(dtype)[6:]:<11} {base:>9.4f} {ours:>12.4f}"
                      f" {base / ours:>6.2f}x")
    torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
