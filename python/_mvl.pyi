"""Python bindings for the Mirevane Library (MVL)."""

import numpy
import numpy.typing

__version__: str

def set_max_clifford_mode(max_mode: int) -> None:
    """Set the maximum allowed Clifford algebra mode (p+q) to prevent excessive memory allocation."""

def get_max_clifford_mode() -> int:
    """Get the maximum allowed Clifford algebra mode (p+q)."""

class IDiracOperator:
    """Abstract Dirac operator, the declared type of the operator arguments.

    It has no constructor: calling it raises TypeError.
    """

    def __init__(self, /, *args: object, **kwargs: object) -> None: ...

class DiracOperator(IDiracOperator):
    def __init__(self, p: int, q: int, dim: int) -> None: ...
    def get_type(self) -> tuple[int, int]: ...
    def get_matrix_dimension(self) -> int: ...
    def get_eigenvalues(self) -> numpy.typing.NDArray[numpy.float64]:
        """Return the eigenvalue spectrum of the Dirac operator."""

class Action:
    def __init__(self, g_2: float, g_4: float) -> None: ...
    def get_g2(self) -> float: ...
    def get_g4(self) -> float: ...
    def set_params(self, arg0: float, arg1: float, /) -> None: ...
    def calculate_s(self, arg0: IDiracOperator, /) -> float: ...

class GslRng:
    def __init__(self, seed: int) -> None: ...

class Metropolis:
    def __init__(self, g_2: float, g_4: float, scale: float, num_steps: int, seed: int) -> None: ...
    def update_dirac(self, arg0: IDiracOperator, /) -> float: ...
