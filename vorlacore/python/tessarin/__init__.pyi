"""n-dimensional data cubes of 16-bit integer or float cells, in a file or in memory."""
from os import PathLike
from types import TracebackType
from typing import Any, Generic, Literal, NoReturn, Optional, Sequence, SupportsIndex, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Cell = TypeVar("_Cell", int, float)  # what get returns
_Scalar = TypeVar("_Scalar", np.int16, np.float32)  # the numpy cell type
_Index = Union[SupportsIndex, slice, "ellipsis", tuple[Union[SupportsIndex, slice, "ellipsis"], ...]]
_FileName = Union[str, bytes, PathLike[str], PathLike[bytes], None]
# The library's methods take lists alone; the methods beside them any sequence.
_List = list[SupportsIndex]
_Integers = Union[Sequence[SupportsIndex], npt.NDArray[np.integer[Any]]]
_Range = Union[Sequence[Union[float, SupportsIndex]], npt.NDArray[np.integer[Any]]]  # [c0, c1, c2, c3, begin, end]

class _Cube(Generic[_Cell, _Scalar]):
    def open(self, fileName: _FileName = None, mode: Optional[Literal["r"]] = None, /) -> None:
        """Opens the storage: the named cell file (created if missing), or a new temporary file.

        Names are encoded as os.fsencode encodes them. mode "r": an existing file for reading
        only; every write raises RuntimeError."""
    def close(self) -> None:
        """Closes the storage; a RAM cube's cells are lost."""
    def get(self, coordinates: _List, /) -> _Cell:
        """The cell at the coordinates (RuntimeError outside the shape)."""
    def put(self, value: Union[_Cell, np.integer[Any]], coordinates: _List, /) -> None:
        """Writes one cell (RuntimeError outside the shape, OverflowError outside the cell type)."""
    def fillWithZeroes(self) -> None:
        """Writes 0 to every cell; a new file has no cells until this runs."""
    def fillWith(self, value: Union[_Cell, np.integer[Any]], /) -> None:
        """Writes the value to every cell."""
    def getShape(self) -> list[int]:
        """The list object the cube was made from."""
    def getVolume(self) -> int:
        """The number of cells."""
    def prefixSum(self, bound: _List, /) -> _Cell:
        """The sum of the cells from the origin to the bound, inclusive."""
    def prefixSumCost(self, bound: _List, /) -> int:
        """The number of additions prefixSum makes for the bound."""
    def rangeQuery(self, ranges: list[_Range], /) -> float:
        """The sum over a box, each cell weighted by one cubic [c0, c1, c2, c3, begin, end] per dimension."""
    def toArray(self) -> npt.NDArray[_Scalar]:
        """Every cell in a new Fortran-order array of the cube's shape (ValueError: not open)."""
    def fromArray(self, cells: npt.ArrayLike) -> None:
        """Writes every cell from an array of the cube's shape (ValueError, OverflowError, TypeError first)."""
    def readBox(self, lower: _Integers, upper: _Integers) -> npt.NDArray[_Scalar]:
        """The cells of the box lower <= x < upper in a new Fortran-order array."""
    def writeBox(self, lower: _Integers, cells: npt.ArrayLike) -> None:
        """Writes an array into the box that starts at lower and has its shape."""
    def flush(self) -> None:
        """Every cell written so far is in the file when it returns (ValueError: not open)."""
    @property
    def shape(self) -> tuple[int, ...]:
        """The extents, dimension 0 first."""
    @property
    def ndim(self) -> int:
        """The number of dimensions."""
    @property
    def dtype(self) -> np.dtype[_Scalar]:
        """The cell type: int16 or float32."""
    @property
    def isOpen(self) -> bool:
        """True while the storage is open."""
    @property
    def fileName(self) -> Optional[str]:
        """The cell file's name; None when closed and for ram_datacube."""
    def __getitem__(self, index: _Index) -> Union[_Cell, npt.NDArray[_Scalar]]:
        """One cell for integer indices, else an array of the selected cells (numpy's basic indexing).

        ValueError when the cube is not open, as for every bulk method."""
    def __setitem__(self, index: _Index, value: Union[_Cell, npt.ArrayLike]) -> None:
        """Writes one cell, or broadcasts the value over the selected cells."""
    def __len__(self) -> int:
        """The extent of dimension 0."""
    def __array__(self, dtype: Optional[npt.DTypeLike] = None, copy: Optional[bool] = None) -> npt.NDArray[Any]:
        """numpy.asarray(cube) without a view: a chunked cube's cells as toArray gives them; else BufferError."""
    def __enter__(self: _Self) -> _Self:
        """Returns the cube."""
    def __exit__(
        self,
        type: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool:
        """Closes the cube if it is open."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Cubes cannot be pickled: TypeError."""

_Self = TypeVar("_Self", bound=_Cube[Any, Any])

class tessarin(_Cube[int, np.int16]):
    """A cube of int16 cells in a dense cell file, dimension 0 fastest; numpy.asarray(cube) views the file."""
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, shape: _List, /) -> None: ...

class tessarin_f(_Cube[float, np.float32]):
    """A cube of float32 cells in a dense cell file, dimension 0 fastest; numpy.asarray(cube) views the file."""
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, shape: _List, /) -> None: ...
    def put(self, value: Union[float, np.integer[Any], np.floating[Any]], coordinates: _List, /) -> None:
        """Writes one cell (RuntimeError outside the shape)."""
    def fillWith(self, value: Union[float, np.integer[Any], np.floating[Any]], /) -> None:
        """Writes the value to every cell."""

class chunked_datacube(_Cube[int, np.int16]):
    """A cube of int16 cells in a file laid out chunk by chunk."""
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, shape: _List, shapeOfChunks: _List, /) -> None: ...

class ram_datacube(_Cube[int, np.int16]):
    """A cube of int16 cells in memory; numpy.asarray(cube) views them while it is open."""
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, shape: _List, /) -> None: ...

def setNumThreads(n: SupportsIndex, /) -> None:
    """The threads that 16-bit prefixSum and the bulk transfers of a large box use (ValueError outside 1 to 1024)."""
def getNumThreads() -> int:
    """The threads set by setNumThreads, else TESSARIN_NUM_THREADS at import, else the usable cores."""

_AnyCube = Union[tessarin, tessarin_f, chunked_datacube, ram_datacube]

class RangeIndex:
    """Box sums and weighted sums of a cube's cells from tables built once; every write
    made through the cube's methods is in the next answer, writes around it after refresh()."""
    def __init__(self, cube: _AnyCube, degree: int) -> None: ...
    def boxSum(self, lower: Sequence[int], upper: Sequence[int]) -> Union[int, float]:
        """The sum of the cells with lower <= x < upper: an exact int for 16-bit cubes."""
    def prefixSum(self, bound: Sequence[int]) -> Union[int, float]:
        """cube.prefixSum(bound): the cells with 0 <= x <= bound."""
    def rangeSum(self, ranges: list[list[float]]) -> float:
        """The weighted sum rangeQuery(ranges) describes, exact and rounded once for 16-bit cubes."""
    def refresh(self) -> None:
        """Reads every cell again."""
    @property
    def nbytes(self) -> int:
        """The bytes of memory the index holds."""
    @property
    def degree(self) -> int:
        """The highest power of a coordinate rangeSum takes."""
    @property
    def cube(self) -> _AnyCube:
        """The cube the index is over."""
