"""The capacities: the precise rules fit histograms of a thousand bins and
a dozen components, alone and in batches; the classic rules keep 100 bins
and 10 components and say so."""

from math import erf

import numpy as np
import pytest

import mixfit
from conftest import assert_refused, bits

NBINS, NCOMP = 1000, 12
TRUE_MEANS = 40.0 + 80.0 * np.arange(NCOMP) + 3.0  # in bins of width 1 from 0
TRUE_SIGMA = 6.0


def peaks(seed, rows=None):
    """Poisson counts of NCOMP peaks of 400 expected counts each over NBINS
    unit bins from 0 (one histogram, or rows of them), and starting means a
    few bins off the true ones."""
    rng = np.random.default_rng(seed)
    edges = np.arange(NBINS + 1.0)
    below = np.vectorize(lambda m: 0.5 * (1.0 + erf(m)))
    expected = sum(400.0 * np.diff(below((edges - m) / (TRUE_SIGMA * np.sqrt(2.0)))) for m in TRUE_MEANS)
    counts = rng.poisson(expected, size=(rows, NBINS) if rows else NBINS).astype(np.float64)
    return counts, TRUE_MEANS + rng.uniform(-3.0, 3.0, NCOMP)


def test_a_thousand_bins_and_twelve_peaks_are_fitted(engine_fits_large):
    counts, means = peaks(51)
    r = mixfit.fit(counts, means, x0=0.5, dx=1.0)
    assert r.ok, r.status_text
    assert r.mean.shape == (NCOMP,) and r.covariance.shape == (3 * NCOMP, 3 * NCOMP)
    # Recovery of the known mixture: within five standard errors.
    assert np.all(np.abs(r.mean - TRUE_MEANS) < 5.0 * r.mean_se), r.mean - TRUE_MEANS
    assert np.all(np.abs(r.sigma - TRUE_SIGMA) < 5.0 * r.sigma_se)
    assert np.all(np.isfinite(r.covariance)) and np.allclose(r.covariance, r.covariance.T)
    np.testing.assert_allclose(np.sqrt(np.diag(r.covariance))[NCOMP : 2 * NCOMP], r.mean_se, rtol=1e-12)
    assert r.summary().count("\n") > NCOMP


def test_batches_of_a_thousand_bins_equal_fit(engine_fits_large):
    counts, means = peaks(52, rows=4)
    batch = mixfit.fit_batch(counts, means, x0=0.5, dx=1.0, threads=2)
    assert batch.mean.shape == (4, NCOMP) and batch.ok.all()
    for i, row in enumerate(counts):
        r = mixfit.fit(row, means, x0=0.5, dx=1.0)
        for name in ("sigma", "mean", "area", "mean_se", "area_se"):
            assert np.array_equal(bits(getattr(batch, name)[i]), bits(getattr(r, name))), (i, name)


# (case, keywords, words the message must hold).
OVER_CAPACITY = [
    ("101 bins, classic", dict(counts=np.ones(101), means=[50.0], rules="classic"),
     ["counts", "100", "classic rules", "1048576", "101"]),
    ("11 means, classic", dict(counts=np.ones(40), means=np.arange(11.0), rules="classic"),
     ["means", "10", "classic rules", "32", "11"]),
    ("11 components, classic", dict(counts=np.ones(40), n_components=11, rules="classic"),
     ["n_components", "classic rules", "11"]),
    ("1048577 bins, precise", dict(counts=np.ones(1048577), means=[50.0]), ["counts", "1048576", "1048577"]),
    ("33 means, precise", dict(counts=np.ones(200), means=np.arange(33.0)), ["means", "32", "33"]),
]


@pytest.mark.parametrize("case,keywords,words", OVER_CAPACITY, ids=[c[0] for c in OVER_CAPACITY])
def test_beyond_the_capacity_is_refused_naming_the_rules(case, keywords, words):
    keywords = dict(keywords)
    counts = keywords.pop("counts")
    assert_refused(lambda: mixfit.fit(counts, **keywords), ValueError, words)
    means = keywords.pop("means", None)
    assert_refused(lambda: mixfit.fit_batch(np.stack([counts]), means, **keywords), ValueError, words[:1])
