"""Many fits at once, as arrays of fields."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Union

from numpy.typing import ArrayLike

from . import _core


@dataclass(frozen=True)
class BatchResult:
    """The results of ``fit_batch``: one row per histogram, one column per component.

    Attributes
    ----------
    sigma, mean, area : ndarray of float32, (histograms, components)
        The fitted parameters; row i has the bits of ``fit`` on histogram i.
    sigma_se, mean_se, area_se : ndarray of float64, (histograms, components)
        Their standard errors (NaN where undetermined).
    count, fraction : ndarray of float64, (histograms, components)
        Each area as a number of counts, and its share of the row's counts.
    status : ndarray of int32, (histograms,)
        The library's status code of each fit (0: success).
    accepted : ndarray of int32, (histograms,)
        Accepted steps of each fit.
    chi2, loglik : ndarray of float64, (histograms,)
        Goodness of fit of each row, as ``Result.chi2`` and ``Result.loglik``.

    From ``mixfit.dask.fit_batch`` every field is a Dask array instead.
    """

    sigma: Any
    mean: Any
    area: Any
    sigma_se: Any
    mean_se: Any
    area_se: Any
    count: Any
    fraction: Any
    status: Any
    accepted: Any
    chi2: Any
    loglik: Any

    def to_dict(self) -> Dict[str, Any]:
        """All fields as a dict of arrays."""
        return {f.name: getattr(self, f.name) for f in fields(self)}


def fit_batch(
    counts: ArrayLike,
    means: ArrayLike,
    *,
    x0: Union[float, ArrayLike] = 0.0,
    dx: Union[float, ArrayLike] = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
    threads: Optional[int] = None,
) -> BatchResult:
    """Fit many histograms on several threads.

    Each row is fitted exactly as ``fit`` fits it, by the library's batch
    entry with the GIL released, so other Python threads run meanwhile.

    Parameters
    ----------
    counts : array_like, 2-D (histograms, bins)
        1 to 100 bins per histogram; any numeric dtype, converted to float32.
    means : array_like, 1-D (components,) or 2-D (histograms, components)
        Starting means: the same for every histogram, or one row each.
    x0, dx : float or array_like 1-D (histograms,)
        Abscissa of bin 0 and bin width, for all histograms or each one.
    method : str or int, default "ml-scaled"
        "chi2" (1), "lsq" (2), "ml" (3) or "ml-scaled" (4).
    maxiter : int, default 500
        At most ``maxiter + 1`` accepted steps per fit.
    threads : int, optional
        Threads to fit on; by default the machine's cores.

    Returns
    -------
    BatchResult
        Arrays of fields, one row per histogram.

    Raises
    ------
    ValueError
        For input the library cannot fit; the message names the argument.
    """
    arrays = _core.fit_batch(
        counts, means, x0=x0, dx=dx, method=method, maxiter=maxiter, threads=threads
    )
    return BatchResult(**arrays)

