#!/usr/bin/python3
"""The tool's defaults on real data: ten multimodal sets of raw measurements
from R (bench/real_data.R), each fitted with `mixfit FILE --samples
--components auto --format json`, checked against an unbinned EM choice by
BIC (R's mclust) and, at 2 and 3 components, against an independent
minimiser of the same binned likelihood from many random starts.

    bench/real_data.py [--tool build/mixfit] [--reference-tool OTHER] [--starts 200]

Needs Rscript with MASS and mclust, and scipy. On Debian:

    apt-get install -y -o DPkg::Lock::Timeout=600 r-base-core r-cran-mass r-cran-mclust python3-scipy

These are the benchmark's own needs, not the tests'. For each set it
prints: the values, the chosen N and mclust's, the exit status, whether a
mean lies outside the data's range, the counts' sum against the values
(in units of its standard error, sqrt(values) under the Poisson measure),
whether a chosen component is unresolved (sigma below a quarter bin or half
the recording step), and at N = 2 and 3 the tool's log-likelihood less the
best the minimiser found (negative: the tool missed it). The minimiser fits
the tool's own bins (and the counts outside them, when the tool's JSON gives
them) with scipy's L-BFGS-B from --starts random starts and leaves out
minima with a mean outside the data's range or an unresolved component.
With --reference-tool, the other build's --components auto runs too, and the
ratio of the two times (best of three runs each) is printed.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.optimize import minimize
from scipy.special import gammaln, ndtr

HERE = os.path.dirname(os.path.abspath(__file__))


def run_tool(tool, path, components):
    out = subprocess.run([tool, path, "--samples", "--components", components, "--format", "json"],
                         capture_output=True, text=True, check=False)
    return out.returncode, (json.loads(out.stdout) if out.stdout.strip() else None), out.stderr


def best_time(tool, path, rounds=3):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run([tool, path, "--samples", "--components", "auto", "--format", "json"],
                       capture_output=True, check=False)
        times.append(time.perf_counter() - start)
    return min(times)


def recording_step(values):
    """The common step of the distances from the smallest value, when it
    explains every value (within 1e-9 of the largest magnitude); else 0."""
    low, scale = values.min(), np.abs(values).max()
    rounding = 1e-9 * scale
    d = np.unique(values - low)
    d = d[d > rounding]
    if len(d) == 0:
        return 0.0
    q = d[0]
    for x in d[1:]:
        a, b = x, q
        while b > rounding:
            r = math.fmod(a, b)
            if b - r <= rounding:
                r = 0.0
            a, b = b, r
        q = a
        if q <= 100 * rounding:
            return 0.0
    return q


class Bins:
    """The tool's bins from its JSON, and what lies outside them."""

    def __init__(self, fitted):
        given = fitted["input"]
        self.counts = np.array(given["counts"], float)
        self.dx = given["dx"]
        lo = given["first_center"] - 0.5 * self.dx
        self.edges = lo + self.dx * np.arange(len(self.counts) + 1)
        # Known counts below and above: regions of their own (null: free).
        self.below = given.get("underflow")
        self.above = given.get("overflow")
        observed = list(self.counts)
        if self.below is not None:
            observed.insert(0, self.below)
        if self.above is not None:
            observed.append(self.above)
        self.observed = np.array(observed, float)
        self.constant = gammaln(self.observed + 1).sum()

    def expected(self, means, sigmas, areas):
        cdf = ndtr((self.edges[None, :] - means[:, None]) / sigmas[:, None])
        parts = [np.diff(cdf, axis=1)]
        if self.below is not None:
            parts.insert(0, cdf[:, :1])
        if self.above is not None:
            parts.append(1.0 - cdf[:, -1:])
        return (areas[:, None] * np.concatenate(parts, axis=1)).sum(axis=0)

    def loglik(self, means, sigmas, areas):
        e = np.maximum(self.expected(means, sigmas, areas), 1e-300)
        return float((self.observed * np.log(e) - e).sum() - self.constant)


def unresolved(sigmas, dx, step):
    return bool(np.any(sigmas < 0.25 * dx) or np.any(sigmas < 0.5 * step))


def best_minimum(bins, k, starts, smallest, largest, step, seed):
    rng = np.random.default_rng(seed)
    lo, hi = bins.edges[0], bins.edges[-1]
    total = bins.observed.sum()

    def cost(p):
        m, s, a = p[:k], np.exp(p[k:2 * k]), np.exp(p[2 * k:])
        return -bins.loglik(m, s, a)

    best = -math.inf
    for _ in range(starts):
        means = rng.uniform(lo, hi, k)
        sigmas = np.exp(rng.uniform(math.log(bins.dx / 2), math.log((hi - lo) / 2), k))
        areas = rng.dirichlet(np.ones(k)) * total
        p0 = np.concatenate([means, np.log(sigmas), np.log(areas)])
        with np.errstate(all="ignore"):
            r = minimize(cost, p0, method="L-BFGS-B", options={"ftol": 1e-13, "gtol": 1e-9, "maxiter": 5000})
        m, s = r.x[:k], np.exp(r.x[k:2 * k])
        if not np.isfinite(r.fun) or np.any(m < smallest) or np.any(m > largest) or unresolved(s, bins.dx, step):
            continue
        best = max(best, -r.fun)
    return best


def components_of(fitted):
    c = fitted["components"]
    return (np.array([x["mean"] for x in c]), np.array([x["sigma"] for x in c]), np.array([x["area"] for x in c]),
            np.array([x["count"] for x in c]))


def study(name, path, tool, starts, mclust_n, reference):
    values = np.loadtxt(path)
    smallest, largest = values.min(), values.max()
    step = recording_step(values)
    row = {"name": name, "values": len(values), "step": step, "mclust": mclust_n}
    code, fitted, err = run_tool(tool, path, "auto")
    row["exit"] = code
    row["warned"] = bool(err.strip()) and code == 0
    if fitted is None:
        return row
    means, sigmas, _, counts = components_of(fitted)
    row["chosen"] = fitted["choice"]["chosen"]
    row["bins"] = len(fitted["input"]["counts"])
    row["outside"] = bool(np.any(means < smallest) or np.any(means > largest))
    row["sum_se"] = (counts.sum() - len(values)) / math.sqrt(len(values))
    flagged = [not x.get("resolved", True) for x in fitted["components"]]
    row["unresolved"] = any(flagged) or unresolved(sigmas, fitted["input"]["dx"], step)
    for k in (2, 3):
        code, fitted_k, _ = run_tool(tool, path, str(k))
        if fitted_k is None:
            row[f"gap{k}"] = math.nan
            continue
        bins = Bins(fitted_k)
        m, s, a, _ = components_of(fitted_k)
        tool_loglik = fitted_k["fit"]["loglik"]
        # The minimiser's measure is the tool's: the same number at the tool's answer.
        row[f"check{k}"] = abs(bins.loglik(m, s, a) - tool_loglik)
        row[f"gap{k}"] = tool_loglik - best_minimum(bins, k, starts, smallest, largest, step, seed=k)
    if reference:
        code, fitted_ref, _ = run_tool(reference, path, "auto")
        row["reference_chosen"] = fitted_ref["choice"]["chosen"] if fitted_ref else None
        row["time"] = best_time(tool, path)
        row["reference_time"] = best_time(reference, path)
    return row


def passed(row):
    return (row["exit"] == 0 and not row.get("outside", True) and abs(row.get("sum_se", math.inf)) <= 3
            and not row.get("unresolved", True) and abs(row.get("chosen", -9) - row["mclust"]) <= 1
            and row.get("gap2", -1) >= -0.01 and row.get("gap3", -1) >= -0.01)


def table(rows, reference):
    head = ["set", "values", "step", "bins", "N", "mclust N", "exit", "mean outside", "sum - n (SE)",
            "unresolved", "loglik - best, N=2", "N=3"]
    if reference:
        head += ["N before", "time / before"]
    head.append("all met")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        cells = [r["name"], str(r["values"]), f"{r['step']:g}" if r["step"] else "-", str(r.get("bins", "-")),
                 str(r.get("chosen", "-")), str(r["mclust"]), str(r["exit"]), "yes" if r.get("outside") else "no",
                 f"{r.get('sum_se', math.nan):+.2f}", "yes" if r.get("unresolved") else "no",
                 f"{r.get('gap2', math.nan):+.3f}", f"{r.get('gap3', math.nan):+.3f}"]
        if reference:
            cells += [str(r.get("reference_chosen")), f"{r['time'] / r['reference_time']:.2f}"]
        cells.append("yes" if passed(r) else "**no**")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default="build/mixfit")
    parser.add_argument("--reference-tool")
    parser.add_argument("--starts", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["Rscript", os.path.join(HERE, "real_data.R"), folder], check=True)
        with open(os.path.join(folder, "mclust.tsv")) as f:
            sets = [line.rstrip("\n").split("\t") for line in f][1:]
        rows = []
        for name, _, _, _, mclust_n in sets:
            rows.append(study(name, os.path.join(folder, name + ".txt"), args.tool, args.starts, int(mclust_n),
                              args.reference_tool))
            print(f"{name}: done", file=sys.stderr, flush=True)
    print(table(rows, args.reference_tool))
    worst = max(max(r.get("check2", 0), r.get("check3", 0)) for r in rows)
    print(f"\nthe minimiser's log-likelihood at the tool's answers differs from the tool's by at most {worst:.2g}")
    if args.reference_tool:
        total, before = sum(r["time"] for r in rows), sum(r["reference_time"] for r in rows)
        print(f"--components auto, all sets: {total:.2f} s, before {before:.2f} s, ratio {total / before:.2f}")
    print(f"sets meeting every check: {sum(passed(r) for r in rows)} of {len(rows)}")


if __name__ == "__main__":
    main()
