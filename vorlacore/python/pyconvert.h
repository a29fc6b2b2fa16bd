#ifndef VORLACORE_PYCONVERT_H
#define VORLACORE_PYCONVERT_H

// Conversions between Python objects and the library's values. Every item is
// held by a strong reference while it is converted: an item's __index__ or
// __float__ may run Python code that changes the list it came from.
#include <boost/python.hpp>
#include <vector>

#include "polynomial.h"

namespace bp = boost::python;

// Sets a Python exception and unwinds to the binding layer, which reports it.
[[noreturn]] void raiseError(PyObject* type, const char* message);

// The items of a Python list, each converted to int (the list methods).
std::vector<int> listToVector(bp::list& list);
// The items of any sequence of integers, lists and tuples included.
std::vector<int> sequenceToVector(const bp::object& sequence);
// Each range is a list of four coefficients, then the first coordinate inside
// and the first past the range; items after the sixth are ignored.
std::vector<RangedCubicPolynomial> listToPolynomials(bp::list& ranges);

// A cell value converted as put converts it: the binding layer's conversion to
// T, numpy scalars included; anything else raises TypeError.
template <typename T>
T toCell(PyObject* value);
// Raises the TypeError of a value of that type for cells of type T.
template <typename T>
[[noreturn]] void rejectCellValue(const char* typeName);

// Lets put, fillWith and open take what Python code hands them: numpy scalars
// as values, os.PathLike objects as file names, and rejects a file name with an
// embedded NUL (it would name another file).
void registerConverters();

#endif
