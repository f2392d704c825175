"""What lobpcg's pass over A before a solve costs, against the whole solve: for every member the
largest magnitude of a real or imaginary part, which both finds a NaN or infinite entry and
picks the member's scale, and the same of A - A^H, which finds a member that is not Hermitian.
The pass is timed as a call on the same batch with a NaN in its last member, which the pass
rejects once it has read every member.

Random Hermitian batches, default arguments, the two calls interleaved round after round. The
ratio reads pass / solve, in percent: below 2 % is the aim.

  bench_lobpcg_checks.py [--threads N] [--repeat R]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import interleaved_times  # noqa: E402
from tarvel.linalg.lobpcg import lobpcg  # noqa: E402

CASES = [(1000, 16, 1), (1000, 16, 4), (1000, 64, 1), (1000, 64, 4), (200, 128, 1),
         (200, 256, 4), (200, 512, 1)]


def rejected(A, k):
    # The pass alone: a NaN in the last member is found once every member has been read, and
    # the call ends there.
    try:
        lobpcg(A, k)
    except ValueError:
        return
    raise AssertionError("a NaN member was not rejected")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"threads {args.threads}; pass / solve in percent (lower is cheaper)")
    print(f"{'dtype':>10} {'b':>5} {'n':>4} {'k':>2} {'solve s':>9} {'pass ms':>8} {'pass/solve %':>13}")
    for dtype in (torch.float64, torch.complex128, torch.float32, torch.complex64):
        for b, n, k in CASES:
            M = torch.randn(b, n, n, dtype=dtype)
            A = (M + M.mH) / 2
            bad = A.clone()
            bad[-1, -1, -1] = float("nan")
            (solve, check), ratios = interleaved_times(
                [lambda: lobpcg(A, k), lambda: rejected(bad, k)], repeat=args.repeat)
            print(f"{str(dtype).split('.')[1]:>10} {b:>5} {n:>4} {k:>2} {solve:9.4f} "
                  f"{check * 1e3:8.3f} {100 * ratios[1]:13.3f}")


if __name__ == "__main__":
    main()
