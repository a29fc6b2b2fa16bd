#include "pyconvert.h"

#include <climits>
#include <cstring>
#include <string>

#include "pynumpy.h"

void raiseError(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw bp::error_already_set();
}

namespace {

const char* const kListExpected = "expected a list of integers";
const char* const kRangesExpected = "expected a list of ranges";
const char* const kIntegersExpected = "expected a list or another sequence of integers";
const char* const kRangeExpected = "each range must be a list of four coefficients and two bounds";

int toInt(PyObject* item) {
    long value = PyLong_AsLong(item);
    if (value == -1 && PyErr_Occurred()) throw bp::error_already_set();
    if (value < INT_MIN || value > INT_MAX)
        raiseError(PyExc_OverflowError, "integer does not fit a C int");
    return static_cast<int>(value);
}

float toFloat(PyObject* item) {
    double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) throw bp::error_already_set();
    return static_cast<float>(value);
}

// Item i of a list, owned: the list may lose it while it is converted. The size
// is read afresh, so a list shortened meanwhile raises IndexError.
bp::object listItem(PyObject* list, Py_ssize_t i) {
    return bp::object(bp::handle<>(bp::borrowed(PyList_GetItem(list, i))));
}

void listItemsInto(PyObject* list, std::vector<int>& result) {
    result.clear();
    // One allocation at most, not one per growth: get and put convert a list
    // per cell. The loop still reads the size afresh.
    result.reserve(static_cast<std::size_t>(PyList_Size(list)));
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i)
        result.push_back(toInt(listItem(list, i).ptr()));
}

std::vector<int> listItemsToVector(PyObject* list) {
    std::vector<int> result;
    listItemsInto(list, result);
    return result;
}

[[noreturn]] void rejectArgument(PyObject* given, const char* expected) {
    std::string message = std::string(expected) + ", not " + Py_TYPE(given)->tp_name;
    raiseError(PyExc_TypeError, message.c_str());
}

// The library's own methods take lists alone, as they always have: a tuple or
// another sequence is a TypeError.
bp::list onlyList(const bp::object& given, const char* expected) {
    if (!PyList_Check(given.ptr())) rejectArgument(given.ptr(), expected);
    return bp::extract<bp::list>(given);
}

// The list itself, or a new list of the items of any other sequence.
bp::list asList(const bp::object& sequence, const char* expected) {
    PyObject* given = sequence.ptr();
    if (PyList_Check(given)) return bp::extract<bp::list>(sequence);
    // Text and bytes are sequences too, but never of coordinates.
    bool text = PyUnicode_Check(given) || PyBytes_Check(given) || PyByteArray_Check(given);
    if (text || !PySequence_Check(given)) rejectArgument(given, expected);
    bp::object copy(bp::handle<>(PySequence_List(given)));
    return bp::extract<bp::list>(copy);
}

}  // namespace

bp::list integerList(const bp::object& list) { return onlyList(list, kListExpected); }

std::vector<int> listToVector(bp::list& list) { return listItemsToVector(list.ptr()); }

std::vector<int> coordinateList(const bp::object& list) {
    std::vector<int> result;
    coordinateListInto(list.ptr(), result);
    return result;
}

void coordinateListInto(PyObject* list, std::vector<int>& into) {
    // The per-cell path of get and put: no list object is made for the check.
    if (!PyList_Check(list)) rejectArgument(list, kListExpected);
    listItemsInto(list, into);
}

std::vector<int> sequenceToVector(const bp::object& sequence) {
    // A list as it is, with no list object made for it: the per-cell path.
    if (PyList_Check(sequence.ptr())) return listItemsToVector(sequence.ptr());
    bp::list items = asList(sequence, kIntegersExpected);
    return listToVector(items);
}

std::vector<RangedCubicPolynomial> listToPolynomials(bp::list& ranges) {
    std::vector<RangedCubicPolynomial> result;
    for (Py_ssize_t i = 0; i < PyList_Size(ranges.ptr()); ++i) {
        bp::object entry = listItem(ranges.ptr(), i);
        bp::list range = asList(entry, kRangeExpected);
        PyObject* list = range.ptr();
        if (PyList_Size(list) < 6) raiseError(PyExc_TypeError, kRangeExpected);
        float constant = toFloat(listItem(list, 0).ptr());
        float linear = toFloat(listItem(list, 1).ptr());
        float quadratic = toFloat(listItem(list, 2).ptr());
        float cubic = toFloat(listItem(list, 3).ptr());
        int begin = toInt(listItem(list, 4).ptr());
        int end = toInt(listItem(list, 5).ptr());
        result.emplace_back(constant, linear, quadratic, cubic, begin, end);
    }
    return result;
}

std::vector<RangedCubicPolynomial> rangeList(const bp::object& ranges) {
    bp::list entries = onlyList(ranges, kRangesExpected);
    return listToPolynomials(entries);
}

bp::object fileNameObject(const std::string& name) {
    return bp::object(bp::handle<>(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
}

template <typename T>
void rejectCellValue(const char* typeName) {
    std::string message = std::string(std::is_same_v<T, short> ? "16-bit cells take integers"
                                                               : "float cells take numbers") +
                          ", not " + typeName;
    raiseError(PyExc_TypeError, message.c_str());
}

template <typename T>
T toCell(PyObject* value) {
    bp::extract<T> cell(value);
    if (!cell.check()) rejectCellValue<T>(Py_TYPE(value)->tp_name);
    return cell();
}

template void rejectCellValue<short>(const char*);
template void rejectCellValue<float>(const char*);
template short toCell<short>(PyObject*);
template float toCell<float>(PyObject*);

namespace {

// numpy's integer and bool scalars to short, with the range check of the
// built-in conversion of Python ints (which takes bools too).
void* numpyInteger(PyObject* object) {
    return PyArray_IsScalar(object, Integer) || PyArray_IsScalar(object, Bool) ? object : nullptr;
}

void makeShort(PyObject* object, bp::converter::rvalue_from_python_stage1_data* data) {
    long value = PyLong_AsLong(bp::object(bp::handle<>(PyNumber_Long(object))).ptr());
    if (value == -1 && PyErr_Occurred()) throw bp::error_already_set();
    if (value < SHRT_MIN || value > SHRT_MAX)
        raiseError(PyExc_OverflowError, "value does not fit a 16-bit cell");
    void* storage =
        reinterpret_cast<bp::converter::rvalue_from_python_storage<short>*>(data)->storage.bytes;
    data->convertible = new (storage) short(static_cast<short>(value));
}

// numpy's integer, bool and floating scalars to float (numpy.float64 is a Python
// float and already converts).
void* numpyNumber(PyObject* object) {
    return numpyInteger(object) || PyArray_IsScalar(object, Floating) ? object : nullptr;
}

void makeFloat(PyObject* object, bp::converter::rvalue_from_python_stage1_data* data) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw bp::error_already_set();
    void* storage =
        reinterpret_cast<bp::converter::rvalue_from_python_storage<float>*>(data)->storage.bytes;
    data->convertible = new (storage) float(static_cast<float>(value));
}

// The characters of a file name, for open's const char*, encoded as os.fsencode
// encodes them. The binding layer tries this before its own conversion of str.
// An ASCII str keeps its characters for as long as the caller holds it; the
// bytes of any other name must outlive the call: calls come one at a time on
// the interpreter's thread and open converts one name, so the latest is kept
// until the next.
void* fileNameCharacters(PyObject* object) {
    static PyObject* latestName = nullptr;  // never released: it may outlive the interpreter
    PyObject* name = object;
    if (!PyUnicode_Check(object) && !PyBytes_Check(object)) {
        if (!PyObject_HasAttrString(object, "__fspath__")) return nullptr;
        name = PyOS_FSPath(object);
        if (name == nullptr) throw bp::error_already_set();
        Py_XSETREF(latestName, name);
    }
    const char* characters;
    Py_ssize_t size;
    if (PyUnicode_Check(name) && PyUnicode_IS_ASCII(name)) {
        characters = PyUnicode_AsUTF8AndSize(name, &size);
        if (characters == nullptr) throw bp::error_already_set();
    } else {
        if (PyUnicode_Check(name)) {
            name = PyUnicode_EncodeFSDefault(name);
            if (name == nullptr) throw bp::error_already_set();
            Py_XSETREF(latestName, name);
        }
        characters = PyBytes_AS_STRING(name);
        size = PyBytes_GET_SIZE(name);
    }
    if (std::strlen(characters) != static_cast<std::size_t>(size))
        raiseError(PyExc_ValueError, "file name contains a NUL character");
    return const_cast<char*>(characters);
}

}  // namespace

void registerConverters() {
    bp::converter::registry::push_back(&numpyInteger, &makeShort, bp::type_id<short>());
    bp::converter::registry::push_back(&numpyNumber, &makeFloat, bp::type_id<float>());
    bp::converter::registry::insert(&fileNameCharacters, bp::type_id<char>());
}
