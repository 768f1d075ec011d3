"""mixfit.fit_batch: every row the bits of fit and of the C library, on any
number of threads, with the GIL released; rows the library cannot fit
marked, Ctrl-C answered between chunks, progress told, and bad input
refused by name."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import mixfit
from conftest import bits, mixture_counts

FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "count_se", "fraction"]


def varied_batch(rows, nbins, ncomp):
    """rows histograms with their own means, x0 and dx."""
    pairs = [mixture_counts(100 + i, nbins, ncomp) for i in range(rows)]
    counts = np.stack([c for c, _ in pairs])
    means = np.stack([m for _, m in pairs])
    dx = np.linspace(0.5, 2.0, rows)
    x0 = np.linspace(-3.0, 3.0, rows)
    return counts, means * dx[:, None] + x0[:, None], x0, dx


def assert_row_is_fit(batch, row, single):
    for name in FIELDS:
        assert np.array_equal(bits(getattr(batch, name)[row]), bits(getattr(single, name))), name
    assert batch.status[row] == single.status and batch.ok[row] == single.ok
    assert batch.accepted[row] == single.accepted
    assert bits(batch.chi2[row : row + 1]) == bits(np.array([single.chi2]))
    assert bits(batch.loglik[row : row + 1]) == bits(np.array([single.loglik]))


@pytest.mark.parametrize("method", ["chi2", "lsq", "ml", "ml-scaled"])
@pytest.mark.parametrize("nbins,ncomp", [(1, 1), (100, 1), (1, 10), (100, 10), (40, 2)])
def test_rows_equal_fit_and_the_c_library(clib, method, nbins, ncomp):
    counts, means, x0, dx = varied_batch(12, nbins, ncomp)
    b = mixfit.fit_batch(counts, means, x0=x0, dx=dx, method=method, threads=2, rules="classic")
    code = {"chi2": 1, "lsq": 2, "ml": 3, "ml-scaled": 4}[method]
    for row in range(len(counts)):
        single = mixfit.fit(counts[row], means[row], x0=x0[row], dx=dx[row], method=method, rules="classic")
        assert_row_is_fit(b, row, single)
        status, par, _ = clib.fit(counts[row], means[row], np.float32(x0[row]), np.float32(dx[row]), code, 500)
        assert status == b.status[row]
        assert np.array_equal(bits(par), bits(np.concatenate([b.sigma[row], b.mean[row], b.area[row]])))


@pytest.mark.parametrize("rules,values", [("precise", np.float64), ("classic", np.float32)])
def test_shapes_and_dtypes(rules, values):
    counts, means, _, _ = varied_batch(5, 40, 3)
    b = mixfit.fit_batch(counts, means, rules=rules)
    assert b.sigma.shape == b.count.shape == (5, 3) and b.status.shape == b.chi2.shape == b.b0.shape == (5,)
    assert (b.sigma.dtype, b.mean_se.dtype, b.status.dtype, b.ok.dtype, b.accepted.dtype, b.loglik.dtype) == (
        values, np.float64, np.int32, np.bool_, np.int32, np.float64)
    rows = {"status", "ok", "accepted", "chi2", "loglik", "b0", "b1", "b0_se", "b1_se"}
    assert set(b.to_dict()) >= set(FIELDS) | rows


def test_shared_means_and_scalars_equal_them_per_row():
    counts, means, _, _ = varied_batch(20, 40, 2)
    shared = mixfit.fit_batch(counts, means[0], x0=0.5, dx=1.0)
    per_row = mixfit.fit_batch(counts, np.tile(means[0], (20, 1)), x0=np.full(20, 0.5), dx=np.ones(20))
    for name in FIELDS:
        assert np.array_equal(bits(getattr(shared, name)), bits(getattr(per_row, name)))


def test_any_number_of_threads_gives_the_same_bits():
    counts, means, x0, dx = varied_batch(40, 60, 3)
    results = [mixfit.fit_batch(counts, means, x0=x0, dx=dx, threads=t) for t in (1, 2, 7, None)]
    for other in results[1:]:
        for name in FIELDS + ["status"]:
            assert np.array_equal(bits(getattr(other, name)) if name != "status" else other.status,
                                  bits(getattr(results[0], name)) if name != "status" else results[0].status)


def test_rows_beyond_one_library_call_equal_fit():
    # The binding hands the library up to 2048 rows at a time (fewer while
    # it learns how long a fit takes) in blocks it reuses:
    # rows on both sides of each hand-over, and empty histograms whose fits
    # fail where the previous call's row in the same blocks succeeded, must
    # come out as fit gives them.
    rows = 2 * 2048 + 3
    rng = np.random.RandomState(5)
    counts = rng.poisson(np.linspace(5.0, 40.0, 12), size=(rows, 12)).astype(np.float32)
    counts[2048 + np.arange(0, 2048, 7)] = 0.0
    means = np.stack([rng.uniform(2.0, 9.0, 2) for _ in range(rows)]).astype(np.float32)
    b = mixfit.fit_batch(counts, means, threads=2)
    assert (b.status[:2048:7] == 0).any() and (b.status[2048:4096:7] != 0).all()
    for row in range(rows):
        assert_row_is_fit(b, row, mixfit.fit(counts[row], means[row]))


def test_no_histograms_give_empty_arrays():
    b = mixfit.fit_batch(np.zeros((0, 10)), [3.0, 6.0])
    assert b.mean.shape == (0, 2) and b.status.shape == (0,)


def test_other_python_threads_run_during_a_batch():
    # With the GIL held for the whole call, the main thread could run only in
    # the microseconds before the call enters the library and after it
    # leaves; it must get turns throughout the middle of the call.
    counts, means, _, _ = varied_batch(4, 100, 10)
    counts = np.tile(counts, (1000, 1))
    means = np.tile(means, (1000, 1))
    span = {}

    def batch():
        span["start"] = time.perf_counter()
        mixfit.fit_batch(counts, means, threads=1, rules="classic")
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=batch)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    margin = (span["end"] - span["start"]) / 10
    inside = [t for t in ticks if span["start"] + margin < t < span["end"] - margin]
    assert len(inside) > 0


# Each row as fit(row, n_components=2) fits it, across the hand-overs of
# chunks of rows to the library.
def test_rows_from_several_starts_equal_fit():
    rows = 420
    counts = np.stack([mixture_counts(300 + i % 40, 24, 2)[0] for i in range(rows)])
    x0 = np.linspace(-1.0, 1.0, rows)
    b = mixfit.fit_batch(counts, n_components=2, x0=x0, dx=0.5, threads=2)
    assert b.mean.shape == (rows, 2) and b.ok.all()
    for row in list(range(0, rows, 7)) + [1, 2, 3, rows - 1]:
        assert_row_is_fit(b, row, mixfit.fit(counts[row], n_components=2, x0=x0[row], dx=0.5))


# Rows the library cannot fit, each with its own fault.
BAD_ROWS = {
    1: ("counts", "row 1, bin 3 is nan"),
    4: ("counts", "row 4, bin 0 is -1e-09"),
    5: ("means", "row 5, mean 1 is inf"),
    7: ("x0", "row 7 is inf"),
    9: ("dx", "row 9 is 0"),
}


def batch_with_bad_rows():
    counts, means, x0, dx = varied_batch(12, 30, 2)
    counts[1, 3] = np.nan
    counts[4, 0] = -1e-9
    means[5, 1] = np.inf
    x0[7] = np.inf
    dx[9] = 0.0
    return counts, means, x0, dx


# A bad row is one row's outcome, not the batch's: it is marked ROW_REFUSED
# and left NaN, and every other row is fitted as fit fits it.
def test_bad_rows_are_marked_and_the_others_fitted():
    counts, means, x0, dx = batch_with_bad_rows()
    b = mixfit.fit_batch(counts, means, x0=x0, dx=dx)
    for row in range(len(counts)):
        if row in BAD_ROWS:
            assert b.status[row] == mixfit.ROW_REFUSED == -1 and not b.ok[row] and b.accepted[row] == -1
            for name in FIELDS + ["chi2", "loglik"]:
                assert np.isnan(getattr(b, name)[row]).all(), name
        else:
            assert_row_is_fit(b, row, mixfit.fit(counts[row], means[row], x0=x0[row], dx=dx[row]))
    assert "not fitted" in mixfit.status_text(mixfit.ROW_REFUSED)
    first = mixfit.fit(counts[0], means[0])
    assert mixfit.status_text(np.int32(first.status)) == first.status_text
    # With several starts, a row without a positive count is the library's
    # refusal, marked the same way.
    counts[2] = 0.0
    starts = mixfit.fit_batch(counts, n_components=2, x0=x0, dx=dx, starts=2)
    assert list(np.flatnonzero(starts.status == -1)) == [1, 2, 4, 7, 9]


# bad_rows="raise" names the first bad row and its bin, in order of the rows.
def test_bad_rows_raise_by_row_and_bin_when_asked():
    counts, means, x0, dx = batch_with_bad_rows()
    for first in sorted(BAD_ROWS):
        argument, words = BAD_ROWS[first]
        with pytest.raises(ValueError) as raised:
            mixfit.fit_batch(counts[first:], means[first:], x0=x0[first:], dx=dx[first:], bad_rows="raise")
        message = str(raised.value)
        assert message.startswith(argument) and words.replace(f"row {first}", "row 0") in message, message
    counts[:] = np.where(np.isfinite(counts) & (counts >= 0), counts, 1.0)
    counts[6] = 0.0
    with pytest.raises(ValueError, match="counts must hold a positive count; row 6 has none"):
        mixfit.fit_batch(counts, n_components=2, bad_rows="raise")


def test_progress_is_told_after_each_chunk_and_can_stop_the_batch():
    counts = np.tile(mixture_counts(7, 12, 1)[0], (5000, 1))
    told = []
    mixfit.fit_batch(counts, [6.0], progress=lambda done, total: told.append((done, total)))
    done = [d for d, _ in told]
    assert len(told) >= 3 and np.all(np.diff(done) > 0) and told[-1] == (5000, 5000)
    assert all(total == 5000 for _, total in told)

    def stop(done, total):
        told.append(done)
        raise RuntimeError("enough")

    told = []
    with pytest.raises(RuntimeError, match="enough"):
        mixfit.fit_batch(counts, [6.0], progress=stop)
    assert len(told) == 1 and told[0] < 5000


# Ctrl-C once the batch has told its first chunk: the batch stops within a
# second, not when it is done (the signal used to wait for the whole batch).
# Its rows, each fitted with 10 components from several starts, take
# milliseconds apiece, so that the batch is far from done when the signal
# comes on any machine. Progress goes into a dict (C code, which runs no
# Python signal handler, as Python code or printing would), watched by a
# thread that tells the parent: only the batch's own look for signals between
# chunks can stop it.
def test_ctrl_c_stops_a_batch_within_a_second():
    script = (
        "import threading, time\n"
        "import numpy as np\n"
        "import mixfit\n"
        "from conftest import mixture_counts\n"
        "counts, _ = mixture_counts(2, 100, 10)\n"
        "told = {}\n"
        "def watch():\n"
        "    while not told:\n"
        "        time.sleep(0.001)\n"
        "    print('started', flush=True)\n"
        "threading.Thread(target=watch, daemon=True).start()\n"
        "try:\n"
        "    mixfit.fit_batch(np.tile(counts, (3000, 1)), n_components=10, threads=1, progress=told.__setitem__)\n"
        "    print('finished', flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.perf_counter(), flush=True)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ["PYTHONPATH"], os.path.dirname(__file__)]))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        word, when = child.stdout.readline().split()
        assert word == "interrupted" and float(when) - sent < 1.0
    finally:
        child.kill()
        child.wait()


def test_a_dataframe_has_a_row_per_histogram():
    pd = pytest.importorskip("pandas")
    counts, means, x0, dx = varied_batch(6, 30, 2)
    b = mixfit.fit_batch(counts, means, x0=x0, dx=dx)
    frame = b.to_dataframe()
    assert isinstance(frame, pd.DataFrame) and len(frame) == 6
    assert list(frame.columns[:3]) == ["sigma_0", "sigma_1", "mean_0"]
    assert np.array_equal(frame["count_se_1"].to_numpy(), b.count_se[:, 1])
    assert np.array_equal(frame["ok"].to_numpy(), b.ok) and frame["status"].dtype == np.int32


def test_a_dataframe_says_pandas_is_missing(monkeypatch):
    counts, means, _, _ = varied_batch(2, 30, 2)
    b = mixfit.fit_batch(counts, means)
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="pandas"):
        b.to_dataframe()


# (case, changed arguments, exception, words the message must hold)
BAD_BATCHES = [
    ("counts 1-D", dict(counts=np.ones(10)), ValueError, ["counts", "2-D"]),
    ("counts 3-D", dict(counts=np.ones((2, 2, 10))), ValueError, ["counts"]),
    ("101 bins, classic", dict(counts=np.ones((2, 101)), rules="classic"), ValueError, ["counts", "101", "classic"]),
    ("no bins", dict(counts=np.ones((2, 0))), ValueError, ["counts"]),
    ("counts of strings", dict(counts=np.full((3, 10), "1")), TypeError, ["counts"]),
    ("means 3-D", dict(means=np.ones((3, 2, 1))), ValueError, ["means"]),
    ("means rows not one per histogram", dict(means=np.ones((2, 2))), ValueError, ["means", "(3)"]),
    ("11 means, classic", dict(means=np.arange(11.0), rules="classic"), ValueError, ["means", "classic"]),
    ("33 means", dict(means=np.arange(33.0)), ValueError, ["means", "33"]),
    ("means and n_components", dict(n_components=2), ValueError, ["n_components"]),
    ("neither", dict(means=None), ValueError, ["means", "neither"]),
    ("n_components a float", dict(means=None, n_components=2.0), TypeError, ["n_components"]),
    ("n_components beyond the bins", dict(means=None, n_components=4), ValueError, ["n_components", "13 bins"]),
    ("starts a float", dict(means=None, n_components=2, starts=1.5), TypeError, ["starts"]),
    ("x0 of the wrong length", dict(x0=np.zeros(2)), ValueError, ["x0", "(3)"]),
    ("x0 2-D", dict(x0=np.zeros((3, 1))), ValueError, ["x0"]),
    ("method unknown", dict(method="newton"), ValueError, ["method"]),
    ("maxiter a float", dict(maxiter=1.5), TypeError, ["maxiter"]),
    ("threads zero", dict(threads=0), ValueError, ["threads"]),
    ("threads not an integer", dict(threads=1.5), TypeError, ["threads"]),
    ("bad_rows unknown", dict(bad_rows="skip"), ValueError, ["bad_rows"]),
    ("progress not callable", dict(progress=5), TypeError, ["progress"]),
]


@pytest.mark.parametrize("case,changes,error,words", BAD_BATCHES, ids=[c[0] for c in BAD_BATCHES])
def test_bad_batch_input_is_refused_by_name(case, changes, error, words):
    args = {"counts": np.ones((3, 10)), "means": [3.0, 6.0], **changes}
    counts, means = args.pop("counts"), args.pop("means")
    with pytest.raises(error) as raised:
        mixfit.fit_batch(counts, means, **args)
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))
