"""The layer of several starts through Python: Histogram.from_samples,
pick_means, fit(n_components=N) and choose give what the command-line tool
gives on the same data; Histogram takes numpy's histograms, bins and weights;
and bad input is refused by name."""

import json
import os
import re
import subprocess
import warnings

import numpy as np
import pytest

import mixfit
from conftest import bits


@pytest.fixture(scope="module")
def samples():
    rng = np.random.RandomState(21)
    return np.concatenate([rng.normal(10.0, 1.5, 600), rng.normal(16.0, 2.0, 400)])


def tool_json(tmp_path, values, *options):
    path = tmp_path / "samples.txt"
    path.write_text("\n".join(repr(float(v)) for v in values) + "\n")
    out = subprocess.run([os.environ["MIXFIT_TOOL"], str(path), "--samples", "--format", "json", "--rules", "classic",
                          *options],
                         capture_output=True, text=True, check=False)
    return json.loads(out.stdout)


@pytest.mark.parametrize("options,bins,value_range", [
    ((), None, None),
    (("--bins", "25", "--range", "6:22"), 25, (6.0, 22.0)),
], ids=["default bins", "bins and range given"])
def test_samples_fit_as_the_tool_fits_them(tmp_path, samples, options, bins, value_range):
    tool = tool_json(tmp_path, samples, "--components", "2", *options)
    h = mixfit.Histogram.from_samples(samples, bins=bins, range=value_range, n_components=2)
    assert h.counts.tolist() == tool["input"]["counts"]
    assert h.x0 == tool["input"]["first_center"] and h.dx == tool["input"]["dx"]
    assert np.allclose(h.centers, h.x0 + h.dx * np.arange(len(h.counts)))
    assert h.inside + h.outside == len(samples)
    r = mixfit.fit(h.counts, n_components=2, x0=h.x0, dx=h.dx, rules="classic")
    assert r.start_means.tolist() == tool["start_means"]
    assert np.array_equal(r.mean, np.array([c["mean"] for c in tool["components"]], np.float32))
    assert r.count.tolist() == [c["count"] for c in tool["components"]]
    assert r.starts_tried >= 1 and 0 <= r.start_winner < r.starts_tried and isinstance(r.start_source, str)


def test_picked_means_are_the_first_start(samples):
    h = mixfit.Histogram.from_samples(samples, n_components=2)
    picked = mixfit.pick_means(h.counts, 2, x0=h.x0, dx=h.dx)
    one_start = mixfit.fit(h.counts, n_components=2, starts=1, x0=h.x0, dx=h.dx)
    from_means = mixfit.fit(h.counts, picked, x0=h.x0, dx=h.dx)
    assert np.all(np.diff(picked) > 0)
    assert one_start.starts_tried == 1 and from_means.starts_tried is None
    assert np.array_equal(bits(one_start.area), bits(from_means.area))


def test_choose_keeps_the_table_and_the_chosen_fit(samples):
    h = mixfit.Histogram.from_samples(samples, n_components=3)
    c = mixfit.choose(h.counts, max_components=4, x0=h.x0, dx=h.dx)
    table = c.table
    assert table["n"].tolist() == [1, 2, 3, 4]
    assert all(len(v) == 4 for v in table.values())
    usable = table["usable"]
    assert c.chosen == table["n"][usable][np.argmin(table["bic"][usable])] == 2
    again = mixfit.fit(h.counts, n_components=c.chosen, x0=h.x0, dx=h.dx)
    assert np.array_equal(bits(c.fit.mean), bits(again.mean))


# Histogram bins as numpy.histogram bins: the same edges give the same
# counts, given as counts and edges or binned from the measurements.
def test_histograms_bin_as_numpy_does(samples):
    counts, edges = np.histogram(samples, bins=30)
    given = mixfit.Histogram(counts, edges)
    assert given == mixfit.Histogram.from_numpy((counts, edges))
    assert (given.lo, given.hi, given.inside, given.outside) == (edges[0], edges[-1], None, None)
    assert given.x0 == pytest.approx((edges[0] + edges[1]) / 2, rel=1e-12)
    assert given.dx == pytest.approx(edges[1] - edges[0], rel=1e-12)
    assert np.array_equal(given.counts, counts) and given.counts.dtype == np.float64
    binned = mixfit.Histogram.from_samples(samples, bins=edges)
    assert np.array_equal(binned.counts, given.counts) and (binned.x0, binned.dx) == (given.x0, given.dx)
    assert binned.inside == len(samples) and binned.outside == 0

    weights = np.linspace(0.0, 2.0, len(samples))
    for bins, value_range in [(25, (6.0, 22.0)), (np.linspace(8.0, 20.0, 13), None)]:
        h = mixfit.Histogram.from_samples(samples, bins=bins, range=value_range, weights=weights)
        expected, _ = np.histogram(samples, bins=bins, range=value_range, weights=weights)
        # Sums of the same weights, perhaps in another order.
        np.testing.assert_allclose(h.counts, expected, rtol=1e-12)
        assert h.inside + h.outside == len(samples)
    assert mixfit.Histogram.from_samples(samples, bins="auto") == mixfit.Histogram.from_samples(samples)
    # Weights of 1 bin as the values do, and say their variances: the counts.
    unit = mixfit.Histogram.from_samples(samples, weights=np.ones(len(samples)))
    plain = mixfit.Histogram.from_samples(samples)
    assert np.array_equal(unit.counts, plain.counts) and np.array_equal(unit.variances, plain.counts)


# The rule the docstring of from_samples states, computed here from its
# words: the default bins and the default range.
def test_from_samples_applies_the_rule_it_states(samples):
    far = np.concatenate([samples, [60.0, 70.0]])  # two far values: 0.2 %, beyond a gap of 38
    h = mixfit.Histogram.from_samples(far, n_components=2)
    assert (h.lo, h.hi, h.outside) == (samples.min(), samples.max(), 2)
    assert len(h.counts) == 100  # the likelihoods' rule: the finest bins there may be
    words = " ".join(mixfit.Histogram.from_samples.__doc__.split())
    assert "100 bins" in words and "recording step" in words and "at most 1 % of the values" in words


# Values rounded to a recording step: the step is found, the default bins
# are whole steps wide with edges halfway between possible values, and bins
# given that hold different numbers of possible values draw a warning that
# names a number of bins that would not.
@pytest.mark.parametrize("step", [1.0, 0.1, 0.25])
def test_rounded_samples_get_bins_aligned_to_their_step(samples, step):
    rounded = np.round(samples / step) * step
    h = mixfit.Histogram.from_samples(rounded)
    assert h.step == pytest.approx(step, rel=1e-9)
    steps_a_bin = h.dx / step
    assert steps_a_bin == pytest.approx(round(steps_a_bin), abs=1e-6)
    assert h.lo == pytest.approx(rounded.min() - step / 2, abs=1e-9 * step)
    with pytest.warns(UserWarning, match=r"recorded in steps of .*bins=(\d+) would not") as caught:
        mixfit.Histogram.from_samples(rounded, bins=37, range=(5.0, 21.3))
    remedy = int(re.search(r"bins=(\d+)", str(caught[0].message)).group(1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mixfit.Histogram.from_samples(rounded, bins=remedy, range=(5.0, 21.3))
        mixfit.Histogram.from_samples(rounded)


# fit, choose, pick_means and fit_batch take a Histogram, and the counts and
# edges numpy returns, with the bits of counts given with the centre of bin
# 0 and the width.
def test_fits_take_histograms_and_numpy_edges(samples):
    counts, edges = np.histogram(samples, bins=40)
    x0, dx = (edges[0] + edges[1]) / 2, (edges[-1] - edges[0]) / 40
    h = mixfit.Histogram(counts, edges)
    reference = mixfit.fit(counts, n_components=2, x0=x0, dx=dx)
    fits = {
        "a Histogram": mixfit.fit(h, n_components=2),
        "numpy's pair": mixfit.fit(*np.histogram(samples, bins=40), n_components=2),
        "edges by name": mixfit.fit(counts, edges=edges, n_components=2),
        "choose": mixfit.choose(h, min_components=2, max_components=2).fit,
        "choose, numpy's pair": mixfit.choose(counts, edges, min_components=2, max_components=2).fit,
    }
    for name, r in fits.items():
        assert np.array_equal(bits(r.mean), bits(reference.mean)), name
    assert np.array_equal(mixfit.pick_means(h, 2), mixfit.pick_means(counts, 2, x0=x0, dx=dx))
    assert np.array_equal(mixfit.pick_means(counts, 2, edges=edges), mixfit.pick_means(h, 2))
    batch = mixfit.fit_batch([h, h], n_components=2)
    assert np.array_equal(bits(batch.mean[1]), bits(reference.mean))
    assert np.array_equal(bits(mixfit.fit_batch(h, n_components=2).mean[0]), bits(reference.mean))
    from_means = mixfit.fit(counts, reference.start_means, x0=x0, dx=dx)
    assert np.array_equal(bits(mixfit.fit(h, reference.start_means).mean), bits(from_means.mean))


# (case, call, exception, words the message must hold)
BAD = [
    ("means and n_components", lambda: mixfit.fit([1.0] * 20, [3.0], n_components=1), ValueError, ["n_components"]),
    ("neither", lambda: mixfit.fit([1.0] * 20), ValueError, ["means"]),
    ("n_components 0", lambda: mixfit.fit([1.0] * 20, n_components=0), ValueError, ["n_components"]),
    ("n_components 11, classic", lambda: mixfit.fit([1.0] * 40, n_components=11, rules="classic"), ValueError,
     ["n_components", "classic rules"]),
    ("n_components 33", lambda: mixfit.fit([1.0] * 200, n_components=33), ValueError, ["n_components", "33"]),
    ("n_components a float", lambda: mixfit.fit([1.0] * 20, n_components=2.0), TypeError, ["n_components"]),
    ("n_components a string", lambda: mixfit.fit([1.0] * 20, n_components="2"), TypeError, ["n_components"]),
    ("starts 0", lambda: mixfit.fit([1.0] * 20, n_components=2, starts=0), ValueError, ["starts"]),
    ("starts a float", lambda: mixfit.fit([1.0] * 20, n_components=2, starts=1.5), TypeError, ["starts", "1.5"]),
    ("count NaN", lambda: mixfit.fit([1.0, np.nan] * 10, n_components=2), ValueError, ["counts", "bin 1"]),
    ("no count", lambda: mixfit.fit([0.0] * 20, n_components=2), ValueError, ["counts", "positive"]),
    ("too few bins", lambda: mixfit.fit([1.0] * 6, n_components=2), ValueError, ["n_components", "7 bins"]),
    ("too few bins for the least", lambda: mixfit.choose([1.0] * 6, min_components=2), ValueError,
     ["min_components", "7 bins"]),
    ("max below min", lambda: mixfit.choose([1.0] * 20, min_components=3, max_components=2), ValueError,
     ["max_components"]),
    ("a Histogram and x0", lambda: mixfit.fit(mixfit.Histogram([1.0] * 20, np.arange(21.0)), n_components=2, x0=1.0),
     TypeError, ["Histogram", "x0"]),
    ("edges and dx", lambda: mixfit.fit([1.0] * 20, edges=np.arange(21.0), n_components=2, dx=1.0), TypeError,
     ["edges", "dx"]),
    ("Histograms of two sizes", lambda: mixfit.fit_batch(
        [mixfit.Histogram([1.0] * 20, np.arange(21.0)), mixfit.Histogram([1.0] * 21, np.arange(22.0))],
        n_components=2), ValueError, ["Histograms", "20", "21"]),
    ("samples NaN", lambda: mixfit.Histogram.from_samples([1.0, np.nan, 2.0]), ValueError, ["values", "nan"]),
    ("no samples", lambda: mixfit.Histogram.from_samples([]), ValueError, ["values"]),
    ("samples beyond float32", lambda: mixfit.Histogram.from_samples(np.arange(100.0) * 1e300), ValueError,
     ["values", "float32"]),
    ("samples strings", lambda: mixfit.Histogram.from_samples(["1", "2"]), TypeError, ["values"]),
    # Bins over a span beyond the largest double took a NaN for an index.
    ("samples wider than double spans", lambda: mixfit.Histogram.from_samples([1e308, -1e308]), ValueError,
     ["values", "largest double"]),
    ("range wider than double spans", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=(-1e308, 1e308)),
     ValueError, ["range", "largest double"]),
    ("bins 1048577", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=1048577), ValueError,
     ["bins", "1048577"]),
    ("bins a rule of numpy's", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins="fd"), ValueError,
     ["bins", "'fd'"]),
    ("bins a float", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=10.0), TypeError, ["bins"]),
    ("bins unequal edges", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=[0.0, 1.0, 3.0]), ValueError,
     ["edges", "equal"]),
    ("bins edges and range", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=[0.0, 1.0, 2.0],
                                                                   range=(0.0, 2.0)), ValueError, ["range"]),
    ("range not a pair", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=(1.0,)), ValueError, ["range"]),
    ("range reversed", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=(3.0, 1.0)), ValueError,
     ["range", "3:1"]),
    ("range of strings", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=("a", "b")), TypeError,
     ["range"]),
    ("weights short", lambda: mixfit.Histogram.from_samples([1.0, 2.0], weights=[1.0]), ValueError, ["weights"]),
    ("weight negative", lambda: mixfit.Histogram.from_samples([1.0, 2.0], weights=[1.0, -2.0]), ValueError,
     ["weights", "-2"]),
    ("weights beyond float32", lambda: mixfit.Histogram.from_samples([1.0, 2.0], weights=[1e39, 1.0]), ValueError,
     ["weights", "float32"]),
    ("edges one short", lambda: mixfit.Histogram([1.0, 2.0], [0.0, 1.0]), ValueError, ["edges", "3"]),
    ("edge infinite", lambda: mixfit.Histogram([1.0, 2.0], [0.0, 1.0, np.inf]), ValueError, ["edges", "inf"]),
    ("edge NaN", lambda: mixfit.Histogram([1.0, 2.0], [np.nan, 1.0, 2.0]), ValueError, ["edges", "nan"]),
    ("edges decreasing", lambda: mixfit.Histogram([1.0, 2.0], [2.0, 1.0, 0.0]), ValueError, ["edges"]),
    ("edges beyond float32", lambda: mixfit.Histogram([1.0, 2.0], [1e300, 2e300, 3e300]), ValueError,
     ["edges", "float32"]),
    ("histogram count negative", lambda: mixfit.Histogram([1.0, -1e-9], [0.0, 1.0, 2.0]), ValueError,
     ["counts", "-1e-09"]),
    ("histogram counts masked", lambda: mixfit.Histogram(np.ma.masked_array([1.0, 2.0]), [0.0, 1.0, 2.0]),
     TypeError, ["counts", "masked"]),
    ("samples masked", lambda: mixfit.Histogram.from_samples(np.ma.masked_invalid([1.0, np.nan, 2.0])), TypeError,
     ["values", "masked"]),
    ("from_numpy of the counts alone", lambda: mixfit.Histogram.from_numpy((np.ones(3),)), ValueError,
     ["histogram", "(counts, edges)"]),
    ("from_numpy of a number", lambda: mixfit.Histogram.from_numpy(3), TypeError, ["histogram", "(counts, edges)"]),
]


@pytest.mark.parametrize("case,call,error,words", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_refused_by_name(case, call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


# The counts beyond the bins: known from samples (those outside a given
# range, none outside the data's own), given with counts, unknown by
# default; fitted, the extended likelihood's expected counts add up to all
# the values, the part cut by the range included.
def test_counts_outside_the_bins_are_known_and_fitted(samples):
    cut = mixfit.Histogram.from_samples(samples, range=(11.0, 24.0))
    assert (cut.underflow, cut.overflow) == (float(np.sum(samples < 11.0)), float(np.sum(samples > 24.0)))
    r = mixfit.fit(cut.counts, n_components=2, x0=cut.x0, dx=cut.dx, underflow=cut.underflow,
                   overflow=cut.overflow)
    assert r.ok, r.status_text
    assert abs(r.count.sum() - len(samples)) < 1e-6 * len(samples)
    low = np.argmin(r.mean)
    assert abs(r.count[low] - 600) < 3 * r.count_se[low]
    own = mixfit.Histogram.from_samples(samples)
    assert (own.underflow, own.overflow) == (0.0, 0.0)
    counts, edges = np.histogram(samples, bins=30)
    assert (mixfit.Histogram(counts, edges).underflow, mixfit.Histogram(counts, edges).overflow) == (None, None)
    assert (mixfit.Histogram(counts, edges, overflow=3).underflow, mixfit.Histogram(counts, edges, overflow=3).overflow) \
        == (0.0, 3.0)
    for bad in (-1.0, np.inf):
        with pytest.raises(ValueError, match="underflow"):
            mixfit.Histogram(counts, edges, underflow=bad)
        with pytest.raises(ValueError, match="underflow"):
            mixfit.fit(counts, n_components=2, underflow=bad)


# A Histogram brings what its source knows beyond the counts: the counts
# outside a range cut through the values, and the recording step, by which
# a component narrower than half a step is a spike on one value however fine
# the bins (the bins alone, 0.02 wide, call a sigma of 0.4 resolved).
def test_a_histogram_brings_its_counts_outside_and_its_step(samples):
    cut = mixfit.Histogram.from_samples(samples, range=(11.0, 24.0))
    given = mixfit.fit(cut.counts, n_components=2, x0=cut.x0, dx=cut.dx, underflow=cut.underflow,
                       overflow=cut.overflow)
    assert np.array_equal(bits(mixfit.fit(cut, n_components=2).mean), bits(given.mean))
    with pytest.raises(TypeError, match="underflow"):
        mixfit.fit(cut, n_components=2, underflow=1.0)
    three_values = np.repeat([9.0, 10.0, 11.0], [50, 900, 50])
    with pytest.warns(UserWarning, match="recorded in steps of 1"):
        stepped = mixfit.Histogram.from_samples(three_values)
    assert stepped.step == 1.0 and stepped.dx < 0.25
    bare = mixfit.fit(stepped.counts, n_components=1, x0=stepped.x0, dx=stepped.dx)
    assert bare.ok and 0.25 < bare.sigma[0] < 0.5
    batch = mixfit.fit_batch([cut, mixfit.Histogram.from_samples(samples, range=(9.0, 26.0))], n_components=2)
    for row, h in enumerate([cut, mixfit.Histogram.from_samples(samples, range=(9.0, 26.0))]):
        one = mixfit.fit(h, n_components=2)
        assert np.array_equal(bits(batch.mean[row]), bits(one.mean)), row
    from_means = mixfit.fit_batch([cut, cut], given.start_means)
    assert np.array_equal(bits(from_means.mean[1]), bits(mixfit.fit(cut, given.start_means).mean))
    judged = mixfit.fit(stepped, n_components=1)
    assert (judged.status, judged.ok) == (15, False)
    assert mixfit.choose(stepped, max_components=1).fit.status == 15


# A standard error the bins do not determine is reported, not a failure, as
# the tool exits 0 for it: a mean of 0 that the classic rules' steps in
# parts of the mean cannot move.
def test_errors_the_bins_do_not_determine_are_reported_not_failed():
    counts = np.round(400.0 * np.exp(-0.02 * (np.arange(31) - 15.0) ** 2))
    r = mixfit.fit(counts, [0.0], x0=-15.0, method="chi2", rules="classic")
    assert (r.status, r.ok) == (13, True)
    assert list(r.undetermined) == ["mean1"] and "mean is 0" in r.undetermined["mean1"]
    assert "not determined: mean1: " + r.undetermined["mean1"] in r.summary()
    assert mixfit.fit(counts, [0.0], x0=-15.0, method="chi2").undetermined == {}
