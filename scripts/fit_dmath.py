#!/usr/bin/env python3
"""Derives the polynomial coefficients and split constants of src/engine/dmath.cpp.

Each polynomial is fitted to its function in 60-digit arithmetic (Debian's
python3-mpmath): a least-squares fit, weighted for relative error, at
Chebyshev nodes, which comes within a small factor of the best uniform
approximation. Rounding all coefficients to double at once would add their
rounding errors up; instead they are rounded one at a time, lowest degree
first, and the higher ones fitted again to make up for each rounding. The
script prints each fit's largest relative error with the double coefficients
(evaluated exactly), then the C++ constants.

Usage: python3 scripts/fit_dmath.py
"""
import mpmath as mp

mp.mp.dps = 60

NODES = 120          # fitting points per polynomial
CHECK_POINTS = 4000  # points of the error check


def chebyshev_nodes(a, b, n):
    return [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (k + mp.mpf(1) / 2) / n) for k in range(n)]


def least_squares(f, xs, degrees, fixed):
    """Coefficients for `degrees` minimising the relative error of
    sum(fixed) + sum(c_i x^i) against f at xs."""
    rows, rhs = [], []
    for x in xs:
        fx = f(x)
        rows.append([x**i / fx for i in degrees])
        rhs.append((fx - sum(c * x**i for i, c in fixed.items())) / fx)
    solution = mp.qr_solve(mp.matrix(rows), mp.matrix(rhs))[0]
    return [solution[j] for j in range(len(degrees))]


def fit(f, a, b, degree):
    """Double coefficients of degree 0..degree for f on [a, b]."""
    xs = chebyshev_nodes(mp.mpf(a), mp.mpf(b), NODES)
    fixed = {}
    for i in range(degree + 1):
        free = list(range(i, degree + 1))
        coefficients = least_squares(f, xs, free, fixed)
        fixed[i] = mp.mpf(float(coefficients[0]))
    return [fixed[i] for i in range(degree + 1)]


def max_relative_error(f, a, b, coefficients):
    worst = mp.mpf(0)
    for k in range(CHECK_POINTS):
        x = mp.mpf(a) + (mp.mpf(b) - mp.mpf(a)) * (k + mp.mpf(1) / 2) / CHECK_POINTS
        p = mp.polyval(coefficients[::-1], x)
        worst = max(worst, abs(p / f(x) - 1))
    return worst


def report(name, variable, f, a, b, degree, constant_apart=False):
    """Prints the fit's coefficients, from degree 0 up, as the C++ array
    name_coefficients (dmath.cpp evaluates them in its own order); with
    constant_apart, as the constant name0 and the array of name_slope =
    (f - name0) / variable, for a last step the caller makes."""
    coefficients = [float(c).hex() for c in fit(f, a, b, degree)]
    error = max_relative_error(f, a, b, [mp.mpf(float.fromhex(c)) for c in coefficients])
    print(f"// {name}: degree {degree} on [{mp.nstr(a, 6)}, {mp.nstr(b, 6)}], "
          f"relative error 2^{mp.nstr(mp.log(error, 2), 4)}")
    if constant_apart:
        print(f"constexpr double {name}0 = {coefficients[0]};")
        name, coefficients = f"{name}_slope", coefficients[1:]
    print(f"constexpr double {name}_coefficients[{len(coefficients)}] = {{{', '.join(coefficients)}}};")


def split(x, bits):
    """x rounded to `bits` significant bits, and the rest rounded to double."""
    e = mp.floor(mp.log(abs(x), 2))
    scale = mp.mpf(2) ** (bits - 1 - e)
    hi = mp.nint(x * scale) / scale
    return float(hi), float(x - hi)


# exp(r) = 1 + r + r^2/2 + r^3 p(r) on |r| <= ln2/2, with room for the
# rounding of k and for a low part added to the argument.
EXP_REACH = mp.mpf("0.3467")


def exp_cubic(r):
    return (mp.exp(r) - 1 - r - r * r / 2) / r**3


# ln(1 + f) = f - f^2/2 + s (f^2/2 + w q(w)), s = f/(2 + f), w = s^2, with
# f + 1 in [sqrt(1/2), sqrt(2)], so |s| <= 3 - 2 sqrt(2).
LOG_REACH = (3 - 2 * mp.sqrt(2)) ** 2 * (1 + mp.mpf("1e-6"))


def log_series(w):
    s = mp.sqrt(w)
    return (2 * mp.atanh(s) / s - 2) / w


# The normal tail Q(z) = phi(z) R(z), R the Mills ratio, on 0 <= z <= TAIL_REACH
# (beyond it both phi and Q round to zero). With t = (z - K)/(z + K) =
# 1 - 2K/(z + K), g = R(z) (z + K) goes from K sqrt(pi/2) at z = 0 to 1 as z
# grows, smoothly in t. With K = 2, 2K/(z + K) is the exact product
# 4 * 1/(z + K), so t rounds only where it is subtracted from 1.
TAIL_K = mp.mpf(2)
TAIL_REACH = mp.mpf(39)
T_MAX = (TAIL_REACH - TAIL_K) / (TAIL_REACH + TAIL_K)


def mills(z):
    return mp.sqrt(mp.pi / 2) * mp.erfc(z / mp.sqrt(2)) * mp.exp(z * z / 2)


def tail_g(t):
    z = TAIL_K * (1 + t) / (1 - t)
    return mills(z) * (z + TAIL_K)


def main():
    report("exp_cubic", "r", exp_cubic, -EXP_REACH, EXP_REACH, 9)
    report("log_series", "w", log_series, 0, LOG_REACH, 7)
    report("tail_g", "t", tail_g, -1, T_MAX, 29, constant_apart=True)
    print("// ln2 in 42 + 53 bits:", [x.hex() for x in split(mp.log(2), 42)])
    print("// ln(sqrt(2 pi)):", [x.hex() for x in split(mp.log(2 * mp.pi) / 2, 53)])


if __name__ == "__main__":
    main()
