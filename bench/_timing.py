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


def interleaved_times(calls, repeat=7):
    """Times the zero-argument callables in `calls` in turn, round after round, after one
    warm-up round, so that a change of load on the machine hits all of them alike.

    Returns (medians, ratios): the median time of each call, and for each call the median over
    the rounds of its time divided by the first call's time in the same round."""
    for call in calls:
        call()
    times = [[] for _ in calls]
    for _ in range(repeat):
        for call, spent in zip(calls, times):
            start = time.perf_counter()
            call()
            spent.append(time.perf_counter() - start)
    medians = [statistics.median(spent) for spent in times]
    ratios = [statistics.median(t / t0 for t, t0 in zip(spent, times[0])) for spent in times]
    return medians, ratios


def peak_growth(build, *args, warm_up=None):
    """Peak resident memory in bytes that build(*args) adds above what the process holds
    before the call. Run it in a fresh process: the kernel's high-water mark is reset first.
    warm_up() runs before, so that buffers BLAS and the thread pool keep for the process's
    life do not count."""
    if warm_up is not None:
        warm_up()
    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(f"{field} not in /proc/self/status")

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    result = build(*args)
    peak = status("VmHWM:")
    del result
    return peak - before
