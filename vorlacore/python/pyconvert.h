#ifndef VORLACORE_PYCONVERT_H
#define VORLACORE_PYCONVERT_H

// Conversions between Python objects and the library's values. Every item is
// held by a strong reference while it is converted: an item's __index__ or
// __float__ may run Python code that changes the list it came from.
#include <boost/python.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "polynomial.h"

namespace bp = boost::python;

// Sets a Python exception and unwinds to the binding layer, which reports it.
[[noreturn]] void raiseError(PyObject* type, const char* message);

// The list arguments of the library's own methods (shapes, chunk shapes,
// coordinates, bounds, ranges) are Python lists, a list's subclass included;
// anything else raises TypeError. The methods added beside them (readBox,
// writeBox, indexing) take any sequence of integers.

// The list itself.
bp::list integerList(const bp::object& list);
// The items of a Python list, each converted to int.
std::vector<int> listToVector(bp::list& list);
// A cell's value as the Python object get returns: int or float.
template <typename T>
PyObject* cellObject(T value) {
    if constexpr (std::is_same_v<T, float>)
        return PyFloat_FromDouble(value);
    else
        return PyLong_FromLong(value);
}
// The items of a list argument, each converted to int.
std::vector<int> coordinateList(const bp::object& list);
// The same into a vector of the caller's, which keeps its room from call to call.
void coordinateListInto(PyObject* list, std::vector<int>& into);
// The items of a list or of any other sequence of integers (numpy arrays
// included; text and bytes are not).
std::vector<int> sequenceToVector(const bp::object& sequence);
// Each range is a list (or another sequence) of four coefficients, then the
// first coordinate inside and the first past the range; items after the sixth
// are ignored.
std::vector<RangedCubicPolynomial> listToPolynomials(bp::list& ranges);
// The ranges of a list argument.
std::vector<RangedCubicPolynomial> rangeList(const bp::object& ranges);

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
