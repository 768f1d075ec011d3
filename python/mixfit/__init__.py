"""Fit mixtures of up to 32 normal curves to histograms of up to 1,048,576 bins
(10 curves and 100 bins under the classic rules).

``fit`` fits one histogram (from given starting means, or from several
starts with ``n_components``), ``choose`` picks the number of components by
BIC, ``Histogram`` holds equal bins (from counts and edges, from
``numpy.histogram``, or from raw measurements), ``fit_batch`` fits many
histograms on all cores; ``mixfit.dask`` (imported on its own, it needs
Dask) fits Dask arrays chunk by chunk. Every fit follows the precise rules
unless told ``rules="classic"``, may hold parameters, share sigmas and add a
background, and returns exactly the bits of the C library's mixfit_fit on
the same input. Weighted histograms bring the variances of their counts,
and parameters may be bounded by name.
"""

from ._batch import ROW_REFUSED, BatchResult, fit_batch, status_text
from ._bins import CountsWarning
from ._core import Choice, Result, __version__
from ._fit import choose, fit, pick_means
from ._histogram import Histogram

__all__ = [
    "ROW_REFUSED",
    "BatchResult",
    "Choice",
    "CountsWarning",
    "Histogram",
    "Result",
    "__version__",
    "choose",
    "fit",
    "fit_batch",
    "pick_means",
    "status_text",
]
