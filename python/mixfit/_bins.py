"""Where a fit's bins come from: counts with x0 and dx, counts with the edges
numpy gives, or a Histogram, which brings its own."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from ._histogram import Histogram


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
) -> Tuple[ArrayLike, Optional[ArrayLike], float, float, Tuple[Optional[float], Optional[float], Optional[float]]]:
    """The counts, the means, x0 (the centre of bin 0) and dx a fit takes,
    and what is known beyond the counts: those below and above the bins and
    the values' recording step (each None: unknown)."""
    if isinstance(counts, Histogram):
        if edges is not None or x0 is not None or dx is not None:
            raise TypeError("a Histogram brings its bins: give no edges, x0 or dx with it")
        if underflow is not None or overflow is not None:
            raise TypeError("a Histogram brings its underflow and overflow: give neither with it")
        return counts.counts, means, counts.x0, counts.dx, (counts.underflow, counts.overflow, counts.step)
    if edges is None and means is not None and _looks_like_edges(counts, means):
        edges, means = means, None
    if edges is not None:
        if x0 is not None or dx is not None:
            raise TypeError("edges give x0 and dx: give either edges or x0 and dx")
        bins = Histogram(counts, edges)
        return counts, means, bins.x0, bins.dx, (underflow, overflow, None)
    return counts, means, 0.0 if x0 is None else x0, 1.0 if dx is None else dx, (underflow, overflow, None)


def _outside(value: Optional[float]) -> float:
    return np.nan if value is None else value


def many_histograms(counts, x0, dx):
    """fit_batch's counts, x0, dx and the counts below and above the bins
    (None, or one per row with NaN for unknown): a sequence of Histograms of
    as many bins stacks into rows, each with its own x0, dx and counts
    outside."""
    if isinstance(counts, Histogram):
        counts = [counts]
    if isinstance(counts, (list, tuple)) and counts and all(isinstance(h, Histogram) for h in counts):
        if x0 is not None or dx is not None:
            raise TypeError("Histograms bring their bins: give no x0 or dx with them")
        sizes = {len(h.counts) for h in counts}
        if len(sizes) != 1:
            raise ValueError(f"the Histograms must have as many bins each to fit as rows, not {sorted(sizes)}")
        known = any(h.underflow is not None or h.overflow is not None for h in counts)
        below = np.array([_outside(h.underflow) for h in counts]) if known else None
        above = np.array([_outside(h.overflow) for h in counts]) if known else None
        return (np.stack([h.counts for h in counts]), np.array([h.x0 for h in counts]),
                np.array([h.dx for h in counts]), below, above)
    return counts, 0.0 if x0 is None else x0, 1.0 if dx is None else dx, None, None
