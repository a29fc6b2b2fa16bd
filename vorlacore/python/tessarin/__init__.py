"""The cube classes of the compiled module, under the package's name.

The classes live in the extension tessarin._tessarin; they are shown as
tessarin.<name> (in reprs and messages) as they always were. tessarin.dask,
the bridge to Dask, is imported only when asked for, so that this package
needs nothing but numpy.
"""
# numpy first: the extension needs it to load, and without it the extension's
# initialisation fails with a SystemError that does not say why.
import numpy as _numpy  # noqa: F401

from tessarin._tessarin import (RangeIndex, __doc__, __version__, chunked_datacube, getNumThreads,
                                ram_datacube, setNumThreads, tessarin, tessarin_f)

__all__ = ["tessarin", "tessarin_f", "chunked_datacube", "ram_datacube", "RangeIndex",
           "setNumThreads", "getNumThreads"]

for _cls in (tessarin, tessarin_f, chunked_datacube, ram_datacube, RangeIndex):
    _cls.__module__ = __name__
del _cls, _numpy
