from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

class Result:
    sigma: NDArray[np.float32]
    mean: NDArray[np.float32]
    area: NDArray[np.float32]
    sigma_se: NDArray[np.float64]
    mean_se: NDArray[np.float64]
    area_se: NDArray[np.float64]
    count: NDArray[np.float64]
    count_se: NDArray[np.float64]
    fraction: NDArray[np.float64]
    status: int
    status_text: str
    ok: bool
    method: str
    stop: int
    accepted: int
    tries: int
    start_measure: float
    final_measure: float
    chi2: float
    dof: int
    loglik: float
    counts: NDArray[np.float32]
    x0: float
    dx: float
    start_means: NDArray[np.float64]
    starts_tried: Optional[int]
    starts_succeeded: Optional[int]
    start_winner: Optional[int]
    start_source: Optional[str]
    start_repaired: Optional[bool]
    def model(self, x: ArrayLike, component: Optional[int] = None) -> NDArray[np.float64]: ...
    def to_dict(self) -> Dict[str, Any]: ...
    def plot(self, ax: Any = None) -> Any: ...

class Choice:
    chosen: int
    table: Dict[str, NDArray[Any]]
    fit: Result

class Histogram:
    counts: NDArray[np.float32]
    x0: float
    dx: float
    lo: float
    hi: float
    inside: int
    outside: int
    centers: NDArray[np.float64]
    @staticmethod
    def from_samples(
        values: ArrayLike,
        bins: Optional[int] = None,
        range: Optional[Tuple[float, float]] = None,
        n_components: int = 1,
    ) -> "Histogram": ...

def fit(
    counts: ArrayLike,
    means: Optional[ArrayLike] = None,
    *,
    n_components: Optional[int] = None,
    starts: int = 10,
    x0: float = 0.0,
    dx: float = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
) -> Result: ...
def choose(
    counts: ArrayLike,
    *,
    min_components: int = 1,
    max_components: int = 6,
    starts: int = 10,
    x0: float = 0.0,
    dx: float = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
) -> Choice: ...
def pick_means(counts: ArrayLike, n_components: int, *, x0: float = 0.0, dx: float = 1.0) -> NDArray[np.float64]: ...
def fit_batch(
    counts: ArrayLike,
    means: ArrayLike,
    *,
    x0: Union[float, ArrayLike] = 0.0,
    dx: Union[float, ArrayLike] = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
    threads: Optional[int] = None,
) -> Dict[str, NDArray[Any]]: ...
