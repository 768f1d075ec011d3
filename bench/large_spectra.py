#!/usr/bin/python3
"""Large spectra against an independent minimiser.

Simulates (seeded) spectra of 4,096 and 65,536 channels with ten peaks
over a linear background (the most components the double path fits
today), fits each with
mixfit_fit_histogram on the precise rules (through build/bench/spectrum_json),
then minimises the same model, written here in numpy from its equations,
with iminuit's MIGRAD from mixfit's result and from the true parameters, and
prints how far mixfit's minimum is above the lowest one found.

The model: bin j from e_j to e_{j+1}, centre c_j, x_c the histogram's centre;
  m_j = sum_k A_k (Phi((e_{j+1} - mu_k)/s_k) - Phi((e_j - mu_k)/s_k)) + b0 + b1 (c_j - x_c)
  F   = sum_j (m_j - y_j ln m_j)           (the extended Poisson likelihood)

Usage: bench/large_spectra.py [BUILD_DIR]   (default: build)
"""
import json
import subprocess
import sys

import numpy as np
from iminuit import Minuit
from scipy.special import ndtr

CASES = [
    # name, channels, peaks, sigma range, area range, b0, b1 per channel
    ("4,096 channels, 10 peaks", 4096, 10, (3.0, 8.0), (500.0, 20000.0), 20.0, 0.002),
    ("65,536 channels, 10 peaks", 65536, 10, (5.0, 30.0), (2000.0, 50000.0), 5.0, 0.00005),
]


def simulate(rng, nbins, npeaks, sigma_range, area_range, b0, b1):
    edges = np.arange(nbins + 1, dtype=float)
    means = np.sort(rng.uniform(0.05 * nbins, 0.95 * nbins, npeaks))
    # Peaks apart by several sigmas, as a spectrum's lines are.
    while np.min(np.diff(means)) < 6 * sigma_range[1]:
        means = np.sort(rng.uniform(0.05 * nbins, 0.95 * nbins, npeaks))
    sigmas = rng.uniform(*sigma_range, npeaks)
    areas = rng.uniform(*area_range, npeaks)
    truth = np.concatenate([sigmas, means, areas, [b0, b1]])
    counts = rng.poisson(expected(truth, edges, npeaks)).astype(float)
    return edges, counts, truth


def bin_probabilities(a, b):
    # Either tail by its own survival function, so that no far bin loses its digits.
    return np.where(a > 0, ndtr(-a) - ndtr(-b), ndtr(b) - ndtr(a))


def expected(theta, edges, n, grad=False):
    s, mu, area = theta[:n], theta[n:2 * n], theta[2 * n:3 * n]
    b0, b1 = theta[3 * n], theta[3 * n + 1]
    lo = (edges[:-1, None] - mu) / s
    hi = (edges[1:, None] - mu) / s
    p = bin_probabilities(lo, hi)
    centre = 0.5 * (edges[:-1] + edges[1:])
    xc = 0.5 * (edges[0] + edges[-1])
    m = p @ area + b0 + b1 * (centre - xc)
    if not grad:
        return m
    phi_lo = np.exp(-0.5 * lo * lo) / np.sqrt(2 * np.pi)
    phi_hi = np.exp(-0.5 * hi * hi) / np.sqrt(2 * np.pi)
    d_mu = area * (phi_lo - phi_hi) / s
    d_s = area * (lo * phi_lo - hi * phi_hi) / s
    return m, d_s, d_mu, p, centre - xc


def measure(theta, edges, y, n):
    m = expected(theta, edges, n)
    if np.any(m <= 0):
        return np.inf
    return float(np.sum(m - y * np.log(m)))


def measure_gradient(theta, edges, y, n):
    m, d_s, d_mu, p, dx_c = expected(theta, edges, n, grad=True)
    r = 1.0 - y / m
    return np.concatenate([r @ d_s, r @ d_mu, r @ p, [r.sum(), r @ dx_c]])


def minimise(start, edges, y, n):
    f = lambda t: measure(t, edges, y, n)
    g = lambda t: measure_gradient(t, edges, y, n)
    m = Minuit(f, np.array(start, dtype=float), grad=g)
    m.errordef = Minuit.LIKELIHOOD
    m.strategy = 1
    m.limits = [(1e-3, None)] * n + [(None, None)] * n + [(0, None)] * n + [(None, None)] * 2
    m.migrad(ncall=200000)
    m.migrad(ncall=200000)  # once more from where it stopped: Minuit's own refinement
    return m.fval, m.valid


def fit_with_mixfit(build, edges, counts, start_means):
    text = f"{len(counts)} {len(start_means)} {edges[0]!r} {edges[1] - edges[0]!r}\n"
    text += " ".join(repr(c) for c in counts) + "\n" + " ".join(repr(m) for m in start_means) + "\n"
    out = subprocess.run([f"{build}/bench/spectrum_json"], input=text, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rng = np.random.default_rng(20270103)
    print("| spectrum | mixfit status | mixfit F | lowest F found (iminuit) | mixfit above it |")
    print("|---|---|---|---|---|")
    for name, nbins, npeaks, sigma_range, area_range, b0, b1 in CASES:
        edges, counts, truth = simulate(rng, nbins, npeaks, sigma_range, area_range, b0, b1)
        n = npeaks
        start_means = truth[n:2 * n] + rng.normal(0.0, 0.5, n) * truth[:n]
        fit = fit_with_mixfit(build, edges, counts, start_means)
        ours = measure(np.array(fit["values"]), edges, counts, n)
        found = [minimise(fit["values"], edges, counts, n), minimise(truth, edges, counts, n)]
        lowest = min(f for f, _ in found)
        print(f"| {name} | {fit['status']} | {ours:.6f} | {lowest:.6f} | {ours - lowest:.2e} |", flush=True)
        # The measure mixfit reports is the same function of its parameters.
        assert abs(fit["measure"] - ours) <= 1e-9 * abs(ours) + 1e-6, (fit["measure"], ours)


if __name__ == "__main__":
    main()
