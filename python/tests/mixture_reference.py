"""The mixture model of mixfit_fit in double precision, written out from its
definition and fitted independently: Minuit's migrad from the same start,
then Newton steps on the Hessian of the measure.

The model works in coordinates from x0: a mean enters only through its
distance from the bins, so a histogram far out on the axis keeps every
digit of that distance. Its parameters are the sigmas, the means less x0
and the areas as the measure holds them (counts, fractions, or a scale-free
set); the returned parameters are those of mixfit_fit: the means on the
caller's axis and the areas as counts, or as dx times counts for chi-square
and least squares at the bin centres.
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
    """

    def __init__(self, counts, x0, dx, method, ncomp, integrated):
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

    # The model and its first derivatives -------------------------------

    def components(self, par):
        """Each component's expected count in each bin, and its derivatives
        by sigma, mean and area (arrays of shape ncomp x nbins)."""
        n = self.ncomp
        sigma, mean, area = par[:n, None], par[n : 2 * n, None], par[2 * n :, None]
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
        if not (np.all(par[:n] > 0) and np.all(par[2 * n :] > 0)):
            return np.inf, np.zeros_like(par)
        return self.evaluate(par)

    def evaluate(self, par):
        """The measure and its gradient by their formulas alone, at any
        parameters."""
        with np.errstate(all="ignore"):
            return self._measure_and_gradient(par)

    def _measure_and_gradient(self, par):
        value, d_sigma, d_mean, d_area = self.components(par)
        m = value.sum(axis=0)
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
        grad = np.concatenate([d_sigma @ dm, d_mean @ dm, d_area @ dm])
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
        return self.components(par)[0].sum(axis=0)

    # The fit's coordinates ---------------------------------------------

    def coordinates(self, par):
        """The free coordinates of a full parameter vector: their values, the
        parameter each one moves, and the map back, par = base + basis @ theta."""
        n = self.ncomp
        npar = 3 * n
        keep = list(range(npar))
        base = np.zeros(npar)
        if self.fractions:
            keep.remove(npar - 1)
            base[npar - 1] = 1.0
        elif self.scale_free:
            held = 2 * n + int(np.argmax(par[2 * n :]))
            keep.remove(held)
            base[held] = par[held]
        basis = np.zeros((npar, len(keep)))
        for c, i in enumerate(keep):
            basis[i, c] = 1.0
            if self.fractions and i >= 2 * n:
                basis[npar - 1, c] = -1.0
        return par[keep], np.array(keep), base, basis

    def from_returned(self, sigmas, means, areas):
        """The full parameter vector of returned parameters."""
        areas = np.asarray(areas, dtype=np.float64)
        if self.fractions:
            areas = areas / areas.sum()
        return np.concatenate([sigmas, np.asarray(means, dtype=np.float64) - self.x0, areas])

    def returned(self, par):
        """The returned parameters of a full parameter vector."""
        n = self.ncomp
        area = par[2 * n :]
        if self.fractions and self.integrated:
            area = self.ytot * area / self.model(par).sum()
        elif self.fractions or self.scale_free:
            area = self.ytot * area / area.sum()
        return np.concatenate([par[:n], par[n : 2 * n] + self.x0, area])


class Fit:
    """An independent fit of a histogram from a start of returned
    parameters.

    Attributes
    ----------
    measure : float
        The measure at the minimum.
    par : ndarray
        The returned parameters there: sigmas, means, areas.
    covariance, errors : ndarray
        Covariance and standard errors of the returned parameters, from the
        observed information of the likelihoods, and from the Gauss-Newton
        curvature of chi-square and least squares, the form mixfit documents.
    hessian_errors : ndarray
        The standard errors from the whole Hessian of every measure.
    """

    def __init__(self, hist, start):
        self.hist = hist
        n = hist.ncomp
        full = hist.from_returned(start[:n], start[n : 2 * n], start[2 * n :])
        theta, self.keep, self.base, self.basis = hist.coordinates(full)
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
        sigmas and means, itself for areas."""
        n = self.hist.ncomp
        full = self.full_par(theta)
        return np.concatenate([full[:n], full[:n], np.abs(full[2 * n :])])[self.keep]

    def _migrad(self, theta):
        n = self.hist.ncomp
        minuit = Minuit(self.value, theta, grad=self.gradient)
        minuit.errordef = 0.5 if self.hist.method >= 3 else 1.0
        minuit.errors = 0.01 * self._scales(theta)
        for c, i in enumerate(self.keep):
            if i < n or i >= 2 * n:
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

    def _jacobian(self):
        """Each bin's model value by each coordinate (nbins x ncoordinates)."""
        _, d_sigma, d_mean, d_area = self.hist.components(self.full)
        return np.vstack([d_sigma, d_mean, d_area]).T @ self.basis

    def gauss_newton(self):
        """The curvature of chi-square or least squares without the model's
        second derivatives: each bin's second derivative by its model value
        (2 y^2 / m^3, or 2) on the model's first derivatives."""
        y, m = self.hist.y, self.hist.model(self.full)
        if self.hist.method == 1:
            weight = np.where(m > 0, 2.0 * y**2 / np.where(m > 0, m, 1.0) ** 3, 0.0)
        else:
            weight = np.full_like(m, 2.0)
        jac = self._jacobian()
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
        jac = self._jacobian()
        middle = 4.0 * dispersion * jac.T @ (m[:, None] * jac)
        return inverse @ middle @ inverse

    def returned_covariance(self, curvature):
        """The covariance of the returned parameters from a curvature of the
        measure in the coordinates; areas returned as ytot times a share
        also carry the Poisson variance of ytot."""
        hist = self.hist
        steps = 1e-6 * self._scales(self.theta)
        jac = np.empty((3 * hist.ncomp, len(self.theta)))
        for i, h in enumerate(steps):
            e = np.zeros_like(self.theta)
            e[i] = h
            up, down = hist.returned(self.full_par(self.theta + e)), hist.returned(self.full_par(self.theta - e))
            jac[:, i] = (up - down) / (2.0 * h)
        cov = jac @ self._coordinate_covariance(curvature) @ jac.T
        if hist.fractions or hist.scale_free:
            n = hist.ncomp
            share = self.par[2 * n :] / hist.ytot
            cov[2 * n :, 2 * n :] += hist.ytot * np.outer(share, share)
        return cov

    def measure_at(self, par):
        """The measure at returned parameters (another fit's result, whatever
        their signs)."""
        n = self.hist.ncomp
        return self.hist.evaluate(self.hist.from_returned(par[:n], par[n : 2 * n], par[2 * n :]))[0]
