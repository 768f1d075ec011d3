"""mixfit.fit_batch: every row the bits of fit and of the C library, on any
number of threads, with the GIL released, and bad input refused by name."""

import threading
import time

import numpy as np
import pytest

import mixfit
from conftest import bits, mixture_counts

FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "fraction"]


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
    assert batch.status[row] == single.status
    assert batch.accepted[row] == single.accepted
    assert bits(batch.chi2[row : row + 1]) == bits(np.array([single.chi2]))
    assert bits(batch.loglik[row : row + 1]) == bits(np.array([single.loglik]))


@pytest.mark.parametrize("method", ["chi2", "lsq", "ml", "ml-scaled"])
@pytest.mark.parametrize("nbins,ncomp", [(1, 1), (100, 1), (1, 10), (100, 10), (40, 2)])
def test_rows_equal_fit_and_the_c_library(clib, method, nbins, ncomp):
    counts, means, x0, dx = varied_batch(12, nbins, ncomp)
    b = mixfit.fit_batch(counts, means, x0=x0, dx=dx, method=method, threads=2)
    code = {"chi2": 1, "lsq": 2, "ml": 3, "ml-scaled": 4}[method]
    for row in range(len(counts)):
        single = mixfit.fit(counts[row], means[row], x0=x0[row], dx=dx[row], method=method)
        assert_row_is_fit(b, row, single)
        status, par, _ = clib.fit(counts[row], means[row], np.float32(x0[row]), np.float32(dx[row]), code, 500)
        assert status == b.status[row]
        assert np.array_equal(bits(par), bits(np.concatenate([b.sigma[row], b.mean[row], b.area[row]])))


def test_shapes_and_dtypes():
    counts, means, _, _ = varied_batch(5, 40, 3)
    b = mixfit.fit_batch(counts, means)
    assert b.sigma.shape == b.count.shape == (5, 3) and b.status.shape == b.chi2.shape == (5,)
    assert (b.sigma.dtype, b.mean_se.dtype, b.status.dtype, b.accepted.dtype, b.loglik.dtype) == (
        np.float32, np.float64, np.int32, np.int32, np.float64)
    assert set(b.to_dict()) >= set(FIELDS) | {"status", "accepted", "chi2", "loglik"}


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
    # The binding hands the library 2048 rows at a time in blocks it reuses:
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
        mixfit.fit_batch(counts, means, threads=1)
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


BAD_BATCHES = [
    ("counts 1-D", dict(counts=np.ones(10)), "counts"),
    ("counts 3-D", dict(counts=np.ones((2, 2, 10))), "counts"),
    ("101 bins", dict(counts=np.ones((2, 101))), "counts"),
    ("no bins", dict(counts=np.ones((2, 0))), "counts"),
    ("a NaN count in the last row", dict(counts=np.vstack([np.ones((2, 10)), [[1] * 9 + [np.nan]]])), "counts"),
    ("means 3-D", dict(means=np.ones((3, 2, 1))), "means"),
    ("means rows not one per histogram", dict(means=np.ones((2, 2))), "means"),
    ("11 means", dict(means=np.arange(11.0)), "means"),
    ("x0 of the wrong length", dict(x0=np.zeros(2)), "x0"),
    ("x0 2-D", dict(x0=np.zeros((3, 1))), "x0"),
    ("dx zero in one row", dict(dx=np.array([1.0, 0.0, 1.0])), "dx"),
    ("method unknown", dict(method="newton"), "method"),
    ("threads zero", dict(threads=0), "threads"),
    ("threads not an integer", dict(threads=1.5), "threads"),
]


@pytest.mark.parametrize("case,changes,argument", BAD_BATCHES, ids=[c[0] for c in BAD_BATCHES])
def test_bad_batch_input_is_refused_by_name(case, changes, argument):
    args = {"counts": np.ones((3, 10)), "means": [3.0, 6.0], **changes}
    counts, means = args.pop("counts"), args.pop("means")
    with pytest.raises(ValueError, match=argument):
        mixfit.fit_batch(counts, means, **args)
