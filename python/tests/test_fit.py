"""mixfit.fit and Result: the C library's bits, the tool's counts, the
input left alone, and bad input refused by name."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import mixfit
from conftest import bits, mixture_counts

METHODS = {"chi2": 1, "lsq": 2, "ml": 3, "ml-scaled": 4}

# (name, counts, means, x0, dx): the sizes at both ends of the library's
# range, and a start whose second share holds no counts (a fit that runs but
# does not succeed).
HISTOGRAMS = [
    ("one component, one bin", np.array([37.0], np.float32), np.array([0.4], np.float32), 0.5, 1.0),
    ("one component, 100 bins", *mixture_counts(1, 100, 1), 0.5, 1.0),
    ("10 components, one bin", np.array([12.0], np.float32), np.linspace(-1, 1, 10).astype(np.float32), 0.0, 1.0),
    ("10 components, 100 bins", *mixture_counts(2, 100, 10), 0.5, 1.0),
    ("2 components, 40 bins, dx 0.25", *mixture_counts(3, 40, 2), -3.125, 0.25),
    ("empty share", np.array([0, 5, 30, 5, 0, 0, 0, 0], np.float32), np.array([2.5, 6.5], np.float32), 0.5, 1.0),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", HISTOGRAMS, ids=[h[0] for h in HISTOGRAMS])
def test_fit_returns_the_c_librarys_bits(clib, case, method):
    _, counts, means, x0, dx = case
    status, par, report = clib.fit(counts, means, x0, dx, METHODS[method], 500)
    r = mixfit.fit(counts, means, x0=x0, dx=dx, method=method)
    n = len(means)
    assert np.array_equal(bits(r.sigma), bits(par[:n]))
    assert np.array_equal(bits(r.mean), bits(par[n : 2 * n]))
    assert np.array_equal(bits(r.area), bits(par[2 * n :]))
    assert np.array_equal(bits(r.sigma_se), bits(np.array(report.se_sigma[:n])))
    assert np.array_equal(bits(r.mean_se), bits(np.array(report.se_mean[:n])))
    assert np.array_equal(bits(r.area_se), bits(np.array(report.se_area[:n])))
    assert (r.status, r.ok) == (status, status == 0)
    assert r.status_text and isinstance(r.status_text, str)
    assert METHODS[r.method] == report.method
    assert (r.stop, r.accepted, r.tries, r.dof) == (report.stop, report.accepted, report.tries, report.dof)
    for field in ("start_measure", "final_measure", "chi2", "loglik"):
        assert np.array_equal(
            bits(np.array([getattr(r, field)], np.float64)),
            bits(np.array([getattr(report, field)], np.float64)),
        ), field
    coded = mixfit.fit(counts, means, x0=x0, dx=dx, method=METHODS[method])
    assert np.array_equal(bits(coded.area), bits(r.area))


def test_the_cases_include_success_and_failure():
    statuses = {mixfit.fit(c, m, x0=x0, dx=dx).status for _, c, m, x0, dx in HISTOGRAMS}
    assert 0 in statuses and len(statuses) > 1


@pytest.mark.parametrize("method", ["chi2", "ml-scaled"])
def test_counts_and_fractions_are_the_tools(tmp_path, method):
    counts, means = mixture_counts(4, 30, 2)
    lower, dx = 2.0, 0.5
    path = tmp_path / "counts.txt"
    path.write_text("\n".join(str(int(c)) for c in counts) + "\n")
    out = subprocess.run(
        [os.environ["MIXFIT_TOOL"], str(path), "--means", ",".join(repr(float(m)) for m in means),
         "--method", method, "--x0", str(lower), "--dx", str(dx), "--format", "json"],
        capture_output=True, text=True, check=False,
    )
    tool = json.loads(out.stdout)["components"]
    r = mixfit.fit(counts, means, x0=lower + dx / 2, dx=dx, method=method)
    assert [c["count"] for c in tool] == r.count.tolist()
    assert [c["fraction"] for c in tool] == r.fraction.tolist()
    assert np.array_equal(np.array([c["mean"] for c in tool], np.float32), r.mean)


@pytest.mark.parametrize(
    "counts",
    [
        np.array([3, 9, 30, 12, 4, 1, 8, 20, 7, 2], dtype=np.int64),
        np.array([3, 9, 30, 12, 4, 1, 8, 20, 7, 2], dtype=np.float32),
        np.array([3, 9, 30, 12, 4, 1, 8, 20, 7, 2], dtype=np.float64)[::-1],
    ],
    ids=["int64", "float32", "float64 reversed view"],
)
def test_inputs_are_left_as_they_were(counts):
    means = np.array([2.5, 7.5])
    before = (counts.copy(), means.copy())
    refs = (sys.getrefcount(counts), sys.getrefcount(means))
    r = mixfit.fit(counts, means)
    b = mixfit.fit_batch(np.stack([counts, counts]), means)
    assert np.array_equal(counts, before[0]) and np.array_equal(means, before[1])
    assert (sys.getrefcount(counts), sys.getrefcount(means)) == refs
    assert not np.shares_memory(r.counts, counts)
    counts[0] += 100
    assert r.counts[0] == before[0][0]
    del r, b
    assert (sys.getrefcount(counts), sys.getrefcount(means)) == refs


def test_result_arrays_are_made_once_and_counted_right():
    counts, means = mixture_counts(5, 40, 2)
    r = mixfit.fit(counts, means)
    mean = r.mean
    assert r.mean is mean
    refs = sys.getrefcount(mean)
    for _ in range(100):
        r.mean
    assert sys.getrefcount(mean) == refs
    assert (r.sigma.dtype, r.mean_se.dtype, r.count.dtype, r.counts.dtype) == (
        np.float32, np.float64, np.float64, np.float32)


def test_dtypes_and_sequences_give_the_same_bits():
    counts, means = mixture_counts(6, 40, 2)
    reference = mixfit.fit(counts, means)
    for c in (counts.astype(np.int32), counts.astype(np.float64), counts.tolist()):
        assert np.array_equal(bits(mixfit.fit(c, means.tolist()).area), bits(reference.area))


def test_model_is_the_expected_count_per_bin():
    counts, means = mixture_counts(7, 40, 2)
    r = mixfit.fit(counts, means, x0=0.5, dx=1.0)
    x = np.linspace(-5, 45, 24).reshape(4, 6)
    sigma, mean = r.sigma.astype(np.float64), r.mean.astype(np.float64)
    density = np.exp(-0.5 * ((x[..., None] - mean) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi))
    expected = (r.count * r.dx * density).sum(axis=-1)
    assert r.model(x).shape == (4, 6)
    np.testing.assert_allclose(r.model(x), expected, rtol=1e-12)
    np.testing.assert_allclose(r.model(x, component=0) + r.model(x, component=1), r.model(x), rtol=1e-12)
    # The fitted expected counts add up to about the histogram's total.
    assert r.model(0.5 + np.arange(40)).sum() == pytest.approx(counts.sum(), rel=0.02)
    with pytest.raises(ValueError, match="component"):
        r.model(x, component=2)


def test_to_dict_holds_every_field():
    counts, means = mixture_counts(8, 40, 2)
    r = mixfit.fit(counts, means)
    d = r.to_dict()
    for name in ("sigma", "mean", "area", "sigma_se", "count", "fraction", "status", "status_text",
                 "ok", "method", "stop", "accepted", "tries", "start_measure", "final_measure",
                 "chi2", "dof", "loglik"):
        value = getattr(r, name)
        assert d[name] is value or d[name] == value, name


def test_plot_draws_components_and_total(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts, means = mixture_counts(9, 40, 2)
    fig, ax = plt.subplots()
    assert mixfit.fit(counts, means, x0=0.5).plot(ax=ax) is ax
    assert len(ax.lines) == 3 and len(ax.patches) == 40
    fig.savefig(tmp_path / "fit.png")
    plt.close(fig)


def test_plot_says_matplotlib_is_missing(monkeypatch):
    counts, means = mixture_counts(9, 40, 2)
    r = mixfit.fit(counts, means)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match="matplotlib"):
        r.plot()


GOOD = dict(counts=np.arange(1.0, 21.0), means=[5.0, 15.0])

# (case, changed arguments, the argument the message must name)
BAD_FITS = [
    ("counts 2-D", dict(counts=np.ones((2, 10))), "counts"),
    ("no bins", dict(counts=[]), "counts"),
    ("101 bins", dict(counts=np.ones(101)), "counts"),
    ("count NaN", dict(counts=[1.0, float("nan"), 3.0]), "counts"),
    ("count infinite", dict(counts=[1.0, float("inf"), 3.0]), "counts"),
    ("count beyond float32", dict(counts=[1.0, 1e39, 3.0]), "counts"),
    ("count negative", dict(counts=[1.0, -1.0, 3.0]), "counts"),
    ("counts not numbers", dict(counts=["a", "b"]), "counts"),
    ("no means", dict(means=[]), "means"),
    ("11 means", dict(means=np.arange(11.0)), "means"),
    ("mean NaN", dict(means=[5.0, float("nan")]), "means"),
    ("means 2-D", dict(means=[[5.0, 15.0]]), "means"),
    ("x0 infinite", dict(x0=float("inf")), "x0"),
    ("x0 not a number", dict(x0="zero"), "x0"),
    ("dx zero", dict(dx=0.0), "dx"),
    ("dx negative", dict(dx=-1.0), "dx"),
    ("dx NaN", dict(dx=float("nan")), "dx"),
    ("method unknown", dict(method="bfgs"), "method"),
    ("method code 0", dict(method=0), "method"),
    ("method code 5", dict(method=5), "method"),
    ("maxiter beyond 32 bits", dict(maxiter=2**40), "maxiter"),
]


@pytest.mark.parametrize("case,changes,argument", BAD_FITS, ids=[c[0] for c in BAD_FITS])
def test_bad_fit_input_is_refused_by_name(case, changes, argument):
    args = {**GOOD, **changes}
    counts, means = args.pop("counts"), args.pop("means")
    with pytest.raises(ValueError, match=argument), np.errstate(over="ignore"):
        mixfit.fit(counts, means, **args)


def test_a_fit_that_fails_returns_its_status():
    r = mixfit.fit([0, 5, 30, 5, 0, 0, 0, 0], [2.5, 6.5], x0=0.5)
    assert not r.ok and r.status == 10 and "start" in r.status_text
