#include "pyindex.h"

#include <string>

#include "pyarray.h"
#include "pyconvert.h"

namespace {

[[noreturn]] void indexError(const std::string& message) {
    raiseError(PyExc_IndexError, message.c_str());
}

[[noreturn]] void rejectKind(PyObject* index, const char* why) {
    indexError(std::string("only integers, slices and the Ellipsis ('...') index a cube, not ") +
               Py_TYPE(index)->tp_name + why);
}

// Index kinds that pass Python's integer test but are not integers to numpy:
// booleans (numpy adds an axis for them) and arrays other than integer scalars
// (numpy's advanced indexing). numpy takes a 0-d integer array as an integer.
void rejectNonIntegers(PyObject* index) {
    if (PyBool_Check(index) || PyArray_IsScalar(index, Bool))
        rejectKind(index, " (numpy would add an axis for a boolean)");
    if (PyArray_Check(index)) {
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(index);
        if (PyArray_NDIM(array) != 0 || !PyArray_ISINTEGER(array))
            rejectKind(index, " (no advanced indexing: index toArray() for that)");
    }
}

// The indices with the Ellipsis, or the missing trailing ones, replaced by
// whole-dimension slices.
std::vector<bp::object> expand(PyObject* key, std::size_t dimensions) {
    bp::handle<> items(PyTuple_Check(key) ? bp::incref(key) : PyTuple_Pack(1, key));
    std::vector<bp::object> given;
    int ellipses = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (item == Py_Ellipsis) ++ellipses;
        given.emplace_back(bp::handle<>(bp::borrowed(item)));
    }
    if (ellipses > 1) indexError("an index can only have a single ellipsis ('...')");
    std::size_t explicitCount = given.size() - ellipses;
    if (explicitCount > dimensions)
        indexError("too many indices: the cube has " + std::to_string(dimensions) + " dimensions");
    bp::object whole(bp::handle<>(PySlice_New(nullptr, nullptr, nullptr)));
    std::vector<bp::object> result;
    for (const bp::object& item : given) {
        if (item.ptr() == Py_Ellipsis)
            result.insert(result.end(), dimensions - explicitCount, whole);
        else
            result.push_back(item);
    }
    result.resize(dimensions, whole);
    return result;
}

}  // namespace

Selection select(const std::vector<int>& shape, PyObject* key) {
    std::vector<bp::object> indices = expand(key, shape.size());
    // Each item's kind, and each integer's conversion, is settled before any
    // slice or bound is looked at, as numpy refuses a float or an integer past
    // 64 bits even beside a slice of step 0.
    std::vector<Py_ssize_t> integers(indices.size());
    for (std::size_t d = 0; d < indices.size(); ++d) {
        PyObject* index = indices[d].ptr();
        if (PySlice_Check(index)) continue;
        if (!PyIndex_Check(index)) rejectKind(index, "");
        rejectNonIntegers(index);
        integers[d] = PyNumber_AsSsize_t(index, PyExc_IndexError);
        if (integers[d] == -1 && PyErr_Occurred()) throw bp::error_already_set();
    }
    Selection selection{{}, {}, {}, bp::object(), true, true};
    bp::list inBox;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        PyObject* index = indices[d].ptr();
        Py_ssize_t extent = shape[d];
        if (PySlice_Check(index)) {
            Py_ssize_t start, stop, step;
            if (PySlice_Unpack(index, &start, &stop, &step) < 0) throw bp::error_already_set();
            Py_ssize_t count = PySlice_AdjustIndices(extent, &start, &stop, step);
            Py_ssize_t span = count == 0 ? 0 : (count - 1) * (step > 0 ? step : -step) + 1;
            Py_ssize_t first = count == 0 ? 0 : (step > 0 ? start : start - span + 1);
            selection.lower.push_back(static_cast<int>(first));
            selection.upper.push_back(static_cast<int>(first + span));
            selection.step.push_back(static_cast<int>(step > 0 ? step : -step));
            selection.oneCell = false;
            if (span != count) selection.wholeBox = false;
            bp::object stepObject(step);
            inBox.append(bp::object(bp::handle<>(PySlice_New(nullptr, nullptr, stepObject.ptr()))));
        } else {
            Py_ssize_t at = integers[d];
            if (at < -extent || at >= extent) {
                indexError("index " + std::to_string(at) + " is out of bounds for dimension " +
                           std::to_string(d) + " with extent " + std::to_string(extent));
            }
            if (at < 0) at += extent;
            selection.lower.push_back(static_cast<int>(at));
            selection.upper.push_back(static_cast<int>(at + 1));
            selection.step.push_back(1);
            inBox.append(0);
        }
    }
    selection.inBox = bp::tuple(inBox);
    return selection;
}
