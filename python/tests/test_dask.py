"""mixfit.dask on a two-process LocalCluster on the loopback address: the
bits of fit_batch. And mixfit without Dask."""

import os
import subprocess
import sys

import numpy as np
import pytest

import mixfit
from conftest import bits, mixture_counts

FIELDS = ["sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "fraction",
          "status", "accepted", "chi2", "loglik"]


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
