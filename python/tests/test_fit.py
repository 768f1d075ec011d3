"""mixfit.fit and Result: the C library's bits, the tool's counts and
table, the input left alone, results that pickle and stay as they are, and
bad input refused by name."""

import inspect
import json
import math
import multiprocessing
import os
import pickle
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
    r = mixfit.fit(counts, means, x0=x0, dx=dx, method=method, rules="classic")
    n = len(means)
    assert np.array_equal(bits(r.sigma), bits(par[:n]))
    assert np.array_equal(bits(r.mean), bits(par[n : 2 * n]))
    assert np.array_equal(bits(r.area), bits(par[2 * n :]))
    assert np.array_equal(bits(r.sigma_se), bits(np.array(report.se_sigma[:n])))
    assert np.array_equal(bits(r.mean_se), bits(np.array(report.se_mean[:n])))
    assert np.array_equal(bits(r.area_se), bits(np.array(report.se_area[:n])))
    assert (r.status, r.ok) == (status, status in (0, 13))
    assert r.status_text and isinstance(r.status_text, str)
    assert METHODS[r.method] == report.method
    assert (r.stop, r.accepted, r.tries, r.dof) == (report.stop, report.accepted, report.tries, report.dof)
    for field in ("start_measure", "final_measure", "chi2", "loglik"):
        assert np.array_equal(
            bits(np.array([getattr(r, field)], np.float64)),
            bits(np.array([getattr(report, field)], np.float64)),
        ), field
    coded = mixfit.fit(counts, means, x0=x0, dx=dx, method=METHODS[method], rules="classic")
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
         "--method", method, "--x0", str(lower), "--dx", str(dx), "--format", "json", "--rules", "classic"],
        capture_output=True, text=True, check=False,
    )
    tool = json.loads(out.stdout)["components"]
    r = mixfit.fit(counts, means, x0=lower + dx / 2, dx=dx, method=method, rules="classic")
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


@pytest.mark.parametrize("rules,values", [("precise", np.float64), ("classic", np.float32)])
def test_result_arrays_are_made_once_and_counted_right(rules, values):
    counts, means = mixture_counts(5, 40, 2)
    r = mixfit.fit(counts, means, rules=rules)
    mean = r.mean
    assert r.mean is mean
    refs = sys.getrefcount(mean)
    for _ in range(100):
        r.mean
    assert sys.getrefcount(mean) == refs
    assert (r.sigma.dtype, r.mean_se.dtype, r.count.dtype, r.counts.dtype) == (values, np.float64, np.float64, values)


def test_dtypes_and_sequences_give_the_same_bits():
    counts, means = mixture_counts(6, 40, 2)
    reference = mixfit.fit(counts, means)
    for c in (counts.astype(np.int32), counts.astype(np.float64), counts.tolist()):
        assert np.array_equal(bits(mixfit.fit(c, means.tolist()).area), bits(reference.area))


def normal_cdf(z):
    return 0.5 * (1.0 + np.vectorize(math.erf)(z / np.sqrt(2.0)))


# The classic rules evaluate each density at the bin's centre, the precise
# ones integrate it over the bin.
@pytest.mark.parametrize("rules", ["classic", "precise"])
def test_model_is_the_expected_count_per_bin(rules):
    counts, means = mixture_counts(7, 40, 2)
    r = mixfit.fit(counts, means, x0=0.5, dx=1.0, rules=rules)
    x = np.linspace(-5, 45, 24).reshape(4, 6)
    sigma, mean = r.sigma.astype(np.float64), r.mean.astype(np.float64)
    if rules == "classic":
        density = np.exp(-0.5 * ((x[..., None] - mean) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi))
        expected = (r.count * r.dx * density).sum(axis=-1)
    else:
        lower, upper = ((x[..., None] + side * r.dx / 2 - mean) / sigma for side in (-1, 1))
        expected = (r.count * (normal_cdf(upper) - normal_cdf(lower))).sum(axis=-1)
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
    for name in ("sigma", "mean", "area", "sigma_se", "count", "fraction", "background", "background_se",
                 "covariance", "held", "rules", "status", "status_text", "ok", "method", "stop", "accepted",
                 "tries", "start_measure", "final_measure", "measure", "chi2", "dof", "loglik"):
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

# (case, changed arguments, exception, words the message must hold): the
# argument's name, and where it helps the value as %g shows it.
BAD_FITS = [
    ("counts 2-D", dict(counts=np.ones((2, 10))), ValueError, ["counts", "1-D"]),
    ("no bins", dict(counts=[]), ValueError, ["counts"]),
    ("101 bins, classic", dict(counts=np.ones(101), rules="classic"), ValueError, ["counts", "101", "classic rules"]),
    ("count NaN", dict(counts=[1.0, float("nan"), 3.0]), ValueError, ["counts", "bin 1 is nan"]),
    ("count infinite", dict(counts=[1.0, float("inf"), 3.0]), ValueError, ["counts", "bin 1 is inf"]),
    ("count beyond float32, classic", dict(counts=[1.0, 1e39, 3.0], rules="classic"), ValueError, ["counts", "inf"]),
    ("count negative", dict(counts=[1.0, -1.0, 3.0]), ValueError, ["counts", "bin 1 is -1"]),
    ("count a little negative", dict(counts=[1.0, 2.0, -1e-9]), ValueError, ["counts", "bin 2 is -1e-09"]),
    ("counts not numbers", dict(counts=["a", "b"]), TypeError, ["counts", "real numbers"]),
    ("counts complex", dict(counts=np.ones(5, complex)), TypeError, ["counts"]),
    ("counts ragged", dict(counts=[[1.0, 2.0], [3.0]]), ValueError, ["counts"]),
    # The conversion to an array would drop the mask and fit the masked bins.
    ("counts masked", dict(counts=np.ma.masked_less(np.arange(1.0, 21.0), 3.0)), TypeError, ["counts", "masked"]),
    ("means masked", dict(means=np.ma.masked_array([5.0, 15.0], mask=[False, True])), TypeError,
     ["means", "masked"]),
    ("no means", dict(means=[]), ValueError, ["means"]),
    ("11 means, classic", dict(means=np.arange(11.0), rules="classic"), ValueError, ["means", "11", "classic rules"]),
    ("33 means", dict(means=np.arange(33.0)), ValueError, ["means", "33"]),
    ("mean NaN", dict(means=[5.0, float("nan")]), ValueError, ["means", "mean 1 is nan"]),
    ("means 2-D", dict(means=[[5.0, 15.0]]), ValueError, ["means"]),
    ("x0 infinite", dict(x0=float("inf")), ValueError, ["x0", "inf"]),
    ("x0 a string", dict(x0="0.5"), TypeError, ["x0", "'0.5'"]),
    ("dx zero", dict(dx=0.0), ValueError, ["dx", "not 0"]),
    ("dx negative", dict(dx=-1.0), ValueError, ["dx", "-1"]),
    ("dx NaN", dict(dx=float("nan")), ValueError, ["dx"]),
    ("method unknown", dict(method="bfgs"), ValueError, ["method", "'bfgs'"]),
    ("method code 0", dict(method=0), ValueError, ["method"]),
    ("method code 5", dict(method=np.int64(5)), ValueError, ["method"]),
    ("method a float", dict(method=2.0), TypeError, ["method"]),
    ("method a bool", dict(method=True), TypeError, ["method"]),
    ("maxiter beyond 32 bits", dict(maxiter=2**40), ValueError, ["maxiter", "1099511627776"]),
    ("maxiter beyond 64 bits", dict(maxiter=2**80), ValueError, ["maxiter"]),
    ("maxiter a float", dict(maxiter=1.5), TypeError, ["maxiter", "1.5"]),
    ("maxiter a string", dict(maxiter="5"), TypeError, ["maxiter"]),
]


@pytest.mark.parametrize("case,changes,error,words", BAD_FITS, ids=[c[0] for c in BAD_FITS])
def test_bad_fit_input_is_refused_by_name(case, changes, error, words):
    args = {**GOOD, **changes}
    counts, means = args.pop("counts"), args.pop("means")
    with pytest.raises(error) as raised, np.errstate(over="ignore"):
        mixfit.fit(counts, means, **args)
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


MODEL = ("rules='precise', fixed=None, bounds=None, same_sigma=False, sigma_groups=None, background=None, "
         "tolerance=None, errors=True")


def test_public_functions_have_their_signatures():
    result = mixfit.fit(**GOOD)
    expected = [
        (mixfit.fit, "(counts, means=None, *, edges=None, n_components=None, starts=10, x0=None, dx=None, "
        "method='ml-scaled', maxiter=500, " + MODEL + ", underflow=None, overflow=None, variances=None)"),
        (mixfit.choose, "(counts, edges=None, *, min_components=1, max_components=6, starts=10, x0=None, dx=None, "
        "method='ml-scaled', maxiter=500, " + MODEL + ", underflow=None, overflow=None, variances=None)"),
        (mixfit.pick_means, "(counts, n_components, *, edges=None, x0=None, dx=None)"),
        (mixfit.fit_batch, "(counts, means=None, *, n_components=None, starts=10, x0=None, dx=None, "
        "method='ml-scaled', maxiter=500, " + MODEL + ", variances=None, threads=None, bad_rows='status', "
        "progress=None)"),
        (mixfit.Histogram, "(counts, edges, underflow=None, overflow=None, *, variances=None)"),
        (mixfit.Histogram.from_samples, "(values, bins=None, range=None, *, weights=None, n_components=1)"),
        (mixfit.Histogram.from_numpy, "(histogram, *, variances=None)"),
        (result.model, "(x, component=None)"),
        (result.summary, "()"),
        (result.plot, "(ax=None)"),
        (mixfit.choose(GOOD["counts"], max_components=1).summary, "()"),
    ]
    for function, signature in expected:
        shown = inspect.signature(function).replace(return_annotation=inspect.Signature.empty)
        plain = shown.replace(parameters=[p.replace(annotation=p.empty) for p in shown.parameters.values()])
        assert str(plain) == signature, function
    # Python's own words for a call that does not fit the signature.
    with pytest.raises(TypeError, match="positional"):
        mixfit.fit(GOOD["counts"], GOOD["means"], 0.5)


# Every argument that takes a Python int takes numpy's integers too.
def test_numpy_integers_are_taken_as_ints():
    counts, means = mixture_counts(12, 40, 2)
    for cast in (np.int64, np.int32, np.uint8):
        assert mixfit.fit(counts, means, method=cast(2), maxiter=cast(50)) == mixfit.fit(
            counts, means, method=2, maxiter=50)
        assert mixfit.fit(counts, n_components=cast(2), starts=cast(3)) == mixfit.fit(
            counts, n_components=2, starts=3)
        r = mixfit.fit(counts, means)
        assert np.array_equal(r.model([1.0, 2.0], component=cast(1)), r.model([1.0, 2.0], component=1))
        assert mixfit.Histogram.from_samples(counts, bins=cast(12)) == mixfit.Histogram.from_samples(counts, bins=12)
        b = mixfit.fit_batch(np.stack([counts, counts]), means, threads=cast(2))
        assert b.ok.all()


ARRAY_FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "count_se", "fraction",
                "counts", "start_means"]


# A result describes one fit: writing into its arrays would leave to_dict
# and the fields apart from model() and summary().
def test_result_arrays_are_read_only():
    counts, means = mixture_counts(13, 40, 2)
    for r in (mixfit.fit(counts, means), mixfit.fit(counts, n_components=2)):
        for name in ARRAY_FIELDS:
            with pytest.raises(ValueError, match="read-only"):
                getattr(r, name)[0] = 999
        table = mixfit.choose(counts, max_components=2).table
        for name, column in table.items():
            with pytest.raises(ValueError, match="read-only"):
                column[0] = column[1]


def fit_row(row):
    """A fit in a worker process of a Pool."""
    counts, means = row
    return mixfit.fit(counts, means)


# A Result comes back from a worker process, and pickles give every field's
# bits back: NaN where a fit failed, the starts' fields where there were
# several. A Choice and a Histogram pickle too.
def test_results_pickle_and_come_back_equal():
    counts, means = mixture_counts(14, 40, 2)
    failed = mixfit.fit([0, 5, 30, 5, 0, 0, 0, 0], [2.5, 6.5], x0=0.5)
    results = [mixfit.fit(counts, means, method="chi2", dx=0.5), mixfit.fit(counts, n_components=2), failed]
    assert np.isnan(failed.chi2)
    for r in results:
        again = pickle.loads(pickle.dumps(r))
        assert again == r and again is not r
        assert again.summary() == r.summary() and repr(again) == repr(r)
        for name, value in r.to_dict().items():
            if isinstance(value, np.ndarray):
                assert np.array_equal(bits(getattr(again, name)), bits(value)), name
                assert not getattr(again, name).flags.writeable, name
            elif isinstance(value, float):
                assert bits(np.array([getattr(again, name)])) == bits(np.array([value])), name
            else:
                assert getattr(again, name) == value, name
    assert results[0] != results[1] and results[0] != "a result"
    choice = mixfit.choose(counts, max_components=3)
    assert pickle.loads(pickle.dumps(choice)) == choice
    histogram = mixfit.Histogram.from_samples(counts * 3.0, weights=np.arange(40.0))
    again = pickle.loads(pickle.dumps(histogram))
    assert again == histogram and not again.counts.flags.writeable
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(fit_row, [(counts, means)] * 3) == [mixfit.fit(counts, means)] * 3


# summary() is the tool's table, by the same code: only the input's name,
# which the tool puts first, differs.
@pytest.mark.parametrize("options", [("--means", "2.75,10.25", "--method", "chi2"), ("--components", "2"),
                                     ("--components", "1-3")], ids=["given means", "several starts", "choice"])
def test_summary_is_the_tools_table(tmp_path, options):
    counts, _ = mixture_counts(15, 30, 2)
    path = tmp_path / "counts.txt"
    path.write_text("\n".join(str(int(c)) for c in counts) + "\n")
    tool = subprocess.run([os.environ["MIXFIT_TOOL"], str(path), *options, "--x0", "-1", "--dx", "0.5",
                           "--rules", "classic"],
                          capture_output=True, text=True, check=True).stdout
    place = dict(x0=-0.75, dx=0.5, rules="classic")
    if options[0] == "--means":
        shown = mixfit.fit(counts, [2.75, 10.25], method="chi2", **place)
    elif options[1] == "2":
        shown = mixfit.fit(counts, n_components=2, **place)
    else:
        shown = mixfit.choose(counts, min_components=1, max_components=3, **place)
    assert tool == f"{path}: " + shown.summary()


def test_repr_shows_the_components_and_jupyter_the_summary():
    counts, means = mixture_counts(16, 40, 2)
    r = mixfit.fit(counts, means)
    shown = repr(r)
    assert shown.startswith("mixfit.Result(status=0, ok=True, method='ml-scaled', rules='precise')")
    for k in range(2):
        mean = rounded_as_shown(r.mean[k], r.mean_se[k])
        assert f"  {k + 1}  " in shown and mean in shown
    assert r._repr_html_() == "<pre>" + r.summary().replace("&", "&amp;").replace("<", "&lt;") + "</pre>"
    assert "chosen" in repr(mixfit.choose(counts, max_components=2))


def rounded_as_shown(value, se):
    """The value to the decimals of two significant digits of its error, as the table shows it."""
    decimals = max(0, 1 - int(np.floor(np.log10(se))))
    return f"{value:.{decimals}f}"


def test_version_is_the_projects():
    assert mixfit.__version__ == os.environ["MIXFIT_VERSION"]


def test_a_fit_that_fails_returns_its_status():
    r = mixfit.fit([0, 5, 30, 5, 0, 0, 0, 0], [2.5, 6.5], x0=0.5)
    assert not r.ok and r.status == 10 and "start" in r.status_text
