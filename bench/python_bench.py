#!/usr/bin/python3
"""Speed of the Python package, against the C call and against its peers.

Not a test: prints a table of times and ratios, all measured in this one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py --library build/libmixfit.so

1. mixfit.fit against mixfit_fit on the same blocks, under the classic and
   the precise rules: the C calls are made by mixfit_fit_batch on one thread
   (a loop in C, reports filled as fit fills them), so the difference is the
   Python layer's cost per fit. Both are timed in CPU time, alternately, the
   shortest of 15 rounds.
2. mixfit.fit_batch throughput on 1 and 2 threads, by default and with
   tolerance=0 (the classic ending), alternated.
3. mixfit.fit under the classic rules against scipy.optimize.least_squares
   (method "lm", analytic Jacobian) and curve_fit (the same, through its own
   interface), on the same histograms and starting values and the same
   measure (least squares of densities at the bin centres).
4. mixfit.fit under the precise rules (bins integrated over their width,
   method "ml-scaled", the given tolerance, no standard errors) against
   least_squares (method "lm", analytic Jacobian) on the deviance residuals
   and iminuit's migrad on the extended Poisson likelihood (with its
   gradient, and without), all from mixfit's own start: every fitter must
   reach the same minimum of the likelihood within 1e-4.

The histograms are those of the C++ benchmark (bench/histograms.cpp), drawn
here from the same Mersenne Twister stream by the same exact arithmetic.
"""

import argparse
import ctypes
import math
import time

import numpy as np
from iminuit import Minuit
from scipy.optimize import curve_fit, least_squares
from scipy.special import ndtr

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


class Model(ctypes.Structure):
    """mixfit_model as include/mixfit.h declares it."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("precision", ctypes.c_int32),
        ("bins", ctypes.c_int32),
        ("mean_steps", ctypes.c_int32),
        ("tolerance", ctypes.c_double),
        ("errors", ctypes.c_int32),
        ("whole_start", ctypes.c_int32),
        ("fixed", ctypes.c_int32 * 30),
        ("sigma_group", ctypes.c_int32 * 10),
        ("background", ctypes.c_int32),
        ("fixed_background", ctypes.c_int32 * 2),
        ("reserved", ctypes.c_int32),
        ("goal", ctypes.c_double),
    ]


REPORT_ROOM = 16384  # bytes for each mixfit_report (8528 bytes in this version)


class CBatch:
    """count copies of one call's blocks, fitted by mixfit_fit_batch on one
    thread under the classic or the precise rules."""

    def __init__(self, lib, counts, means, x0, dx, method, count, precise):
        ncomp, nbins = len(means), len(counts)
        words = 40 + nbins
        self.lib, self.count = lib, count
        self.model = Model()
        lib.mixfit_model_init(ctypes.byref(self.model))
        if precise:
            self.model.precision = self.model.bins = self.model.mean_steps = 1
        self.ctl = np.tile(np.array([ncomp, nbins, method, 500], np.int32), (count, 1))
        self.template = np.zeros(words, np.float64)
        self.template[0], self.template[1] = x0, dx
        self.template[10 + ncomp : 10 + 2 * ncomp] = means
        self.template[40:] = counts
        self.dat = np.tile(self.template, (count, 1))
        self.ctl_of = (ctypes.c_void_p * count)(*(self.ctl.ctypes.data + 16 * i for i in range(count)))
        self.dat_of = (ctypes.c_void_p * count)(*(self.dat.ctypes.data + 8 * words * i for i in range(count)))
        self.status = np.zeros(count, np.int32)
        self.reports = np.zeros((count, REPORT_ROOM), np.uint8)

    def run(self):
        self.dat[:] = self.template  # the fits write their results into the blocks
        self.lib.mixfit_fit_batch(self.count, self.ctl_of, self.dat_of, ctypes.byref(self.model),
                                  self.status.ctypes.data, self.reports.ctypes.data, 1)


def python_overhead(lib, histograms, count, rules):
    rows = []
    for name, x0, dx, means, counts in histograms:
        c = CBatch(lib, counts, means, x0, dx, 4, count, rules == "precise")

        def python_fits():
            for _ in range(count):
                mixfit.fit(counts, means, x0=x0, dx=dx, rules=rules)

        # Alternated, so that both see the same moods of the machine.
        c_times, copy_times, py_times = [], [], []
        for _ in range(3 * REPEATS):
            c_times.append(best_of(c.run, 1))
            copy_times.append(best_of(lambda: c.dat.__setitem__(slice(None), c.template), 1))
            py_times.append(best_of(python_fits, 1))
        c_time = min(c_times) - min(copy_times)
        rows.append((name, c_time / count * 1e6, min(py_times) / count * 1e6))
    return rows


# fit_batch's endings: the default, which stops once the fit has converged,
# and tolerance=0, which ends as the classic rules end (the default before
# the stop on convergence).
ENDINGS = (("default", None), ("tolerance=0", 0.0))


def batch_throughput(histogram, count):
    """Fits per second of each ending on 1 and 2 threads, the endings
    alternated round by round so that both see the same moods of the
    machine; the best round of each."""
    _, x0, dx, means, counts = histogram
    rng = np.random.RandomState(7)
    batch = rng.poisson(counts, size=(count, len(counts))).astype(np.float32)
    rate = {}
    for t in (1, 2):
        walls = {ending: [] for ending, _ in ENDINGS}
        for _ in range(REPEATS):
            for ending, tolerance in ENDINGS:
                run = lambda: mixfit.fit_batch(batch, means, x0=x0, dx=dx, threads=t, tolerance=tolerance)
                walls[ending].append(best_of(run, 1, clock=time.perf_counter))
        for ending, _ in ENDINGS:
            rate[t, ending] = count / min(walls[ending])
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
        start = mixfit.fit(counts, means, x0=x0, dx=dx, method="lsq", maxiter=-1, rules="classic")
        p0 = np.concatenate([start.sigma, start.mean, start.area]).astype(np.float64)

        def ours():
            for _ in range(count):
                r = mixfit.fit(counts, means, x0=x0, dx=dx, method="lsq", rules="classic")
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


class IntegratedMixture:
    """The precise rules' model of one histogram, written out for the peers:
    each bin's expected count the sum of area_k times the normal probability
    between its edges, and the extended Poisson likelihood of the counts,
    whose minimum is that of mixfit's "ml-scaled" under these rules."""

    def __init__(self, counts, x0, dx, ncomp):
        self.y = np.asarray(counts, np.float64)
        self.edges = float(x0) - float(dx) / 2 + float(dx) * np.arange(len(self.y) + 1)
        self.n = ncomp
        self.ylny = np.where(self.y > 0, self.y * np.log(np.where(self.y > 0, self.y, 1.0)), 0.0)

    def _parts(self, p):
        n = self.n
        sigma, mean, area = p[:n, None], p[n : 2 * n, None], p[2 * n :, None]
        z = (self.edges - mean) / sigma
        prob = np.diff(ndtr(z), axis=1)
        return sigma, area, z, prob, (area * prob).sum(axis=0)

    def nll(self, p):
        """The extended Poisson negative log-likelihood, less its constant."""
        m = self._parts(np.asarray(p))[-1]
        return float((m - self.y * np.log(m)).sum())

    def expected_jacobian(self, p):
        """The expected counts and their derivatives by every sigma, mean and
        area, (bins, 3 ncomp)."""
        sigma, area, z, prob, m = self._parts(np.asarray(p))
        phi = np.exp(-0.5 * z * z) / math.sqrt(2 * math.pi)
        d_mean = area * (phi[:, :-1] - phi[:, 1:]) / sigma
        d_sigma = area * (z[:, :-1] * phi[:, :-1] - z[:, 1:] * phi[:, 1:]) / sigma
        return m, np.vstack([d_sigma, d_mean, prob]).T

    def gradient(self, p):
        m, jac = self.expected_jacobian(p)
        return (1.0 - self.y / m) @ jac

    def deviance_residuals(self, p):
        """sign(y - m) sqrt(2 (m - y + y ln(y / m))): their sum of squares is
        twice the negative log-likelihood plus a constant, so least squares
        on them has the likelihood's minimum."""
        m = self._parts(np.asarray(p))[-1]
        d = 2.0 * (m - self.y + self.ylny - self.y * np.log(m))
        return np.sign(self.y - m) * np.sqrt(np.maximum(d, 0.0))

    def deviance_jacobian(self, p):
        m, jac = self.expected_jacobian(p)
        r = self.deviance_residuals(p)
        # dr/dm = (1 - y/m) / r, which tends to -1/sqrt(m) where r is 0.
        safe = np.abs(r) > 1e-8 * np.sqrt(m)
        slope = np.where(safe, (1.0 - self.y / m) / np.where(safe, r, 1.0), -1.0 / np.sqrt(m))
        return slope[:, None] * jac


def peers_comparison(histograms, fits, tolerance):
    """mixfit.fit (precise rules, ml-scaled, no errors) against least_squares
    on the deviance residuals and Minuit's migrad on the likelihood, from the
    same start: times per fit, and the likelihood each reaches."""
    rows = []
    for name, x0, dx, means, counts in histograms:
        model = IntegratedMixture(counts, x0, dx, len(means))
        start = mixfit.fit(counts, means, x0=x0, dx=dx, maxiter=-1)
        p0 = np.concatenate([start.sigma, start.mean, start.area])

        def ours():
            for _ in range(fits):
                r = mixfit.fit(counts, means, x0=x0, dx=dx, tolerance=tolerance, errors=False)
            return np.concatenate([r.sigma, r.mean, r.area])

        def lsq():
            for _ in range(fits):
                r = least_squares(model.deviance_residuals, p0, jac=model.deviance_jacobian, method="lm")
            return r.x

        def minuit(gradient):
            def run():
                for _ in range(fits):
                    m = Minuit(model.nll, p0, grad=gradient)
                    m.errordef = Minuit.LIKELIHOOD
                    # Its default (0.1) stops 4e-4 short of the minimum on
                    # 10c100b; 0.01 reaches it within 1e-5 on all four.
                    m.tol = 0.01
                    m.migrad()
                assert m.valid, name
                return np.array(m.values)

            return run

        runs = (ours, lsq, minuit(model.gradient), minuit(None))
        times = [best_of(run) / fits * 1e6 for run in runs]
        minima = [model.nll(run()) for run in runs]
        rows.append((name, times, minima))
    return rows


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", default="build/libmixfit.so", help="the build's libmixfit.so")
    parser.add_argument("--fits", type=int, default=1000, help="fits per timing of the C and Python calls")
    parser.add_argument("--batch", type=int, default=20000, help="histograms in the batch")
    parser.add_argument("--scipy-fits", type=int, default=20, help="fits per timing against scipy")
    parser.add_argument("--peer-fits", type=int, default=20, help="fits per timing against the peers")
    parser.add_argument("--tolerance", type=float, default=1e-6, help="mixfit's tolerance against the peers")
    args = parser.parse_args()
    lib = ctypes.CDLL(args.library)
    lib.mixfit_fit_batch.argtypes = [ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]
    histograms = benchmark_histograms()

    print("## mixfit.fit against the C call (method ml-scaled), microseconds per fit\n")
    print("| histogram | rules | C mixfit_fit | mixfit.fit | Python layer |")
    print("|---|---|---:|---:|---:|")
    for rules in ("classic", "precise"):
        for name, c_us, py_us in python_overhead(lib, histograms, args.fits, rules):
            print(f"| {name} | {rules} | {c_us:.2f} | {py_us:.2f} | {py_us - c_us:+.2f} |")

    rate = batch_throughput(histograms[0], args.batch)
    print(f"\n## mixfit.fit_batch, {args.batch} histograms like 2c40b\n")
    print("| threads | default fits per second | tolerance=0 fits per second | default / tolerance=0 "
          "| default against 1 thread |")
    print("|---:|---:|---:|---:|---:|")
    for t in (1, 2):
        new, old = rate[t, "default"], rate[t, "tolerance=0"]
        print(f"| {t} | {new:.0f} | {old:.0f} | {new / old:.2f} | {new / rate[1, 'default']:.2f} |")

    print("\n## mixfit.fit (classic rules, method lsq) against scipy, the same start and measure, microseconds per "
          "fit\n")
    print("| histogram | mixfit.fit | least_squares lm | curve_fit lm | least_squares / mixfit | curve_fit / mixfit "
          "| sum of squares: mixfit, least_squares, curve_fit |")
    print("|---|---:|---:|---:|---:|---:|---|")
    ratios = []
    for name, (ours, lsq, cfit), sums in scipy_comparison(histograms, args.scipy_fits):
        ratios.append((lsq / ours, cfit / ours))
        print(f"| {name} | {ours:.1f} | {lsq:.1f} | {cfit:.1f} | {lsq / ours:.1f} | {cfit / ours:.1f} "
              f"| {sums[0]:.6g}, {sums[1]:.6g}, {sums[2]:.6g} |")
    geo = [geometric_mean([r[i] for r in ratios]) for i in (0, 1)]
    print(f"| geometric mean | | | | {geo[0]:.1f} | {geo[1]:.1f} | |")

    print(f"\n## mixfit.fit (precise rules, ml-scaled, tolerance {args.tolerance:g}, no errors) against "
          "least_squares and Minuit on the same model and start, microseconds per fit\n")
    print("| histogram | mixfit.fit | least_squares lm | Minuit, gradient | Minuit | least_squares / mixfit "
          "| Minuit, gradient / mixfit | Minuit / mixfit | -ln L above mixfit's: least_squares, Minuit (both) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    ratios = []
    for name, times, minima in peers_comparison(histograms, args.peer_fits, args.tolerance):
        ratios.append([t / times[0] for t in times[1:]])
        shown_times = " | ".join(f"{t:.1f}" for t in times)
        shown_ratios = " | ".join(f"{r:.1f}" for r in ratios[-1])
        above = ", ".join(f"{m - minima[0]:+.1e}" for m in minima[1:])
        print(f"| {name} | {shown_times} | {shown_ratios} | {above} |")
        # The same minimum, or the times compare different work.
        assert all(abs(m - minima[0]) <= 1e-4 for m in minima[1:]), (name, minima)
    geo = " | ".join(f"{geometric_mean([r[i] for r in ratios]):.1f}" for i in range(3))
    print(f"| geometric mean | | | | | {geo} | |")


if __name__ == "__main__":
    main()
