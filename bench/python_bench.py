#!/usr/bin/python3
"""Speed of the Python package, against the C call and against scipy.

Not a test: prints a table of times and ratios, all measured in this one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py --library build/libmixfit.so

1. mixfit.fit against mixfit_ex on the same blocks: the C calls are made by
   mixfit_batch on one thread (a loop in C, reports filled as fit fills
   them), so the difference is the Python layer's cost per fit. Both are
   timed in CPU time, alternately, the shortest of 15 rounds.
2. mixfit.fit_batch throughput on 1 and 2 threads.
3. mixfit.fit against scipy.optimize.least_squares (method "lm", analytic
   Jacobian) and curve_fit (the same, through its own interface), on the same
   histograms and starting values and the same measure (least squares).

The histograms are those of the C++ benchmark (bench/histograms.cpp), drawn
here from the same Mersenne Twister stream by the same exact arithmetic.
"""

import argparse
import ctypes
import math
import time

import numpy as np
from scipy.optimize import curve_fit, least_squares

import mixfit

REPEATS = 5


def sample_counts(seed, nbins, x0, dx, mixture):
    """Points of each (mean, sigma, count) binned into [x0 + j dx, x0 + (j+1) dx)."""
    stream = np.random.RandomState(seed)
    counts = np.zeros(nbins, dtype=np.int64)
    for mean, sigma, count in mixture:
        units = stream.randint(0, 2**32, size=(count, 12), dtype=np.uint64).astype(np.float64) / 4294967296.0
        normal = np.zeros(count)
        for i in range(12):  # summed in order, as the C++ sampler does
            normal = normal + units[:, i]
        b = np.floor((mean + sigma * (normal - 6.0) - x0) / dx)
        inside = (b >= 0) & (b < nbins)
        counts += np.bincount(b[inside].astype(np.int64), minlength=nbins)
    return counts.astype(np.float32)


def benchmark_histograms():
    """(name, x0, dx, means, counts) as bench/histograms.cpp makes them."""
    ten = [(6.0 + 9.5 * k, 2.0 + 0.1 * k, 1000 + 250 * (k % 5)) for k in range(10)]
    ten_means = [m + (0.6 if k % 2 else -0.5) for k, (m, _, _) in enumerate(ten)]
    sets = [
        ("2c40b", 1001, 40, 0.5, 1.0, [(13.0, 3.0, 4000), (26.0, 4.0, 2500)], [12.0, 27.5]),
        ("5c100b", 1002, 100, 0.0, 1.0,
         [(12.0, 3.0, 3000), (30.0, 4.0, 5000), (48.0, 3.5, 2000), (66.0, 5.0, 4000), (84.0, 4.0, 3000)],
         [13.0, 29.0, 49.5, 65.0, 83.0]),
        ("10c100b", 1003, 100, 0.0, 1.0, ten, ten_means),
        ("sparse", 1004, 100, -2.0, 0.5, [(5.0, 1.5, 120), (20.0, 1.0, 60), (31.0, 2.0, 150)], [5.5, 19.5, 30.0]),
    ]
    return [
        (name, np.float32(x0), np.float32(dx), np.array(means, np.float32),
         sample_counts(seed, nbins, np.float32(x0), np.float32(dx), mixture))
        for name, seed, nbins, x0, dx, mixture, means in sets
    ]


def best_of(run, repeats=REPEATS, clock=time.process_time):
    """The shortest of repeats timings of run(), in seconds. Calls on one
    thread are timed in the process's CPU time, which a busy machine's other
    work does not inflate; threads are timed on the wall clock."""
    times = []
    for _ in range(repeats):
        start = clock()
        run()
        times.append(clock() - start)
    return min(times)


class CBatch:
    """count copies of one call's blocks, fitted by mixfit_batch on one thread."""

    def __init__(self, lib, counts, means, x0, dx, method, count):
        ncomp, nbins = len(means), len(counts)
        words = 40 + nbins
        self.lib, self.count = lib, count
        self.ctl = np.tile(np.array([ncomp, nbins, method, 500], np.int32), (count, 1))
        self.template = np.zeros(words, np.float32)
        self.template[0], self.template[1] = x0, dx
        self.template[10 + ncomp : 10 + 2 * ncomp] = means
        self.template[40:] = counts
        self.dat = np.tile(self.template, (count, 1))
        self.ctl_of = (ctypes.c_void_p * count)(*(self.ctl.ctypes.data + 16 * i for i in range(count)))
        self.dat_of = (ctypes.c_void_p * count)(*(self.dat.ctypes.data + 4 * words * i for i in range(count)))
        self.status = np.zeros(count, np.int32)
        self.reports = np.zeros((count, 512), np.uint8)  # room for a mixfit_report each

    def run(self):
        self.dat[:] = self.template  # the fits write their results into the blocks
        self.lib.mixfit_batch(self.count, self.ctl_of, self.dat_of, self.status.ctypes.data,
                              self.reports.ctypes.data, 1)


def python_overhead(lib, histograms, count):
    rows = []
    for name, x0, dx, means, counts in histograms:
        c = CBatch(lib, counts, means, x0, dx, 4, count)

        def python_fits():
            for _ in range(count):
                mixfit.fit(counts, means, x0=x0, dx=dx)

        # Alternated, so that both see the same moods of the machine.
        c_times, copy_times, py_times = [], [], []
        for _ in range(3 * REPEATS):
            c_times.append(best_of(c.run, 1))
            copy_times.append(best_of(lambda: c.dat.__setitem__(slice(None), c.template), 1))
            py_times.append(best_of(python_fits, 1))
        c_time = min(c_times) - min(copy_times)
        rows.append((name, c_time / count * 1e6, min(py_times) / count * 1e6))
    return rows


def batch_throughput(histogram, count):
    _, x0, dx, means, counts = histogram
    rng = np.random.RandomState(7)
    batch = rng.poisson(counts, size=(count, len(counts))).astype(np.float32)
    rate = {}
    for t in (1, 2):
        wall = best_of(lambda: mixfit.fit_batch(batch, means, x0=x0, dx=dx, threads=t), clock=time.perf_counter)
        rate[t] = count / wall
    return rate


def mixture(x, *par):
    """Sum of area_k times the normal density at x: the least-squares model."""
    n = len(par) // 3
    sigma, mean, area = np.array(par[:n]), np.array(par[n : 2 * n]), np.array(par[2 * n :])
    z = (x[:, None] - mean) / sigma
    return (area * np.exp(-0.5 * z * z) / (sigma * math.sqrt(2 * math.pi))).sum(axis=1)


def mixture_jacobian(x, *par):
    """Derivatives of mixture() by every sigma, mean and area."""
    n = len(par) // 3
    sigma, mean, area = np.array(par[:n]), np.array(par[n : 2 * n]), np.array(par[2 * n :])
    z = (x[:, None] - mean) / sigma
    density = np.exp(-0.5 * z * z) / (sigma * math.sqrt(2 * math.pi))
    d_area = density
    d_mean = area * density * z / sigma
    d_sigma = area * density * (z * z - 1.0) / sigma
    return np.hstack([d_sigma, d_mean, d_area])


def scipy_comparison(histograms, count):
    rows = []
    for name, x0, dx, means, counts in histograms:
        x = float(x0) + float(dx) * np.arange(len(counts))
        y = counts.astype(np.float64)
        # The same starting values for everyone: the library's own start.
        start = mixfit.fit(counts, means, x0=x0, dx=dx, method="lsq", maxiter=-1)
        p0 = np.concatenate([start.sigma, start.mean, start.area]).astype(np.float64)

        def ours():
            for _ in range(count):
                r = mixfit.fit(counts, means, x0=x0, dx=dx, method="lsq")
            return np.concatenate([r.sigma, r.mean, r.area]).astype(np.float64)

        def lsq():
            for _ in range(count):
                r = least_squares(lambda p: mixture(x, *p) - y, p0, jac=lambda p: mixture_jacobian(x, *p),
                                  method="lm")
            return r.x

        def cfit():
            for _ in range(count):
                p, _ = curve_fit(mixture, x, y, p0=p0, jac=mixture_jacobian, method="lm")
            return p

        times = [best_of(run) / count * 1e6 for run in (ours, lsq, cfit)]
        sums = [float(((mixture(x, *run()) - y) ** 2).sum()) for run in (ours, lsq, cfit)]
        rows.append((name, times, sums))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", default="build/libmixfit.so", help="the build's libmixfit.so")
    parser.add_argument("--fits", type=int, default=1000, help="fits per timing of the C and Python calls")
    parser.add_argument("--batch", type=int, default=20000, help="histograms in the batch")
    parser.add_argument("--scipy-fits", type=int, default=20, help="fits per timing against scipy")
    args = parser.parse_args()
    lib = ctypes.CDLL(args.library)
    lib.mixfit_batch.argtypes = [ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_void_p, ctypes.c_int32]
    histograms = benchmark_histograms()

    print("## mixfit.fit against the C call (method ml-scaled), microseconds per fit\n")
    print("| histogram | C mixfit_ex | mixfit.fit | Python layer |")
    print("|---|---:|---:|---:|")
    for name, c_us, py_us in python_overhead(lib, histograms, args.fits):
        print(f"| {name} | {c_us:.2f} | {py_us:.2f} | {py_us - c_us:+.2f} |")

    rate = batch_throughput(histograms[0], args.batch)
    print(f"\n## mixfit.fit_batch, {args.batch} histograms like 2c40b\n")
    print("| threads | fits per second | against 1 thread |")
    print("|---:|---:|---:|")
    for t, r in rate.items():
        print(f"| {t} | {r:.0f} | {r / rate[1]:.2f} |")

    print("\n## mixfit.fit (method lsq) against scipy, the same start and measure, microseconds per fit\n")
    print("| histogram | mixfit.fit | least_squares lm | curve_fit lm | least_squares / mixfit | curve_fit / mixfit "
          "| sum of squares: mixfit, least_squares, curve_fit |")
    print("|---|---:|---:|---:|---:|---:|---|")
    ratios = []
    for name, (ours, lsq, cfit), sums in scipy_comparison(histograms, args.scipy_fits):
        ratios.append((lsq / ours, cfit / ours))
        print(f"| {name} | {ours:.1f} | {lsq:.1f} | {cfit:.1f} | {lsq / ours:.1f} | {cfit / ours:.1f} "
              f"| {sums[0]:.6g}, {sums[1]:.6g}, {sums[2]:.6g} |")
    geo = [math.exp(sum(math.log(r[i]) for r in ratios) / len(ratios)) for i in (0, 1)]
    print(f"| geometric mean | | | | {geo[0]:.1f} | {geo[1]:.1f} | |")


if __name__ == "__main__":
    main()
