"""Fits of Dask arrays, chunk by chunk, on any Dask scheduler.

Importing this module needs Dask (Debian: ``python3-dask``; a cluster also
``python3-distributed``); the rest of mixfit works without it.
"""

from __future__ import annotations

import operator
from typing import Any, Mapping, Optional, Sequence, Union

import numpy as np

from . import _core
from ._batch import BatchResult

try:
    import dask.array as da
except ImportError as error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "mixfit.dask needs Dask: install python3-dask (and python3-distributed for a cluster)"
    ) from error

# The BatchResult's fields in the order a chunk packs them: name, and one
# column per component or one per histogram. Every value is exact in float64.
_FIELDS = [
    ("sigma", True),
    ("mean", True),
    ("area", True),
    ("sigma_se", True),
    ("mean_se", True),
    ("area_se", True),
    ("count", True),
    ("count_se", True),
    ("fraction", True),
    ("status", False),
    ("ok", False),
    ("accepted", False),
    ("stop", False),
    ("edm", False),
    ("chi2", False),
    ("loglik", False),
    ("b0", False),
    ("b1", False),
    ("b0_se", False),
    ("b1_se", False),
    ("sigma_at_bound", True),
    ("mean_at_bound", True),
    ("area_at_bound", True),
    ("b0_at_bound", False),
    ("b1_at_bound", False),
]


def _packed_width(ncomp: int) -> int:
    return sum(ncomp if per_component else 1 for _, per_component in _FIELDS)


def _fit_chunk(counts, x0, dx, means=None, *, options, block_info=None):
    """Fits one chunk of rows and packs every field into one float64 array.
    Messages name a row by its index in the whole array."""
    first_row = block_info[0]["array-location"][0][0]
    n_components, starts, method, maxiter, model, threads, bad_rows = options
    fields = _core.fit_batch(
        counts, means, n_components, starts, x0[:, 0], dx[:, 0], method, maxiter, *model, threads, bad_rows, None,
        first_row, None, None, None,
    )
    columns = []
    for name, per_component in _FIELDS:
        value = fields[name]
        columns.append(value if per_component else value[:, None])
    return np.concatenate(columns, axis=1, dtype=np.float64)


def _chunked_like(array, rows: tuple, name: str):
    """A 2-D Dask array with one row per histogram, chunked like them."""
    if array.ndim != 2 or array.shape[0] != sum(rows):
        raise ValueError(f"{name} must have one row per histogram ({sum(rows)}), not shape {array.shape}")
    return array.rechunk((rows, (array.shape[1],)))


def _means_rows(means: Any, rows: tuple):
    """Starting means: one 1-D row for all histograms, or a 2-D array of one row each."""
    array = da.asarray(means)
    if array.ndim == 1:
        array = da.broadcast_to(array[None, :], (sum(rows), array.shape[0]))
    return _chunked_like(array, rows, "means")


def _scalar_rows(value: Any, rows: tuple, name: str):
    """x0 or dx: a number for all histograms, or a 1-D array of one each."""
    array = da.asarray(value)
    if array.ndim == 0:
        array = da.broadcast_to(array, (sum(rows),))
    if array.ndim != 1:
        raise ValueError(f"{name} must be a number or a 1-D array of one per histogram")
    return _chunked_like(array[:, None], rows, name)


def fit_batch(
    counts: Any,
    means: Optional[Any] = None,
    *,
    n_components: Optional[int] = None,
    starts: int = 10,
    x0: Union[float, Any] = 0.0,
    dx: Union[float, Any] = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
    rules: str = "precise",
    fixed: Optional[Mapping[str, float]] = None,
    bounds: Optional[Mapping[str, Any]] = None,
    same_sigma: bool = False,
    sigma_groups: Optional[Sequence[int]] = None,
    background: Optional[str] = None,
    tolerance: Optional[float] = None,
    errors: bool = True,
    threads: Optional[int] = 1,
    bad_rows: str = "status",
) -> BatchResult:
    """Fit a Dask array of histograms, each chunk by ``mixfit.fit_batch``.

    Nothing is computed here: the result holds Dask arrays, computed by
    ``map_blocks`` over the chunks of histograms on whichever scheduler runs
    them (threads, processes or a ``dask.distributed`` cluster). Compute the
    fields you need together (``dask.compute(r.mean, r.status)``) so that each
    chunk is fitted once. Every row has the bits ``mixfit.fit_batch`` gives.

    Parameters
    ----------
    counts : dask.array.Array or array_like, 2-D (histograms, bins)
        Chunked along histograms; the bins are gathered into one chunk.
    means : array_like, 1-D (components,) or 2-D (histograms, components), optional
        Starting means, the same for all histograms or one row each (a Dask
        array is rechunked to match ``counts``).
    n_components, starts : int, optional
        Instead of means: each row fitted from several starts, as
        ``mixfit.fit_batch`` does.
    x0, dx : float or array_like 1-D (histograms,)
        Abscissa of bin 0 and bin width, for all histograms or each one.
    method : str or int, default "ml-scaled"
        "chi2" (1), "lsq" (2), "ml" (3) or "ml-scaled" (4).
    maxiter : int, default 500
        At most ``maxiter + 1`` accepted steps per fit.
    rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors
        The model, as for ``mixfit.fit_batch``.
    threads : int or None, default 1
        Threads per chunk. Dask already runs chunks side by side, so one
        thread each suits its schedulers; None uses every core per chunk.
    bad_rows : {"status", "raise"}, default "status"
        As for ``mixfit.fit_batch``; a message names the row by its index in
        the whole array.

    Returns
    -------
    BatchResult
        Its fields are Dask arrays with the shapes and dtypes of
        ``mixfit.fit_batch``'s, chunked along histograms like ``counts``.

    Raises
    ------
    TypeError, ValueError
        For arrays of the wrong shape and for arguments, the model among
        them, that ``mixfit.fit_batch`` refuses, here; for a row's bad
        values, when computed.
    """
    if (means is None) == (n_components is None):
        raise ValueError(
            "give either means (starting means) or n_components (several starts), not "
            + ("neither" if means is None else "both")
        )
    counts = da.asarray(counts)
    if counts.ndim != 2:
        raise ValueError(f"counts must be a 2-D array (histograms x bins), not {counts.ndim}-D")
    counts = counts.rechunk({1: -1})
    rows = counts.chunks[0]
    arrays = [counts, _scalar_rows(x0, rows, "x0"), _scalar_rows(dx, rows, "dx")]
    if means is None:
        try:
            ncomp = operator.index(n_components)
        except TypeError:
            raise TypeError(f"n_components must be an integer, not {n_components!r}") from None
    else:
        means_shape = np.shape(means)
        if len(means_shape) not in (1, 2):
            raise ValueError("means must be 1-D (the same for every histogram) or 2-D (histograms x components)")
        ncomp = means_shape[-1]
        arrays.append(_means_rows(means, rows))
    model = (rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors)
    # The arguments checked, and the fields' dtypes found, by fitting no rows.
    empty = _core.fit_batch(
        np.zeros((0, counts.shape[1])), None if means is None else np.zeros(ncomp), n_components, starts, 0.0, 1.0,
        method, maxiter, *model, threads, bad_rows, None, 0, None, None, None,
    )
    width = _packed_width(ncomp)
    packed = da.map_blocks(
        _fit_chunk,
        *arrays,
        options=(n_components, starts, method, maxiter, model, threads, bad_rows),
        chunks=(rows, (width,)),
        dtype=np.float64,
        meta=np.empty((0, 0), dtype=np.float64),
    )
    fields = {}
    column = 0
    for name, per_component in _FIELDS:
        value = packed[:, column : column + ncomp] if per_component else packed[:, column]
        fields[name] = value.astype(empty[name].dtype)
        column += ncomp if per_component else 1
    return BatchResult(**fields)
