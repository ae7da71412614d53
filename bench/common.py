"""Timing helpers shared by the benchmarks.

Contenders are timed in the same rounds, in a rotating order, and compared by
the median of their per-round ratios: a slow spell of a busy machine then
slows every contender of that round alike instead of skewing one of them.
"""
import statistics
import time


def calls_for(fn, budget):
    """How many calls of `fn` take about `budget` seconds (at least one)."""
    fn()  # warm caches and lazy setup before counting
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - start >= budget:
            return calls
        calls *= 2


def interleaved(fns, rounds=7, budget=0.02):
    """Seconds per call of each contender (name -> callable), per round."""
    names = list(fns)
    numbers = {name: calls_for(fns[name], budget) for name in names}
    times = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            fn, number = fns[name], numbers[name]
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times[name].append((time.perf_counter() - start) / number)
    return times


def compare(case, ours, baselines, rounds=7, budget=0.02):
    """Table rows for `ours` against each baseline (name -> callable), timed
    together: (case, ours_seconds, baseline_name, baseline_seconds, ratio),
    seconds as per-round medians and ratio the median of baseline/ours per round."""
    times = interleaved({None: ours, **baselines}, rounds, budget)
    mine = times[None]
    return [(case, statistics.median(mine), name, statistics.median(times[name]),
             statistics.median(b / o for b, o in zip(times[name], mine)))
            for name in baselines]


def print_table(title, rows):
    """rows: as made by `compare`."""
    print(f"\n{title}")
    print(f"{'case':<48} {'quorvel_py':>12} {'baseline':>12}  {'ratio':>7}  baseline")
    for case, ours, base_name, base, ratio in rows:
        print(f"{case:<48} {ours * 1e3:>10.3f}ms {base * 1e3:>10.3f}ms  {ratio:>6.2f}x  {base_name}")
    print("times: medians over interleaved rounds; ratio: median of per-round baseline/quorvel_py, > 1 means quorvel_py is faster")


def against_floor(work, floor, rounds=7, budget=0.04):
    """(work seconds, floor seconds, median per-round work/floor), timed together."""
    times = interleaved({"work": work, "floor": floor}, rounds, budget)
    return (statistics.median(times["work"]), statistics.median(times["floor"]),
            statistics.median(w / f for w, f in zip(times["work"], times["floor"])))


def per_call(fn, budget=0.2, rounds=5):
    """Median seconds per call of one contender on its own."""
    return statistics.median(interleaved({"fn": fn}, rounds, budget)["fn"])
