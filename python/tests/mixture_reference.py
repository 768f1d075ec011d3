"""The mixture model of mixfit_fit in double precision, written out from its
definition and fitted independently: Minuit's migrad from the same start,
then Newton steps on the Hessian of the measure.

The model works in coordinates from x0: a mean enters only through its
distance from the bins, so a histogram far out on the axis keeps every
digit of that distance. Its parameters are the sigmas, the means less x0
and the areas as the measure holds them (counts, fractions, or a scale-free
set), then the background's b0 and b1 when the model has them; the
returned parameters are those of mixfit_fit: the means on the caller's axis
and the areas as counts, or as dx times counts for chi-square and least
squares at the bin centres, then b0 and b1 as fitted.

A fit may hold parameters at their starting values and let the components
of a sigma group share one sigma: the coordinates the minimiser moves are
then fewer than the parameters (Histogram.coordinates).
"""

import numpy as np
from iminuit import Minuit
from scipy.special import ndtr

DENSITY = 1.0 / np.sqrt(2.0 * np.pi)


class Histogram:
    """Counts of equally spaced bins under one of the four methods.

    Parameters
    ----------
    counts : array_like
        Count of each bin.
    x0, dx : float
        Abscissa of bin 0 (its centre) and the bin width.
    method : int
        1 chi-square, 2 least squares, 3 and 4 the likelihoods; one
        component moves 1 to 3 up by one, as mixfit does.
    ncomp : int
        Number of components.
    integrated : bool
        Each bin's probability between its edges, else the density at its
        centre.
    background : int
        Terms of a background added to every bin's expected count: 0 none,
        1 a constant b0, 2 the line b0 + b1 (x_j - x_c), x_c the middle of
        the bin centres.
    """

    def __init__(self, counts, x0, dx, method, ncomp, integrated, background=0):
        self.y = np.asarray(counts, dtype=np.float64)
        self.x0, self.dx, self.ncomp, self.integrated = float(x0), float(dx), ncomp, integrated
        self.method = method + 1 if ncomp == 1 and method < 4 else method
        self.centres = np.arange(len(self.y)) * self.dx
        self.edges = (np.arange(len(self.y) + 1) - 0.5) * self.dx
        self.ytot = self.y.sum()
        # The fractions measures: areas are shares summing to one; the
        # scaled likelihood at the centres is blind to a common scale.
        self.fractions = self.method == 3
        self.scale_free = self.method == 4 and not integrated
        if background and (self.fractions or self.scale_free):
            raise ValueError("a background needs areas on the counts' scale")
        self.nbackground = background
        # What one unit of b0 and of b1 adds to each bin.
        self.background_rows = np.array([np.ones_like(self.centres), self.centres - self.centres.mean()])[:background]

    # The model and its first derivatives -------------------------------

    def components(self, par):
        """Each component's expected count in each bin, and its derivatives
        by sigma, mean and area (arrays of shape ncomp x nbins)."""
        n = self.ncomp
        sigma, mean, area = par[:n, None], par[n : 2 * n, None], par[2 * n : 3 * n, None]
        if self.integrated:
            z = (self.edges[None, :] - mean) / sigma
            lo, hi = z[:, :-1], z[:, 1:]
            # From the smaller tails, so that no difference of two numbers
            # near 1 loses a tail's digits.
            upper = lo + hi > 0
            prob = np.where(upper, ndtr(-lo) - ndtr(-hi), ndtr(hi) - ndtr(lo))
            phi = DENSITY * np.exp(-0.5 * z * z)
            d_mean = area * (phi[:, :-1] - phi[:, 1:]) / sigma
            d_sigma = area * (lo * phi[:, :-1] - hi * phi[:, 1:]) / sigma
            return area * prob, d_sigma, d_mean, prob
        z = (self.centres[None, :] - mean) / sigma
        shape = DENSITY * np.exp(-0.5 * z * z) / sigma
        value = area * shape
        return value, value * (z * z - 1.0) / sigma, value * z / sigma, shape

    def measure_and_gradient(self, par):
        """The measure at the full parameter vector and its gradient; +inf
        where a sigma or an area is not positive, which mixfit refuses as a
        result (and where the measures at the centres are unbounded below)."""
        n = self.ncomp
        if not (np.all(par[:n] > 0) and np.all(par[2 * n : 3 * n] > 0)):
            return np.inf, np.zeros_like(par)
        f, grad = self.evaluate(par)
        # A background that leaves a bin with counts no positive expectation.
        return (f, grad) if np.isfinite(f) else (np.inf, np.zeros_like(par))

    def evaluate(self, par):
        """The measure and its gradient by their formulas alone, at any
        parameters."""
        with np.errstate(all="ignore"):
            return self._measure_and_gradient(par)

    def _measure_and_gradient(self, par):
        value, d_sigma, d_mean, d_area = self.components(par)
        m = value.sum(axis=0) + par[3 * self.ncomp :] @ self.background_rows
        y = self.y
        live = ~((y == 0) & (m == 0))
        safe_m = np.where(live, m, 1.0)
        y_ln_m = np.where(y > 0, y * np.log(np.where(y > 0, safe_m, 1.0)), 0.0)
        if self.method == 1:
            f = np.sum(np.where(live, (y - m) ** 2 / safe_m, 0.0))
            dm = np.where(live, 1.0 - (y / safe_m) ** 2, 0.0)
        elif self.method == 2:
            f = np.sum((y - m) ** 2)
            dm = -2.0 * (y - m)
        elif self.method == 4 and self.integrated:
            f = np.sum(np.where(live, m, 0.0) - y_ln_m)
            dm = np.where(live, 1.0 - y / safe_m, 0.0)
        else:
            f = -np.sum(y_ln_m)
            dm = np.where(live, -y / safe_m, 0.0)
        grad = np.concatenate([d_sigma @ dm, d_mean @ dm, d_area @ dm, self.background_rows @ dm])
        n = self.ncomp
        if self.method == 3 and self.integrated:
            mass = m.sum()
            f += self.ytot * np.log(mass)
            grad += self.ytot / mass * np.concatenate([d_sigma.sum(1), d_mean.sum(1), d_area.sum(1)])
        if self.scale_free:
            atot = par[2 * n :].sum()
            f += self.ytot * np.log(atot)
            grad[2 * n :] += self.ytot / atot
        return f, grad

    def model(self, par):
        """Expected count of every bin (the measure's model values)."""
        return self.components(par)[0].sum(axis=0) + par[3 * self.ncomp :] @ self.background_rows

    # The fit's coordinates ---------------------------------------------

    def coordinates(self, par, held=(), groups=()):
        """The free coordinates of a full parameter vector: their values, the
        first parameter each one moves, and the map back, par = base + basis
        @ theta.

        Parameters held (indices of par) stay at their values in par; the
        sigmas of the components with one group number above 0 in groups
        move as one coordinate, valued as the group's first sigma. Under
        fractions the last free area is one less the others; the scaled
        likelihood at the centres holds its largest area."""
        n = self.ncomp
        npar = len(par)
        held = set(held)
        dependent = None
        if self.fractions:
            dependent = max(i for i in range(2 * n, 3 * n) if i not in held)
        elif self.scale_free:
            held.add(2 * n + int(np.argmax(par[2 * n : 3 * n])))
        base = np.zeros(npar)
        for i in held:
            base[i] = par[i]
        if dependent is not None:
            base[dependent] = 1.0 - sum(par[i] for i in held if i >= 2 * n)
        columns = []
        for i in range(npar):
            if i in held or i == dependent:
                continue
            if i < len(groups) and groups[i] > 0 and list(groups).index(groups[i]) < i:
                first = list(groups).index(groups[i])
                next(c for c in columns if c[0] == first).append(i)
                continue
            columns.append([i])
        basis = np.zeros((npar, len(columns)))
        for c, members in enumerate(columns):
            basis[members, c] = 1.0
            if dependent is not None and 2 * n <= members[0] < 3 * n:
                basis[dependent, c] = -1.0
        keep = np.array([members[0] for members in columns])
        return par[keep], keep, base, basis

    def from_returned(self, sigmas, means, areas, background=(), held=()):
        """The full parameter vector of returned parameters. Under fractions
        a held area (an index of held) is its share of the total count, and
        the other areas share what is left."""
        areas = np.asarray(areas, dtype=np.float64)
        if self.fractions:
            fixed = np.isin(2 * self.ncomp + np.arange(self.ncomp), list(held))
            shares = areas / self.ytot
            areas = np.where(fixed, shares, areas / areas[~fixed].sum() * (1.0 - shares[fixed].sum()))
        return np.concatenate([sigmas, np.asarray(means, dtype=np.float64) - self.x0, areas,
                               np.asarray(background, dtype=np.float64)])

    def returned(self, par):
        """The returned parameters of a full parameter vector."""
        n = self.ncomp
        area = par[2 * n : 3 * n]
        if self.fractions and self.integrated:
            area = self.ytot * area / self.model(par).sum()
        elif self.fractions or self.scale_free:
            area = self.ytot * area / area.sum()
        return np.concatenate([par[:n], par[n : 2 * n] + self.x0, area, par[3 * n :]])


class Fit:
    """An independent fit of a histogram from a start of returned
    parameters (the background's terms last), holding the parameters of
    held (indices of the parameter vector) at their starting values and
    sharing one sigma within each sigma group (groups: a number per
    component, as mixfit_model.sigma_group).

    Attributes
    ----------
    measure : float
        The measure at the minimum.
    par : ndarray
        The returned parameters there: sigmas, means, areas, background.
    covariance, errors : ndarray
        Covariance and standard errors of the returned parameters, from the
        observed information of the likelihoods, and from the Gauss-Newton
        curvature of chi-square and least squares, the form mixfit documents.
    hessian_errors : ndarray
        The standard errors from the whole Hessian of every measure.
    """

    def __init__(self, hist, start, held=(), groups=()):
        self.hist, self.held = hist, tuple(held)
        n = hist.ncomp
        full = hist.from_returned(start[:n], start[n : 2 * n], start[2 * n : 3 * n], start[3 * n :], held)
        theta, self.keep, self.base, self.basis = hist.coordinates(full, held, groups)
        theta = self._migrad(theta)
        self.theta = self._newton(theta)
        self.full = self.full_par(self.theta)
        self.measure = hist.measure_and_gradient(self.full)[0]
        self.par = hist.returned(self.full)
        # The errors of the Hessian, and those of the curvature the library
        # documents for each measure: the same for the likelihoods, the
        # Gauss-Newton curvature for chi-square and least squares.
        hessian = self.hessian(self.theta)
        self.hessian_errors = np.sqrt(np.diag(self.returned_covariance(hessian)))
        if hist.method <= 2:
            hessian = self.gauss_newton()
        self.covariance = self.returned_covariance(hessian)
        self.errors = np.sqrt(np.diag(self.covariance))

    def full_par(self, theta):
        return self.base + self.basis @ theta

    def value(self, theta):
        return self.hist.measure_and_gradient(self.full_par(theta))[0]

    def gradient(self, theta):
        return self.basis.T @ self.hist.measure_and_gradient(self.full_par(theta))[1]

    def _scales(self, theta):
        """A natural size of each coordinate: its component's sigma for
        sigmas and means, itself for areas, and for the background's terms
        the size of b0 (at least one count), and of b1 over the histogram's
        half width."""
        n = self.hist.ncomp
        full = self.full_par(theta)
        nb = self.hist.nbackground
        b0 = max(abs(full[3 * n]), 1.0) if nb else 1.0
        b1 = max(abs(full[3 * n + 1]), b0 / (0.5 * len(self.hist.y) * self.hist.dx)) if nb > 1 else 1.0
        background = [b0, b1][:nb]
        return np.concatenate([full[:n], full[:n], np.abs(full[2 * n : 3 * n]), background])[self.keep]

    def _migrad(self, theta):
        n = self.hist.ncomp
        minuit = Minuit(self.value, theta, grad=self.gradient)
        minuit.errordef = 0.5 if self.hist.method >= 3 else 1.0
        minuit.errors = 0.01 * self._scales(theta)
        for c, i in enumerate(self.keep):
            if i < n or 2 * n <= i < 3 * n:
                minuit.limits[c] = (0.0, 1.0 if self.hist.fractions and i >= 2 * n else None)
        minuit.strategy = 2
        minuit.tol = 1e-6
        minuit.migrad(ncall=100000)
        return np.array(minuit.values)

    def hessian(self, theta):
        """Central differences of the analytic gradient, symmetrised."""
        step = 1e-5 * self._scales(theta)
        columns = []
        for i, h in enumerate(step):
            e = np.zeros_like(theta)
            e[i] = h
            columns.append((self.gradient(theta + e) - self.gradient(theta - e)) / (2.0 * h))
        hess = np.array(columns)
        return 0.5 * (hess + hess.T)

    def _newton(self, theta):
        """Newton steps, each halved until it lowers the measure, until none
        does."""
        best = self.value(theta)
        for _ in range(50):
            try:
                step = np.linalg.solve(self.hessian(theta), -self.gradient(theta))
            except np.linalg.LinAlgError:  # a flat direction: no Newton step
                return theta
            for _ in range(30):
                trial = theta + step
                f = self.value(trial)
                if f < best:
                    break
                step = 0.5 * step
            else:
                return theta
            theta, best = trial, f
        return theta

    def jacobian(self):
        """Each bin's model value by each coordinate (nbins x ncoordinates)."""
        _, d_sigma, d_mean, d_area = self.hist.components(self.full)
        return np.vstack([d_sigma, d_mean, d_area, self.hist.background_rows]).T @ self.basis

    def gauss_newton(self):
        """The curvature of chi-square or least squares without the model's
        second derivatives: each bin's second derivative by its model value
        (2 y^2 / m^3, or 2) on the model's first derivatives."""
        y, m = self.hist.y, self.hist.model(self.full)
        if self.hist.method == 1:
            weight = np.where(m > 0, 2.0 * y**2 / np.where(m > 0, m, 1.0) ** 3, 0.0)
        else:
            weight = np.full_like(m, 2.0)
        jac = self.jacobian()
        return jac.T @ (weight[:, None] * jac)

    def _coordinate_covariance(self, curvature):
        """The covariance of the coordinates that each measure implies for a
        histogram of Poisson counts, from a curvature of its measure: its
        inverse for the likelihoods, twice that for chi-square, and for least
        squares the sandwich with each count's variance its model value times
        the dispersion chi2 / dof."""
        inverse = np.linalg.inv(curvature)
        method = self.hist.method
        if method >= 3:
            return inverse
        if method == 1:
            return 2.0 * inverse
        y, m = self.hist.y, self.hist.model(self.full)
        chi2 = np.sum(np.where(m > 0, (y - m) ** 2 / np.where(m > 0, m, 1.0), 0.0))
        dispersion = chi2 / (len(y) - len(self.theta))
        jac = self.jacobian()
        middle = 4.0 * dispersion * jac.T @ (m[:, None] * jac)
        return inverse @ middle @ inverse

    def returned_covariance(self, curvature):
        """The covariance of the returned parameters from a curvature of the
        measure in the coordinates; areas returned as ytot times a share
        also carry the Poisson variance of ytot."""
        hist = self.hist
        steps = 1e-6 * self._scales(self.theta)
        jac = np.empty((len(self.full), len(self.theta)))
        for i, h in enumerate(steps):
            e = np.zeros_like(self.theta)
            e[i] = h
            up, down = hist.returned(self.full_par(self.theta + e)), hist.returned(self.full_par(self.theta - e))
            jac[:, i] = (up - down) / (2.0 * h)
        cov = jac @ self._coordinate_covariance(curvature) @ jac.T
        if hist.fractions or hist.scale_free:
            n = hist.ncomp
            share = self.par[2 * n : 3 * n] / hist.ytot
            cov[2 * n : 3 * n, 2 * n : 3 * n] += hist.ytot * np.outer(share, share)
        return cov

    def measure_at(self, par):
        """The measure at returned parameters (another fit's result, whatever
        their signs)."""
        n = self.hist.ncomp
        full = self.hist.from_returned(par[:n], par[n : 2 * n], par[2 * n : 3 * n], par[3 * n :], self.held)
        return self.hist.evaluate(full)[0]
