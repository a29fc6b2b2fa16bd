// The Python module: one wrapper template over every cube class. The wrapper
// converts Python lists to the library's vectors, calls one virtual operation of
// the cube and converts the result back; checking cube arguments is the cube's job.
#include <boost/python.hpp>
#include <climits>
#include <memory>
#include <vector>

#include "chunkeddatacube.h"
#include "datacube.h"
#include "ramcube.h"

namespace bp = boost::python;

namespace {

// Sets Python's error indicator before throwing, because error_already_set carries no message:
// Boost.Python catches it at the call boundary and hands the interpreter whatever the indicator
// holds.
[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw bp::error_already_set();
}

int toInt(PyObject* item) {
    long value = PyLong_AsLong(item);
    // -1 is both an ordinary value and PyLong_AsLong's error result, so only a pending Python
    // error tells them apart.
    if (value == -1 && PyErr_Occurred()) throw bp::error_already_set();
    // Where long has 64 bits, 2147483648 gets this far; the check raises OverflowError instead of
    // letting the cast change the value.
    if (value < INT_MIN || value > INT_MAX)
        raise(PyExc_OverflowError, "integer does not fit a C int");
    return static_cast<int>(value);
}

float toFloat(PyObject* item) {
    double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) throw bp::error_already_set();
    return static_cast<float>(value);
}

// Boost.Python matches a bp::list& parameter only with a real list, so the size call gets the type
// it needs. An empty list gives an empty vector. PyList_GetItem returns borrowed references, so
// nothing is released here.
std::vector<int> listToVector(bp::list& list) {
    Py_ssize_t n = PyList_Size(list.ptr());
    std::vector<int> result;
    for (Py_ssize_t i = 0; i < n; ++i) result.push_back(toInt(PyList_GetItem(list.ptr(), i)));
    return result;
}

// Each range is a list of four coefficients, then the first coordinate inside
// and the first past the range; items after the sixth are ignored.
std::vector<RangedCubicPolynomial> listToPolynomials(bp::list& ranges) {
    Py_ssize_t n = PyList_Size(ranges.ptr());
    std::vector<RangedCubicPolynomial> result;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GetItem(ranges.ptr(), i);
        // The type test must come first: PyList_Size on a non-list returns -1 and sets an error of
        // its own. A tuple of six numbers is refused too.
        if (!PyList_Check(entry) || PyList_Size(entry) < 6) {
            raise(PyExc_TypeError, "each range must be a list of four coefficients and two bounds");
        }
        // For example, [1, 0, 2, 0, 3, 7] gives constant 1, linear 0, quadratic 2 and cubic 0 over
        // the coordinates 3 to 6.
        float constant = toFloat(PyList_GetItem(entry, 0));
        float linear = toFloat(PyList_GetItem(entry, 1));
        float quadratic = toFloat(PyList_GetItem(entry, 2));
        float cubic = toFloat(PyList_GetItem(entry, 3));
        int begin = toInt(PyList_GetItem(entry, 4));
        int end = toInt(PyList_GetItem(entry, 5));
        result.emplace_back(constant, linear, quadratic, cubic, begin, end);
    }
    return result;
}

}  // namespace

template <typename Cube, typename T, typename S>
class tessarin {
public:
    // Leaves mCube null; cube() then turns each cube operation into a RuntimeError, while getShape
    // returns an empty list.
    tessarin() = default;
    explicit tessarin(bp::list& shape) : mShapeList(shape), mCube(new Cube(listToVector(shape))) {}
    // Compiled only for a Cube that is registered with two lists, since members of a class
    // template are instantiated on use; the other cubes need no such constructor.
    tessarin(bp::list& shape, bp::list& shapeOfChunks)
        : mShapeList(shape), mCube(new Cube(listToVector(shape), listToVector(shapeOfChunks))) {}

    void open(const char* fileName = nullptr) { cube().open(fileName); }
    void close() { cube().close(); }
    T get(bp::list& coordinates) { return cube().get(listToVector(coordinates)); }
    void put(T value, bp::list& coordinates) { cube().put(value, listToVector(coordinates)); }
    void fillWithZeroes() { cube().fillWithZeroes(); }
    void fillWith(T value) { cube().fillWith(value); }
    bp::list getShape() { return mShapeList; }
    unsigned long long getVolume() { return cube().getVolume(); }
    S prefixSum(bp::list& bound) { return cube().prefixSum(listToVector(bound)); }
    unsigned long long prefixSumCost(bp::list& bound) {
        return cube().prefixSumCost(listToVector(bound));
    }
    float rangeQuery(bp::list& ranges) { return cube().rangeQuery(listToPolynomials(ranges)); }

private:
    // Every operation reaches the cube through here. raise does not return, so the dereference is
    // reached only with a cube present.
    Cube& cube() {
        if (!mCube) raise(PyExc_RuntimeError, "this cube was made without a shape list");
        return *mCube;
    }

    bp::list mShapeList;
    std::unique_ptr<Cube> mCube;
};

// A member pointer carries no default arguments; these generated stubs let Python call open() with
// no file name, which passes null on.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(open_overloads, open, 0, 1)

namespace {

template <typename Wrapper>
void registerMethods(bp::class_<Wrapper, boost::noncopyable>& cls) {
    cls.def("open", &Wrapper::open, open_overloads())
        .def("close", &Wrapper::close)
        .def("get", &Wrapper::get)
        .def("put", &Wrapper::put)
        .def("fillWithZeroes", &Wrapper::fillWithZeroes)
        .def("fillWith", &Wrapper::fillWith)
        .def("getShape", &Wrapper::getShape)
        .def("getVolume", &Wrapper::getVolume)
        .def("prefixSum", &Wrapper::prefixSum)
        .def("prefixSumCost", &Wrapper::prefixSumCost)
        .def("rangeQuery", &Wrapper::rangeQuery);
}

// Lists names the list arguments of the class's constructor.
template <typename Wrapper, typename... Lists>
void registerClass(const char* name) {
    // Without noncopyable, Boost.Python would instantiate a copying converter, which the
    // unique_ptr member rules out. Naming no init here also exposes the default constructor.
    bp::class_<Wrapper, boost::noncopyable> cls(name);
    cls.def(bp::init<Lists...>());
    registerMethods(cls);
}

}  // namespace

BOOST_PYTHON_MODULE(tessarin) {
    using Shape = bp::list&;
    // Sums are wider than cells: 100000 cells of 32767 add up to 3276700000, too much for a 32-bit
    // int.
    registerClass<tessarin<DataCube<short, long long>, short, long long>, Shape>("tessarin");
    registerClass<tessarin<DataCube<float, double>, float, double>, Shape>("tessarin_f");
    registerClass<tessarin<ChunkedDataCube<short, long long>, short, long long>, Shape, Shape>(
        "chunked_datacube");
    registerClass<tessarin<RAMCube<short, long long>, short, long long>, Shape>("ram_datacube");
}
