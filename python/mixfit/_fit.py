"""One histogram: a fit from given means or from several starts, the choice
of the number of components, and the starting means picked from the data.

Each function passes its arguments on to the compiled module by position,
which checks and converts them."""

from __future__ import annotations

from typing import Mapping, Optional, Sequence, Tuple, Union

from numpy.typing import ArrayLike, NDArray

from . import _core
from ._bins import one_histogram, warn_if_not_counts
from ._core import Choice, Result
from ._histogram import Histogram


def fit(
    counts: Union[ArrayLike, Histogram],
    means: Optional[ArrayLike] = None,
    *,
    edges: Optional[ArrayLike] = None,
    n_components: Optional[int] = None,
    starts: int = 10,
    x0: Optional[float] = None,
    dx: Optional[float] = None,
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
    underflow: Optional[float] = None,
    overflow: Optional[float] = None,
    variances: Optional[ArrayLike] = None,
) -> Result:
    """Fit a mixture of normal curves to one histogram.

    The bins come as a ``Histogram``, ``fit(h, n_components=2)``; as
    counts and the edges ``numpy.histogram`` returns,
    ``fit(*np.histogram(v, bins=40), n_components=2)`` or
    ``fit(counts, edges=edges, ...)``; or as counts with ``x0`` and ``dx``.

    Parameters
    ----------
    counts : array_like, 1-D, or Histogram
        The count of each bin, 1 to 1,048,576 bins (100 under the classic
        rules); any real dtype, taken in
        float64 (float32 under the classic rules; the array passed in is
        copied, never modified). Counts must be finite and not negative.
        A Histogram gives its counts and bins (then give no edges, x0 or
        dx).
    means : array_like, 1-D, optional
        One starting mean per component, 1 to 32 of them (10 under the
        classic rules): one fit from them.
        One more value than counts are the bin edges instead, as
        ``fit(*np.histogram(v), ...)`` passes them (N means need 3 N + 1
        bins, so means are never that many).
    edges : array_like, 1-D, optional
        The bin edges, one more than counts, equally spaced, as
        ``numpy.histogram`` returns them; they set x0 and dx.
    n_components : int, optional
        Instead of means: the number of components, fitted from several
        starts (means picked from the histogram, quantiles, wider maxima, a
        few rounds of EM, EM from spread seeds with a fixed seed, one fewer
        with a component added on the counts it leaves unexplained or one
        split in two); the best usable
        fit is returned. Needs at least 3 n_components + 1 bins.
    starts : int, default 10
        With n_components: the most starts tried.
    x0 : float, default 0.0
        Without edges: the centre of bin 0 (not its lower edge, which the
        tool's ``--x0`` gives), where the model of bin 0 is evaluated.
    dx : float, default 1.0
        Without edges: the bin width, positive; bin j sits at
        ``x0 + j * dx``.
    method : str or int, default "ml-scaled"
        The fit measure: "chi2" (1), "lsq" (2), "ml" (3) or "ml-scaled" (4).
    maxiter : int, default 500
        At most ``maxiter + 1`` accepted steps; negative: the starting
        estimates.
    rules : {"precise", "classic"}, default "precise"
        "precise": double precision, each bin's expected count the
        probability between its edges, means that move in steps of their
        sigma. "classic": the library's original rules, bit for bit:
        single precision, the density at each bin's centre, means that move
        in parts of themselves.
    fixed : dict of str to float, optional
        Parameters held at a value while the others are fitted: "sigma",
        "mean" or "area" for every component's, "sigma2", "mean1", ... for
        one component's (numbered from 1 in the order of the starting
        means), "b0" and "b1" for the background's terms. Areas in the
        units of ``Result.area``, except under "ml", where a held area is
        the component's share of the total count.
    bounds : dict of str to (float or None, float or None), optional
        Limits a parameter is fitted within, ``{"mean1": (660.0, 664.0),
        "sigma": (0.5, None)}``: the lower and the upper, None for no limit
        on that side; named as for ``fixed`` ("sigma" bounds every
        component's sigma). The start must lie within them. A parameter
        that ends on a bound is named in ``Result.at_bound``, and its
        standard error is the one with it held there. Precise rules only.
    same_sigma : bool, default False
        One sigma for every component.
    sigma_groups : sequence of int, optional
        A group number per component, 0 to 10: the components with the same
        number above 0 share one sigma; 0 keeps a sigma of its own.
    background : {None, "constant", "linear"}, default None
        A background under the components: b0 counts in every bin, or
        ``b0 + b1 (x - xc)`` counts in the bin at x, xc the histogram's
        centre. Not under "ml", whose areas are shares of the total.
    tolerance : float, optional
        None: stop once the fit has converged, when its estimated distance
        to the minimum (``Result.edm``) is below 1e-8 units of the measure
        (under the precise rules; the classic rules end as they always have).
        Given, the fit ends as it did before that stop: 0 once no step lowers
        the measure (the classic ending), above 0 after two steps in a row
        that each lower it by less than ``tolerance * |measure|``.
    errors : bool, default True
        Compute standard errors and the covariance; False leaves them NaN
        and saves their time.
    underflow, overflow : float, optional
        The counts below the first bin and above the last, when known
        (either given, the other is 0; ``Histogram.from_samples`` knows
        them): under the precise rules the model's tails beyond the edges
        are fitted against them. None (the default): nothing is known
        there, the mass outside is free, and a component whose mean lies
        beyond the bins ends with status 14.
    variances : array_like, 1-D, optional
        The variance of each count, as for weighted entries the sum of
        their squared weights (a Histogram brings its own): the fit weighs
        each bin by it, and the standard errors follow from it. None: the
        counts are Poisson counts. Precise rules only. Counts that are not
        whole numbers fitted without variances by any method but "lsq"
        draw a ``CountsWarning``: the errors then assume counts.

    Returns
    -------
    Result
        The fitted components and what happened. A fit that runs but does
        not succeed is no exception: see ``Result.status`` and ``Result.ok``.

    Raises
    ------
    TypeError
        For an argument of the wrong type; the message names it.
    ValueError
        For values the library cannot fit, and for a model it cannot fit
        (a parameter held at a sigma or area not above 0, a background under
        "ml", ...); the message names the argument.
    """
    counts, means, x0, dx, known = one_histogram(counts, means, edges, x0, dx, underflow, overflow, variances)
    result = _core.fit(
        counts, means, n_components, starts, x0, dx, method, maxiter,
        rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors, *known,
    )
    warn_if_not_counts(result.counts, known[-1], result.method)
    return result


def choose(
    counts: Union[ArrayLike, Histogram],
    edges: Optional[ArrayLike] = None,
    *,
    min_components: int = 1,
    max_components: int = 6,
    starts: int = 10,
    x0: Optional[float] = None,
    dx: Optional[float] = None,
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
    underflow: Optional[float] = None,
    overflow: Optional[float] = None,
    variances: Optional[ArrayLike] = None,
) -> Choice:
    """Choose the number of components by BIC, each fitted from several starts.

    Every N from ``min_components`` to ``max_components`` (lowered to what
    the bins allow: 3N + 1 bins for N components) is fitted as
    ``fit(counts, n_components=N)`` does; the N with the lowest
    BIC = -2 loglik + p ln(total count) among usable fits is chosen, p the
    fit's free parameters, ties to the smaller N. An N counts only when
    its fit is usable: none of its components unresolved (a sigma below a
    quarter bin) or outside the histogram; ``table["status"]`` says why an
    N was left out.

    Parameters
    ----------
    counts : array_like, 1-D, or Histogram
        The histogram, as for ``fit``.
    edges : array_like, 1-D, optional
        The bin edges, as for ``fit``: ``choose(*np.histogram(v))`` works.
    min_components, max_components : int, default 1 and 6
        The range of N tried.
    starts : int, default 10
        Most starts per N.
    x0, dx, method, maxiter, rules, same_sigma, background, tolerance, errors, underflow, overflow, variances
        As for ``fit``.
    fixed, bounds : dict, optional
        As for ``fit``; what they name must be components that
        ``min_components`` has.
    sigma_groups : sequence of int, optional
        A group per component of ``max_components``; fewer components read
        the first of them.

    Returns
    -------
    Choice
        ``chosen`` (0 when no N gave a usable fit), ``table`` (a dict of
        arrays ``n``, ``status``, ``loglik``, ``bic``, ``aic``, ``tried``,
        ``succeeded``, ``usable``, one entry per N) and ``fit``, the chosen
        N's Result.

    Raises
    ------
    TypeError, ValueError
        As for ``fit``.
    """
    counts, _, x0, dx, known = one_histogram(counts, None, edges, x0, dx, underflow, overflow, variances)
    choice = _core.choose(
        counts, min_components, max_components, starts, x0, dx, method, maxiter,
        rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors, *known,
    )
    warn_if_not_counts(choice.fit.counts, known[-1], choice.fit.method)
    return choice


def pick_means(
    counts: Union[ArrayLike, Histogram],
    n_components: int,
    *,
    edges: Optional[ArrayLike] = None,
    x0: Optional[float] = None,
    dx: Optional[float] = None,
) -> NDArray:
    """Starting means picked from a histogram, as ``fit(..., n_components=N)`` first tries them.

    The centres of the N highest well-separated maxima of the lightly
    smoothed histogram or, when it has fewer, the abscissae that split the
    counts into N equal parts at their middles.

    Parameters
    ----------
    counts : array_like, 1-D, or Histogram
    n_components : int
    edges : array_like, 1-D, optional
    x0, dx : float
        As for ``fit``.

    Returns
    -------
    numpy.ndarray of float64, ascending
    """
    counts, _, x0, dx, _ = one_histogram(counts, None, edges, x0, dx)
    return _core.pick_means(counts, n_components, x0, dx)
