"""The layer of several starts through Python: Histogram.from_samples,
pick_means, fit(n_components=N) and choose give what the command-line tool
gives on the same data; Histogram takes numpy's histograms, bins and weights;
and bad input is refused by name."""

import json
import os
import subprocess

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
    unit = mixfit.Histogram.from_samples(samples, weights=np.ones(len(samples)))
    assert unit == mixfit.Histogram.from_samples(samples)


# The rule the docstring of from_samples states, computed here from its
# words: the default bins and the default range.
def test_from_samples_applies_the_rule_it_states(samples):
    far = np.concatenate([samples, [60.0, 70.0]])  # two far values: 0.2 %, beyond a gap of 38
    h = mixfit.Histogram.from_samples(far, n_components=2)
    assert (h.lo, h.hi, h.outside) == (samples.min(), samples.max(), 2)
    inside = np.sort(samples)
    q1, q3 = np.quantile(inside, [0.25, 0.75])
    twice_fd = np.ceil((h.hi - h.lo) / ((q3 - q1) * len(inside) ** (-1 / 3)))
    sturges = np.ceil(np.log2(len(inside))) + 1
    fifth = len(inside) // 5
    assert len(h.counts) == min(max(twice_fd, sturges, fifth, 10, 3 * 2 + 2), 100)
    words = " ".join(mixfit.Histogram.from_samples.__doc__.split())
    assert "twice the Freedman-Diaconis count" in words and "n / 5" in words and "at most 1 % of the values" in words


# (case, call, exception, words the message must hold)
BAD = [
    ("means and n_components", lambda: mixfit.fit([1.0] * 20, [3.0], n_components=1), ValueError, ["n_components"]),
    ("neither", lambda: mixfit.fit([1.0] * 20), ValueError, ["means"]),
    ("n_components 0", lambda: mixfit.fit([1.0] * 20, n_components=0), ValueError, ["n_components"]),
    ("n_components 11", lambda: mixfit.fit([1.0] * 40, n_components=11), ValueError, ["n_components"]),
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
    ("bins 101", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=101), ValueError, ["bins", "101"]),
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
]


@pytest.mark.parametrize("case,call,error,words", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_refused_by_name(case, call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))
