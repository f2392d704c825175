"""Timing shared by the benchmarks."""
import statistics
import time


def median_time(fn, *args, repeat=7):
    """Median wall time of fn(*args) over `repeat` runs, after one warm-up run."""
    fn(*args)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)
