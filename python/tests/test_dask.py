"""mixfit.dask on a two-process LocalCluster on the loopback address: the
bits of fit_batch. And mixfit without Dask."""

import os
import subprocess
import sys

import numpy as np
import pytest

import mixfit
from conftest import bits, mixture_counts

FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "count_se", "fraction",
          "status", "ok", "accepted", "chi2", "loglik"]


def test_a_local_cluster_gives_the_bits_of_fit_batch():
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    import dask
    import mixfit.dask

    base, means = mixture_counts(11, 50, 3)
    rng = np.random.RandomState(12)
    counts = rng.poisson(np.maximum(base, 0.5), size=(3000, 50)).astype(np.float64)
    x0 = rng.uniform(-1.0, 1.0, 3000)
    local = mixfit.fit_batch(counts, means, x0=x0, dx=1.0)

    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, worker_dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        lazy = mixfit.dask.fit_batch(da.from_array(counts, chunks=(400, 25)), means, x0=x0, dx=1.0)
        assert lazy.mean.chunks[0] == (400,) * 7 + (200,)
        computed = dask.compute(*(getattr(lazy, name) for name in FIELDS), scheduler=client)
        assert len(client.scheduler_info()["workers"]) == 2
    for name, value in zip(FIELDS, computed):
        expected = getattr(local, name)
        assert value.dtype == expected.dtype and value.shape == expected.shape, name
        same = np.array_equal(bits(value), bits(expected)) if value.dtype.kind == "f" else np.array_equal(value, expected)
        assert same, name


# With several starts per row, bad rows marked, and a bad row's message
# naming its row in the whole array, not in its chunk.
def test_chunks_fit_several_starts_and_name_rows_in_the_whole_array():
    da = pytest.importorskip("dask.array")
    import dask
    import mixfit.dask

    rng = np.random.RandomState(13)
    base, _ = mixture_counts(13, 20, 2)
    counts = rng.poisson(np.maximum(base, 0.5), size=(90, 20)).astype(np.float64)
    counts[77, 4] = -1.0
    chunked = da.from_array(counts, chunks=(25, 20))
    lazy = mixfit.dask.fit_batch(chunked, n_components=2, starts=3, x0=0.5)
    computed = dask.compute(*(getattr(lazy, name) for name in FIELDS), scheduler="threads")
    local = mixfit.fit_batch(counts, n_components=2, starts=3, x0=0.5)
    assert local.status[77] == mixfit.ROW_REFUSED
    for name, value in zip(FIELDS, computed):
        assert np.array_equal(bits(value) if value.dtype.kind == "f" else value,
                              bits(getattr(local, name)) if value.dtype.kind == "f" else getattr(local, name)), name
    with pytest.raises(ValueError, match="row 77, bin 4 is -1"):
        mixfit.dask.fit_batch(chunked, [5.0, 14.0], bad_rows="raise").status.compute(scheduler="threads")


# A DataFrame of Dask fields computes them together.
def test_a_dataframe_of_dask_fields():
    da = pytest.importorskip("dask.array")
    pytest.importorskip("pandas")
    import mixfit.dask

    counts, means = mixture_counts(14, 20, 2)
    rows = np.tile(counts, (30, 1))
    frame = mixfit.dask.fit_batch(da.from_array(rows, chunks=(10, 20)), means).to_dataframe()
    local = mixfit.fit_batch(rows, means)
    assert len(frame) == 30 and np.array_equal(frame["mean_1"].to_numpy(), local.mean[:, 1])


def test_dask_arguments_are_checked_by_name():
    da = pytest.importorskip("dask.array")
    import mixfit.dask

    counts = da.ones((10, 8), chunks=(5, 8))
    with pytest.raises(ValueError, match="means"):
        mixfit.dask.fit_batch(counts, np.ones((3, 2)))
    with pytest.raises(ValueError, match="x0"):
        mixfit.dask.fit_batch(counts, [2.0, 5.0], x0=np.zeros(4))
    with pytest.raises(ValueError, match="counts"):
        mixfit.dask.fit_batch(da.ones(10), [2.0])


def test_mixfit_works_without_dask():
    code = (
        "import sys\n"
        "sys.modules['dask'] = None\n"
        "import mixfit\n"
        "assert mixfit.fit([3, 10, 40, 80, 40, 10, 3], [2.0]).ok\n"
        "try:\n"
        "    import mixfit.dask\n"
        "except ImportError as e:\n"
        "    assert 'python3-dask' in str(e), e\n"
        "else:\n"
        "    raise SystemExit('mixfit.dask imported without dask')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())
