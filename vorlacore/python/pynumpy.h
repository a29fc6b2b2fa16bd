#ifndef VORLACORE_PYNUMPY_H
#define VORLACORE_PYNUMPY_H

// numpy's C interface for the module: every file of it includes numpy through
// this header, which shares one table of numpy's functions, defined in the
// file that loads it.
#include <boost/python.hpp>

#define PY_ARRAY_UNIQUE_SYMBOL tessarin_numpy_functions
#ifndef TESSARIN_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

// Loads numpy's C interface; once, before any other use of it.
void importNumpy();

#endif
