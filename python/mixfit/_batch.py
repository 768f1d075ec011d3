"""Many fits at once, as arrays of fields."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _core
from ._bins import many_histograms, warn_if_not_counts

#: The status of a batch row that was not fitted because its values are ones
#: the library cannot fit (see ``status_text``).
ROW_REFUSED = _core.ROW_REFUSED


def status_text(status: int) -> str:
    """A sentence for a status code: the library's, or ``ROW_REFUSED`` (-1).

    ``ROW_REFUSED`` marks a row of ``fit_batch`` that was not fitted: a count
    is negative or not finite, a starting mean or x0 is not finite, dx is
    not finite and positive, or (with n_components) no count is positive.
    """
    return _core.status_text(status)


@dataclass(frozen=True)
class BatchResult:
    """The results of ``fit_batch``: one row per histogram, one column per component.

    Attributes
    ----------
    sigma, mean, area : ndarray, (histograms, components)
        The fitted parameters, float64 (float32 under the classic rules);
        row i has the bits of ``fit`` on histogram i.
    sigma_se, mean_se, area_se : ndarray of float64, (histograms, components)
        Their standard errors (NaN where undetermined).
    count, count_se, fraction : ndarray of float64, (histograms, components)
        Each area as a number of counts, its standard error, and its share
        of the row's counts.
    status : ndarray of int32, (histograms,)
        The library's status code of each fit (0: success), or
        ``ROW_REFUSED`` (-1) for a row not fitted; ``status_text`` says what
        a code means.
    ok : ndarray of bool, (histograms,)
        ``status`` 0 or 13 (some standard errors not determined), as ``Result.ok``.
    accepted : ndarray of int32, (histograms,)
        Accepted steps of each fit; -1 for a row not fitted.
    stop, edm : ndarray of int32 and of float64, (histograms,)
        Why each fit ended and its estimated distance to the minimum, as
        ``Result.stop`` and ``Result.edm``; -1 and NaN for a row not fitted.
    chi2, loglik : ndarray of float64, (histograms,)
        Goodness of fit of each row, as ``Result.chi2`` and ``Result.loglik``.
    b0, b1, b0_se, b1_se : ndarray of float64, (histograms,)
        The background's terms and their standard errors, as
        ``Result.background`` and ``Result.background_se``: 0 and NaN for
        terms the model does not have.
    sigma_at_bound, mean_at_bound, area_at_bound : ndarray of int32, (histograms, components)
        Where each parameter ended against its ``bounds``: -1 on the lower
        bound, 1 on the upper, 0 inside them (or held, or not fitted).
    b0_at_bound, b1_at_bound : ndarray of int32, (histograms,)
        The same for the background's terms.

    A row not fitted holds NaN in every field of floats. From
    ``mixfit.dask.fit_batch`` every field is a Dask array instead.
    """

    sigma: Any
    mean: Any
    area: Any
    sigma_se: Any
    mean_se: Any
    area_se: Any
    count: Any
    count_se: Any
    fraction: Any
    status: Any
    ok: Any
    accepted: Any
    stop: Any
    edm: Any
    chi2: Any
    loglik: Any
    b0: Any
    b1: Any
    b0_se: Any
    b1_se: Any
    sigma_at_bound: Any
    mean_at_bound: Any
    area_at_bound: Any
    b0_at_bound: Any
    b1_at_bound: Any

    def to_dict(self) -> Dict[str, Any]:
        """All fields as a dict of arrays."""
        return {f.name: getattr(self, f.name) for f in fields(self)}

    def to_dataframe(self):
        """The fields as a pandas DataFrame, one row per histogram.

        A field per component gives one column per component, named with the
        component's index: ``mean_0``, ``mean_1``, ... Dask fields are
        computed together, each chunk fitted once.

        Returns
        -------
        pandas.DataFrame

        Raises
        ------
        ImportError
            When pandas is not installed.
        """
        try:
            import pandas as pd
        except ImportError as error:
            raise ImportError(
                "BatchResult.to_dataframe needs pandas, which is not installed "
                "(Debian: apt install python3-pandas)"
            ) from error
        values = self.to_dict()
        if not all(isinstance(v, np.ndarray) for v in values.values()):
            import dask  # fields other than numpy's come from mixfit.dask

            (values,) = dask.compute(values)
        columns = {}
        for name, value in values.items():
            if value.ndim == 2:
                columns.update((f"{name}_{k}", value[:, k]) for k in range(value.shape[1]))
            else:
                columns[name] = value
        return pd.DataFrame(columns)


def fit_batch(
    counts: ArrayLike,
    means: Optional[ArrayLike] = None,
    *,
    n_components: Optional[int] = None,
    starts: int = 10,
    x0: Union[float, ArrayLike, None] = None,
    dx: Union[float, ArrayLike, None] = None,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
    rules: str = "precise",
    fixed: Optional[Mapping[str, float]] = None,
    bounds: Optional[Mapping[str, Tuple[Optional[float], Optional[float]]]] = None,
    same_sigma: bool = False,
    sigma_groups: Optional[Sequence[int]] = None,
    background: Optional[str] = None,
    tolerance: Optional[float] = None,
    errors: bool = True,
    variances: Optional[ArrayLike] = None,
    threads: Optional[int] = None,
    bad_rows: str = "status",
    progress: Optional[Callable[[int, int], Any]] = None,
) -> BatchResult:
    """Fit many histograms on several threads.

    Each row is fitted exactly as ``fit`` fits it, by the library with the
    GIL released, so other Python threads run meanwhile. The rows go to the
    library in chunks of about a tenth of a second each; between chunks the
    batch answers Ctrl-C (KeyboardInterrupt) and calls ``progress``.

    Parameters
    ----------
    counts : array_like, 2-D (histograms, bins), or Histograms
        1 to 1,048,576 bins per histogram (100 under the classic rules);
        any real dtype, taken in float64 (float32 under the classic rules).
        Or a sequence of Histograms of as many bins each (or one
        Histogram), which bring their own x0, dx, counts below and above
        the bins and variances.
    means : array_like, 1-D (components,) or 2-D (histograms, components), optional
        Starting means: the same for every histogram, or one row each.
    n_components : int, optional
        Instead of means: the number of components, each row fitted from
        several starts as ``fit(row, n_components=N)`` fits it. Needs at
        least 3 n_components + 1 bins.
    starts : int, default 10
        With n_components: the most starts tried per row.
    x0, dx : float or array_like 1-D (histograms,), default 0.0 and 1.0
        The centre of bin 0 and the bin width, for all histograms or each
        one.
    method : str or int, default "ml-scaled"
        "chi2" (1), "lsq" (2), "ml" (3) or "ml-scaled" (4).
    maxiter : int, default 500
        At most ``maxiter + 1`` accepted steps per fit.
    rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors
        The model, as for ``fit``; the same for every row. A model the
        library cannot fit raises ValueError before any row is fitted.
    variances : array_like, 2-D (histograms, bins), optional
        The variance of each count, as for ``fit``, one row per histogram
        (Histograms bring their own). Counts that are not whole numbers
        fitted without variances by any method but "lsq" draw a
        ``CountsWarning``.
    threads : int, optional
        Threads to fit on; by default the machine's cores.
    bad_rows : {"status", "raise"}, default "status"
        A row whose values the library cannot fit (a count negative or not
        finite, a mean or x0 not finite, dx not positive; with n_components,
        no positive count): "status" leaves it unfitted with status
        ``ROW_REFUSED`` and fits the others; "raise" raises ValueError naming
        the row and bin.
    progress : callable, optional
        Called as ``progress(done, total)`` after each chunk, with the GIL
        held; an exception it raises stops the batch.

    Returns
    -------
    BatchResult
        Arrays of fields, one row per histogram.

    Raises
    ------
    TypeError
        For an argument of the wrong type; the message names it.
    ValueError
        For arrays of the wrong shape or values the library cannot take; the
        message names the argument (and, for a row's values, the row).
    KeyboardInterrupt
        On Ctrl-C, at the end of the chunk being fitted.
    """
    counts, x0, dx, underflow, overflow, variances = many_histograms(counts, x0, dx, variances)
    fields = _core.fit_batch(
        counts, means, n_components, starts, x0, dx, method, maxiter,
        rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors,
        threads, bad_rows, progress, 0, underflow, overflow, variances,
    )
    fitted = fields["status"] != ROW_REFUSED
    in_force = _core.method_in_force(method, fields["sigma"].shape[1])
    warn_if_not_counts(np.asarray(counts, dtype=np.float64)[fitted], variances, in_force)
    return BatchResult(**fields)
