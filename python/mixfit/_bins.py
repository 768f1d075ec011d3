"""Where a fit's bins come from: counts with x0 and dx, counts with the edges
numpy gives, or a Histogram, which brings its own; and the warning for
counts that are no counts."""

from __future__ import annotations

import warnings
from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from ._histogram import Histogram


class CountsWarning(UserWarning):
    """Counts that are not whole numbers fitted with no variances by a
    measure that takes each bin's variance for its count (every one but
    "lsq"): the standard errors then assume they are counts, which a
    ``density=True`` histogram or one of weighted entries is not."""


def warn_if_not_counts(counts: np.ndarray, variances: Optional[ArrayLike], method_in_force: str) -> None:
    """Warns (CountsWarning, at the caller's caller) as the command-line
    tool does: counts that are not whole numbers, no variances, and a
    measure other than least squares, whose errors do not read the counts
    as counts."""
    if variances is not None or method_in_force == "lsq":
        return
    if np.array_equal(counts, np.floor(counts)):
        return
    warnings.warn(
        "counts are not whole numbers and no variances were given: the errors assume counts",
        CountsWarning,
        stacklevel=3,
    )


def _looks_like_edges(counts: ArrayLike, means: ArrayLike) -> bool:
    # N means need 3 N + 1 bins, so one more value than counts can only be
    # edges: fit(*np.histogram(v), ...) passes them where the means go.
    try:
        shape, given = np.shape(counts), np.shape(means)
    except ValueError:  # ragged: the library names the argument
        return False
    return len(shape) == 1 and len(given) == 1 and given[0] == shape[0] + 1


def one_histogram(
    counts,
    means,
    edges: Optional[ArrayLike],
    x0: Optional[float],
    dx: Optional[float],
    underflow: Optional[float] = None,
    overflow: Optional[float] = None,
    variances: Optional[ArrayLike] = None,
) -> Tuple[ArrayLike, Optional[ArrayLike], float, float, tuple]:
    """The counts, the means, x0 (the centre of bin 0) and dx a fit takes,
    and what is known beyond the counts: those below and above the bins, the
    values' recording step and the counts' variances (each None: unknown)."""
    if isinstance(counts, Histogram):
        if edges is not None or x0 is not None or dx is not None:
            raise TypeError("a Histogram brings its bins: give no edges, x0 or dx with it")
        if underflow is not None or overflow is not None or variances is not None:
            raise TypeError("a Histogram brings its underflow, overflow and variances: give none of them with it")
        known = (counts.underflow, counts.overflow, counts.step, counts.variances)
        return counts.counts, means, counts.x0, counts.dx, known
    if edges is None and means is not None and _looks_like_edges(counts, means):
        edges, means = means, None
    if edges is not None:
        if x0 is not None or dx is not None:
            raise TypeError("edges give x0 and dx: give either edges or x0 and dx")
        bins = Histogram(counts, edges)
        return counts, means, bins.x0, bins.dx, (underflow, overflow, None, variances)
    x0, dx = 0.0 if x0 is None else x0, 1.0 if dx is None else dx
    return counts, means, x0, dx, (underflow, overflow, None, variances)


def _outside(value: Optional[float]) -> float:
    return np.nan if value is None else value


def _stacked_variances(histograms) -> Optional[np.ndarray]:
    """The Histograms' variances as rows, None when none has them."""
    given = [h.variances is not None for h in histograms]
    if not any(given):
        return None
    if not all(given):
        raise ValueError("the Histograms must all have variances or none, to fit as rows by one measure")
    return np.stack([h.variances for h in histograms])


def many_histograms(counts, x0, dx, variances=None):
    """fit_batch's counts, x0, dx, the counts below and above the bins
    (None, or one per row with NaN for unknown) and the counts' variances
    (None, or a row per histogram): a sequence of Histograms of as many bins
    stacks into rows, each with its own x0, dx, counts outside and
    variances."""
    if isinstance(counts, Histogram):
        counts = [counts]
    if isinstance(counts, (list, tuple)) and counts and all(isinstance(h, Histogram) for h in counts):
        if x0 is not None or dx is not None or variances is not None:
            raise TypeError("Histograms bring their bins and variances: give no x0, dx or variances with them")
        sizes = {len(h.counts) for h in counts}
        if len(sizes) != 1:
            raise ValueError(f"the Histograms must have as many bins each to fit as rows, not {sorted(sizes)}")
        known = any(h.underflow is not None or h.overflow is not None for h in counts)
        below = np.array([_outside(h.underflow) for h in counts]) if known else None
        above = np.array([_outside(h.overflow) for h in counts]) if known else None
        return (np.stack([h.counts for h in counts]), np.array([h.x0 for h in counts]),
                np.array([h.dx for h in counts]), below, above, _stacked_variances(counts))
    return counts, 0.0 if x0 is None else x0, 1.0 if dx is None else dx, None, None, variances
