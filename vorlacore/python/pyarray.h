#ifndef VORLACORE_PYARRAY_H
#define VORLACORE_PYARRAY_H

// numpy arrays of cells: the arrays the bulk methods return and the validated
// conversion of what they are given.
#include <boost/python.hpp>
#include <vector>

#include "pynumpy.h"

namespace bp = boost::python;

template <typename T>
int cellTypeNumber();  // NPY_INT16 or NPY_FLOAT32

// A new uninitialised array of cells of these extents, dimension 0 fastest.
template <typename T>
bp::object newCellArray(const std::vector<npy_intp>& extents);

// value as an array of T of any layout, converted as put converts values:
// integers outside T raise OverflowError, values put rejects (floats for
// 16-bit cells, strings, complex numbers, ...) raise TypeError. Nothing is
// written anywhere, so callers convert before they touch a cell.
template <typename T>
bp::object toCellArray(PyObject* value);

// array (of T) itself when it is aligned, dimension 0 fastest and shares no
// memory with [avoid, avoid + count); otherwise such a copy.
template <typename T>
bp::object fortranCells(const bp::object& array, const T* avoid, std::size_t count);

inline PyArrayObject* asArray(const bp::object& array) {
    return reinterpret_cast<PyArrayObject*>(array.ptr());
}

#endif
