"""The precise rules by default and the model's keywords (fixed, same_sigma,
sigma_groups, background) through fit, choose, fit_batch and Dask: the bits
of mixfit_fit under the same model, the fits the classic rules get wrong
made right, the Result's covariance, held parameters and background, and a
model the library cannot fit refused by name before anything is fitted."""

import math
import pickle
import re

import numpy as np
import pytest

import mixfit
from conftest import binned, bits, mixture_counts

METHODS = {"chi2": 1, "lsq": 2, "ml": 3, "ml-scaled": 4}
KINDS = ("sigma", "mean", "area")


def c_model(clib, ncomp, fixed=None, same_sigma=False, sigma_groups=None, background=None):
    """The mixfit_model and the held dat words that the keywords stand for,
    read from their names here, apart from the binding."""
    codes = {None: 0, "constant": 1, "linear": 2}
    model = clib.model(precision=1, bins=1, mean_steps=1, background=codes[background])
    words = {}
    for name, value in (fixed or {}).items():
        if name in ("b0", "b1"):
            model.fixed_background[int(name[1])] = 1
            words[2 + int(name[1])] = value
            continue
        kind, number = re.fullmatch(r"(sigma|mean|area)(\d*)", name).groups()
        for k in [int(number) - 1] if number else range(ncomp):
            i = KINDS.index(kind) * ncomp + k
            model.fixed[i] = 1
            words[10 + i] = value
    for k, group in enumerate([1] * ncomp if same_sigma else sigma_groups or []):
        model.sigma_group[k] = group
    return model, words


def held_names(mask, nparams, ncomp):
    names = [f"{KINDS[i // ncomp]}{i % ncomp + 1}" if i < 3 * ncomp else f"b{i - 3 * ncomp}" for i in range(nparams)]
    return tuple(name for i, name in enumerate(names) if mask >> i & 1)


def judged(status, par, ncomp, x0, dx, nbins):
    """mixfit_fit's status as the package judges a fit that ran: 14 for a
    mean beyond the bins (nothing is known outside them), else 15 for a
    sigma below a quarter bin."""
    if status not in (0, 13):
        return status
    sigma, mean = par[:ncomp], par[ncomp : 2 * ncomp]
    lo = x0 - dx / 2
    if np.any((mean < lo) | (mean > lo + nbins * dx)):
        return 14
    return 15 if np.any(sigma < dx / 4) else status


def assert_is_mixfit_fit(r, status, dat, report, ncomp, background):
    """Every field of a precise Result against mixfit_fit's block and report."""
    par = dat[10 : 10 + 3 * ncomp]
    status = judged(status, par, ncomp, dat[0], dat[1], len(r.counts))
    assert r.sigma.dtype == r.counts.dtype == np.float64 and r.rules == "precise"
    assert np.array_equal(bits(np.concatenate([r.sigma, r.mean, r.area])), bits(par))
    errors = np.array(report.se_sigma[:ncomp] + report.se_mean[:ncomp] + report.se_area[:ncomp])
    assert np.array_equal(bits(np.concatenate([r.sigma_se, r.mean_se, r.area_se])), bits(errors))
    assert np.array_equal(bits(r.count), bits(r.area))  # integrated bins: areas are counts
    assert r.status == status and r.stop == report.stop and r.accepted == report.accepted
    assert bits(np.array([r.measure])) == bits(np.array([report.measure]))
    terms = {None: 0, "constant": 1, "linear": 2}[background]
    nparams = 3 * ncomp + terms
    covariance = np.array(report.covariance).reshape(32, 32)[:nparams, :nparams]
    assert r.covariance.shape == (nparams, nparams)
    assert np.array_equal(bits(r.covariance), bits(covariance))
    expected = [dat[2 + t] if t < terms else 0.0 for t in range(2)]
    assert np.array_equal(bits(r.background), bits(np.array(expected)))
    assert np.array_equal(bits(r.background_se), bits(np.array(report.se_background[:])))
    assert r.held == held_names(report.held, nparams, ncomp)


PLAIN = [
    ("one component", *mixture_counts(1, 100, 1), 0.5, 1.0),
    ("10 components", *mixture_counts(2, 100, 10), 0.5, 1.0),
    ("2 components, dx 0.25", *mixture_counts(3, 40, 2), -3.125, 0.25),
]


# With no keyword but the method, fit follows the precise rules: the bits of
# mixfit_fit under Model::precise().
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", PLAIN, ids=[c[0] for c in PLAIN])
def test_fit_is_mixfit_fit_under_the_precise_rules(clib, case, method):
    _, counts, means, x0, dx = case
    model, _ = c_model(clib, len(means))
    status, dat, report = clib.fit_model_words(counts, means, x0, dx, METHODS[method], 500, model, {})
    r = mixfit.fit(counts, means, x0=x0, dx=dx, method=method)
    assert_is_mixfit_fit(r, status, dat, report, len(means), None)
    assert r.held == () and r.summary().count("held") == 0


TWO = binned(5, [(10.0, 1.5, 3000), (16.0, 2.0, 2000)], 2.0, 0.5, 40)
# The same peaks over a background of 8 counts a bin at the centre, 12,
# rising by 0.3 a unit of x.
SLOPED = (TWO[0] + np.random.default_rng(6).poisson(8.0 + 0.3 * (TWO[1] + 0.5 * np.arange(40) - 12.0)), TWO[1])
TEN_COUNTS, TEN_MEANS = mixture_counts(2, 100, 10)

# (keywords, stop, estimated): by default the precise fit stops once its
# estimated distance to the minimum is below 1e-8 (stop 4); a tolerance
# given ends it as before: 0 where no step lowers the measure (2), above 0
# by the tolerance (3). The classic rules estimate nothing.
ENDINGS = [
    (dict(), 4, True),
    (dict(tolerance=0), 2, True),
    (dict(tolerance=1e-6), 3, True),
    (dict(rules="classic"), 2, False),
]


@pytest.mark.parametrize("keywords,stop,estimated", ENDINGS, ids=["default", "tolerance 0", "tolerance", "classic"])
def test_the_precise_fit_stops_once_converged_unless_given_a_tolerance(keywords, stop, estimated):
    counts, x0 = TWO
    full = mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, tolerance=0)
    r = mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, **keywords)
    assert r.ok and r.stop == stop
    assert math.isnan(r.edm) != estimated
    if estimated:
        assert r.measure == pytest.approx(full.measure, rel=0, abs=1e-6)
    if stop == 4:
        assert 0 <= r.edm < 1e-8 and r.tries < full.tries
        assert "converged: estimated distance" in r.summary()
    assert r.to_dict()["stop"] == stop
    # The several starts and the choice of N end alike.
    several = mixfit.fit(counts, n_components=2, starts=3, x0=x0, dx=0.5, **keywords)
    chosen = mixfit.choose(counts, min_components=2, max_components=2, starts=3, x0=x0, dx=0.5, **keywords)
    assert several.stop == stop and chosen.fit.stop == stop


# (name, counts, x0, dx, means, method, keywords): held parameters of one
# component and of all, shared sigmas, and either background with a term
# held, under every method that takes them.
CONSTRAINED = [
    ("sigma2 held", *TWO, 0.5, [10.0, 16.0], "ml-scaled", dict(fixed={"sigma2": 2.0})),
    ("mean1 and area2 held", *TWO, 0.5, [10.0, 16.0], "lsq", dict(fixed={"mean1": 10.0, "area2": 2000.0})),
    ("every sigma held, numpy value", *TWO, 0.5, [10.0, 16.0], "chi2", dict(fixed={"sigma": np.float32(1.75)})),
    ("a share held under ml", *TWO, 0.5, [10.0, 16.0], "ml", dict(fixed={"area1": 0.6})),
    ("same sigma", *TWO, 0.5, [10.0, 16.0], "ml-scaled", dict(same_sigma=True)),
    ("same sigma, each held at one value", *TWO, 0.5, [10.0, 16.0], "ml-scaled",
     dict(same_sigma=True, fixed={"sigma1": 1.75, "sigma2": 1.75})),
    ("sigma groups", TEN_COUNTS, 0.5, 1.0, TEN_MEANS, "ml-scaled",
     dict(sigma_groups=[1, 1, 2, 2, 0, 0, 3, 3, 3, 0])),
    ("constant background", *SLOPED, 0.5, [10.0, 16.0], "chi2", dict(background="constant")),
    ("linear background", *SLOPED, 0.5, [10.0, 16.0], "ml-scaled", dict(background="linear")),
    ("linear background, b1 held", *SLOPED, 0.5, [10.0, 16.0], "ml-scaled",
     dict(background="linear", fixed={"b1": 0.3})),
    ("linear background, b0 and mean2 held", *SLOPED, 0.5, [10.0, 16.0], "lsq",
     dict(background="linear", fixed={"b0": 8.0, "mean2": 16.0})),
]


@pytest.mark.parametrize("case", CONSTRAINED, ids=[c[0] for c in CONSTRAINED])
def test_constrained_fits_are_mixfit_fits(clib, case):
    _, counts, x0, dx, means, method, keywords = case
    model, words = c_model(clib, len(means), **keywords)
    status, dat, report = clib.fit_model_words(counts, means, x0, dx, METHODS[method], 500, model, words)
    assert status in (0, 13)
    r = mixfit.fit(counts, means, x0=x0, dx=dx, method=method, **keywords)
    assert_is_mixfit_fit(r, status, dat, report, len(means), keywords.get("background"))


# The precise rules take the counts in double: no rounding to float32. The
# counts are not whole on purpose, which the warning says.
@pytest.mark.filterwarnings("ignore::mixfit.CountsWarning")
def test_precise_counts_are_taken_in_double():
    counts = np.array([3.1, 10.3, 40.7, 80.1, 40.3, 10.9, 3.3]) + 16777216.0
    r = mixfit.fit(counts, [3.0])
    assert np.array_equal(bits(r.counts), bits(counts)) and r.counts.dtype == np.float64
    assert not np.array_equal(counts.astype(np.float32), counts)
    assert mixfit.fit(counts.astype(np.float32), [3.0]).sigma[0] != r.sigma[0]


# The three fits the classic rules get wrong: a start near 0 freezes a mean
# that moves in parts of itself, and float32 loses a histogram far out on the
# axis (at 30000 its mean is good to 0.002, at 1e7 not even to a bin). Each
# is compared with the same counts away from the trouble, shifted back. The
# shifts are exact in double, and both fits run until no step lowers the
# measure in double (tolerance=0, the classic ending), which leaves a parameter within 1e-8 of a standard
# error of its optimum (a mean at 1e7 differs from its shifted twin by its
# last bit, 2e-9, 4e-8 of its error): 1e-6 of a standard error is the
# tolerance. The classic rules miss by 1e-2 to 1e2 standard errors.
NEAR_ZERO = binned(1, [(0.3, 1.0, 2000)], -4.0, 0.25, 32)
TWO_PEAKS = binned(7, [(12.0, 2.0, 3000), (22.0, 3.0, 2000)], 0.0, 1.0, 40)
FAR = [
    ("start near 0", NEAR_ZERO[0], NEAR_ZERO[1], 0.25, [1e-6], -10.0),
    ("x0 30000.5", TWO_PEAKS[0], TWO_PEAKS[1] + 30000.0, 1.0, [30011.0, 30023.5], 30000.0),
    ("x0 1e7", TWO_PEAKS[0], TWO_PEAKS[1] + 9999999.5, 1.0, [10000010.5, 10000023.0], 9999999.5),
]


def assert_same_fit_shifted(r, reference, shift):
    assert r.ok and reference.ok
    for name in KINDS:
        value = getattr(r, name) - (shift if name == "mean" else 0.0)
        se = getattr(reference, name + "_se")
        assert np.all(np.abs(value - getattr(reference, name)) <= 1e-6 * se), (name, value, getattr(reference, name))
    assert r.loglik == pytest.approx(reference.loglik, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("case", FAR, ids=[c[0] for c in FAR])
def test_fits_the_classic_rules_get_wrong_come_right(case):
    _, counts, x0, dx, means, shift = case
    reference = mixfit.fit(counts, np.array(means) - shift, x0=x0 - shift, dx=dx, tolerance=0)
    assert_same_fit_shifted(mixfit.fit(counts, means, x0=x0, dx=dx, tolerance=0), reference, shift)
    if len(means) > 1:
        several = mixfit.fit(counts, n_components=2, x0=x0 - shift, dx=dx, tolerance=0)
        assert_same_fit_shifted(mixfit.fit(counts, n_components=2, x0=x0, dx=dx, tolerance=0), several, shift)


def test_fit_batch_gets_them_right_too():
    counts = np.stack([case[1] for case in FAR[1:]] + [FAR[0][1][:1].repeat(40)])
    x0 = np.array([case[2] for case in FAR[1:]] + [0.5])
    means = np.array([case[4] for case in FAR[1:]] + [[10.0, 30.0]])
    b = mixfit.fit_batch(counts, means, x0=x0)
    several = mixfit.fit_batch(counts[:2], n_components=2, x0=x0[:2])
    for row, (_, c, x, dx, m, shift) in enumerate(FAR[1:]):
        r = mixfit.fit(c, m, x0=x, dx=dx)
        assert_row_is(b, row, r)
        assert_same_fit_shifted(r, mixfit.fit(c, np.array(m) - shift, x0=x - shift, dx=dx), shift)
        assert_row_is(several, row, mixfit.fit(c, n_components=2, x0=x, dx=dx))
    start_near_zero = mixfit.fit_batch(FAR[0][1][None, :], FAR[0][4], x0=FAR[0][2], dx=FAR[0][3])
    assert_row_is(start_near_zero, 0, mixfit.fit(FAR[0][1], FAR[0][4], x0=FAR[0][2], dx=FAR[0][3]))


ROW_FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "count_se", "fraction"]


def assert_row_is(batch, row, single):
    for name in ROW_FIELDS:
        assert np.array_equal(bits(getattr(batch, name)[row]), bits(getattr(single, name))), name
    assert (batch.status[row], batch.accepted[row], batch.stop[row]) == (single.status, single.accepted, single.stop)
    assert np.array_equal(bits(batch.edm[row]), bits(np.float64(single.edm)))
    assert np.array_equal(bits(np.array([batch.b0[row], batch.b1[row]])), bits(single.background))
    assert np.array_equal(bits(np.array([batch.b0_se[row], batch.b1_se[row]])), bits(single.background_se))
    assert bits(batch.loglik[row : row + 1]) == bits(np.array([single.loglik]))


# Models every batch path is checked under: rows as fit gives them.
BATCH_MODELS = [
    ("precise", dict()),
    ("classic", dict(rules="classic")),
    ("held and shared", dict(fixed={"sigma1": 1.5}, sigma_groups=[0, 2, 2])),
    ("linear background", dict(background="linear", fixed={"mean2": 17.0})),
    ("no errors, tolerance", dict(errors=False, tolerance=1e-9, same_sigma=True)),
]


@pytest.fixture(scope="module")
def batch_rows():
    rng = np.random.default_rng(3)
    base, _ = binned(11, [(8.0, 1.5, 2000), (17.0, 2.0, 1500), (26.0, 1.5, 1000)], 0.0, 1.0, 36)
    counts = rng.poisson(base + 5.0, size=(30, 36)).astype(np.float64)
    return counts, np.array([8.0, 17.0, 26.0]), np.linspace(0.0, 2.0, 30) + 0.5


@pytest.mark.parametrize("name,keywords", BATCH_MODELS, ids=[m[0] for m in BATCH_MODELS])
def test_batch_rows_are_fits_under_the_model(batch_rows, name, keywords):
    counts, means, x0 = batch_rows
    b = mixfit.fit_batch(counts, means, x0=x0, threads=2, **keywords)
    several = mixfit.fit_batch(counts[:6], n_components=3, starts=3, x0=x0[:6], threads=2, **keywords)
    assert b.sigma.dtype == (np.float32 if name == "classic" else np.float64)
    for row in range(len(counts)):
        single = mixfit.fit(counts[row], means, x0=x0[row], **keywords)
        assert_row_is(b, row, single)
        if row < 6:
            assert_row_is(several, row, mixfit.fit(counts[row], n_components=3, starts=3, x0=x0[row], **keywords))
    if "background" in keywords:
        assert np.all(b.b0 > 0) and np.all(np.isfinite(b.b1_se))
    else:
        assert np.all(b.b0 == 0) and np.all(np.isnan(b.b0_se))
    pytest.importorskip("pandas")
    frame = b.to_dataframe()
    assert np.array_equal(frame["b1"].to_numpy(), b.b1) and "b0_se" in frame.columns


def test_dask_rows_are_fit_batchs_under_the_model(batch_rows):
    da = pytest.importorskip("dask.array")
    import dask
    import mixfit.dask

    counts, means, x0 = batch_rows
    keywords = dict(background="linear", fixed={"sigma": 1.6})
    lazy = mixfit.dask.fit_batch(da.from_array(counts, chunks=(7, 36)), means, x0=x0, **keywords)
    local = mixfit.fit_batch(counts, means, x0=x0, **keywords)
    for name, value in lazy.to_dict().items():
        (computed,) = dask.compute(value, scheduler="threads")
        expected = getattr(local, name)
        assert computed.dtype == expected.dtype, name
        assert np.array_equal(bits(computed) if computed.dtype.kind == "f" else computed,
                              bits(expected) if expected.dtype.kind == "f" else expected), name
    classic = mixfit.dask.fit_batch(da.from_array(counts, chunks=(7, 36)), means, x0=x0, rules="classic")
    assert classic.mean.dtype == np.float32 and lazy.mean.dtype == np.float64


def test_choose_fits_every_number_under_the_model():
    counts, x0 = SLOPED
    c = mixfit.choose(counts, max_components=3, x0=x0, dx=0.5, fixed={"sigma": 1.8}, background="constant")
    assert c.chosen >= 2 and c.fit.rules == "precise"
    assert c.fit.held == tuple(f"sigma{k + 1}" for k in range(c.chosen))
    assert np.all(c.fit.sigma == 1.8) and c.fit.background[0] > 0
    again = mixfit.fit(counts, n_components=c.chosen, x0=x0, dx=0.5, fixed={"sigma": 1.8}, background="constant")
    assert again == c.fit
    groups = mixfit.choose(counts, max_components=3, x0=x0, dx=0.5, sigma_groups=[1, 1, 1])
    assert np.all(groups.fit.sigma == groups.fit.sigma[0])


# The covariance holds the free parameters' curvature inverse and a held
# parameter's zeros; its diagonal is the squared standard errors.
def test_covariance_and_held_parameters():
    counts, x0 = SLOPED
    r = mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, background="linear", fixed={"mean2": 16.0})
    assert r.covariance.shape == (8, 8) and r.held == ("mean2",)
    np.testing.assert_allclose(r.covariance, r.covariance.T, rtol=1e-12, atol=0)
    errors = np.concatenate([r.sigma_se, r.mean_se, r.area_se, r.background_se])
    np.testing.assert_allclose(np.sqrt(np.diag(r.covariance)), errors, rtol=1e-12)
    assert np.all(r.covariance[3] == 0) and r.mean[1] == 16.0 and r.mean_se[1] == 0
    assert np.all(np.linalg.eigvalsh(np.delete(np.delete(r.covariance, 3, 0), 3, 1)) > 0)
    assert not r.covariance.flags.writeable and not r.background.flags.writeable
    # The model adds the background to the components.
    x = np.linspace(x0, x0 + 20.0, 9)
    centre = x0 + 0.5 * 39 * 0.5
    parts = r.model(x, component=0) + r.model(x, component=1)
    np.testing.assert_allclose(r.model(x) - parts, r.background[0] + r.background[1] * (x - centre), rtol=1e-12)


def test_the_model_shows_in_summary_repr_pickle_and_to_dict():
    counts, x0 = SLOPED
    r = mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, background="linear", fixed={"sigma1": 1.5, "b1": 0.25})
    summary = r.summary()
    assert "model precise (double precision, bins integrated over their width" in summary
    assert "sigma1 held at 1.5" in summary and "linear background" in summary and "b1 held at 0.25" in summary
    assert re.search(r"background .* counts a bin at x = 12, slope 0.25 held", summary)
    shown = repr(r)
    assert shown.startswith("mixfit.Result(status=0, ok=True, method='ml-scaled', rules='precise')")
    assert re.search(r"\n          1 .* 1\.5 +held ", shown) and "b1 0.25 held" in shown
    assert re.search(r"background  b0 \d+\.\d+ ± \d", shown)
    assert r._repr_html_() == "<pre>" + summary.replace("&", "&amp;").replace("<", "&lt;") + "</pre>"
    d = r.to_dict()
    assert d["held"] == ("sigma1", "b1") and d["rules"] == "precise" and d["covariance"] is r.covariance
    assert d["background"] is r.background and d["background_se"] is r.background_se
    again = pickle.loads(pickle.dumps(r))
    assert again == r and again.summary() == summary and repr(again) == shown
    assert np.array_equal(bits(again.covariance), bits(r.covariance)) and again.held == r.held
    assert again != mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, background="linear", fixed={"sigma1": 1.5})
    assert mixfit.fit(counts, [10.0, 16.0], x0=x0, dx=0.5, tolerance=1e-9).rules == "custom"


# (case, keywords, exception, words the message must hold), each given to
# every call that takes a model: two components over 20 bins.
BAD_MODELS = [
    ("rules unknown", dict(rules="fast"), ValueError, ["rules", "'fast'"]),
    ("rules not a string", dict(rules=None), TypeError, ["rules"]),
    ("fixed not a dict", dict(fixed=[("sigma", 1.0)]), TypeError, ["fixed"]),
    ("fixed keyed by a number", dict(fixed={1: 1.0}), TypeError, ["fixed", "names"]),
    ("fixed names nothing", dict(fixed={"width": 1.0}), ValueError, ["fixed", "'width'"]),
    ("fixed component 0", dict(fixed={"sigma0": 1.0}), ValueError, ["fixed", "'sigma0'"]),
    ("fixed value a string", dict(fixed={"sigma": "1"}), TypeError, ["fixed['sigma']"]),
    ("fixed value NaN", dict(fixed={"mean1": float("nan")}), ValueError, ["fixed", "mean1", "not finite"]),
    ("fixed sigma 0", dict(fixed={"sigma2": np.float64(0.0)}), ValueError, ["fixed", "sigma or area is not above 0"]),
    ("fixed sigma negative", dict(fixed={"sigma": -1.0}), ValueError, ["fixed", "not above 0"]),
    ("fixed beyond the components", dict(fixed={"mean3": 5.0}), ValueError, ["fixed", "mean3"]),
    ("fixed b0 without background", dict(fixed={"b0": 1.0}), ValueError, ["fixed", "b0"]),
    ("fixed b1 with a constant", dict(fixed={"b1": 0.0}, background="constant"), ValueError, ["b1", "linear"]),
    ("everything held", dict(fixed={"sigma": 1.0, "mean": 5.0, "area": 10.0}), ValueError, ["fixed", "nothing"]),
    ("area held, classic", dict(fixed={"area1": 10.0}, rules="classic"), ValueError, ["fixed", "scale"]),
    ("background under ml", dict(background="constant", method="ml"), ValueError, ["background", "shares"]),
    ("background unknown", dict(background="quadratic"), ValueError, ["background", "'quadratic'"]),
    ("background a number", dict(background=1), TypeError, ["background"]),
    ("same_sigma a number", dict(same_sigma=1), TypeError, ["same_sigma"]),
    ("same_sigma and groups", dict(same_sigma=True, sigma_groups=[1, 1]), ValueError, ["same_sigma", "sigma_groups"]),
    ("sigma_groups short", dict(sigma_groups=[1]), ValueError, ["sigma_groups", "(2)"]),
    ("sigma_groups 33", dict(sigma_groups=[33, 0]), ValueError, ["sigma_groups", "33"]),
    ("sigma_groups floats", dict(sigma_groups=[1.0, 1.0]), TypeError, ["sigma_groups"]),
    ("sigma_groups a string", dict(sigma_groups="11"), TypeError, ["sigma_groups"]),
    ("group half held", dict(sigma_groups=[1, 1], fixed={"sigma1": 1.0}), ValueError, ["sigma_groups", "held"]),
    ("group held at two values", dict(sigma_groups=[1, 1], fixed={"sigma1": 1.0, "sigma2": 2.0}), ValueError,
     ["sigma_groups", "different values"]),
    ("same_sigma held at two values", dict(same_sigma=True, fixed={"sigma1": 2.0, "sigma2": 4.0}), ValueError,
     ["same_sigma", "different values"]),
    ("tolerance negative", dict(tolerance=-1e-9), ValueError, ["tolerance"]),
    ("tolerance NaN", dict(tolerance=float("nan")), ValueError, ["tolerance"]),
    ("tolerance a string", dict(tolerance="1e-9"), TypeError, ["tolerance"]),
    ("errors a string", dict(errors="no"), TypeError, ["errors"]),
]

COUNTS = np.array([1, 3, 9, 20, 31, 28, 17, 8, 5, 6, 9, 16, 24, 22, 14, 7, 3, 1, 1, 0], np.float64)


def call_fit(**k):
    return mixfit.fit(COUNTS, [4.5, 13.0], **k)


def call_several(**k):
    return mixfit.fit(COUNTS, n_components=2, starts=2, **k)


def call_choose(**k):
    return mixfit.choose(COUNTS, min_components=2, max_components=2, starts=2, **k)


def call_batch(**k):
    told = []
    try:
        return mixfit.fit_batch(np.tile(COUNTS, (3, 1)), [4.5, 13.0], progress=lambda *a: told.append(a), **k)
    finally:
        assert told == []  # refused before any row was fitted


def call_batch_several(**k):
    return mixfit.fit_batch(np.tile(COUNTS, (3, 1)), n_components=2, starts=2, **k)


def call_dask(**k):
    da = pytest.importorskip("dask.array")
    import mixfit.dask

    # Refused here, before anything is computed.
    return mixfit.dask.fit_batch(da.from_array(np.tile(COUNTS, (3, 1)), chunks=(2, 20)), [4.5, 13.0], **k)


CALLS = [call_fit, call_several, call_choose, call_batch, call_batch_several, call_dask]


@pytest.mark.parametrize("call", CALLS, ids=[c.__name__[5:] for c in CALLS])
@pytest.mark.parametrize("case,keywords,error,words", BAD_MODELS, ids=[b[0] for b in BAD_MODELS])
def test_a_bad_model_is_refused_by_name(call, case, keywords, error, words):
    with pytest.raises(error) as raised:
        call(**keywords)
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


# A held background whose start leaves the model at 0 where there are counts
# is one histogram's trouble: fit raises, a batch marks the row.
def test_a_background_held_below_the_counts():
    keywords = dict(background="constant", fixed={"b0": -50.0})
    with pytest.raises(ValueError, match="background"):
        mixfit.fit(COUNTS, [4.5, 13.0], **keywords)
    b = mixfit.fit_batch(np.stack([COUNTS, COUNTS + 200.0]), [4.5, 13.0], **keywords)
    assert b.status[0] == 25 and np.isnan(b.mean[0]).all() and "background" in mixfit.status_text(b.status[0])
    assert_row_is(b, 1, mixfit.fit(COUNTS + 200.0, [4.5, 13.0], **keywords))
