#!/usr/bin/env python3
"""Writes the example inputs of the mixfit tool from known normal mixtures.

Run from anywhere: the files land beside this script. The seed is fixed, so
the files come out the same on every run.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def draw(rng, mixture):
    """Measurements from (count, mean, sigma) components, in random order."""
    values = [rng.gauss(mean, sigma) for count, mean, sigma in mixture for _ in range(count)]
    rng.shuffle(values)
    return values


def histogram(values, lo, width, nbins):
    counts = [0] * nbins
    for v in values:
        j = int((v - lo) // width)
        if 0 <= j < nbins:
            counts[j] += 1
    return counts


def describe(mixture):
    return "; ".join(f"{n} at mean {m}, sigma {s}" for n, m, s in mixture)


def write(name, header, lines):
    with open(os.path.join(HERE, name), "w") as f:
        for h in header:
            f.write(f"# {h}\n")
        for line in lines:
            f.write(f"{line}\n")


def two_peaks(rng):
    # Bin centres and counts, comma separated, with a header line.
    mixture = [(1300, 4.0, 0.6), (700, 7.0, 1.0)]
    lo, width, nbins = 1.0, 0.25, 36
    counts = histogram(draw(rng, mixture), lo, width, nbins)
    rows = ["x,count"] + [f"{lo + (j + 0.5) * width:.3f},{c}" for j, c in enumerate(counts)]
    write("two_peaks.csv", [describe(mixture),
                            f"bin centres, width {width}; made by make_examples.py"], rows)


def three_peaks(rng):
    # A column of counts: bin j covers j to j + 1 (mixfit --x0 0 --dx 1).
    mixture = [(2500, 15.0, 3.0), (1500, 30.0, 4.0), (1000, 42.0, 3.0)]
    counts = histogram(draw(rng, mixture), 0.0, 1.0, 60)
    write("three_peaks.txt", [describe(mixture),
                              "counts of the bins [j, j+1), j = 0..59; made by make_examples.py"],
          [str(c) for c in counts])


def measurements(rng):
    # Raw measurements, one a line, for mixfit --samples.
    mixture = [(600, 10.0, 1.5), (400, 16.0, 2.0)]
    write("measurements.txt", [describe(mixture), "raw measurements; made by make_examples.py"],
          [f"{v:.3f}" for v in draw(rng, mixture)])


def same_width(rng):
    # Three lines of one width (the instrument's resolution, sigma 0.5), two
    # of them blended: bin centres and counts, for --same-sigma, --fix sigma
    # and --fix mean2.
    mixture = [(500, 10.0, 0.5), (300, 11.2, 0.5), (400, 13.0, 0.5)]
    lo, width, nbins = 8.0, 0.2, 35
    counts = histogram(draw(rng, mixture), lo, width, nbins)
    rows = ["x,count"] + [f"{lo + (j + 0.5) * width:.3f},{c}" for j, c in enumerate(counts)]
    write("same_width.csv", [describe(mixture),
                             f"bin centres, width {width}; made by make_examples.py"], rows)


def sloped_background(rng):
    # Two peaks over a background falling linearly from 30 counts a bin at
    # x = 0 to 10 at x = 20: bin centres and counts, for --background linear.
    mixture = [(600, 7.0, 0.8), (400, 13.0, 1.2)]
    lo, width, nbins, flat = 0.0, 0.5, 40, 800
    hi = lo + width * nbins
    density = lambda x: 30.0 - x  # counts a bin, up to a constant factor
    background = []
    while len(background) < flat:  # by rejection under the density's top, 30
        x = rng.uniform(lo, hi)
        if rng.uniform(0.0, 30.0) < density(x):
            background.append(x)
    counts = histogram(draw(rng, mixture) + background, lo, width, nbins)
    rows = ["x,count"] + [f"{lo + (j + 0.5) * width:.2f},{c}" for j, c in enumerate(counts)]
    write("sloped_background.csv",
          [describe(mixture) + f"; {flat} more spread from 30 counts a bin at x = 0 to 10 at x = 20",
           f"bin centres, width {width}; made by make_examples.py"], rows)


def main():
    rng = random.Random(20240517)
    two_peaks(rng)
    three_peaks(rng)
    measurements(rng)
    same_width(rng)
    sloped_background(rng)


if __name__ == "__main__":
    main()
