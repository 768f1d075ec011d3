"""mixfit_fit in double precision against an independent minimiser of the
identical model (mixture_reference: Minuit, then Newton steps), from the
same start: the minimum it reaches, the measure it reports, its standard
errors, and a fit that does not depend on where the histogram lies; then
the same of fits that hold parameters, share sigmas and add a background."""

import numpy as np
import pytest

from conftest import binned, bits, standard_errors
from mixture_reference import Fit, Histogram

TOLERANCE = 1e-12
MAXITER = 500


def measure_target(f):
    """The agreement asked of two measures: 1e-4 units or 1e-9 of their size."""
    return max(1e-4, 1e-9 * abs(f))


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


# Constrained fits. (name, counts, x0, dx, method, bins, start, held,
# sigma groups, background terms): the start is sigmas, means, areas, then
# b0 and b1; held indexes that vector, as mixfit_report.held does.
TWO = binned(11, [(0.0, 1.0, 3000), (4.0, 1.3, 2000)], -5.0, 0.5, 24)
TWO_ON_LINE = binned(12, [(0.0, 1.0, 3000), (4.0, 1.3, 2000)], -5.0, 0.5, 24, (2000, 0.5))
THREE_ON_LINE = binned(13, [(0.0, 0.8, 1500), (3.5, 1.0, 2500), (8.0, 1.0, 1000)], -4.0, 0.25, 64, (1500, -0.4))
TWO_START = [1.0, 1.2, 0.3, 3.7, 2800.0, 2200.0]
THREE_START = [0.9, 1.1, 1.1, 0.2, 3.4, 7.7, 1500.0, 2500.0, 1000.0]
LINE_START = [30.0, -2.0]

CONSTRAINED = [
    ("sigma held", *TWO, 0.5, 4, 1, TWO_START, [0], [], 0),
    ("mean and area held over a line", *THREE_ON_LINE, 0.25, 4, 1, THREE_START + LINE_START, [4, 8], [], 2),
    ("constant background", *TWO_ON_LINE, 0.5, 4, 1, TWO_START + LINE_START[:1], [], [], 1),
    ("b1 held", *TWO_ON_LINE, 0.5, 4, 1, TWO_START + [30.0, 2.5], [7], [], 2),
    ("three sigmas shared over a line", *THREE_ON_LINE, 0.25, 4, 1, THREE_START + LINE_START, [], [1, 1, 1], 2),
    ("two of three shared, a mean held", *THREE_ON_LINE, 0.25, 4, 1, THREE_START + LINE_START, [3], [2, 0, 2], 2),
    ("sigma held, scaled likelihood at the centres", *TWO, 0.5, 4, 0, TWO_START, [1], [], 0),
    ("sigmas shared, chi-square", *TWO, 0.5, 1, 1, TWO_START, [], [1, 1], 0),
    ("b0 held, chi-square at the centres", *TWO_ON_LINE, 0.5, 1, 0, [1.0, 1.2, 0.3, 3.7, 1400.0, 1100.0, 40.0, 0.0],
     [6], [], 2),
    ("background, least squares", *TWO_ON_LINE, 0.5, 2, 1, TWO_START + LINE_START, [], [], 2),
    ("area held, multinomial", *TWO, 0.5, 3, 1, TWO_START, [4], [], 0),
    ("sigmas shared, multinomial", *TWO, 0.5, 3, 1, TWO_START, [], [1, 1], 0),
]


def constrained_fits(clib, case):
    """mixfit_fit and the reference on one case, from its start."""
    _, counts, x0, dx, method, bins, start, held, groups, background = case
    start = np.array(start)
    n = (len(start) - background) // 3
    model = clib.held_model(n, held, groups, precision=1, bins=bins, mean_steps=1, tolerance=TOLERANCE,
                            whole_start=1, background=background)
    status, par, report = clib.fit_model(counts, start[n : 2 * n], x0, dx, method, MAXITER, model,
                                         sigmas=start[:n], areas=start[2 * n : 3 * n], background=start[3 * n :])
    ref = Fit(Histogram(counts, x0, dx, method, n, bins == 1, background), start, held, groups)
    return status, par, report, ref, start


@pytest.mark.parametrize("case", CONSTRAINED, ids=[c[0] for c in CONSTRAINED])
def test_constrained_fit_reaches_the_references_minimum(clib, case):
    status, par, report, ref, start = constrained_fits(clib, case)
    held = case[7]
    assert status == 0
    ours = ref.measure_at(par)
    assert abs(ours - ref.measure) <= measure_target(ref.measure)
    assert abs(report.measure - ours) <= measure_target(ours)
    assert np.array_equal(bits(par[held]), bits(start[held]))
    assert report.held == sum(1 << i for i in held)
    assert report.nfree == len(ref.theta)
    # A thousandth of a standard error: well inside the measure's 1e-4
    # units (half the square of a parameter's offset in its errors), well
    # above the 1e-5 both minima agree to.
    free = np.setdiff1d(np.arange(len(par)), held)
    assert np.all(np.abs(par - ref.par)[free] <= 1e-3 * ref.errors[free])


@pytest.mark.parametrize("case", CONSTRAINED, ids=[c[0] for c in CONSTRAINED])
def test_constrained_errors_are_the_references(clib, case):
    """Both are the inverse curvature of the reduced model (the sandwich
    under least squares, Gauss-Newton under chi-square) at minima a 1e-5 of
    an error apart; the reference's differences of its analytic gradient
    hold about 7 digits, and where the library is right the two agree within
    2e-7. A tolerance of 1e-4 leaves room and catches a missing term of the
    curvature, which moves errors by 1e-3 and more: least squares' sandwich
    weighing the background's rows of its middle by 1 rather than by each
    bin's model value (errors up to 5 times too large), or the multinomial's
    curvature without the mixed terms of a shared sigma of the dependent
    area's component and the free areas (up to 2 %)."""
    status, par, report, ref, _ = constrained_fits(clib, case)
    n, background = (len(par) - case[9]) // 3, case[9]
    free = np.setdiff1d(np.arange(len(par)), case[7])
    np.testing.assert_allclose(standard_errors(report, n, background)[free], ref.errors[free], rtol=1e-4)


# Two peaks (means 4 and 10) over a flat background that the model leaves
# out. After three steps the likelihood's own curvature is not positive
# definite, every Newton try fails, and the Gauss-Newton tries that follow
# must be built from the model values of the parameters, not of the last
# failed trial: from those they climb at any damping, and the fit ended 467
# units above the minimum with status 13.
UNMODELLED_BACKGROUND = [85, 70, 73, 70, 79, 76, 65, 66, 95, 110, 166, 281, 399, 488, 513, 494, 511, 367, 270, 186,
                         108, 104, 87, 114, 115, 185, 225, 229, 263, 274, 271, 234, 257, 188, 176, 147, 104, 110, 74,
                         79, 65, 76, 60, 72, 80, 65, 77, 67, 69, 56]


def test_a_fit_whose_newton_tries_fail_still_reaches_the_minimum(clib):
    model = clib.model(precision=1, bins=1, mean_steps=1, tolerance=TOLERANCE)
    counts, means, x0, dx = UNMODELLED_BACKGROUND, [4.0, 10.0], -1.8, 0.4
    start = clib.fit_model(counts, means, x0, dx, 4, -1, model)[1]
    ref = Fit(Histogram(counts, x0, dx, 4, 2, True), start)
    status, par, _ = clib.fit_model(counts, means, x0, dx, 4, MAXITER, model)
    assert abs(ref.measure_at(par) - ref.measure) <= measure_target(ref.measure)
    assert status == 0
