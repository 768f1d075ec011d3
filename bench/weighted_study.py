#!/usr/bin/python3
"""Fits of weighted histograms (each bin's count with a variance of its own)
against an independent minimiser and against the truth.

Not a test: prints markdown tables, all measured in this one run.

    /usr/bin/python3 bench/weighted_study.py build/bench/weighted_fit [--replicates 500] [--seed 1]

The engine is driven through bench/weighted_fit, a small program on its
internal settings (Settings.variances), since the public C entry does not
pass variances yet.

Every replicate draws two components, 6000 events of mean 10 and sigma 2
weighing uniformly 0.5 to 1.5 and 4000 events of mean 18 and sigma 3
weighing 1 to 3, into 24 integrated bins from 3 to 27: bins where the
second component dominates hold heavier events, so the weights differ from
bin to bin. The counts are the sums of the weights, the variances the sums
of their squares; the true areas are the components' expected sums of
weights (6000 and 8000).

1. The extended Poisson likelihood (method 4) and the multinomial (method 3,
   the extended form with its scale profiled out) against iminuit's
   ExtendedBinnedNLL given the same (counts, variances) on the same model,
   which applies the same scaled Poisson: the largest relative difference
   of any parameter, and of any standard error against those of the
   inverse Hessian of iminuit's cost, by central differences. Replicates with an empty bin are left out of this comparison
   (iminuit gives an empty bin weight 0, the engine the histogram's weight);
   their number is printed.
2. Pulls (estimate - truth) / standard error of every parameter over all
   replicates, for each method: their mean and spread.
"""

import argparse
import subprocess
import sys

import numpy as np
from iminuit import Minuit
from iminuit.cost import ExtendedBinnedNLL
from scipy.special import ndtr

COMPONENTS = [  # events, mean, sigma, lowest and highest weight
    (6000, 10.0, 2.0, 0.5, 1.5),
    (4000, 18.0, 3.0, 1.0, 3.0),
]
EDGES = np.linspace(3.0, 27.0, 25)
NAMES = ["sigma_1", "sigma_2", "mean_1", "mean_2", "area_1", "area_2"]
METHODS = {1: "chi-square", 2: "least squares", 3: "multinomial", 4: "extended Poisson"}


def truth():
    sigmas = [c[2] for c in COMPONENTS]
    means = [c[1] for c in COMPONENTS]
    areas = [c[0] * (c[3] + c[4]) / 2 for c in COMPONENTS]
    return np.array(sigmas + means + areas)


def replicate(rng):
    """The counts and variances of one weighted histogram, and whether a bin is empty."""
    y = np.zeros(len(EDGES) - 1)
    v = np.zeros(len(EDGES) - 1)
    for events, mean, sigma, low, high in COMPONENTS:
        n = rng.poisson(events)
        x = rng.normal(mean, sigma, n)
        w = rng.uniform(low, high, n)
        y += np.histogram(x, EDGES, weights=w)[0]
        v += np.histogram(x, EDGES, weights=w * w)[0]
    return y, v


def engine_fits(driver, method, histograms):
    """The engine's parameters and errors of every histogram, one process for all."""
    x0 = (EDGES[0] + EDGES[1]) / 2
    dx = EDGES[1] - EDGES[0]
    means = " ".join(repr(c[1]) for c in COMPONENTS)
    lines = []
    for y, v in histograms:
        counts = " ".join(repr(float(c)) for c in y)
        variances = " ".join(repr(float(c)) for c in v)
        lines.append(f"{method} {len(y)} {x0!r} {dx!r} {len(COMPONENTS)} {means} {counts} {variances}")
    out = subprocess.run([driver], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    rows = [np.array([float(t) for t in line.split()]) for line in out.stdout.splitlines()]
    if len(rows) != len(histograms):
        sys.exit(f"{driver} fitted {len(rows)} of {len(histograms)} histograms")
    status = np.array([r[0] for r in rows])
    par = np.array([r[1:7] for r in rows])
    err = np.array([r[7:13] for r in rows])
    return status, par, err


def scaled_cdf(xe, s1, s2, m1, m2, a1, a2):
    return a1 * ndtr((xe - m1) / s1) + a2 * ndtr((xe - m2) / s2)


def cost_errors(cost, values):
    """Standard errors from central differences of iminuit's cost (twice the
    negative log-likelihood) at its minimum: Hesse's own differences are
    good to a few parts in 1000 only, too coarse to judge ours by."""
    n = len(values)
    step = 1e-4 * np.abs(values)
    hessian = np.zeros((n, n))
    for a in range(n):
        for b in range(n):
            total = 0.0
            for sa, sb in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                q = values.copy()
                q[a] += sa * step[a]
                q[b] += sb * step[b]
                total += sa * sb * cost(*q)
            hessian[a, b] = total / (4 * step[a] * step[b])
    return np.sqrt(np.diag(np.linalg.inv(hessian / 2)))


def minuit_fit(y, v, start):
    """iminuit's weighted extended binned likelihood from the true
    parameters: the minimum and the errors at it."""
    cost = ExtendedBinnedNLL(np.column_stack([y, v]), EDGES, scaled_cdf)
    m = Minuit(cost, *start)
    m.strategy = 2
    m.tol = 1e-8
    m.migrad(ncall=100000)
    m.migrad(ncall=100000)
    values = np.array(m.values)
    return values, cost_errors(cost, values), m.valid


def comparison_table(histograms, fits, start):
    empty = [bool(np.any(y == 0)) for y, _ in histograms]
    reference = [minuit_fit(y, v, start) if not e else None for (y, v), e in zip(histograms, empty)]
    print("## The engine against iminuit's ExtendedBinnedNLL on weighted counts\n")
    print(f"{len(histograms)} replicates, {sum(empty)} with an empty bin left out; "
          "relative differences |ours - iminuit| / |iminuit|, largest over the six parameters.\n")
    print("| method | replicates | Minuit valid | parameters: median | parameters: largest | above 1e-6 "
          "| errors: median | errors: largest |")
    print("|---|---|---|---|---|---|---|---|")
    for method in (4, 3):
        status, par, err = fits[method]
        dpar, derr, valid = [], [], 0
        for i, ref in enumerate(reference):
            if ref is None or status[i] != 0:
                continue
            values, errors, ok = ref
            valid += ok
            dpar.append(np.max(np.abs(par[i] - values) / np.abs(values)))
            derr.append(np.max(np.abs(err[i] - errors) / errors))
        dpar, derr = np.array(dpar), np.array(derr)
        print(f"| {METHODS[method]} | {len(dpar)} | {valid} | {np.median(dpar):.1e} | {dpar.max():.1e} "
              f"| {(dpar > 1e-6).sum()} | {np.median(derr):.1e} | {derr.max():.1e} |")
    print()


def pull_table(fits, true):
    print("## Pulls (estimate - truth) / standard error over all replicates\n")
    print("| method | fits | " + " | ".join(NAMES) + " |")
    print("|---|---|" + "---|" * len(NAMES))
    for method, (status, par, err) in sorted(fits.items()):
        ok = status == 0
        pulls = (par[ok] - true) / err[ok]
        cells = [f"{pulls[:, i].mean():+.2f} ± {pulls[:, i].std(ddof=1):.3f}" for i in range(len(NAMES))]
        print(f"| {METHODS[method]} | {ok.sum()} | " + " | ".join(cells) + " |")
    print("\nEach cell: mean ± spread of the pulls; a spread near 1 says the errors are right.\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver", help="the weighted_fit program (build/bench/weighted_fit)")
    parser.add_argument("--replicates", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    histograms = [replicate(rng) for _ in range(args.replicates)]
    fits = {method: engine_fits(args.driver, method, histograms) for method in METHODS}
    true = truth()
    comparison_table(histograms, fits, true)
    pull_table(fits, true)


if __name__ == "__main__":
    main()
