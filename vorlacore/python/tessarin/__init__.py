"""The cube classes of the compiled module, under the package's name.

The classes live in the extension tessarin._tessarin; they are shown as
tessarin.<name> (in reprs and messages) as they always were. tessarin.dask,
the bridge to Dask, is imported only when asked for, so that this package
needs nothing but numpy.
"""
from tessarin._tessarin import (__doc__, __version__, chunked_datacube, getNumThreads, ram_datacube,
                                setNumThreads, tessarin, tessarin_f)

__all__ = ["tessarin", "tessarin_f", "chunked_datacube", "ram_datacube", "setNumThreads",
           "getNumThreads"]

for _cls in (tessarin, tessarin_f, chunked_datacube, ram_datacube):
    _cls.__module__ = __name__
del _cls
