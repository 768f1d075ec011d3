"""Result.plot: the histogram, each component and the total, with matplotlib."""

import numpy as np


def plot_result(result, ax=None):
    """Draws result on ax (by default the current axes) and returns ax."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(
            "Result.plot needs matplotlib, which is not installed "
            "(Debian: apt install python3-matplotlib)"
        ) from error
    if ax is None:
        ax = plt.gca()
    centres = result.x0 + result.dx * np.arange(len(result.counts))
    ax.bar(centres, result.counts, width=result.dx, color="0.85", edgecolor="0.6", label="counts")
    x = np.linspace(centres[0] - result.dx / 2, centres[-1] + result.dx / 2, 400)
    for k, (mean, sigma) in enumerate(zip(result.mean, result.sigma)):
        ax.plot(x, result.model(x, component=k), label=f"{k + 1}: mean {mean:.4g}, sigma {sigma:.3g}")
    ax.plot(x, result.model(x), color="black", label="total")
    ax.set_xlabel("x")
    ax.set_ylabel("counts per bin")
    ax.legend()
    return ax
