/*
 * Turns Python values into numpy arrays of 16-bit or float cells. toCellArray chooses a conversion
 * by the array's dtype, so that whole arrays follow the rules of put for single values, and
 * fortranCells then gives the cells one contiguous block with dimension 0 fastest. Python errors
 * leave as C++ exceptions, and the array handles release their references on the way out.
 */
#include "pyarray.h"

#include "pyconvert.h"

template <>
int cellTypeNumber<short>() {
    return NPY_INT16;
}
template <>
int cellTypeNumber<float>() {
    return NPY_FLOAT32;
}

template <typename T>
bp::object newCellArray(const std::vector<npy_intp>& extents) {
    // The cells are uninitialised: whoever asks for the array must fill all of it.
    PyObject* array =
        PyArray_EMPTY(static_cast<int>(extents.size()), const_cast<npy_intp*>(extents.data()),
                      cellTypeNumber<T>(), /*fortran=*/1);
    return bp::object(bp::handle<>(array));
}

namespace {

// Takes over a new reference. A null result makes handle throw with the Python error still set, so
// callers need no null checks.
bp::object owned(PyObject* object) { return bp::object(bp::handle<>(object)); }

bp::object castTo(int typeNumber, const bp::object& array) {
    // FORCECAST also permits casts that lose values, so range checks must come before this call.
    return owned(PyArray_FromAny(array.ptr(), PyArray_DescrFromType(typeNumber), 0, 0,
                                 NPY_ARRAY_FORCECAST, nullptr));
}

// Integers that a 16-bit cell cannot hold raise OverflowError, as put does.
void checkShortRange(const bp::object& integers) {
    // numpy has no minimum for an empty array and would raise an error.
    if (PyArray_SIZE(asArray(integers)) == 0) return;
    bp::object least = owned(PyArray_Min(asArray(integers), NPY_MAXDIMS, nullptr));
    bp::object greatest = owned(PyArray_Max(asArray(integers), NPY_MAXDIMS, nullptr));
    // Without this check the forced cast would wrap: 40000 would be stored as 40000 - 65536 =
    // -25536.
    if (least < SHRT_MIN || greatest > SHRT_MAX)
        raiseError(PyExc_OverflowError, "value does not fit a 16-bit cell");
}

// Floats narrowed to float cells as put narrows them: out of range gives an
// infinity, without numpy's overflow warning. The loop reads native doubles, so
// numpy copies what is misaligned or of another byte order.
bp::object narrowToFloat(const bp::object& floats) {
    bp::object wide = owned(PyArray_FromAny(floats.ptr(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                            NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    PyArrayObject* source = asArray(wide);
    bp::object cells = owned(
        PyArray_EMPTY(PyArray_NDIM(source), PyArray_DIMS(source), NPY_FLOAT32, /*fortran=*/0));
    const double* value = static_cast<const double*>(PyArray_DATA(source));
    float* cell = static_cast<float*>(PyArray_DATA(asArray(cells)));
    // Source and result are both C-contiguous, so one flat index names the same cell in each. A
    // value such as 1e39 becomes infinity here.
    for (npy_intp i = 0, n = PyArray_SIZE(source); i < n; ++i)
        cell[i] = static_cast<float>(value[i]);
    return cells;
}

// Objects one by one, through the conversion of put; the copy is the module's
// own, so no item's conversion can change the array under it.
template <typename T>
bp::object convertObjects(const bp::object& objects) {
    bp::object items =
        owned(PyArray_FROM_OF(objects.ptr(), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ENSURECOPY));
    PyArrayObject* source = asArray(items);
    bp::object cells = owned(PyArray_EMPTY(PyArray_NDIM(source), PyArray_DIMS(source),
                                           cellTypeNumber<T>(), /*fortran=*/0));
    PyObject** item = static_cast<PyObject**>(PyArray_DATA(source));
    T* cell = static_cast<T*>(PyArray_DATA(asArray(cells)));
    for (npy_intp i = 0, n = PyArray_SIZE(source); i < n; ++i) {
        // Holds a reference of its own to the item while it is converted.
        bp::object held(bp::handle<>(bp::borrowed(item[i])));
        cell[i] = toCell<T>(held.ptr());
    }
    return cells;
}

}  // namespace

template <typename T>
bp::object toCellArray(PyObject* value) {
    // An argument that is already an array comes back as itself, so the result can share the
    // caller's memory.
    bp::object array = owned(PyArray_FROM_O(value));
    PyArray_Descr* type = PyArray_DESCR(asArray(array));
    if (type->type_num == cellTypeNumber<T>()) {
        // Cells of another byte order are other numbers until numpy swaps them.
        if (PyArray_ISNOTSWAPPED(asArray(array))) return array;
        return castTo(cellTypeNumber<T>(), array);
    }
    switch (type->kind) {
        case 'b':
            return castTo(cellTypeNumber<T>(), array);
        case 'i':
        case 'u':
            // Only 16-bit cells need the check; float cells round large integers, 16777217
            // becoming 16777216.
            if constexpr (std::is_same_v<T, short>) checkShortRange(array);
            return castTo(cellTypeNumber<T>(), array);
        case 'f':
            if constexpr (std::is_same_v<T, float>) return narrowToFloat(array);
            break;
        case 'O':
            return convertObjects<T>(array);
    }
    // Reached by floats meant for 16-bit cells and by kinds without a case, such as strings and
    // complex numbers.
    rejectCellValue<T>(type->typeobj->tp_name);
}

template <typename T>
bp::object fortranCells(const bp::object& array, const T* avoid, std::size_t count) {
    PyArrayObject* cells = asArray(array);
    const char* begin = static_cast<const char*>(PyArray_DATA(cells));
    const char* end = begin + PyArray_NBYTES(cells);
    const char* avoidBegin = reinterpret_cast<const char*>(avoid);
    const char* avoidEnd = reinterpret_cast<const char*>(avoid + count);
    // Half-open byte ranges: blocks that merely touch do not overlap. The end is exact only for
    // contiguous cells, but others fail the layout test below and are copied anyway.
    bool overlaps = avoid != nullptr && begin < avoidEnd && avoidBegin < end;
    // The layout test wants Fortran-contiguous, aligned cells in native byte order, which can be
    // read through a plain T pointer.
    bool usable = PyArray_ISFARRAY_RO(cells) && !overlaps;
    if (usable) return array;
    return owned(PyArray_NewCopy(cells, NPY_FORTRANORDER));
}

// The templates are defined in this source file, so each cell type needs its instantiation here to
// link.
template bp::object newCellArray<short>(const std::vector<npy_intp>&);
template bp::object newCellArray<float>(const std::vector<npy_intp>&);
template bp::object toCellArray<short>(PyObject*);
template bp::object toCellArray<float>(PyObject*);
template bp::object fortranCells<short>(const bp::object&, const short*, std::size_t);
template bp::object fortranCells<float>(const bp::object&, const float*, std::size_t);
