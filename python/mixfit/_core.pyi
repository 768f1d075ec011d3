from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
ROW_REFUSED: int

class Result:
    # float64 under the precise rules, float32 under the classic ones.
    sigma: NDArray[np.floating[Any]]
    mean: NDArray[np.floating[Any]]
    area: NDArray[np.floating[Any]]
    sigma_se: NDArray[np.float64]
    mean_se: NDArray[np.float64]
    area_se: NDArray[np.float64]
    count: NDArray[np.float64]
    count_se: NDArray[np.float64]
    fraction: NDArray[np.float64]
    background: NDArray[np.float64]
    background_se: NDArray[np.float64]
    covariance: NDArray[np.float64]
    held: Tuple[str, ...]
    at_bound: Dict[str, str]
    rules: str
    status: int
    status_text: str
    ok: bool
    undetermined: Dict[str, str]
    method: str
    stop: int
    accepted: int
    tries: int
    start_measure: float
    final_measure: float
    measure: float
    edm: float
    chi2: float
    dof: int
    loglik: float
    counts: NDArray[np.floating[Any]]
    x0: float
    dx: float
    start_means: NDArray[np.float64]
    starts_tried: Optional[int]
    starts_succeeded: Optional[int]
    start_winner: Optional[int]
    start_source: Optional[str]
    start_repaired: Optional[bool]
    def model(self, x: ArrayLike, component: Optional[int] = None) -> NDArray[np.float64]: ...
    def summary(self) -> str: ...
    def to_dict(self) -> Dict[str, Any]: ...
    def plot(self, ax: Any = None) -> Any: ...
    def _repr_html_(self) -> str: ...

class Choice:
    chosen: int
    table: Dict[str, NDArray[Any]]
    fit: Result
    def summary(self) -> str: ...

# The package's functions in mixfit/_fit.py, _histogram.py and _batch.py
# give these their signatures and documentation; here every argument is
# positional. The model's arguments follow maxiter in each: rules, fixed,
# bounds, same_sigma, sigma_groups, background, tolerance, errors; fit and
# choose end with the counts outside the bins, underflow and overflow, the
# values' recording step and the counts' variances.
def fit(
    counts: ArrayLike,
    means: Optional[ArrayLike],
    n_components: Optional[int],
    starts: int,
    x0: float,
    dx: float,
    method: Union[str, int],
    maxiter: int,
    rules: str,
    fixed: Optional[Mapping[str, float]],
    bounds: Optional[Mapping[str, Tuple[Optional[float], Optional[float]]]],
    same_sigma: bool,
    sigma_groups: Optional[Sequence[int]],
    background: Optional[str],
    tolerance: Optional[float],
    errors: bool,
    underflow: Optional[float],
    overflow: Optional[float],
    step: Optional[float],
    variances: Optional[ArrayLike],
    /,
) -> Result: ...
def choose(
    counts: ArrayLike,
    min_components: int,
    max_components: int,
    starts: int,
    x0: float,
    dx: float,
    method: Union[str, int],
    maxiter: int,
    rules: str,
    fixed: Optional[Mapping[str, float]],
    bounds: Optional[Mapping[str, Tuple[Optional[float], Optional[float]]]],
    same_sigma: bool,
    sigma_groups: Optional[Sequence[int]],
    background: Optional[str],
    tolerance: Optional[float],
    errors: bool,
    underflow: Optional[float],
    overflow: Optional[float],
    step: Optional[float],
    variances: Optional[ArrayLike],
    /,
) -> Choice: ...
def pick_means(counts: ArrayLike, n_components: int, x0: float, dx: float, /) -> NDArray[np.float64]: ...

# (counts, x0, dx, lo, hi, inside, outside, underflow, overflow, step, variances)
HistogramFields = Tuple[
    NDArray[np.float64],
    float,
    float,
    float,
    float,
    Optional[int],
    Optional[int],
    Optional[float],
    Optional[float],
    Optional[float],
    Optional[NDArray[np.float64]],
]

def bin_samples(
    values: ArrayLike,
    bins: Union[int, str, ArrayLike, None],
    range: Optional[Tuple[float, float]],
    weights: Optional[ArrayLike],
    n_components: int,
    /,
) -> Tuple[HistogramFields, Optional[int]]: ...
def histogram_from_edges(counts: ArrayLike, edges: ArrayLike, variances: Optional[ArrayLike], /) -> HistogramFields: ...
def fit_batch(
    counts: ArrayLike,
    means: Optional[ArrayLike],
    n_components: Optional[int],
    starts: int,
    x0: Union[float, ArrayLike],
    dx: Union[float, ArrayLike],
    method: Union[str, int],
    maxiter: int,
    rules: str,
    fixed: Optional[Mapping[str, float]],
    bounds: Optional[Mapping[str, Tuple[Optional[float], Optional[float]]]],
    same_sigma: bool,
    sigma_groups: Optional[Sequence[int]],
    background: Optional[str],
    tolerance: Optional[float],
    errors: bool,
    threads: Optional[int],
    bad_rows: str,
    progress: Optional[Callable[[int, int], Any]],
    first_row: int,
    underflow: Optional[ArrayLike],
    overflow: Optional[ArrayLike],
    variances: Optional[ArrayLike],
    /,
) -> Dict[str, NDArray[Any]]: ...
def method_in_force(method: Union[str, int], n: int, /) -> str: ...
def status_text(status: int, /) -> str: ...
