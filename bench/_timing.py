"""Timing shared by the benchmarks.

The machine is shared, so load comes and goes while a benchmark runs. `compare` therefore times
the two calls in alternation, pair by pair, and reports the median of the per-pair ratios: both
calls of a pair see about the same load, which keeps the ratio honest even when the times move.
"""
import statistics
import time


def _time(fn, args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def compare(baseline, candidate, *args, repeat=21):
    """Times baseline(*args) and candidate(*args) in `repeat` interleaved pairs, after one
    warm-up run of each; within a pair, which call runs first alternates.

    Returns (baseline median, candidate median, ratio) with times in seconds; ratio is the median
    of baseline time / candidate time over the pairs, so it reads as the candidate's speed-up:
    above 1 when the candidate is faster.
    """
    baseline(*args)
    candidate(*args)
    base_times, cand_times, ratios = [], [], []
    for i in range(repeat):
        if i % 2 == 0:
            base = _time(baseline, args)
            cand = _time(candidate, args)
        else:
            cand = _time(candidate, args)
            base = _time(baseline, args)
        base_times.append(base)
        cand_times.append(cand)
        ratios.append(base / cand)
    return statistics.median(base_times), statistics.median(cand_times), statistics.median(ratios)


def median_time(fn, *args, repeat=7):
    """Median wall time of fn(*args) over `repeat` runs, after one warm-up run. For a ratio of two
    calls use `compare`, which interleaves them."""
    fn(*args)
    return statistics.median(_time(fn, args) for _ in range(repeat))
