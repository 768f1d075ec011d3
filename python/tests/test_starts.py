"""The layer of several starts through Python: Histogram.from_samples,
pick_means, fit(n_components=N) and choose give what the command-line tool
gives on the same data, and refuse bad input by name."""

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
    out = subprocess.run([os.environ["MIXFIT_TOOL"], str(path), "--samples", "--format", "json", *options],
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
    assert h.x0 == np.float32(tool["input"]["first_center"]) and h.dx == np.float32(tool["input"]["dx"])
    assert np.allclose(h.centers, h.x0 + h.dx * np.arange(len(h.counts)))
    assert h.inside + h.outside == len(samples)
    r = mixfit.fit(h.counts, n_components=2, x0=h.x0, dx=h.dx)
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


BAD = [
    ("means and n_components", lambda: mixfit.fit([1.0] * 20, [3.0], n_components=1), "n_components"),
    ("neither", lambda: mixfit.fit([1.0] * 20), "means"),
    ("n_components 0", lambda: mixfit.fit([1.0] * 20, n_components=0), "n_components"),
    ("n_components 11", lambda: mixfit.fit([1.0] * 40, n_components=11), "n_components"),
    ("starts 0", lambda: mixfit.fit([1.0] * 20, n_components=2, starts=0), "starts"),
    ("count NaN", lambda: mixfit.fit([1.0, np.nan] * 10, n_components=2), "counts"),
    ("max below min", lambda: mixfit.choose([1.0] * 20, min_components=3, max_components=2), "max_components"),
    ("samples NaN", lambda: mixfit.Histogram.from_samples([1.0, np.nan, 2.0]), "value"),
    ("no samples", lambda: mixfit.Histogram.from_samples([]), "value"),
    ("bins 101", lambda: mixfit.Histogram.from_samples([1.0, 2.0], bins=101), "bins"),
    ("n_components not an integer", lambda: mixfit.fit([1.0] * 20, n_components="2"), "n_components"),
    ("range not a pair", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=(1.0,)), "range"),
    ("range reversed", lambda: mixfit.Histogram.from_samples([1.0, 2.0], range=(3.0, 1.0)), "range"),
]


@pytest.mark.parametrize("case,call,argument", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_refused_by_name(case, call, argument):
    with pytest.raises(ValueError, match=argument):
        call()
