"""mixfit_fit in double precision against an independent minimiser of the
identical model (mixture_reference: Minuit, then Newton steps), from the
same start: the minimum it reaches, the measure it reports, its standard
errors, and a fit that does not depend on where the histogram lies."""

import numpy as np
import pytest

from mixture_reference import Fit, Histogram

TOLERANCE = 1e-12
MAXITER = 500


def measure_target(f):
    """The agreement asked of two measures: 1e-4 units or 1e-9 of their size."""
    return max(1e-4, 1e-9 * abs(f))


def binned(seed, mixture, lower, dx, nbins):
    """Counts of samples of (mean, sigma, count) components in nbins bins of
    width dx from lower, and the abscissa of the first bin."""
    rng = np.random.default_rng(seed)
    samples = np.concatenate([rng.normal(m, s, n) for m, s, n in mixture])
    counts = np.histogram(samples, lower + dx * np.arange(nbins + 1))[0].astype(np.float64)
    return counts, lower + dx / 2


# (name, counts, x0, dx, start sigmas, start means, start counts): one
# component with empty tails, two and three components, and a sparse
# histogram whose zeros sit beside the peaks.
HISTOGRAMS = [
    ("one component", *binned(1, [(1.0, 1.0, 400)], -4.0, 0.5, 20), 0.5, [1.3], [0.6], [380.0]),
    ("two components", *binned(2, [(0.0, 1.0, 3000), (3.0, 1.2, 2000)], -5.0, 0.5, 28), 0.5,
     [1.2, 1.0], [-0.3, 3.2], [2500.0, 2500.0]),
    ("three components", *binned(3, [(2.0, 0.8, 1500), (6.0, 1.5, 3000), (11.0, 1.0, 1000)], -1.0, 0.25, 64), 0.25,
     [1.0, 1.2, 1.2], [2.5, 5.5, 11.5], [1000.0, 3000.0, 1500.0]),
    ("sparse", *binned(4, [(3.0, 0.7, 40), (8.0, 1.0, 60)], 0.0, 1.0, 12), 1.0, [1.0, 1.0], [3.5, 7.5], [40.0, 60.0]),
]

BINS = {"integrated": 1, "centre": 0}


def sigma_model(clib, bins):
    return clib.model(precision=1, bins=bins, mean_steps=1, tolerance=TOLERANCE, whole_start=1)


@pytest.mark.parametrize("bins", BINS)
@pytest.mark.parametrize("method", [1, 2, 3, 4])
@pytest.mark.parametrize("case", HISTOGRAMS, ids=[h[0] for h in HISTOGRAMS])
def test_minimum_measure_and_errors_are_the_references(clib, case, method, bins):
    _, counts, x0, dx, sigmas, means, start_counts = case
    integrated = BINS[bins] == 1
    # Chi-square and least squares at the centres fit densities: an area of
    # dx per count.
    areas = np.array(start_counts) * (1.0 if integrated or method > 2 else dx)
    status, par, report = clib.fit_model(counts, means, x0, dx, method, MAXITER, sigma_model(clib, BINS[bins]),
                                         sigmas=sigmas, areas=areas)
    assert status == 0
    ref = Fit(Histogram(counts, x0, dx, method, len(means), integrated), np.concatenate([sigmas, means, areas]))
    ours = ref.measure_at(par)
    assert abs(ours - ref.measure) <= measure_target(ref.measure)
    assert abs(report.measure - ours) <= measure_target(ours)
    n = len(means)
    errors = np.array(report.se_sigma[:n] + report.se_mean[:n] + report.se_area[:n])
    np.testing.assert_allclose(errors, ref.errors, rtol=0.02)


COUNTS_1D = [3, 10, 40, 80, 40, 10, 3]


@pytest.mark.parametrize("method", [1, 2, 3, 4])
def test_a_mean_started_near_zero_moves_as_one_started_elsewhere(clib, method):
    model = clib.model(precision=1, bins=1, mean_steps=1, tolerance=TOLERANCE)
    _, start, _ = clib.fit_model(COUNTS_1D, [2.0], -2.0, 1.0, method, -1, model)
    ref = Fit(Histogram(COUNTS_1D, -2.0, 1.0, method, 1, True), start)
    for mean in (1e-6, 2.0):
        status, par, _ = clib.fit_model(COUNTS_1D, [mean], -2.0, 1.0, method, MAXITER, model)
        assert status == 0
        assert abs(ref.measure_at(par) - ref.measure) <= measure_target(ref.measure), mean
        assert par[1] == pytest.approx(ref.par[1], abs=1e-6), mean


@pytest.fixture(scope="module")
def far_histogram():
    """Two components over 40 unit bins, and starting means that a shift by
    any of the offsets below (the last where an axis of Unix times lies)
    leaves exact."""
    counts, _ = binned(7, [(12.0, 2.0, 3000), (22.0, 3.0, 2000)], 0.0, 1.0, 40)
    return counts, np.array([11.0, 23.5])


@pytest.mark.parametrize("method", [1, 2, 3, 4])
def test_a_histogram_far_out_on_the_axis_fits_alike(clib, far_histogram, method):
    counts, means = far_histogram
    model = clib.model(precision=1, bins=1, mean_steps=1, tolerance=TOLERANCE)
    _, near, _ = clib.fit_model(counts, means, 0.5, 1.0, method, MAXITER, model)
    ref = Fit(Histogram(counts, 0.5, 1.0, method, 2, True),
              clib.fit_model(counts, means, 0.5, 1.0, method, -1, model)[1])
    assert abs(ref.measure_at(near) - ref.measure) <= measure_target(ref.measure)
    for offset in (30000.0, 1e7, 1.7e9):
        status, far, _ = clib.fit_model(counts, means + offset, 0.5 + offset, 1.0, method, MAXITER, model)
        assert status == 0
        scale = np.r_[far[:2], far[4:]]
        np.testing.assert_allclose(scale, np.r_[near[:2], near[4:]], rtol=1e-9, atol=0)
        shifted = np.abs(far[2:4] - (near[2:4] + offset))
        assert np.all(shifted <= np.spacing(far[2:4])), (offset, shifted)
