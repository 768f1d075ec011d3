"""Fit mixtures of up to 10 normal curves to histograms of up to 100 bins.

``fit`` fits one histogram, ``fit_batch`` many on all cores; ``mixfit.dask``
(imported on its own, it needs Dask) fits Dask arrays chunk by chunk. Every
call returns exactly the bits of the C library on the same input.
"""

from ._batch import BatchResult, fit_batch
from ._core import Result, fit

__all__ = ["BatchResult", "Result", "fit", "fit_batch"]
