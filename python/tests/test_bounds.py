"""Bounds by name: a parameter bounded away from its optimum ends on the
bound and is reported there, in fit, choose, fit_batch and the Dask path;
a bound the optimum lies within changes nothing; bad bounds are refused by
name."""

import pickle

import numpy as np
import pytest

import mixfit
from conftest import assert_refused, bits


@pytest.fixture(scope="module")
def lines():
    """A line at 661.7 beside a smaller one at 690, as a Histogram."""
    rng = np.random.default_rng(41)
    values = np.concatenate([rng.normal(661.7, 8.0, 5000), rng.normal(690.0, 9.0, 800)])
    return mixfit.Histogram.from_samples(values, bins=60, range=(620.0, 720.0))


MEANS = [660.0, 688.0]

# (case, starting means within the bounds, bounds, the parameters that end
# on a bound and on which side): the free optimum has means 661.7 and 690.
BOUNDED = [
    ("mean1 held up from below", [665.0, 688.0], {"mean1": (664.0, 668.0)}, {"mean1": "lower"}),
    ("mean1 held down from above", [655.0, 688.0], {"mean1": (650.0, 658.0)}, {"mean1": "upper"}),
    ("every mean, an open upper side", [665.0, 688.0], {"mean": (663.5, None)}, {"mean1": "lower"}),
    ("an open lower side", [660.0, 684.0], {"mean2": (None, 685.0)}, {"mean2": "upper"}),
]


@pytest.mark.parametrize("case,means,bounds,ended", BOUNDED, ids=[c[0] for c in BOUNDED])
def test_a_parameter_bounded_away_from_its_optimum_ends_on_the_bound(engine_fits_bounds, lines, case, means, bounds,
                                                                     ended):
    free = mixfit.fit(lines, MEANS)
    r = mixfit.fit(lines, means, bounds=bounds)
    assert r.ok, r.status_text
    assert r.at_bound == ended and r.to_dict()["at_bound"] == ended
    names = [f"{kind}{k + 1}" for kind in ("sigma", "mean", "area") for k in range(2)]
    values = np.concatenate([r.sigma, r.mean, r.area])
    for name, side in ended.items():
        i = names.index(name)
        limits = bounds.get(name, bounds.get(name.rstrip("12")))
        assert values[i] == limits[0 if side == "lower" else 1], name  # exactly on the bound
        assert np.all(r.covariance[i] == 0.0), name
    # The bound moved the fit off the free optimum, and made it worse.
    assert r.measure > free.measure
    again = pickle.loads(pickle.dumps(r))
    assert again == r and again.at_bound == ended


def test_bounds_around_the_optimum_change_nothing_that_matters(engine_fits_bounds, lines):
    free = mixfit.fit(lines, MEANS)
    r = mixfit.fit(lines, MEANS, bounds={"mean1": (600.0, 700.0), "sigma": (0.1, None)})
    assert r.ok and r.at_bound == {}
    np.testing.assert_allclose(r.mean, free.mean, rtol=1e-9)
    np.testing.assert_allclose(r.mean_se, free.mean_se, rtol=1e-6)


# The several starts are fitted within the bounds; those around the optimum
# keep every picked start.
def test_bounds_reach_several_starts_and_the_choice(engine_fits_bounds, lines):
    bounds = {"mean1": (640.0, 675.0), "sigma": (1.0, None)}
    r = mixfit.fit(lines, n_components=2, bounds=bounds)
    assert r.ok and r.at_bound == {} and 640.0 <= r.mean[0] <= 675.0
    choice = mixfit.choose(lines, min_components=2, max_components=3, bounds=bounds)
    assert choice.chosen == 2 and choice.fit.at_bound == {}


def test_batch_rows_on_bounds_equal_fit(engine_fits_bounds, lines):
    rng = np.random.default_rng(42)
    counts = rng.poisson(np.maximum(lines.counts, 0.5), size=(6, len(lines.counts))).astype(np.float64)
    bounds, means = {"mean1": (664.0, 668.0)}, [665.0, 688.0]
    batch = mixfit.fit_batch(counts, means, x0=lines.x0, dx=lines.dx, bounds=bounds, threads=3)
    for i, row in enumerate(counts):
        r = mixfit.fit(row, means, x0=lines.x0, dx=lines.dx, bounds=bounds)
        assert np.array_equal(bits(batch.mean[i]), bits(r.mean)), i
        assert batch.mean_at_bound[i].tolist() == [-1, 0] and r.at_bound == {"mean1": "lower"}
    assert batch.sigma_at_bound.dtype == np.int32 and not batch.sigma_at_bound.any()


def test_the_dask_path_takes_bounds(engine_fits_bounds, lines):
    da = pytest.importorskip("dask.array")
    import mixfit.dask

    rng = np.random.default_rng(43)
    counts = rng.poisson(np.maximum(lines.counts, 0.5), size=(8, len(lines.counts))).astype(np.float64)
    bounds, means = {"mean1": (664.0, 668.0)}, [665.0, 688.0]
    local = mixfit.fit_batch(counts, means, x0=lines.x0, dx=lines.dx, bounds=bounds)
    lazy = mixfit.dask.fit_batch(da.from_array(counts, chunks=(3, 60)), means, x0=lines.x0, dx=lines.dx,
                                 bounds=bounds)
    mean, marks = lazy.mean.compute(scheduler="synchronous"), lazy.mean_at_bound.compute(scheduler="synchronous")
    assert np.array_equal(bits(mean), bits(local.mean))
    assert np.array_equal(marks, local.mean_at_bound) and marks.dtype == local.mean_at_bound.dtype


# (case, keywords, exception, words the message must hold).
BAD_BOUNDS = [
    ("not a dict", dict(bounds=[("mean1", 1.0, 2.0)]), TypeError, ["bounds"]),
    ("a name not a str", dict(bounds={1: (0.0, 1.0)}), TypeError, ["bounds"]),
    ("not a pair", dict(bounds={"mean1": 660.0}), TypeError, ["bounds['mean1']", "pair"]),
    ("three values", dict(bounds={"mean1": (650.0, 660.0, 670.0)}), TypeError, ["bounds['mean1']"]),
    ("a side a string", dict(bounds={"mean1": ("650", None)}), TypeError, ["bounds['mean1']"]),
    ("a name that names nothing", dict(bounds={"width": (0.0, 1.0)}), ValueError, ["bounds", "width"]),
    ("a component the fit lacks", dict(bounds={"mean3": (0.0, 1.0)}), ValueError, ["bounds", "mean3"]),
    ("b0 without a background", dict(bounds={"b0": (0.0, 1.0)}), ValueError, ["bounds", "b0"]),
    ("lower above upper", dict(bounds={"mean1": (670.0, 650.0)}), ValueError, ["bounds", "mean1"]),
    ("lower NaN", dict(bounds={"sigma": (float("nan"), None)}), ValueError, ["bounds", "sigma"]),
    ("the start outside", dict(bounds={"mean1": (600.0, 650.0)}), ValueError, ["bounds"]),
    ("classic rules", dict(bounds={"mean1": (650.0, 670.0)}, rules="classic"), ValueError,
     ["bounds", "precise rules"]),
]


@pytest.mark.parametrize("case,keywords,error,words", BAD_BOUNDS, ids=[c[0] for c in BAD_BOUNDS])
def test_bad_bounds_are_refused_by_name(lines, case, keywords, error, words):
    calls = [lambda: mixfit.fit(lines, MEANS, **keywords)]
    if case != "the start outside":  # a row's own start is that row's outcome
        calls.append(lambda: mixfit.fit_batch(lines, MEANS, **keywords))
    for call in calls:
        assert_refused(call, error, words)


def test_a_batch_row_whose_start_is_outside_its_bounds_says_so(lines):
    b = mixfit.fit_batch([lines], MEANS, bounds={"mean1": (600.0, 650.0)})
    assert b.status.tolist() == [28] and not b.ok.any()
    assert "bound" in mixfit.status_text(28)
