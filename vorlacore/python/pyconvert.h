#ifndef VORLACORE_PYCONVERT_H
#define VORLACORE_PYCONVERT_H

// Conversions between Python objects and the library's values. Every item is
// held by a strong reference while it is converted: an item's __index__ or
// __float__ may run Python code that changes the list it came from.
#include <boost/python.hpp>
#include <string>
#include <vector>

#include "polynomial.h"

namespace bp = boost::python;

// Sets a Python exception and unwinds to the binding layer, which reports it.
[[noreturn]] void raiseError(PyObject* type, const char* message);

// A list of integers itself; any other sequence (a tuple, a numpy array) copied
// into a new list, so that it converts as a list does. Anything else, text and
// bytes included, raises TypeError. Ranges are taken the same way.
bp::list integerList(const bp::object& sequence);

// The items of a Python list, each converted to int (the list methods).
std::vector<int> listToVector(bp::list& list);
// The items of a list or of any other sequence of integers.
std::vector<int> sequenceToVector(const bp::object& sequence);
// Each range is a list of four coefficients, then the first coordinate inside
// and the first past the range; items after the sixth are ignored. Ranges
// given as other sequences convert as lists.
std::vector<RangedCubicPolynomial> listToPolynomials(bp::list& ranges);
// The ranges of a list or of any other sequence of them.
std::vector<RangedCubicPolynomial> sequenceToPolynomials(const bp::object& ranges);

// The file name as os.fsdecode gives it.
bp::object fileNameObject(const std::string& name);

// A cell value converted as put converts it: the binding layer's conversion to
// T, numpy scalars included; anything else raises TypeError.
template <typename T>
T toCell(PyObject* value);
// Raises the TypeError of a value of that type for cells of type T.
template <typename T>
[[noreturn]] void rejectCellValue(const char* typeName);

// Lets put, fillWith and open take what Python code hands them: numpy scalars
// as values, bytes and os.PathLike objects as file names, encoded as the file
// system encodes them, and rejects a file name with an embedded NUL (it would
// name another file).
void registerConverters();

#endif
