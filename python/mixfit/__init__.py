"""Fit mixtures of up to 10 normal curves to histograms of up to 100 bins.

``fit`` fits one histogram (from given starting means, or from several
starts with ``n_components``), ``choose`` picks the number of components by
BIC, ``Histogram.from_samples`` bins raw measurements, ``fit_batch`` fits
many histograms on all cores; ``mixfit.dask``
(imported on its own, it needs Dask) fits Dask arrays chunk by chunk. Every
call returns exactly the bits of the C library on the same input.
"""

from ._batch import BatchResult, fit_batch
from ._core import Choice, Histogram, Result, choose, fit, pick_means

__all__ = ["BatchResult", "Choice", "Histogram", "Result", "choose", "fit", "fit_batch", "pick_means"]
