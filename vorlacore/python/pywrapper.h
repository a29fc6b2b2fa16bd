#ifndef VORLACORE_PYWRAPPER_H
#define VORLACORE_PYWRAPPER_H

// The wrapper behind every Python class of the module: it owns one cube,
// converts Python arguments to the library's values, calls one operation of the
// cube and converts the result back; checking cube arguments is the cube's job.
#include <algorithm>
#include <boost/python.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "datacube.h"
#include "pyarray.h"
#include "pyconvert.h"
#include "pylocks.h"
#include "ramcube.h"

template <typename Cube, typename T, typename S>
class tessarin {
public:
    using Cell = T;
    using Sum = S;
    using CubeType = Cube;
    static constexpr bool kInMemory = std::is_same_v<Cube, RAMCube<T, S>>;
    // The dense file cube: its cells are one strided array in its mapping.
    static constexpr bool kDenseFile = std::is_same_v<Cube, DataCube<T, S>>;
    // The classes whose cells lie in place, so that they have buffer views.
    static constexpr bool kHasViews = kInMemory || kDenseFile;

    // The wrapper inside a Python object of its class (or of a class derived
    // from it); null for any other object.
    static tessarin* of(PyObject* object) {
        return static_cast<tessarin*>(bp::converter::get_lvalue_from_python(
            object, bp::converter::registered<tessarin>::converters));
    }

    // Shapes, coordinates, bounds and ranges are lists (pyconvert.h).
    tessarin() = default;
    explicit tessarin(const bp::object& shape)
        : mShapeList(integerList(shape)),
          mCube(new Cube(listToVector(mShapeList))),
          mExtents(mCube->getShape()) {}
    tessarin(const bp::object& shape, const bp::object& shapeOfChunks)
        : mShapeList(integerList(shape)),
          mCube(new Cube(listToVector(mShapeList), coordinateList(shapeOfChunks))),
          mExtents(mCube->getShape()) {}

    // mode "r": an existing file, for reading only.
    void open(const char* fileName = nullptr, const char* mode = nullptr) {
        if (mode != nullptr && std::string(mode) != "r")
            raiseError(PyExc_ValueError, "the mode of open is \"r\" (read-only) or none");
        if (mode != nullptr && (kInMemory || fileName == nullptr))
            raiseError(PyExc_ValueError, "read-only access needs the name of an existing file");
        keepCellsInPlace("reopen");
        // Copied while the interpreter lock is held: the converted path object
        // behind the characters lives only until the next conversion.
        std::optional<std::string> name;
        if (fileName != nullptr) name = fileName;
        bool readOnly = mode != nullptr;
        withCube(1, [&](Cube& c) {
            const char* n = name ? name->c_str() : nullptr;
            if constexpr (!kInMemory) {
                if (readOnly) return c.openForReading(n);
            }
            c.open(n);
        });
    }
    void close() {
        keepCellsInPlace("close");
        withCube(1, [](Cube& c) { c.close(); });
    }
    T get(const bp::object& coordinates) { return getCell(coordinateList(coordinates)); }
    void put(T value, const bp::object& coordinates) {
        putCell(value, coordinateList(coordinates));
    }
    void fillWithZeroes() {
        withCube(cube().getVolume(), [](Cube& c) { c.fillWithZeroes(); });
    }
    void fillWith(T value) {
        withCube(cube().getVolume(), [&](Cube& c) { c.fillWith(value); });
    }
    bp::list getShape() { return mShapeList; }
    unsigned long long getVolume() { return cube().getVolume(); }
    S prefixSum(const bp::object& bound) {
        std::vector<int> corner = coordinateList(bound);
        std::vector<int> beforeOrigin(corner.size(), -1);
        return withCube(cellsOf(beforeOrigin, corner),
                        [&](Cube& c) { return c.prefixSum(corner); });
    }
    unsigned long long prefixSumCost(const bp::object& bound) {
        std::vector<int> corner = coordinateList(bound);
        return withCube(1, [&](Cube& c) { return c.prefixSumCost(corner); });
    }
    float rangeQuery(const bp::object& ranges) {
        std::vector<RangedCubicPolynomial> polynomials = rangeList(ranges);
        std::vector<int> lower, upper;
        for (const RangedCubicPolynomial& p : polynomials) {
            lower.push_back(p.rangeBegin());
            upper.push_back(p.rangeEnd());
        }
        return withCube(cellsOf(lower, upper), [&](Cube& c) { return c.rangeQuery(polynomials); });
    }

    // Bulk access: numpy arrays of the cube's cell type, dimension 0 fastest.
    bp::object toArray() {
        std::vector<int> shape = cube().getShape();
        return readCells(std::vector<int>(shape.size(), 0), shape);
    }
    void fromArray(const bp::object& cells) {
        std::vector<int> shape = openCube().getShape();  // before the cells are converted
        bp::object converted = toCellArray<T>(cells.ptr());
        PyArrayObject* array = asArray(converted);
        bool same = PyArray_NDIM(array) == static_cast<int>(shape.size());
        for (std::size_t i = 0; same && i < shape.size(); ++i)
            same = PyArray_DIM(array, static_cast<int>(i)) == shape[i];
        if (!same) raiseError(PyExc_ValueError, "the array's shape is not the cube's shape");
        writeCells(std::vector<int>(shape.size(), 0), converted);
    }
    bp::object readBox(const bp::object& lower, const bp::object& upper) {
        return readCells(sequenceToVector(lower), sequenceToVector(upper));
    }
    void writeBox(const bp::object& lower, const bp::object& cells) {
        openCube();  // before the cells are converted
        std::vector<int> corner = sequenceToVector(lower);
        bp::object converted = toCellArray<T>(cells.ptr());
        if (PyArray_NDIM(asArray(converted)) != static_cast<int>(corner.size()))
            raiseError(PyExc_ValueError, "the array needs one dimension per lower bound");
        writeCells(corner, converted);
    }
    void flush() {
        openCube();
        withCube(1, [](Cube& c) { c.flush(); });
    }

    // The box lower <= x < upper as a new array; the cube checks the box
    // before the array is sized from it.
    bp::object readCells(const std::vector<int>& lower, const std::vector<int>& upper) {
        openCube().checkBox(lower, upper);
        std::vector<npy_intp> extents;
        for (std::size_t i = 0; i < lower.size(); ++i) extents.push_back(upper[i] - lower[i]);
        bp::object cells = newCellArray<T>(extents);
        T* into = static_cast<T*>(PyArray_DATA(asArray(cells)));
        withCube(cellsOf(lower, upper), [&](Cube& c) { c.readBox(lower, upper, into); });
        return cells;
    }
    // Every cell of an array of T from lower on; the cube checks the box.
    void writeCells(const std::vector<int>& lower, const bp::object& cells) {
        // An array may be a view of the very cells it is written to.
        const T* avoid = mViews > 0 ? mLentCells : nullptr;
        bp::object source = fortranCells<T>(cells, avoid, avoid ? cube().getVolume() : 0);
        PyArrayObject* array = asArray(source);
        std::vector<int> upper(lower);
        for (std::size_t i = 0; i < upper.size(); ++i) {
            long long end =
                static_cast<long long>(lower[i]) + PyArray_DIM(array, static_cast<int>(i));
            // Past INT_MAX is past every extent: the cube rejects it.
            upper[i] = end > INT_MAX ? INT_MAX : static_cast<int>(end);
        }
        const T* from = static_cast<const T*>(PyArray_DATA(array));
        withCube(cellsOf(lower, upper), [&](Cube& c) { c.writeBox(lower, upper, from); });
    }
    // One cell, for the methods and protocols that reach single cells.
    T getCell(const std::vector<int>& coordinates) {
        return withCube(1, [&](Cube& c) { return c.get(coordinates); });
    }
    void putCell(T value, const std::vector<int>& coordinates) {
        withCube(1, [&](Cube& c) { c.put(value, coordinates); });
    }
    // Runs op on the cube with the cube's lock held (pylocks.h); the
    // interpreter lock is released meanwhile when op touches more than
    // kBriefCells cells. op touches nothing of Python's.
    template <typename Op>
    auto withCube(unsigned long long cells, Op&& op) -> decltype(op(std::declval<Cube&>())) {
        Cube& held = cube();
        try {
            if (cells <= kBriefCells) {
                CubeLock::Brief lock(mLock);
                return op(held);
            }
            CubeLock::Long lock(mLock);
            return op(held);
        } catch (const Interrupted&) {
            // A signal handler raised: its exception is the one to see.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw bp::error_already_set();
        }
    }
    // The most cells a call touches with the interpreter lock held: about
    // what releasing and taking it back costs.
    static constexpr unsigned long long kBriefCells = 4096;

    bool hasCube() const { return mCube != nullptr; }
    bool isOpen() const {
        if (!mCube) return false;
        if constexpr (kInMemory)
            return mCube->data() != nullptr;
        else
            return mCube->isOpen();
    }
    // None when closed or in memory.
    bp::object fileName() const {
        if constexpr (kInMemory) return bp::object();
        if (!isOpen()) return bp::object();
        return fileNameObject(mCube->fileName());
    }

    // The cells in place (the RAM cube's array, the dense file's mapping),
    // element k holding the cell of offset k, lent until giveBackCells: while
    // any are lent the cube refuses to close or reopen, so they stay where they
    // are. Null, with the reason in *why, when the cube has none to lend.
    T* lendCells(const char** why) {
        T* cells = withCube(1, [&](Cube& lender) -> T* {
            if constexpr (kInMemory) {
                *why = "the cube is closed: open it to view its cells";
                return lender.data();
            } else if constexpr (kDenseFile) {
                *why = !lender.isOpen() ? "the cube is closed: open it to view its cells"
                       : lender.failed()
                           ? "the cube failed: open it again to view its cells"
                           : "the file does not hold every cell of the cube yet (or they cannot "
                             "be mapped): fill it first, e.g. with fillWithZeroes or fromArray";
                return lender.isOpen() ? lender.lendCells() : nullptr;
            } else {
                *why =
                    "a chunked_datacube's cells are not one strided array: there is no view of "
                    "them; toArray() or numpy.array(cube) gives a copy";
                return nullptr;
            }
        });
        if (cells != nullptr) {
            ++mViews;
            mLentCells = cells;
        }
        return cells;
    }
    // Without the cube's lock: it runs where nothing may fail (the release of
    // a buffer view), and the library's give-back is one atomic decrement.
    void giveBackCells() {
        --mViews;
        if constexpr (kDenseFile) mCube->giveBackCells();
    }
    // Whether views of the cells may write them: not those of a file opened
    // for reading only.
    bool cellsWritable() const {
        if constexpr (kDenseFile) return !(mCube && mCube->isReadOnly());
        return true;
    }

    Cube& cube() {
        if (!mCube) raiseError(PyExc_RuntimeError, "this cube was made without a shape list");
        return *mCube;
    }
    // The cube's shape, kept for the per-item path: the cube's copy would cost
    // an allocation per item. Empty without a cube.
    const std::vector<int>& extents() const { return mExtents; }
    // The cube, for the methods beyond the library's own: they need its
    // storage, where the library's methods report a closed one themselves.
    Cube& openCube() {
        Cube& result = cube();
        if (!isOpen()) raiseError(PyExc_ValueError, "the cube is not open: open() it first");
        return result;
    }

    // The Python objects the wrapper holds, for the cycle collector.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(mShapeList.ptr());
        return 0;
    }

private:
    // The cells of a box of bounds not checked yet; at least 1, so that a
    // box the cube rejects counts as brief.
    static unsigned long long cellsOf(const std::vector<int>& lower,
                                      const std::vector<int>& upper) {
        double cells = 1;
        for (std::size_t i = 0; i < lower.size() && i < upper.size(); ++i)
            cells *= std::max(1.0, static_cast<double>(upper[i]) - lower[i]);
        return cells > 1e18 ? static_cast<unsigned long long>(1e18)
                            : static_cast<unsigned long long>(cells);
    }
    void keepCellsInPlace(const char* what) {
        if (mViews == 0) return;
        std::string message = std::string("cannot ") + what +
                              " the cube while buffer views of its cells exist (" +
                              std::to_string(mViews) + "); release them first";
        raiseError(PyExc_BufferError, message.c_str());
    }

    bp::list mShapeList;
    std::unique_ptr<Cube> mCube;
    std::vector<int> mExtents;
    CubeLock mLock;
    int mViews = 0;
    T* mLentCells = nullptr;  // where the lent cells are, while mViews > 0
};

#endif
