"""Histogram: equal bins as the library fits them, from counts and edges or
from raw measurements binned by the library's rules."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, fields
from typing import Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _core


@dataclass(frozen=True, init=False, eq=False)
class Histogram:
    """Equal bins: their counts and where they lie.

    Make one from counts and bin edges, ``Histogram(counts, edges)``, from
    what ``numpy.histogram`` returns, ``Histogram.from_numpy(...)``, or from
    raw measurements, ``Histogram.from_samples(values)``. Fit it with
    ``fit(h, ...)``; ``choose``, ``pick_means`` and ``fit_batch`` take it too.

    A Histogram pickles, and two compare equal when every field has the same
    bits.

    Attributes
    ----------
    counts : numpy.ndarray of float64
        The count of each bin, 1 to 1,048,576 bins (read-only; the classic
        rules fit 100 at most), within float32's
        range so that both rules fit them.
    x0 : float
        The centre of bin 0, where the library evaluates its model.
    dx : float
        The bin width.
    lo, hi : float
        The lower edge of the first bin and the upper edge of the last.
    inside, outside : int or None
        From measurements: how many were binned, and how many lay outside
        ``(lo, hi)`` and were left out; None when counts were given.
    underflow, overflow : float or None
        The counts below ``lo`` and above ``hi``, which the precise rules
        fit as two more observed regions; None when unknown. From
        measurements: those outside a given range, 0 when the range is the
        data's own (the far outliers the default range leaves out are no
        part of the fit).
    step : float or None
        From measurements: their recording step, when every value lies a
        whole number of steps from the smallest (whole units, 0.1, 0.25,
        ...); None when they have none or counts were given.
    variances : numpy.ndarray of float64 or None
        The variance of each bin's count (read-only): from weighted
        measurements the sum of the squared weights in the bin; None for
        counts, each its own variance (as when every weight is 0 or 1).
        The precise rules fit by them.
    centers : numpy.ndarray of float64
        The centre of every bin, ``x0 + j * dx``.
    """

    counts: np.ndarray
    x0: float
    dx: float
    lo: float
    hi: float
    inside: Optional[int]
    outside: Optional[int]
    underflow: Optional[float]
    overflow: Optional[float]
    step: Optional[float]
    variances: Optional[np.ndarray]

    def __init__(
        self,
        counts: ArrayLike,
        edges: ArrayLike,
        underflow: Optional[float] = None,
        overflow: Optional[float] = None,
        *,
        variances: Optional[ArrayLike] = None,
    ):
        """Counts between bin edges.

        Parameters
        ----------
        counts : array_like, 1-D
            1 to 1,048,576 counts, finite, not negative and within float32's
            range.
        edges : array_like, 1-D
            One more edge than counts, finite, increasing and equally spaced
            (each step within 1 % of the mean step), as ``numpy.histogram``
            gives them.
        underflow, overflow : float, optional
            The counts below the first edge and above the last, when known
            (either given, the other is 0); None: unknown.
        variances : array_like, 1-D, optional
            The variance of each count, as for weighted entries the sum of
            their squared weights: finite, not negative, and above 0 where
            the count is. None: the counts are counts, each its own
            variance.

        Raises
        ------
        TypeError
            For arrays that do not hold real numbers.
        ValueError
            For counts or edges the library cannot take, or bins that do not
            fit float32, in which the classic rules fit.
        """
        values = list(_core.histogram_from_edges(counts, edges, variances))
        if underflow is not None or overflow is not None:
            values[7:9] = [_count(underflow, "underflow"), _count(overflow, "overflow")]
        self._fill(tuple(values))

    @classmethod
    def from_numpy(
        cls, histogram: Tuple[ArrayLike, ArrayLike], *, variances: Optional[ArrayLike] = None
    ) -> "Histogram":
        """The histogram ``numpy.histogram`` returned, as ``(counts, edges)``.

        ``Histogram.from_numpy(np.histogram(values, bins=40))`` is
        ``Histogram(*np.histogram(values, bins=40))``. For weighted values,
        ``variances=np.histogram(values, bins=edges, weights=w**2)[0]``
        gives the sums of the squared weights.

        Raises
        ------
        TypeError, ValueError
            As ``Histogram(counts, edges)`` does, and for a histogram that is
            not a pair.
        """
        try:
            counts, edges = histogram
        except (TypeError, ValueError) as unpacking:  # TypeError: not iterable; ValueError: not two
            raise type(unpacking)(
                f"histogram must be the pair (counts, edges) that numpy.histogram returns, not {histogram!r}"
            ) from None
        return cls(counts, edges, variances=variances)

    @classmethod
    def from_samples(
        cls,
        values: ArrayLike,
        bins: Union[int, str, ArrayLike, None] = None,
        range: Optional[Tuple[float, float]] = None,
        *,
        weights: Optional[ArrayLike] = None,
        n_components: int = 1,
    ) -> "Histogram":
        """Bin raw measurements into equal bins by the library's rules.

        Bin j covers ``lo + j dx`` to ``lo + (j + 1) dx``, closed below and
        open above, except the last, which holds ``hi`` too (as
        ``numpy.histogram`` bins).

        Parameters
        ----------
        values : array_like
            The measurements, all finite; any shape, taken flat.
        bins : int, "auto" or array_like, optional
            The number of bins, 1 to 1,048,576 (the classic rules fit 100 at
            most); or None or "auto" for the library's
            rule, made for the Poisson likelihoods that fit by default: 100
            bins (a likelihood loses nothing on sparse bins, while coarse
            ones hide a narrow component). Values with a recording step
            (``step``: whole units, 0.1, ...) get bins a whole number of
            steps wide, edges halfway between possible values. Or the bin
            edges, equally spaced as for ``Histogram(counts, edges)``, which
            set the range too. Bins given that hold different numbers of
            the possible values of stepped data (a comb) draw a
            ``UserWarning`` naming a number of bins that would not.
        range : (float, float), optional
            ``(lo, hi)``, finite, ``lo < hi``, ``hi - lo`` within the largest
            double (as the values' span must be when no range is given). By
            default the smallest to the largest value, except far outliers: at either end, at most 1 % of
            the values that lie beyond a gap wider than twice the
            interquartile range are left out. Values outside are counted in
            ``outside``, not binned.
        weights : array_like, optional
            One weight per value, finite, not negative and below 1e154,
            which the value's bin counts in place of 1 (as for
            ``numpy.histogram``); the sums of their squares in each bin are
            the counts' ``variances``. The range and the default bins are
            those of the values alone.
        n_components : int, default 1
            The components the histogram is meant for: the default bins leave
            room for them.

        Returns
        -------
        Histogram
            With ``inside`` and ``outside``, the numbers of measurements
            binned and left out, and with weights their ``variances``.

        Raises
        ------
        TypeError
            For arguments of the wrong type.
        ValueError
            For values, bins, ranges or weights the library cannot bin, or
            bins beyond float32, in which the classic rules fit.
        """
        values, comb_free = _core.bin_samples(values, bins, range, weights, n_components)
        histogram = cls.__new__(cls)
        histogram._fill(values)
        if comb_free is not None:
            remedy = f"; bins={comb_free} would not" if comb_free else ""
            warnings.warn(
                f"the values are recorded in steps of {histogram.step:g}, and these bins hold different "
                f"numbers of the possible values, a comb that can show as narrow components{remedy}",
                UserWarning,
                stacklevel=2,
            )
        return histogram

    def _fill(self, values):
        # A pickle from before the counts outside or the variances has none
        # of them: unknown.
        values = tuple(values) + (None,) * (len(fields(self)) - len(values))
        for field, value in zip(fields(self), values):
            if isinstance(value, np.ndarray):
                value.setflags(write=False)
            object.__setattr__(self, field.name, value)

    def __reduce__(self):
        # Rebuilt through _fill, so that the counts come back read-only.
        return _restored, (tuple(getattr(self, f.name) for f in fields(self)),)

    @property
    def centers(self) -> np.ndarray:
        return self.x0 + self.dx * np.arange(len(self.counts))

    def __eq__(self, other):
        if not isinstance(other, Histogram):
            return NotImplemented
        arrays = ("counts", "variances")
        return all(_same_bits(getattr(self, name), getattr(other, name)) for name in arrays) and all(
            getattr(self, f.name) == getattr(other, f.name) for f in fields(self) if f.name not in arrays
        )

    __hash__ = None

    def __repr__(self):
        return (
            f"mixfit.Histogram({len(self.counts)} bins, x0={self.x0:g}, dx={self.dx:g}, lo={self.lo:g}, "
            f"hi={self.hi:g}, total={float(self.counts.sum(dtype=np.float64)):g}, "
            f"inside={self.inside}, outside={self.outside}, underflow={self.underflow}, overflow={self.overflow}, "
            f"step={self.step}, variances={'None' if self.variances is None else 'given'})"
        )


def _restored(values) -> Histogram:
    """A pickled Histogram, made again from its fields."""
    histogram = Histogram.__new__(Histogram)
    histogram._fill(values)
    return histogram


def _same_bits(a: Optional[np.ndarray], b: Optional[np.ndarray]) -> bool:
    """Whether two arrays of float64 (or None) hold the same bits."""
    if a is None or b is None:
        return a is b
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def _count(value: Optional[float], name: str) -> float:
    """A count outside the bins: 0 for None, else a finite number not below 0."""
    if value is None:
        return 0.0
    count = float(value)
    if not (np.isfinite(count) and count >= 0.0):
        raise ValueError(f"{name} must be a finite count, 0 or more, not {value!r}")
    return count
