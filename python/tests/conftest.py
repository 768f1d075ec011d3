"""Shared pieces of the Python tests: the C library through ctypes, and
fixed histograms drawn from known mixtures."""

import ctypes
import os

import numpy as np
import pytest

MAX_BINS = 100
DAT_WORDS = 40 + MAX_BINS


class Report(ctypes.Structure):
    """mixfit_report, field by field as include/mixfit.h declares it."""

    _fields_ = [
        ("method", ctypes.c_int32),
        ("stop", ctypes.c_int32),
        ("accepted", ctypes.c_int32),
        ("tries", ctypes.c_int32),
        ("start_measure", ctypes.c_float),
        ("final_measure", ctypes.c_float),
        ("lambda_", ctypes.c_float),
        ("dof", ctypes.c_int32),
        ("chi2", ctypes.c_double),
        ("loglik", ctypes.c_double),
        ("se_sigma", ctypes.c_double * 10),
        ("se_mean", ctypes.c_double * 10),
        ("se_area", ctypes.c_double * 10),
        ("measure", ctypes.c_double),
        ("nfree", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("covariance", ctypes.c_double * (32 * 32)),
        ("se_background", ctypes.c_double * 2),
        ("held", ctypes.c_uint32),
        ("reserved2", ctypes.c_int32),
        ("edm", ctypes.c_double),
    ]


class Model(ctypes.Structure):
    """mixfit_model, field by field as include/mixfit.h declares it."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("precision", ctypes.c_int32),
        ("bins", ctypes.c_int32),
        ("mean_steps", ctypes.c_int32),
        ("tolerance", ctypes.c_double),
        ("errors", ctypes.c_int32),
        ("whole_start", ctypes.c_int32),
        ("fixed", ctypes.c_int32 * 30),
        ("sigma_group", ctypes.c_int32 * 10),
        ("background", ctypes.c_int32),
        ("fixed_background", ctypes.c_int32 * 2),
        ("reserved", ctypes.c_int32),
        ("outside", ctypes.c_int32),
        ("reserved3", ctypes.c_int32),
        ("underflow", ctypes.c_double),
        ("overflow", ctypes.c_double),
        ("goal", ctypes.c_double),
    ]


class CLibrary:
    """mixfit_ex and mixfit_fit of the build's shared library, on blocks
    filled here."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.mixfit_ex.restype = ctypes.c_int32
        self.lib.mixfit_ex.argtypes = [
            ctypes.POINTER(ctypes.c_int32),
            ctypes.POINTER(ctypes.c_float),
            ctypes.POINTER(Report),
        ]
        self.lib.mixfit_model_init.restype = None
        self.lib.mixfit_model_init.argtypes = [ctypes.POINTER(Model)]
        self.lib.mixfit_fit.restype = ctypes.c_int32
        self.lib.mixfit_fit.argtypes = [
            ctypes.POINTER(ctypes.c_int32),
            ctypes.POINTER(ctypes.c_double),
            ctypes.POINTER(Model),
            ctypes.POINTER(Report),
        ]

    def model(self, **fields):
        """A mixfit_model with mixfit_model_init's rules, and then the given
        fields (precision=1, bins=1, ...)."""
        model = Model()
        self.lib.mixfit_model_init(ctypes.byref(model))
        for name, value in fields.items():
            if not hasattr(model, name):
                raise AttributeError(f"mixfit_model has no field {name}")
            setattr(model, name, value)
        return model

    def held_model(self, ncomp, held=(), groups=(), **fields):
        """model(**fields) that also holds the parameters of held (indices of
        the parameter vector, b0 and b1 at 3 ncomp and 3 ncomp + 1) and puts
        component k in sigma group groups[k]."""
        model = self.model(**fields)
        for i in held:
            if i < 3 * ncomp:
                model.fixed[i] = 1
            else:
                model.fixed_background[i - 3 * ncomp] = 1
        for k, group in enumerate(groups):
            model.sigma_group[k] = group
        return model

    def fit_model(self, counts, means, x0, dx, method, maxiter, model, sigmas=None, areas=None, background=None):
        """mixfit_fit on a double block holding the starting means, and the
        starting sigmas and areas where given (read under whole_start or
        where held), and b0, b1 in words 2 and 3 where given.

        Returns
        -------
        status : int
        par : ndarray of float64
            The parameter vector as the report indexes it: the sigmas, means
            and areas, then b0 (and b1) when the model has a background.
        report : Report
        """
        ncomp = len(means)
        words = {}
        for first, values in ((2, background), (10, sigmas), (10 + 2 * ncomp, areas)):
            for k, v in enumerate([] if values is None else values):
                words[first + k] = v
        status, dat, report = self.fit_model_words(counts, means, x0, dx, method, maxiter, model, words)
        return status, np.concatenate([dat[10 : 10 + 3 * ncomp], dat[2 : 2 + model.background]]), report

    def fit_model_words(self, counts, means, x0, dx, method, maxiter, model, words):
        """mixfit_fit on a double block holding the starting means and the
        given words, {index: value} (held values, b0 and b1 at 2 and 3).

        Returns
        -------
        status : int
        dat : ndarray of float64
            The whole block after the call.
        report : Report
        """
        ncomp, nbins = len(means), len(counts)
        ctl = (ctypes.c_int32 * 4)(ncomp, nbins, method, maxiter)
        dat = (ctypes.c_double * DAT_WORDS)()
        dat[0], dat[1] = x0, dx
        for k, m in enumerate(means):
            dat[10 + ncomp + k] = m
        for i, v in words.items():
            dat[i] = v
        for j, y in enumerate(counts):
            dat[40 + j] = y
        report = Report()
        status = self.lib.mixfit_fit(ctl, dat, ctypes.byref(model), ctypes.byref(report))
        return status, np.array(dat[:], dtype=np.float64), report

    def fit(self, counts, means, x0, dx, method, maxiter):
        """Returns (status, parameter words as float32, report)."""
        ncomp, nbins = len(means), len(counts)
        ctl = (ctypes.c_int32 * 4)(ncomp, nbins, method, maxiter)
        dat = (ctypes.c_float * DAT_WORDS)()
        dat[0], dat[1] = x0, dx
        for k, m in enumerate(means):
            dat[10 + ncomp + k] = m
        for j, y in enumerate(counts):
            dat[40 + j] = y
        report = Report()
        status = self.lib.mixfit_ex(ctl, dat, ctypes.byref(report))
        par = np.array(dat[10 : 10 + 3 * ncomp], dtype=np.float32)
        return status, par, report


@pytest.fixture(scope="session")
def clib():
    return CLibrary(os.environ["MIXFIT_LIBRARY"])


def mixture_counts(seed, nbins, ncomp, total=3000):
    """Poisson counts of ncomp equally spaced normal curves over nbins unit
    bins, and starting means a little off the true ones."""
    rng = np.random.RandomState(seed)
    centres = np.arange(nbins) + 0.5
    true_means = (np.arange(ncomp) + 0.5) * nbins / ncomp
    sigma = max(nbins / ncomp / 5.0, 0.3)
    expected = sum(
        total / ncomp * np.exp(-0.5 * ((centres - m) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi))
        for m in true_means
    )
    counts = rng.poisson(expected).astype(np.float32)
    means = (true_means + rng.uniform(-0.3, 0.3, ncomp) * sigma).astype(np.float32)
    return counts, means


def binned(seed, mixture, lower, dx, nbins, background=(0, 0.0)):
    """Counts in nbins bins of width dx from lower of samples of (mean,
    sigma, count) components, and of a background's count samples from a
    straight-line density over the bins' range, tilted by tilt: its value at
    the right end over its mean is 1 + tilt (0 flat, -1 to 1). Returns the
    counts and the abscissa of the first bin; seed is a seed or a numpy
    Generator."""
    rng = np.random.default_rng(seed)
    samples = [rng.normal(m, s, n) for m, s, n in mixture]
    count, tilt = background
    if count:
        # The line as a mix of a flat density and a ramp from one end.
        flat = rng.uniform(-1.0, 1.0, count)
        ramp = np.sign(tilt) * (2.0 * np.sqrt(rng.uniform(size=count)) - 1.0)
        u = np.where(rng.uniform(size=count) < abs(tilt), ramp, flat)
        samples.append(lower + 0.5 * nbins * dx * (1.0 + u))
    counts = np.histogram(np.concatenate(samples), lower + dx * np.arange(nbins + 1))[0].astype(np.float64)
    return counts, lower + dx / 2


def line_terms(count, tilt, nbins, dx):
    """b0 and b1 of the expected counts of binned's background: count
    samples of its line give b0 + b1 (x_j - x_c) in bin j."""
    b0 = count / nbins
    return b0, b0 * tilt / (0.5 * nbins * dx)


def standard_errors(report, ncomp, nbackground=0):
    """A report's standard errors in the order of the parameter vector:
    sigmas, means, areas, then the background's terms."""
    n = ncomp
    return np.array(report.se_sigma[:n] + report.se_mean[:n] + report.se_area[:n]
                    + report.se_background[:nbackground])


def bits(array):
    """The bit patterns of a float array, for exact comparison (NaN included)."""
    array = np.ascontiguousarray(array)
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint64)


def assert_refused(call, error, words):
    """call() raises exactly error, with every one of words in its message
    (the argument's name, and where it helps the value)."""
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


# What the library's entry fits so far, asked of it once: the tests of
# bounds, variances and large fits skip, saying why, while it refuses them.
PROBE_COUNTS = np.array([1.0, 4.0, 12.0, 20.0, 12.0, 4.0, 1.0, 0.0])


def _refused(call, words):
    try:
        call()
    except ValueError as error:
        return words in str(error)
    return False


@pytest.fixture(scope="session")
def engine_fits_bounds():
    import mixfit

    if _refused(lambda: mixfit.fit(PROBE_COUNTS, [3.0], bounds={"mean1": (2.0, 4.0)}), "bounds cannot be fitted"):
        pytest.skip("the library's entry refuses every finite bound so far")


@pytest.fixture(scope="session")
def engine_fits_variances():
    import mixfit

    if _refused(lambda: mixfit.fit(PROBE_COUNTS, [3.0], variances=PROBE_COUNTS + 1.0), "variances cannot be fitted"):
        pytest.skip("the library's entry fits Poisson counts only so far")


@pytest.fixture(scope="session")
def engine_fits_large():
    import mixfit

    counts = np.ones(1000)
    r = mixfit.fit(counts, np.linspace(50.0, 950.0, 12))
    if r.status in (1, 2):  # ncomp or nbins outside what it takes
        pytest.skip(f"the library's entry refuses 12 components in 1,000 bins so far ({r.status_text})")
