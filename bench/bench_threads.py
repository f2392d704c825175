"""Four Python threads calling a builder at once against the same four calls made one after
another, with the GIL released by the builders.

build_masked_hamiltonian: T = 4 000 rows, K = 30 features, N = 16, complex64 operators, float32
data with 10 % missing values; build_hamiltonian_wavelet: T = 4 000, I = 30 wavelets, P = 40
features, N = 16. Each case runs with PyTorch's default intra-op threads and with one. The two
ways are timed alternately, and the ratio is serial / threaded (> 1 means the four threads
finish sooner than the four serial calls). The threads are those of one pool, made once.
torch.mm of the builders' main GEMM is timed the same way as the baseline: with a BLAS that
serializes concurrent calls, neither it nor the builders can gain from threads.
"""
import statistics
from concurrent.futures import ThreadPoolExecutor
import time

import torch

from tarvel.functions.general import build_hamiltonian_wavelet, build_masked_hamiltonian

CALLS = 4


def serial(fn, args):
    for _ in range(CALLS):
        fn(*args)


def threaded(pool, fn, args):
    for future in [pool.submit(fn, *args) for _ in range(CALLS)]:
        future.result()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    torch.manual_seed(0)
    T, K, N, P = 4_000, 30, 16, 40
    B = torch.randn(K, N, N, dtype=torch.complex64)
    A = 0.5 * (B + B.mH)
    x = torch.randn(T, K)
    x[torch.rand(T, K) < 0.1] = float("nan")
    x[torch.isnan(x).all(1), 0] = 1.0
    cases = {
        "build_masked_hamiltonian": (build_masked_hamiltonian, (A, x)),
        "build_hamiltonian_wavelet": (build_hamiltonian_wavelet,
                                      (A, torch.randn(T, P), torch.randn(K, P))),
        # PyTorch's own GEMM of the builders' main product, (T, K) by (K, 2·N·N): what the BLAS
        # does with concurrent calls from several threads bounds what the builders can gain.
        "torch.mm (baseline)": (torch.mm, (torch.randn(T, K), torch.randn(K, 2 * N * N))),
    }
    default_threads = torch.get_num_threads()
    print(f"{'builder':<26} {'intra-op':>8} {'serial s':>9} {'4 threads s':>11} {'ratio':>6}")
    for intra_op in (default_threads, 1):
        torch.set_num_threads(intra_op)
        # A pool made once, as a server would keep one. OpenMP's thread count is per thread,
        # so each worker takes the setting once, or its BLAS calls would use the default.
        with ThreadPoolExecutor(CALLS, initializer=torch.set_num_threads,
                                initargs=(intra_op,)) as pool:
            for name, (fn, args) in cases.items():
                serial(fn, args)
                threaded(pool, fn, args)
                one, four = [], []
                for _ in range(7):
                    one.append(timed(lambda: serial(fn, args)))
                    four.append(timed(lambda: threaded(pool, fn, args)))
                s, t = statistics.median(one), statistics.median(four)
                print(f"{name:<26} {intra_op:>8} {s:>9.4f} {t:>11.4f} {s / t:>6.2f}")
    torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
