"""tarvel.linalg.lobpcg against three baselines, for the k lowest eigenpairs of a batch:

  python   the same algorithm written in Python on PyTorch (bench/lobpcg_python.py)
  eigh     torch.linalg.eigh on the full batch
  torch    torch.lobpcg called per member on the batch shifted to positive definite (float64)

Random Hermitian batches, default arguments. Each case prints the medians (seconds, the calls
interleaved), the ratios baseline / ours (> 1 means ours is faster), the largest eigenvalue
error of each solver against eigh, and the time of one iteration of ours over the whole batch
against one batched product A·W (b, n, n)·(b, n, k), the memory-bound floor of an iteration
(iter/AW, < 2 is the aim). "raised" marks a baseline call that raised.

  bench_lobpcg.py [--quick] [--threads N] [--cases BxN,BxN,...] [--dtypes float64,complex128]
"""
import argparse
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lobpcg_python  # noqa: E402
from tarvel.linalg.lobpcg import lobpcg  # noqa: E402


def hermitian(b, n, dtype):
    M = torch.randn(b, n, n, dtype=dtype)
    return (M + M.mH) / 2


def torch_lobpcg_per_member(A, k):
    # torch.lobpcg needs positive definite matrices: shift each by a bound of its spectral
    # radius (the largest absolute row sum), then shift the values back.
    shift = A.abs().sum(-1).amax(-1)
    eye = torch.eye(A.shape[-1], dtype=A.dtype)
    values = []
    for member, s in zip(A, shift):
        v, _ = torch.lobpcg(member + s * eye, k=k, largest=False)
        values.append(v - s)
    return torch.stack(values)


def interleaved(calls, repeat):
    """Median time of each call, the runs interleaved; None for a call that raised."""
    results, times = [], [[] for _ in calls]
    for call in calls:
        try:
            results.append(call())
        except Exception as error:  # a baseline that fails is reported, not fatal
            results.append(error)
    for _ in range(repeat):
        for i, (call, spent) in enumerate(zip(calls, times)):
            if isinstance(results[i], Exception):
                continue
            start = time.perf_counter()
            try:
                call()
            except Exception as error:  # each call draws anew: a later call may fail too
                results[i] = error
                spent.clear()
                continue
            spent.append(time.perf_counter() - start)
    return [statistics.median(t) if t else None for t in times], results


def values_of(result):
    if isinstance(result, Exception):
        return None
    if isinstance(result, torch.Tensor):
        return result
    return result[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and smaller cases")
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--cases", default=None, help="batch sizes and sides, e.g. 200x256,1000x16")
    parser.add_argument("--dtypes", default="float64,complex128")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    cases = [(1000, 16), (200, 16), (1000, 64), (200, 64), (1000, 128), (200, 128), (200, 256),
             (200, 512)]
    if args.quick:
        cases = [(200, 16), (200, 64), (200, 256)]
    if args.cases:
        cases = [tuple(int(v) for v in case.split("x")) for case in args.cases.split(",")]
    print(f"threads: {torch.get_num_threads()}; ratios read baseline / ours, > 1: ours faster")
    head = (f"{'dtype':<10} {'b':>5} {'n':>4} {'k':>2} {'ours s':>8} {'python s':>9} {'eigh s':>8}"
            f" {'torch s':>8} {'py/ours':>8} {'eigh/ours':>9} {'torch/ours':>10}"
            f" {'err ours':>9} {'err py':>9} {'err torch':>9} {'iter/AW':>8}")
    print(head)
    for dtype in (getattr(torch, name) for name in args.dtypes.split(",")):
        for b, n in cases:
            for k in (1, 4):
                torch.manual_seed(0)
                A = hermitian(b, n, dtype)
                big = n >= 256
                repeat = 3 if big else 5
                calls = [lambda: lobpcg(A, k), lambda: lobpcg_python.lobpcg(A, k),
                         lambda: torch.linalg.eigh(A)]
                if dtype == torch.float64:
                    calls.append(lambda: torch_lobpcg_per_member(A, k))
                times, results = interleaved(calls, repeat)
                if times[0] is None:
                    print(f"{str(dtype)[6:]:<10} {b:>5} {n:>4} {k:>2} ours raised: {results[0]}")
                    continue
                exact = torch.linalg.eigvalsh(A)[:, :k]

                def error(result):
                    v = values_of(result)
                    return "raised" if v is None else f"{(v - exact).abs().max().item():9.1e}"

                def ratio(t):
                    return "raised" if t is None else f"{t / times[0]:.2f}"

                # One iteration over the whole batch (no member converges at tolerance 0)
                # against one batched A·W.
                m = 10
                W = torch.randn(b, n, k, dtype=dtype)
                (t_iter, t_aw), _ = interleaved(
                    [lambda: lobpcg(A, k, m, 0.0, True), lambda: torch.bmm(A, W)], repeat)
                t_setup, _ = interleaved([lambda: lobpcg(A, k, 1, 0.0, True)], repeat)
                per_iteration = (t_iter - t_setup[0]) / (m - 1)
                torch_time = times[3] if len(times) > 3 else None
                print(f"{str(dtype)[6:]:<10} {b:>5} {n:>4} {k:>2} {times[0]:8.4f}"
                      f" {times[1] if times[1] else float('nan'):9.4f} {times[2]:8.4f}"
                      f" {torch_time if torch_time else float('nan'):8.4f}"
                      f" {ratio(times[1]):>8} {ratio(times[2]):>9}"
                      f" {ratio(torch_time) if len(times) > 3 else '-':>10}"
                      f" {error(results[0])} {error(results[1]):>9}"
                      f" {error(results[3]) if len(results) > 3 else '-':>9}"
                      f" {per_iteration / t_aw:8.2f}", flush=True)


if __name__ == "__main__":
    main()
