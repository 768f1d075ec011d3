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

    def fit_model(self, counts, means, x0, dx, method, maxiter, model, sigmas=None, areas=None):
        """mixfit_fit on a double block holding the starting means, and the
        starting sigmas and areas where given (read under whole_start).

        Returns
        -------
        status : int
        par : ndarray of float64
            The parameter words: sigmas, means, areas.
        report : Report
        """
        ncomp = len(means)
        words = {}
        for offset, values in ((0, sigmas), (2 * ncomp, areas)):
            for k, v in enumerate([] if values is None else values):
                words[10 + offset + k] = v
        status, dat, report = self.fit_model_words(counts, means, x0, dx, method, maxiter, model, words)
        return status, dat[10 : 10 + 3 * ncomp], report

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


def bits(array):
    """The bit patterns of a float array, for exact comparison (NaN included)."""
    array = np.ascontiguousarray(array)
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint64)
