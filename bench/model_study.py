#!/usr/bin/python3
"""The model path of mixfit_fit measured against the classic fit and an
independent double-precision minimiser.

Not a test: prints markdown tables, all measured in this one run.

    /usr/bin/python3 bench/model_study.py build/libmixfit.so [--replicates 200]

1. Bias and collapse: histograms of two mixtures (two equal components 3
   sigma apart; a narrow component beside a broad one) binned at widths of
   0.25 to 2 sigma of the narrowest component, the bin grid at a random
   phase in every replicate, fitted from the true means by the model path
   (double, integrated bins, means in sigmas, extended Poisson likelihood)
   and by the classic path (float, bin centres, relative steps, scaled
   likelihood), and by the model path from the whole true start as well.
2. The same histograms fitted by Minuit's migrad and Newton steps
   (python/tests/mixture_reference.py) on the identical model from the
   model path's own start: how far our final measure lies above theirs.
3. Our standard errors against the minimiser's Hessian errors, and the
   spread of the estimates over the replicates against the mean error;
   for chi-square and least squares, whose errors come from the
   Gauss-Newton curvature, that curvature against the whole Hessian.
4. Position: a mean started at 1e-6 against one started at 2.0, and a
   histogram moved far out on the axis.
5. The stopping tolerance: the excess of item 2 for several tolerances.
"""

import argparse
import collections
import itertools
import math
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python" / "tests"))
from conftest import CLibrary  # noqa: E402
from mixture_reference import Fit, Histogram  # noqa: E402

WIDTHS = [0.25, 0.5, 1.0, 1.5, 2.0]
TOLERANCE = 1e-12
MAXITER = 500
METHOD = 4

# name: sigmas, means, expected counts, and the histogram's range. The
# ranges hold every mean at least 3 of its sigmas from an end, and at the
# narrowest width stay within 100 bins. No mean is 0, where the classic
# relative steps could not move it (item 4 shows that case).
SETTINGS = {
    "two equal, 3 sigma apart": ([1.0, 1.0], [5.0, 8.0], [10000.0, 10000.0], (-1.0, 14.0)),
    "narrow (1) beside broad (4)": ([1.0, 4.0], [10.0, 6.0], [10000.0, 10000.0], (-6.0, 18.0)),
}


def draw(rng, setting, dx):
    """Counts of samples of the mixture in a grid of width dx at a random
    phase; returns counts and x0."""
    sigmas, means, expected, (lo, hi) = setting
    left = lo - rng.uniform() * dx
    nbins = math.ceil((hi - left) / dx)
    edges = left + dx * np.arange(nbins + 1)
    samples = np.concatenate([rng.normal(m, s, rng.poisson(n)) for s, m, n in zip(sigmas, means, expected)])
    return np.histogram(samples, edges)[0].astype(np.float64), left + 0.5 * dx


def classic_model(clib):
    return clib.model()


def sigma_model(clib, tolerance=TOLERANCE, whole_start=0):
    return clib.model(precision=1, bins=1, mean_steps=1, tolerance=tolerance, whole_start=whole_start)


def matched(par, errors, sigmas, means):
    """par and errors with the components in the order that lies nearest the
    true ones: the labels of a mixture are arbitrary, and a fit may return
    the right components in another order."""
    n = len(sigmas)
    truth = np.array(sigmas), np.array(means)

    def distance(order):
        o = list(order)
        return np.sum(((par[:n][o] - truth[0]) / truth[0]) ** 2 + ((par[n : 2 * n][o] - truth[1]) / truth[0]) ** 2)

    best = list(min(itertools.permutations(range(n)), key=distance))
    index = best + [n + k for k in best] + [2 * n + k for k in best]
    return par[index], errors[index]


def fitted(clib, counts, x0, dx, setting, model):
    """One mixfit_fit from the true means (or the whole true start, as the
    model says): status, report, and parameters and errors in the true
    components' order."""
    sigmas, means, expected, _ = setting
    status, par, report = clib.fit_model(counts, means, x0, dx, METHOD, MAXITER, model, sigmas=sigmas, areas=expected)
    n = len(means)
    errors = np.array(list(report.se_sigma[:n]) + list(report.se_mean[:n]) + list(report.se_area[:n]))
    par, errors = matched(par, errors, sigmas, means)
    return {"status": status, "par": par, "errors": errors, "measure": report.measure, "accepted": report.accepted}


def replicate(clib, setting, dx, rng):
    """One histogram fitted by both paths, by the model path from the whole
    true start, and by the reference from the model path's start."""
    counts, x0 = draw(rng, setting, dx)
    means = setting[1]
    _, start, _ = clib.fit_model(counts, means, x0, dx, METHOD, -1, sigma_model(clib))
    ref = Fit(Histogram(counts, x0, dx, METHOD, len(means), True), start)
    fits = {
        "model": fitted(clib, counts, x0, dx, setting, sigma_model(clib)),
        "classic": fitted(clib, counts, x0, dx, setting, classic_model(clib)),
        "whole": fitted(clib, counts, x0, dx, setting, sigma_model(clib, whole_start=1)),
    }
    excess = ref.measure_at(fits["model"]["par"]) - ref.measure
    ref_par, ref_errors = matched(ref.par, ref.hessian_errors, setting[0], means)
    return {"counts": counts, "x0": x0, "ref": ref, "ref_par": ref_par, "ref_errors": ref_errors,
            "excess": excess, **fits}


def run_all(clib, replicates):
    """Every replicate of every setting and width, seeded by their place."""
    results = {}
    for s, (name, setting) in enumerate(SETTINGS.items()):
        for w, dx in enumerate(WIDTHS):
            rng = np.random.default_rng([2024, s, w])
            results[name, dx] = [replicate(clib, setting, dx, rng) for _ in range(replicates)]
    return results


def collapsed(fit, dx, n):
    """Whether some sigma of a fit fell below a quarter of the bin width."""
    return bool(np.any(np.abs(fit["par"][:n]) < dx / 4))


def merged(fit, n):
    """Whether two components of a fit became one: means within 1 % of a
    sigma of each other, and sigmas within 1 %."""
    sigma, mean = fit["par"][:n], fit["par"][n : 2 * n]
    return any(abs(mean[k] - mean[l]) < 0.01 * abs(sigma[k]) and abs(sigma[k] / sigma[l] - 1) < 0.01
               for k, l in itertools.combinations(range(n), 2))


def statuses(fits):
    counts = collections.Counter(f["status"] for f in fits)
    return " ".join(f"{code}:{count}" for code, count in sorted(counts.items()))


def bias(fits, sigmas, dx):
    """Mean relative sigma bias and its Monte Carlo standard error per
    component, over the fits with status 0 that did not collapse."""
    n = len(sigmas)
    kept = [f["par"][:n] for f in fits if f["status"] == 0 and not collapsed(f, dx, n)]
    if len(kept) < 2:
        return np.full(n, np.nan), np.full(n, np.nan), len(kept)
    rel = np.array(kept) / np.array(sigmas) - 1.0
    return rel.mean(axis=0), rel.std(axis=0, ddof=1) / math.sqrt(len(kept)), len(kept)


def percent(mean, se):
    return f"{100 * mean:+.3f} ± {100 * se:.3f} %"


def meets_bias_target(mean, se):
    return bool(np.all(np.abs(mean) <= np.maximum(0.005, 2 * se)))


def bias_table(results, replicates):
    print(f"## 1. Sigma bias and collapse ({replicates} replicates per width, method {METHOD})\n")
    print("Relative bias of each fitted sigma (mean ± Monte Carlo SE) over the fits with status 0 that kept every")
    print("sigma above dx/4 (n of them), components matched to the true ones; 'collapsed': some |sigma| < dx/4;")
    print("'merged': two components became one; statuses as code:count. Target for the model path: |bias|")
    print("within 0.5 % or 2 MC SE, no collapse (and, implicitly, every fit a success).\n")
    paths = [("model", "model path from the true means"), ("whole", "model path from the whole true start"),
             ("classic", "classic path from the true means")]
    for name, (sigmas, means, _, _) in SETTINGS.items():
        print(f"### {name}: sigmas {sigmas}, means {means}\n")
        print("| path | dx / sigma_min | n | bias sigma 1 | bias sigma 2 | collapsed | merged | statuses | target |")
        print("|---|---|---|---|---|---|---|---|---|")
        for key, label in paths:
            for dx in WIDTHS:
                fits = [f[key] for f in results[name, dx]]
                m, s, kept = bias(fits, sigmas, dx)
                nc = sum(collapsed(f, dx, len(sigmas)) for f in fits)
                nm = sum(merged(f, len(sigmas)) for f in fits)
                ok = "met" if meets_bias_target(m, s) and nc == 0 and kept == len(fits) else "MISSED"
                print(f"| {label} | {dx} | {kept} | {percent(m[0], s[0])} | {percent(m[1], s[1])} | {nc} | {nm} "
                      f"| {statuses(fits)} | {ok if key != 'classic' else ''} |")
        print()


def within_target(excess, measure):
    return abs(excess) <= max(1e-4, 1e-9 * abs(measure))


def excess_table(results):
    print("## 2. Final measure against Minuit + Newton on the identical model, from the model path's own start\n")
    print("excess = F(ours) - F(reference), F evaluated by the reference's own code at both parameter sets (at")
    print("ours whatever their signs). Target: excess <= 1e-4 units or 1e-9 relative. 'sign-flipped': fits")
    print("with status 12 whose negative sigma and area (-sigma, -A give the same integrated model) lie at the")
    print("reference's minimum. 'reference worse': the reference ended more than the target above ours.")
    print("'report vs reference' = |report.measure - F(ours)|, the library's own measure against the")
    print("reference's evaluation at the same parameters.\n")
    print("| setting | dx | largest excess | its relative size | fits over target | their statuses "
          "| sign-flipped | reference worse (largest) | largest report vs reference |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (name, dx), fits in results.items():
        excess = np.array([f["excess"] for f in fits])
        target = np.array([max(1e-4, 1e-9 * abs(f["ref"].measure)) for f in fits])
        over = excess > target
        flipped = sum(f["model"]["status"] == 12 and within_target(f["excess"], f["ref"].measure) for f in fits)
        worse = excess < -target
        agree = max(abs(f["model"]["measure"] - f["ref"].measure_at(f["model"]["par"])) for f in fits)
        i = int(np.argmax(excess))
        worst_ref = f"{int(worse.sum())} ({-excess.min():.3g})" if worse.any() else "0"
        print(f"| {name} | {dx} | {excess[i]:.3g} | {excess[i] / abs(fits[i]['ref'].measure):.3g} "
              f"| {int(over.sum())} | {statuses([f['model'] for f, o in zip(fits, over) if o])} | {flipped} "
              f"| {worst_ref} | {agree:.3g} |")
    print()


PARAMETERS = ["sigma 1", "sigma 2", "mean 1", "mean 2", "area 1", "area 2"]


def truth(setting):
    """The true parameter vector of a setting: sigmas, means, expected counts."""
    sigmas, means, expected, _ = setting
    return np.concatenate([sigmas, means, expected])


def at_reference(f):
    """Whether the model path's fit has status 0 and lies at the reference's
    minimum (within the target of item 2)."""
    return f["model"]["status"] == 0 and within_target(f["excess"], f["ref"].measure)


def error_tables(results, replicates):
    print("## 3. Standard errors\n")
    print("Largest |SE(ours) / SE(reference Hessian) - 1| per kind of parameter, over the fits of the model path")
    print("from the true means that have status 0 and lie at the reference's minimum (n). Target: <= 2 %.\n")
    print("| setting | dx | n | sigmas | means | areas |")
    print("|---|---|---|---|---|---|")
    for (name, dx), fits in results.items():
        same = [f for f in fits if at_reference(f)]
        rel = np.array([np.abs(f["model"]["errors"] / f["ref_errors"] - 1.0) for f in same]).reshape(-1, 6)
        cells = " | ".join(f"{rel[:, k:k + 2].max():.2e}" if len(same) else "-" for k in (0, 2, 4))
        print(f"| {name} | {dx} | {len(same)} | {cells} |")
    print()
    print("Spread of the estimates over the replicates (sample SD) divided by the mean reported SE, per")
    print("parameter, over the fits with status 0 (n); ± the ratio's own sampling SE, ratio / sqrt(2 (n - 1)).")
    print("Target: 0.9 to 1.1. In brackets the SD of the pulls (estimate - truth) / its own SE: the grid's")
    print("random phase makes the errors differ from replicate to replicate, most at coarse bins, which a")
    print("ratio to the mean error does not see.\n")
    for name in SETTINGS:
        print(f"### {name}\n")
        print("| path | dx | n | " + " | ".join(PARAMETERS) + " | outside 0.9-1.1 |")
        print("|---|---|---|" + "---|" * (len(PARAMETERS) + 1))
        for key, label in (("model", "from the true means"), ("whole", "from the whole true start")):
            for dx in WIDTHS:
                fits = [f[key] for f in results[name, dx] if f[key]["status"] == 0]
                if len(fits) < 2:
                    print(f"| {label} | {dx} | {len(fits)} |" + " - |" * (len(PARAMETERS) + 1))
                    continue
                est = np.array([f["par"] for f in fits])
                err = np.array([f["errors"] for f in fits])
                ratio = est.std(axis=0, ddof=1) / err.mean(axis=0)
                spread = ratio / math.sqrt(2 * (len(fits) - 1))
                pulls = ((est - truth(SETTINGS[name])) / err).std(axis=0, ddof=1)
                outside = int(np.sum((ratio < 0.9) | (ratio > 1.1)))
                cells = " | ".join(f"{r:.3f} ± {e:.3f} ({p:.2f})" for r, e, p in zip(ratio, spread, pulls))
                print(f"| {label} | {dx} | {len(fits)} | {cells} | {outside} |")
        print()


def curvature_table(clib, replicates):
    """Chi-square and least squares take their errors from the Gauss-Newton
    curvature: how far that lies from the whole Hessian's errors, and which
    of the two the spread of the estimates bears out."""
    name = "two equal, 3 sigma apart"
    setting = SETTINGS[name]
    print(f"### 3b. Methods 1 and 2 (integrated bins, whole true start), {name}, {replicates} replicates\n")
    print("Largest |SE(ours) / SE(reference) - 1| against the reference's Gauss-Newton errors (the form the")
    print("library documents) and against its whole-Hessian errors; then the spread of the estimates over the")
    print("mean SE of each (the worst parameter, farthest from 1), over the fits with status 0.\n")
    print("| method | dx | n | vs Gauss-Newton | vs Hessian | spread / mean SE: ours | spread / mean SE: Hessian |")
    print("|---|---|---|---|---|---|---|")
    sigmas, means, expected, _ = setting
    start = np.concatenate([sigmas, means, expected])
    for method in (1, 2):
        for w, dx in enumerate((0.5, 1.0)):
            rng = np.random.default_rng([2025, method, w])
            est, ours, gn, full = [], [], [], []
            for _ in range(replicates):
                counts, x0 = draw(rng, setting, dx)
                status, par, report = clib.fit_model(counts, means, x0, dx, method, MAXITER,
                                                     sigma_model(clib, whole_start=1), sigmas=sigmas, areas=expected)
                if status != 0:
                    continue
                ref = Fit(Histogram(counts, x0, dx, method, len(means), True), start)
                n = len(means)
                est.append(par)
                ours.append(report.se_sigma[:n] + report.se_mean[:n] + report.se_area[:n])
                gn.append(ref.errors)
                full.append(ref.hessian_errors)
            est, ours, gn, full = map(np.array, (est, ours, gn, full))
            spread = est.std(axis=0, ddof=1)

            def worst(ratio):
                return ratio[np.argmax(np.abs(ratio - 1))]

            print(f"| {method} | {dx} | {len(est)} | {np.max(np.abs(ours / gn - 1)):.2e} "
                  f"| {np.max(np.abs(ours / full - 1)):.2e} | {worst(spread / ours.mean(axis=0)):.3f} "
                  f"| {worst(spread / full.mean(axis=0)):.3f} |")
    print()


def row(values, fmt="{:.9g}"):
    return ", ".join(fmt.format(v) for v in values)


def position_start(clib):
    counts = [3, 10, 40, 80, 40, 10, 3]
    print("### 4 (i) counts [3, 10, 40, 80, 40, 10, 3], x0 = -2, dx = 1, one component, method 4\n")
    print("F = the extended Poisson measure with integrated bins (the reference's evaluation), at each result; "
          "the reference is started from the model path's start.\n")
    print("| path | start mean | status | sigma | mean | area | F | F - F(reference) | report.loglik |")
    print("|---|---|---|---|---|---|---|---|---|")
    hist = Histogram(counts, -2.0, 1.0, METHOD, 1, True)
    _, start, _ = clib.fit_model(counts, [1e-6], -2.0, 1.0, METHOD, -1, sigma_model(clib))
    ref = Fit(hist, start)
    for path, model in (("model", sigma_model(clib)), ("classic", classic_model(clib))):
        for mean in (1e-6, 2.0):
            status, par, report = clib.fit_model(counts, [mean], -2.0, 1.0, METHOD, MAXITER, model)
            f = ref.measure_at(par)
            print(f"| {path} | {mean} | {status} | {par[0]:.9g} | {par[1]:.9g} | {par[2]:.9g} | {f:.9f} "
                  f"| {f - ref.measure:.3g} | {report.loglik:.6f} |")
    print(f"| reference | {start[1]:.3g} | | {ref.par[0]:.9g} | {ref.par[1]:.9g} | {ref.par[2]:.9g} "
          f"| {ref.measure:.9f} | 0 | |")
    print()


def shifted_histogram():
    """Two components at 12 and 22 (sigmas 2, 3) over 40 unit bins."""
    rng = np.random.default_rng(7)
    samples = np.concatenate([rng.normal(12.0, 2.0, 3000), rng.normal(22.0, 3.0, 2000)])
    return np.histogram(samples, np.arange(41.0))[0].astype(np.float64)


def position_shift(clib):
    counts = shifted_histogram()
    offsets = [0.0, 30000.0, 1e7, 1.7e9]
    means = [11.0, 23.5]
    print("### 4 (ii) the same 40-bin histogram at x0 = 0.5 + offset, started from means 11 and 23.5 + offset\n")
    print("Against the fit at offset 0: largest relative difference of sigmas and areas, and of the means less "
          "the offset in units of the rounding of a double at the mean (ulp).\n")
    print("| path | method | offset | status | sigma/area rel. diff | mean diff (ulp) | means - offset |")
    print("|---|---|---|---|---|---|---|")
    for path, model in (("model", sigma_model(clib)), ("classic", classic_model(clib))):
        for method in (1, 2, 3, 4):
            base = None
            for off in offsets:
                status, par, _ = clib.fit_model(counts, [m + off for m in means], 0.5 + off, 1.0, method, MAXITER,
                                                model)
                if base is None:
                    base = par
                other = np.r_[par[:2], par[4:]]
                rel = np.max(np.abs(other / np.r_[base[:2], base[4:]] - 1.0))
                ulp = np.max(np.abs(par[2:4] - (base[2:4] + off)) / np.spacing(np.abs(par[2:4])))
                print(f"| {path} | {method} | {off:g} | {status} | {rel:.3g} | {ulp:.3g} | {row(par[2:4] - off)} |")
    print()
    ref = Fit(Histogram(counts, 0.5, 1.0, METHOD, 2, True), np.r_[2.0, 3.0, means, 3000.0, 2000.0])
    _, ours, _ = clib.fit_model(counts, means, 0.5, 1.0, METHOD, MAXITER, sigma_model(clib))
    print(f"Method {METHOD} at offset 0: ours {row(ours)}; reference {row(ref.par)}; "
          f"F(ours) - F(reference) = {ref.measure_at(ours) - ref.measure:.3g}.\n")


def tolerance_table(clib, results):
    print("## 5. The stopping tolerance\n")
    print("The same histograms refitted by the model path from the true means with other tolerances (maxiter 500;")
    print("0 is the classic ending: 11 failed tries or maxiter + 1 steps); excess as in item 2.\n")
    print("| setting | dx | tolerance | largest excess | fits over target | mean accepted steps | most steps |")
    print("|---|---|---|---|---|---|---|")
    for (name, dx), fits in results.items():
        if dx not in (0.5, 2.0):
            continue
        means = SETTINGS[name][1]
        for tol in (1e-6, 1e-8, 1e-10, 1e-12, 0.0):
            excess, steps = [], []
            for f in fits:
                _, par, report = clib.fit_model(f["counts"], means, f["x0"], dx, METHOD, MAXITER,
                                                sigma_model(clib, tol))
                excess.append(f["ref"].measure_at(par) - f["ref"].measure)
                steps.append(report.accepted)
            excess = np.array(excess)
            rel = excess / np.array([abs(f["ref"].measure) for f in fits])
            over = int(np.sum((excess > 1e-4) & (rel > 1e-9)))
            print(f"| {name} | {dx} | {tol:g} | {excess.max():.3g} | {over} | {np.mean(steps):.1f} "
                  f"| {max(steps)} |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", help="path of libmixfit.so")
    parser.add_argument("--replicates", type=int, default=200)
    args = parser.parse_args()
    clib = CLibrary(args.library)
    began = time.time()
    print(f"# mixfit_fit's model path (tolerance {TOLERANCE:g}, maxiter {MAXITER}) against the classic path "
          "and Minuit\n")
    results = run_all(clib, args.replicates)
    bias_table(results, args.replicates)
    excess_table(results)
    error_tables(results, args.replicates)
    curvature_table(clib, args.replicates // 2)
    print("## 4. Position\n")
    position_start(clib)
    position_shift(clib)
    tolerance_table(clib, results)
    print(f"Run time: {time.time() - began:.0f} s.")


if __name__ == "__main__":
    main()
