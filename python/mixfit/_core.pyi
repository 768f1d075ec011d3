from typing import Any, Dict, Optional, Union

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
    def model(self, x: ArrayLike, component: Optional[int] = None) -> NDArray[np.float64]: ...
    def to_dict(self) -> Dict[str, Any]: ...
    def plot(self, ax: Any = None) -> Any: ...

def fit(
    counts: ArrayLike,
    means: ArrayLike,
    *,
    x0: float = 0.0,
    dx: float = 1.0,
    method: Union[str, int] = "ml-scaled",
    maxiter: int = 500,
) -> Result: ...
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
