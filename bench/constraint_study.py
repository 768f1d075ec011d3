#!/usr/bin/python3
"""The constrained fits of mixfit_fit measured against an independent
double-precision minimiser and against simulated truths.

Not a test: prints markdown tables, all measured in this one run, from
fixed seeds.

    /usr/bin/python3 bench/constraint_study.py --lib build/libmixfit.so [--replicates 200]

Every fit is in double, with bins integrated over their width, means moved
in sigmas, tolerance 1e-12 and the extended Poisson likelihood (method 4),
started from the means alone (the library's own start for the rest), unless
a table says otherwise. Simulated histograms draw each component's count and
the background's from a Poisson law around their expected counts.

1. Held parameters: fits holding a sigma, a mean, an area, b1, or several at
   once, against Minuit + Newton steps on the same reduced model
   (python/tests/mixture_reference.py) from the library's own start.
2. Shared sigma: mixtures of n equal components fitted with n sigmas and
   with one shared sigma; the ratio of their sigmas' errors, and which of
   the two BIC prefers.
3. Background: peaks over a flat and over a sloped line, fitted with the
   line and without it: coverage and pulls, then the bias of leaving the
   background out, and the fits that ended with a status other than 0
   against the reference and against the library started again.
4. Errors that disagree with the reference: least squares with a
   background, and a sigma group under the multinomial; each also against
   the reference with the suspected slip made on purpose.

docs/constraints-study.md holds this script's output and what it shows.
"""

import argparse
import collections
import math
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python" / "tests"))
from conftest import CLibrary, binned, bits, line_terms, standard_errors  # noqa: E402
from mixture_reference import Fit, Histogram  # noqa: E402

TOLERANCE = 1e-12
MAXITER = 500
METHOD = 4


class Setting:
    """A mixture of (mean, sigma, expected count) components over a
    background line of an expected count and a tilt (binned's), in nbins
    bins of width dx from lower."""

    def __init__(self, components, background, lower, dx, nbins):
        self.components, self.background = components, background
        self.lower, self.dx, self.nbins = lower, dx, nbins
        self.ncomp = len(components)

    def draw(self, rng):
        """Counts with Poisson totals, and x0."""
        mixture = [(m, s, rng.poisson(n)) for m, s, n in self.components]
        count, tilt = self.background
        return binned(rng, mixture, self.lower, self.dx, self.nbins, (rng.poisson(count) if count else 0, tilt))

    def truth(self, nbackground):
        """The true parameter vector: sigmas, means, the components' expected
        counts (the means of their Poisson totals, tails beyond the bins
        included, as the fitted areas count them), then the first
        nbackground of the line's b0 and b1 from its expected count."""
        means, sigmas, counts = zip(*self.components)
        line = line_terms(self.background[0], self.background[1], self.nbins, self.dx)
        return np.concatenate([sigmas, means, counts, line[:nbackground]])


def names(n, nbackground):
    return ([f"sigma {k + 1}" for k in range(n)] + [f"mean {k + 1}" for k in range(n)]
            + [f"area {k + 1}" for k in range(n)] + ["b0", "b1"][:nbackground])


def model(clib, n, held=(), groups=(), background=0, method_bins=1):
    return clib.held_model(n, held, groups, precision=1, bins=method_bins, mean_steps=1, tolerance=TOLERANCE,
                           background=background)


def fit(clib, counts, x0, setting, words, mdl, method=METHOD, maxiter=MAXITER):
    """mixfit_fit from the means of words (a parameter vector whose other
    words are read where held): status, parameter vector, errors, report."""
    n = setting.ncomp
    status, par, report = clib.fit_model(counts, words[n : 2 * n], x0, setting.dx, method, maxiter, mdl,
                                         sigmas=words[:n], areas=words[2 * n : 3 * n], background=words[3 * n :])
    return status, par, standard_errors(report, n, mdl.background), report


def statuses(codes):
    counts = collections.Counter(codes)
    return " ".join(f"{code}:{count}" for code, count in sorted(counts.items()))


# 1. Held parameters ---------------------------------------------------

HELD_SETTINGS = {
    "two peaks": (Setting([(0.0, 1.0, 3000), (4.0, 1.3, 2000)], (0, 0.0), -5.0, 0.5, 28), 0),
    "two peaks on a sloped line": (Setting([(0.0, 1.0, 3000), (4.0, 1.3, 2000)], (2000, 0.5), -5.0, 0.5, 28), 2),
    "three peaks on a flat line": (
        Setting([(0.0, 0.8, 1500), (3.5, 1.0, 2500), (8.0, 1.2, 1000)], (1500, 0.0), -4.0, 0.25, 64), 2),
}


def held_sets(n, nbackground):
    """name: indices held."""
    sets = {"sigma 1": [0], "mean 2": [n + 1], "area 1": [2 * n]}
    if nbackground:
        sets["b1"] = [3 * n + 1]
        sets["sigma 1, mean 2, area 2, b0"] = [0, n + 1, 2 * n + 1, 3 * n]
    else:
        sets["sigma 1, mean 2, area 2"] = [0, n + 1, 2 * n + 1]
    return sets


def held_table(clib, replicates):
    print(f"## 1. Held parameters against Minuit + Newton on the same reduced model ({replicates} histograms "
          "per setting)\n")
    print("Held values are the true ones; the starting means the true ones moved by up to 0.2 sigma. The")
    print("reference starts from the library's own start (the call with maxiter -1) and holds the same")
    print("parameters. dF = F(ours) - F(reference), both evaluated by the reference's code; parameters: largest")
    print("|ours - reference| over the free ones, in the reference's standard errors; errors: largest")
    print("|SE(ours) / SE(reference) - 1| over the free ones; held words: fits whose held words came back with")
    print("the bits they went in with. Target: |dF| <= 1e-4 and every held word unchanged.\n")
    print("| setting | held | fits | statuses | largest dF | smallest dF | parameters (SE) | errors | held words |")
    print("|---|---|---|---|---|---|---|---|---|")
    worst = 0.0
    for s, (name, (setting, nb)) in enumerate(HELD_SETTINGS.items()):
        n = setting.ncomp
        truth = setting.truth(nb)
        for h, (label, held) in enumerate(held_sets(n, nb).items()):
            rng = np.random.default_rng([2101, s, h])
            df, dpar, dse, same, codes = [], [], [], 0, []
            for _ in range(replicates):
                counts, x0 = setting.draw(rng)
                words = truth.copy()
                words[n : 2 * n] += rng.uniform(-0.2, 0.2, n) * truth[:n]
                mdl = model(clib, n, held, background=nb)
                start = fit(clib, counts, x0, setting, words, mdl, maxiter=-1)[1]
                status, par, errors, _ = fit(clib, counts, x0, setting, words, mdl)
                ref = Fit(Histogram(counts, x0, setting.dx, METHOD, n, True, nb), start, held)
                free = np.setdiff1d(np.arange(len(par)), held)
                codes.append(status)
                df.append(ref.measure_at(par) - ref.measure)
                dpar.append(np.max(np.abs(par - ref.par)[free] / ref.errors[free]))
                dse.append(np.max(np.abs(errors[free] / ref.errors[free] - 1.0)))
                same += bool(np.array_equal(bits(par[held]), bits(words[held])))
            worst = max(worst, np.max(np.abs(df)))
            print(f"| {name} | {label} | {replicates} | {statuses(codes)} | {max(df):.2e} | {min(df):.2e} "
                  f"| {max(dpar):.1e} | {max(dse):.1e} | {same}/{replicates} |")
    print(f"\nLargest |dF| over all fits: {worst:.2e} (target 1e-4: {'met' if worst <= 1e-4 else 'MISSED'}).\n")


# 2. Shared sigma ------------------------------------------------------


def spaced_mixture(gap, sigmas):
    """Components of 2000 expected counts, gap units apart, with these
    sigmas, over bins of 0.5 from 5 units below the first mean to 5 above
    the last."""
    nbins = int((gap * (len(sigmas) - 1) + 10) / 0.5)
    return Setting([(gap * k, s, 2000) for k, s in enumerate(sigmas)], (0, 0.0), -5.0, 0.5, nbins)


def bic(report, total):
    return -2.0 * report.loglik + report.nfree * math.log(total)


def shared_table(clib, replicates):
    print(f"## 2. One shared sigma against n separate sigmas ({replicates} histograms per row)\n")
    print("n components of 2000 expected counts each, gap units apart, 0.5-wide bins. Both fits start from the")
    print("true means. ratio = SE(sigma k, separate fit) / SE(shared sigma), averaged over the components and")
    print("the replicates where both fits have status 0 (fits); spread / SE = the shared sigma's standard")
    print("deviation over the replicates divided by its mean reported SE (± that ratio's sampling SE,")
    print("ratio / sqrt(2 (fits - 1))); BIC = -2 loglik + nfree ln N with")
    print("N the histogram's total count, from report.loglik and report.nfree: the fraction of replicates in")
    print("which the shared fit has the lower BIC. The last rows are controls whose sigmas differ.\n")
    print("| gap | n | true sigmas | fits | statuses (separate / shared) | ratio | sqrt(n) | ratio / sqrt(n) "
          "| spread / SE (shared) | nfree (separate / shared) | BIC prefers shared |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    rows = ([(gap, [1.0] * n) for gap in (10.0, 6.0) for n in (2, 3, 4)]
            + [(10.0, sigmas) for sigmas in ([1.0, 1.05], [1.0, 1.3], [1.0, 1.1, 1.2, 1.3])])
    for r, (gap, sigmas) in enumerate(rows):
        n = len(sigmas)
        setting = spaced_mixture(gap, sigmas)
        truth = setting.truth(0)
        rng = np.random.default_rng([2102, r])
        ratios, shared_sigma, shared_se, prefers, codes, nfree = [], [], [], [], [], set()
        for _ in range(replicates):
            counts, x0 = setting.draw(rng)
            sep = fit(clib, counts, x0, setting, truth, model(clib, n))
            one = fit(clib, counts, x0, setting, truth, model(clib, n, groups=[1] * n))
            codes.append(f"{sep[0]}/{one[0]}")
            if sep[0] or one[0]:
                continue
            ratios.append(np.mean(sep[2][:n] / one[2][0]))
            shared_sigma.append(one[1][0])
            shared_se.append(one[2][0])
            prefers.append(bic(one[3], counts.sum()) < bic(sep[3], counts.sum()))
            nfree.add(f"{sep[3].nfree}/{one[3].nfree}")
        spread = np.std(shared_sigma, ddof=1) / np.mean(shared_se)
        spread_se = spread / math.sqrt(2 * (len(ratios) - 1))
        print(f"| {gap:g} | {n} | {', '.join(f'{s:g}' for s in sigmas)} | {len(ratios)} | {statuses(codes)} "
              f"| {np.mean(ratios):.4f} ± {np.std(ratios, ddof=1) / math.sqrt(len(ratios)):.4f} | {math.sqrt(n):.4f} "
              f"| {np.mean(ratios) / math.sqrt(n):.4f} | {spread:.3f} ± {spread_se:.3f} | {' '.join(sorted(nfree))} "
              f"| {np.mean(prefers):.2f} |")
    print()


# 3. Background --------------------------------------------------------

PEAKS = [(4.0, 1.0, 3000), (10.0, 1.5, 2000)]
LINES = {"flat": 0.0, "sloped": 0.6}


def background_setting(rng, tilt):
    """The two peaks over a line holding a share of the expected counts
    drawn uniformly from 20 % to 50 %; bins of 0.4 from -2 to 18."""
    share = rng.uniform(0.2, 0.5)
    peaks = sum(n for _, _, n in PEAKS)
    return Setting(PEAKS, (peaks * share / (1.0 - share), tilt), -2.0, 0.4, 50)


def background_fits(clib, replicates):
    """Every replicate of both lines, each fitted with a line, with a
    constant (flat line only) and without a background: for each line and
    kind of fit a list of (truth, fit, histogram) with the histogram as
    (setting, counts, x0)."""
    results = {}
    for t, (line, tilt) in enumerate(LINES.items()):
        rng = np.random.default_rng([2103, t])
        kinds = [("line", 2), ("constant", 1), ("none", 0)] if tilt == 0.0 else [("line", 2), ("none", 0)]
        for kind, _ in kinds:
            results[line, kind] = []
        for _ in range(replicates):
            setting = background_setting(rng, tilt)
            counts, x0 = setting.draw(rng)
            for kind, nb in kinds:
                truth = setting.truth(nb)
                result = fit(clib, counts, x0, setting, truth, model(clib, 2, background=nb))
                results[line, kind].append((truth, result, (setting, counts, x0)))
    return results


def coverage_table(results, replicates):
    print(f"## 3. Background: two peaks over a line ({replicates} histograms per line)\n")
    print(f"Peaks (mean, sigma, expected count) {PEAKS}; the line holds 20 % to 50 % of the expected counts (drawn")
    print(f"uniformly per histogram), flat or tilted by {LINES['sloped']} (its value at the right end is 1.6 times its")
    print("mean); 50 bins of 0.4 from -2 to 18. Truth: sigmas and means as drawn from; an area's truth is")
    print("the component's expected count (the mean of its Poisson total, the tails beyond the bins included,")
    print("which is what the fitted area counts); b0 and b1 are those of the line's expected counts per bin")
    print("(b1 = 0 for the flat line). Over the fits with status 0: covered = share of |fit - truth| <= 3 SE")
    print("(target >= 95 %; 99.73 % for exact normal errors), and the mean and standard deviation of the pulls")
    print("(fit - truth) / SE (0 and 1 for unbiased estimates with right errors; their own sampling SE is about")
    print(f"{1 / math.sqrt(replicates):.2f} and {1 / math.sqrt(2 * replicates):.2f}).\n")
    print("| line | background fitted | fits | statuses | parameter | covered | mean pull | pull SD |")
    print("|---|---|---|---|---|---|---|---|")
    missed = []
    for (line, kind), fits in results.items():
        if kind == "none":
            continue
        good = [(truth, par, err) for truth, (status, par, err, _), _ in fits if status == 0]
        truth, par, err = (np.array(x) for x in zip(*good))
        pulls = (par - truth) / err
        codes = statuses(f[1][0] for f in fits)
        for i, name in enumerate(names(2, truth.shape[1] - 6)):
            covered = np.mean(np.abs(pulls[:, i]) <= 3.0)
            if covered < 0.95:
                missed.append(f"{line}/{kind}/{name}")
            print(f"| {line} | {kind} | {len(good)} | {codes} | {name} | {100 * covered:.1f} % "
                  f"| {pulls[:, i].mean():+.3f} | {pulls[:, i].std(ddof=1):.3f} |")
            codes = ""
    print(f"\nCoverage below 95 %: {', '.join(missed) if missed else 'none'}.\n")


def bias_table(results):
    print("### 3b. The same histograms fitted without a background\n")
    print("Mean of (fit - truth) over the fits with status 0, ± its Monte Carlo standard error, in the")
    print("parameter's units and in % of the truth; the truths as above. Beside it the same for the fits with")
    print("the line, for comparison.\n")
    print("| line | background fitted | fits | statuses | area 1 | area 2 | sigma 1 | sigma 2 |")
    print("|---|---|---|---|---|---|---|---|")
    for (line, kind), fits in results.items():
        good = [(truth[:6], par[:6]) for truth, (status, par, _, _), _ in fits if status == 0]
        truth, par = (np.array(x) for x in zip(*good))
        diff = par - truth
        cells = []
        for i in (4, 5, 0, 1):
            mean, se = diff[:, i].mean(), diff[:, i].std(ddof=1) / math.sqrt(len(diff))
            rel = 100 * (diff[:, i] / truth[:, i]).mean()
            cells.append(f"{mean:+.4g} ± {se:.2g} ({rel:+.1f} %)")
        print(f"| {line} | {kind} | {len(good)} | {statuses(f[1][0] for f in fits)} | {' | '.join(cells)} |")
    print()


def unfinished_table(clib, results):
    """The fits of item 3 with a status other than 0: where they stopped,
    against the reference's minimum from the library's own start, and what
    the library reaches when started again from where it stopped."""
    print("### 3c. The fits of item 3 with a status other than 0\n")
    print("stop, accepted steps and tries from the report; dF = F(ours) - F(reference) with the reference (Minuit")
    print("+ Newton, same model) started from the library's own start; gradient: the largest |dF/dp * unit| at")
    print("the returned parameters (unit: the sigma for a sigma or mean, the area for an area); again: the")
    print("same call from the whole returned parameters (whole_start 1), its status and F - F(reference).\n")
    print("| line | background fitted | replicate | status | stop | accepted | tries | dF | gradient | again |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (line, kind), fits in results.items():
        for r, (truth, (status, par, _, report), (setting, counts, x0)) in enumerate(fits):
            if status == 0:
                continue
            nb = len(truth) - 6
            hist = Histogram(counts, x0, setting.dx, METHOD, 2, True, nb)
            start = fit(clib, counts, x0, setting, truth, model(clib, 2, background=nb), maxiter=-1)[1]
            ref = Fit(hist, start)
            full = hist.from_returned(par[:2], par[2:4], par[4:6], par[6:])
            unit = np.r_[par[:2], par[:2], par[4:6], np.ones(nb)]
            gradient = np.max(np.abs(hist.measure_and_gradient(full)[1] * unit))
            again = clib.held_model(2, precision=1, bins=1, mean_steps=1, tolerance=TOLERANCE, whole_start=1,
                                    background=nb)
            status2, par2, _, _ = fit(clib, counts, x0, setting, par, again)
            print(f"| {line} | {kind} | {r} | {status} | {report.stop} | {report.accepted} | {report.tries} "
                  f"| {ref.measure_at(par) - ref.measure:.3g} | {gradient:.3g} | {status2}, "
                  f"{ref.measure_at(par2) - ref.measure:.3g} |")
    print()


# 4. Faults of the errors ----------------------------------------------


def least_squares_errors(ref, weigh_background=True):
    """The reference's least-squares sandwich errors, with the background's
    columns of the middle weighted by the bins' model values as the
    Poisson variance asks, or (weigh_background False) by 1."""
    jac, m, y = ref.jacobian(), ref.hist.model(ref.full), ref.hist.y
    weight = np.repeat(np.sqrt(np.maximum(m, 0.0))[:, None], len(ref.keep), axis=1)
    if not weigh_background:
        weight[:, ref.keep >= 3 * ref.hist.ncomp] = 1.0
    inverse = np.linalg.inv(ref.gauss_newton())
    dispersion = np.sum((y - m) ** 2 / m) / (len(y) - len(ref.theta))
    cov = inverse @ (4.0 * dispersion * (weight * jac).T @ (weight * jac)) @ inverse
    return np.sqrt(np.diag(ref.basis @ cov @ ref.basis.T))


def least_squares_table(clib, replicates):
    """Least squares with a line: the spread of the estimates against the
    library's errors and the reference's sandwich errors, and the library's
    errors against the sandwich whose background rows are not weighted."""
    setting = Setting([(0.0, 1.0, 3000), (4.0, 1.3, 2000)], (2000, 0.0), -5.0, 0.5, 24)
    print("## 4. Errors under the constraints whose errors were once wrong, against the reference\n")
    print("### 4a. Least squares (method 2) with a background\n")
    print(f"Peaks {setting.components}, a flat line of 2000 expected counts, 24 bins of 0.5 from -5; fits")
    print(f"from the whole true start with a linear background, {replicates} histograms. Spread of each estimate")
    print("over the replicates (SD) divided by the mean reported SE, for the library and for the reference's")
    print("least-squares sandwich (on the first 100 histograms); 1 is right.\n")
    rng = np.random.default_rng(2104)
    truth = setting.truth(2)
    est, ours, ref = [], [], []
    for r in range(replicates):
        counts, x0 = setting.draw(rng)
        mdl = clib.model(precision=1, bins=1, mean_steps=1, tolerance=TOLERANCE, whole_start=1, background=2)
        status, par, errors, _ = fit(clib, counts, x0, setting, truth, mdl, method=2)
        if status:
            continue
        est.append(par)
        ours.append(errors)
        if r < 100:
            ref.append(Fit(Histogram(counts, x0, setting.dx, 2, 2, True, 2), truth).errors)
    spread = np.std(est, axis=0, ddof=1)
    print("| errors | fits | " + " | ".join(names(2, 2)) + " |")
    print("|---|---|" + "---|" * 8)
    for label, errors in (("library", ours), ("reference", ref)):
        print(f"| {label} | {len(errors)} | " + " | ".join(f"{v:.3f}" for v in spread / np.mean(errors, axis=0)) + " |")
    print("\nOne histogram of the same mixture, each kind of background and bins: largest |SE(ours) / SE - 1|")
    print("against the reference's sandwich, and against that sandwich with the background's columns of its")
    print("middle weighted by 1 instead of by each bin's model value.\n")
    print("| background terms | bins | status | vs reference | vs unweighted background rows |")
    print("|---|---|---|---|---|")
    counts, x0 = setting.draw(np.random.default_rng(2105))
    for nb in (0, 1, 2):
        for bins in (1, 0):
            words = setting.truth(nb) * np.r_[np.ones(4), [1.0 if bins else setting.dx] * 2, np.ones(nb)]
            mdl = clib.model(precision=1, bins=bins, mean_steps=1, tolerance=TOLERANCE, whole_start=1, background=nb)
            status, _, errors, _ = fit(clib, counts, x0, setting, words, mdl, method=2)
            other = Fit(Histogram(counts, x0, setting.dx, 2, 2, bins == 1, nb), words)
            assert np.allclose(least_squares_errors(other), other.errors, rtol=1e-9)
            print(f"| {nb} | {'integrated' if bins else 'centre'} | {status} "
                  f"| {np.max(np.abs(errors / other.errors - 1)):.2e} "
                  f"| {np.max(np.abs(errors / least_squares_errors(other, False) - 1)):.2e} |")
    print()


def without_dependent_mixed_term(ref, groups):
    """The reference's errors under the multinomial with one term left out
    of the curvature: the mixed second derivative of the model between the
    sigma of the dependent area's component, where it is in a group, and
    each free area (through the dependent area, one less the others)."""
    hist, n = ref.hist, ref.hist.ncomp
    dependent = max(k for k in range(n) if 2 * n + k not in ref.held)
    hessian = ref.hessian(ref.theta)
    if len(groups) and groups[dependent] > 0:
        value, d_sigma, _, _ = hist.components(ref.full)
        m = value.sum(axis=0)
        second = -d_sigma[dependent] / ref.full[2 * n + dependent]
        term = np.sum(hist.y * second / m) - (hist.ytot / m.sum() * second.sum() if hist.integrated else 0.0)
        row = list(ref.keep).index(list(groups).index(groups[dependent]))
        for c, i in enumerate(ref.keep):
            if 2 * n <= i < 3 * n:
                hessian[row, c] += term
                hessian[c, row] += term
    return np.sqrt(np.diag(ref.returned_covariance(hessian)))


def multinomial_table(clib):
    """Sigma groups under the multinomial (method 3): the library's errors
    against the reference's, and against the reference's without the
    dependent area's mixed term."""
    print("### 4b. Sigma groups under the multinomial (method 3)\n")
    print("One histogram of each mixture, fitted from the whole true start with the sigma groups and held")
    print("areas given; the dependent area is the last free one. Largest |SE(ours) / SE - 1| over the free")
    print("parameters against the reference, and against the reference whose curvature leaves out the mixed")
    print("second derivative between the dependent area's component's sigma group and the free areas.\n")
    print("| mixture | bins | groups | held | dependent area | status | vs reference | vs reference without the term |")
    print("|---|---|---|---|---|---|---|---|")
    two = Setting([(0.0, 1.0, 3000), (4.0, 1.3, 2000)], (0, 0.0), -5.0, 0.5, 28)
    three = Setting([(0.0, 0.8, 1500), (3.5, 1.0, 2500), (8.0, 1.2, 1000)], (0, 0.0), -4.0, 0.25, 64)
    cases = [(two, [1, 1], [], 1), (two, [1, 1], [], 0), (two, [], [], 1),
             (three, [1, 1, 0], [], 1), (three, [0, 1, 1], [], 1), (three, [1, 0, 1], [], 1), (three, [1, 0, 1], [], 0),
             (three, [1, 1, 1], [], 1), (three, [0, 1, 1], [8], 1), (three, [1, 1, 0], [8], 1),
             (three, [1, 0, 1], [8], 1), (three, [], [], 1)]
    for c, (setting, groups, held, bins) in enumerate(cases):
        counts, x0 = setting.draw(np.random.default_rng([2106, setting.ncomp]))
        truth = setting.truth(0)
        n = setting.ncomp
        mdl = clib.held_model(n, held, groups, precision=1, bins=bins, mean_steps=1, tolerance=TOLERANCE, whole_start=1)
        status, _, errors, _ = fit(clib, counts, x0, setting, truth, mdl, method=3)
        ref = Fit(Histogram(counts, x0, setting.dx, 3, n, bins == 1), truth, held, groups)
        free = np.setdiff1d(np.arange(3 * n), held)
        dependent = max(k for k in range(n) if 2 * n + k not in held) + 1
        label = ", ".join(f"({m:g}, {s:g})" for m, s, _ in setting.components)
        held_areas = ", ".join(f"area {i - 2 * n + 1}" for i in held) or "-"
        print(f"| {label} | {'integrated' if bins else 'centre'} | {', '.join(map(str, groups)) or '-'} | {held_areas} "
              f"| area {dependent} | {status} | {np.max(np.abs(errors / ref.errors - 1)[free]):.2e} "
              f"| {np.max(np.abs(errors / without_dependent_mixed_term(ref, groups) - 1)[free]):.2e} |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True, help="path of libmixfit.so")
    parser.add_argument("--replicates", type=int, default=200, help="histograms per line in item 3")
    args = parser.parse_args()
    clib = CLibrary(args.lib)
    began = time.time()
    print(f"# mixfit_fit's constrained fits (double, integrated bins, means in sigmas, tolerance {TOLERANCE:g}, "
          f"maxiter {MAXITER}, method {METHOD} unless said)\n")
    held_table(clib, 20)
    shared_table(clib, 100)
    results = background_fits(clib, args.replicates)
    coverage_table(results, args.replicates)
    bias_table(results)
    unfinished_table(clib, results)
    least_squares_table(clib, 400)
    multinomial_table(clib)
    print(f"Run time: {time.time() - began:.0f} s.")


if __name__ == "__main__":
    main()
