"""Weighted histograms: the variances a Histogram keeps (from the squared
weights of from_samples, or given), what the fit makes of them, the refusal
of bad variances by name, and the warning for counts that are no counts."""

import pickle
import warnings

import numpy as np
import pytest

import mixfit
from conftest import assert_refused, bits


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(31)
    return np.concatenate([rng.normal(10.0, 1.5, 3000), rng.normal(16.0, 2.0, 2000)])


EDGES = np.linspace(4.0, 24.0, 41)

# (name, bins, range, weights from the samples): the sums of squared weights
# must follow the values' bins, whichever way the bins are given.
WEIGHTED_BINS = [
    ("edges, weights rising", EDGES, None, lambda v: np.linspace(0.0, 3.0, len(v))),
    ("bins and range, weights by value", 25, (6.0, 22.0), lambda v: 0.5 + 0.1 * v),
    ("default bins, weights below 1", None, None, lambda v: np.full(len(v), 0.25)),
]


@pytest.mark.parametrize("case,bins,value_range,weigh", WEIGHTED_BINS, ids=[c[0] for c in WEIGHTED_BINS])
def test_from_samples_keeps_the_squared_weights_as_variances(samples, case, bins, value_range, weigh):
    weights = weigh(samples)
    h = mixfit.Histogram.from_samples(samples, bins=bins, range=value_range, weights=weights)
    edges = h.lo + h.dx * np.arange(len(h.counts) + 1)
    squares, _ = np.histogram(samples, bins=edges, weights=weights**2)
    # Sums of the same squares, perhaps in another order.
    np.testing.assert_allclose(h.variances, squares, rtol=1e-12)
    assert not h.variances.flags.writeable
    unweighted = mixfit.Histogram.from_samples(samples, bins=bins, range=value_range)
    assert unweighted.variances is None


# Weights of 0 and 1 give variances equal to the counts: the likelihoods fit
# them as the Poisson counts of the values weighted 1, bit for bit.
def test_weights_of_0_and_1_give_the_counts_as_variances(samples):
    ones = (np.arange(len(samples)) % 3 != 0).astype(np.float64)
    h = mixfit.Histogram.from_samples(samples, bins=EDGES, weights=ones)
    poisson = mixfit.Histogram.from_samples(samples[ones == 1.0], bins=EDGES)
    assert np.array_equal(h.counts, poisson.counts) and np.array_equal(h.variances, poisson.counts)
    assert np.array_equal(bits(mixfit.fit(h, [9.0, 17.0]).mean), bits(mixfit.fit(poisson, [9.0, 17.0]).mean))


def test_variances_compare_pickle_and_come_from_numpy(samples):
    weights = np.linspace(0.5, 2.0, len(samples))
    counts, _ = np.histogram(samples, bins=EDGES, weights=weights)
    variances, _ = np.histogram(samples, bins=EDGES, weights=weights**2)
    given = mixfit.Histogram(counts, EDGES, variances=variances)
    assert np.array_equal(given.variances, variances) and not given.variances.flags.writeable
    assert mixfit.Histogram.from_numpy((counts, EDGES), variances=variances) == given
    assert given != mixfit.Histogram(counts, EDGES)
    assert given != mixfit.Histogram(counts, EDGES, variances=variances * 2.0)
    again = pickle.loads(pickle.dumps(given))
    assert again == given and not again.variances.flags.writeable


# Every weight w: counts w n with variances w^2 n fit as the counts n with
# variances n (weights of 1) do, areas scaled by w and the shape's
# parameters and their errors unchanged (a tolerance: the two fits take
# their own steps in double).
@pytest.mark.parametrize("weight", [0.25, 2.0, 7.5])
@pytest.mark.parametrize("method", ["ml-scaled", "chi2", "lsq"])
def test_equal_weights_scale_the_areas_and_keep_the_mean_errors(engine_fits_variances, samples, weight, method):
    plain = mixfit.Histogram.from_samples(samples, bins=EDGES, weights=np.ones(len(samples)))
    weighted = mixfit.Histogram.from_samples(samples, bins=EDGES, weights=np.full(len(samples), weight))
    np.testing.assert_allclose(weighted.variances, weight**2 * plain.counts, rtol=1e-12)
    r = mixfit.fit(plain, [9.0, 17.0], method=method)
    w = mixfit.fit(weighted, [9.0, 17.0], method=method)
    assert r.ok and w.ok
    np.testing.assert_allclose(w.mean, r.mean, rtol=1e-6)
    np.testing.assert_allclose(w.sigma, r.sigma, rtol=1e-6)
    np.testing.assert_allclose(w.count, weight * r.count, rtol=1e-6)
    np.testing.assert_allclose(w.mean_se, r.mean_se, rtol=1e-4)
    np.testing.assert_allclose(w.sigma_se, r.sigma_se, rtol=1e-4)
    np.testing.assert_allclose(w.count_se, weight * r.count_se, rtol=1e-4)


def test_batches_of_weighted_histograms_equal_fit(engine_fits_variances, samples):
    rng = np.random.default_rng(32)
    histograms = [
        mixfit.Histogram.from_samples(samples, bins=EDGES, weights=rng.uniform(0.5, 1.5, len(samples)))
        for _ in range(4)
    ]
    batch = mixfit.fit_batch(histograms, [9.0, 17.0], threads=2)
    given = mixfit.fit_batch(np.stack([h.counts for h in histograms]), [9.0, 17.0], x0=histograms[0].x0,
                             dx=histograms[0].dx, variances=np.stack([h.variances for h in histograms]))
    for i, h in enumerate(histograms):
        # The rows of bare arrays know no counts beyond the bins, which the
        # binned samples know to be 0.
        bare = mixfit.Histogram(h.counts, EDGES, variances=h.variances)
        for b, r in ((batch, mixfit.fit(h, [9.0, 17.0])), (given, mixfit.fit(bare, [9.0, 17.0]))):
            assert np.array_equal(bits(b.mean[i]), bits(r.mean)) and np.array_equal(bits(b.area_se[i]),
                                                                                       bits(r.area_se))
    assert batch.ok.all()


COUNTS = np.array([0.0, 3.0, 10.0, 22.0, 9.0, 4.0, 1.0, 0.0])

# (case, variances, exception, words the message must hold).
BAD_VARIANCES = [
    ("too few", COUNTS[:-1], ValueError, ["variances", "8", "7"]),
    ("2-D", np.ones((2, 8)), ValueError, ["variances", "1-D"]),
    ("NaN", np.where(np.arange(8) == 2, np.nan, COUNTS), ValueError, ["variances", "bin 2 is nan"]),
    ("infinite", np.where(np.arange(8) == 3, np.inf, COUNTS), ValueError, ["variances", "bin 3 is inf"]),
    ("negative", np.where(np.arange(8) == 4, -1.0, COUNTS), ValueError, ["variances", "bin 4 is -1"]),
    ("zero under a count", np.where(np.arange(8) == 5, 0.0, COUNTS), ValueError, ["variances", "bin 5"]),
    ("strings", ["a"] * 8, TypeError, ["variances"]),
]


@pytest.mark.parametrize("case,variances,error,words", BAD_VARIANCES, ids=[c[0] for c in BAD_VARIANCES])
def test_bad_variances_are_refused_by_name(case, variances, error, words):
    calls = [
        lambda: mixfit.Histogram(COUNTS, np.arange(9.0), variances=variances),
        lambda: mixfit.fit(COUNTS, [3.0], variances=variances),
    ]
    for call in calls:
        assert_refused(call, error, words)


def test_variances_need_the_precise_rules_and_zero_counts_may_have_none(engine_fits_variances):
    variances = COUNTS * 1.5  # 0 where the count is 0
    assert mixfit.fit(COUNTS, [3.0], variances=variances).ok
    for call in (lambda: mixfit.fit(COUNTS, [3.0], variances=variances, rules="classic"),
                 lambda: mixfit.fit_batch(np.stack([COUNTS]), [3.0], variances=np.stack([variances]),
                                          rules="classic")):
        with pytest.raises(ValueError, match="variances need the precise rules"):
            call()
    with pytest.raises(ValueError, match="variances must have the shape of counts"):
        mixfit.fit_batch(np.stack([COUNTS, COUNTS]), [3.0], variances=np.stack([variances]))


MESSAGE = "counts are not whole numbers and no variances were given: the errors assume counts"

# (case, call on counts that are densities or whole, whether it warns): as
# the tool, every measure but least squares warns, unless variances say what
# the counts are (a fit the library's entry has to take).
DENSITY, DENSITY_EDGES = np.histogram(np.random.default_rng(33).normal(0.0, 1.0, 2000), bins=30, density=True)
WHOLE, _ = np.histogram(np.random.default_rng(33).normal(0.0, 1.0, 2000), bins=DENSITY_EDGES)
WARNINGS = [
    ("density, ml-scaled", lambda: mixfit.fit(DENSITY, DENSITY_EDGES, n_components=1), True),
    ("density, ml", lambda: mixfit.fit(DENSITY, [-0.5, 0.5], edges=DENSITY_EDGES, method="ml"), True),
    ("density, classic rules", lambda: mixfit.fit(DENSITY, [0.0], edges=DENSITY_EDGES, rules="classic"), True),
    ("density, choose", lambda: mixfit.choose(DENSITY, DENSITY_EDGES, max_components=2), True),
    ("density, batch", lambda: mixfit.fit_batch(np.stack([DENSITY, WHOLE]), [0.0]), True),
    ("density, chi2", lambda: mixfit.fit(DENSITY, [-0.5, 0.5], edges=DENSITY_EDGES, method="chi2"), True),
    ("density, lsq", lambda: mixfit.fit(DENSITY, [-0.5, 0.5], edges=DENSITY_EDGES, method="lsq"), False),
    ("density, lsq batch", lambda: mixfit.fit_batch(np.stack([DENSITY]), [-0.5, 0.5], method="lsq"), False),
    ("density with variances", lambda: mixfit.fit(DENSITY, [0.0], edges=DENSITY_EDGES,
                                                  variances=DENSITY / 100.0), False),
    ("whole counts", lambda: mixfit.fit(WHOLE, [0.0], edges=DENSITY_EDGES), False),
    ("whole counts, batch", lambda: mixfit.fit_batch(np.stack([WHOLE, WHOLE]), [0.0]), False),
]


@pytest.mark.parametrize("case,call,warns", WARNINGS, ids=[c[0] for c in WARNINGS])
def test_counts_that_are_no_counts_warn(request, case, call, warns):
    if "variances" in case:
        request.getfixturevalue("engine_fits_variances")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    told = [w for w in caught if issubclass(w.category, mixfit.CountsWarning)]
    assert len(told) == (1 if warns else 0), [str(w.message) for w in caught]
    if warns:
        assert str(told[0].message) == MESSAGE
        assert told[0].filename == __file__  # the caller's line, not the package's
    assert issubclass(mixfit.CountsWarning, UserWarning)
