// The Python module: one wrapper template over every cube class. The wrapper
// converts Python lists to the library's vectors, calls one virtual operation of
// the cube and converts the result back; checking cube arguments is the cube's job.
#include <boost/python.hpp>

#include <climits>
#include <memory>
#include <vector>

#include "datacube.h"

namespace bp = boost::python;

namespace {

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw bp::error_already_set();
}

std::vector<int> listToVector(bp::list& list) {
    Py_ssize_t n = PyList_Size(list.ptr());
    std::vector<int> result;
    result.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        long item = PyLong_AsLong(PyList_GetItem(list.ptr(), i));
        if (item == -1 && PyErr_Occurred()) bp::throw_error_already_set();
        if (item < INT_MIN || item > INT_MAX) {
            raise(PyExc_OverflowError, "list item does not fit a C int");
        }
        result.push_back(static_cast<int>(item));
    }
    return result;
}

}  // namespace

template <typename Cube, typename T, typename S>
class tessarin {
public:
    tessarin() = default;
    explicit tessarin(bp::list& shape) : mShapeList(shape), mCube(new Cube(listToVector(shape))) {}

    void open(const char* fileName = nullptr) { cube().open(fileName); }
    void close() { cube().close(); }
    T get(bp::list& coordinates) { return cube().get(listToVector(coordinates)); }
    void put(T value, bp::list& coordinates) { cube().put(value, listToVector(coordinates)); }
    void fillWithZeroes() { cube().fillWithZeroes(); }
    void fillWith(T value) { cube().fillWith(value); }
    bp::list getShape() { return mShapeList; }
    unsigned long long getVolume() { return cube().getVolume(); }

private:
    Cube& cube() {
        if (!mCube) raise(PyExc_RuntimeError, "this cube was made without a shape list");
        return *mCube;
    }

    bp::list mShapeList;
    std::unique_ptr<Cube> mCube;
};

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
        .def("getVolume", &Wrapper::getVolume);
}

template <typename Wrapper>
void registerClass(const char* name) {
    bp::class_<Wrapper, boost::noncopyable> cls(name);
    cls.def(bp::init<bp::list&>());
    registerMethods(cls);
}

}  // namespace

BOOST_PYTHON_MODULE(tessarin) {
    registerClass<tessarin<DataCube<short, long long>, short, long long>>("tessarin");
    registerClass<tessarin<DataCube<float, double>, float, double>>("tessarin_f");
}
