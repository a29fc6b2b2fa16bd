#include "pyrangeindex.h"

#include <boost/python.hpp>
#include <memory>

#include "chunkeddatacube.h"
#include "datacube.h"
#include "pyconvert.h"
#include "pywrapper.h"
#include "ramcube.h"
#include "rangeindex.h"

namespace {

using ShortIndex = RangeIndex<short, long long>;
using FloatIndex = RangeIndex<float, double>;

// Holds the Python cube, so that the cube outlives the index.
class PyRangeIndex {
public:
    PyRangeIndex(const bp::object& cube, int degree) : mCube(cube) {
        if (auto* dense = shortCube(cube)) {
            mShort = std::make_unique<ShortIndex>(*dense, degree);
            return;
        }
        bp::extract<tessarin<DataCube<float, double>, float, double>&> floats(cube);
        if (!floats.check()) {
            raiseError(PyExc_TypeError,
                       "RangeIndex takes a tessarin, tessarin_f, chunked_datacube or "
                       "ram_datacube cube");
        }
        mFloat = std::make_unique<FloatIndex>(floats().cube(), degree);
    }

    bp::object boxSum(const bp::object& lower, const bp::object& upper) {
        std::vector<int> from = sequenceToVector(lower), to = sequenceToVector(upper);
        if (mShort) return bp::object(mShort->boxSum(from, to));
        return bp::object(mFloat->boxSum(from, to));
    }
    bp::object prefixSum(const bp::object& bound) {
        std::vector<int> corner = sequenceToVector(bound);
        if (mShort) return bp::object(mShort->prefixSum(corner));
        return bp::object(mFloat->prefixSum(corner));
    }
    double rangeSum(bp::list& ranges) {
        std::vector<RangedCubicPolynomial> polynomials = listToPolynomials(ranges);
        return mShort ? mShort->rangeSum(polynomials) : mFloat->rangeSum(polynomials);
    }
    void refresh() { mShort ? mShort->refresh() : mFloat->refresh(); }
    std::size_t nbytes() const { return mShort ? mShort->nbytes() : mFloat->nbytes(); }
    int degree() const { return mShort ? mShort->degree() : mFloat->degree(); }
    bp::object cube() const { return mCube; }

private:
    static DataCube<short, long long>* shortCube(const bp::object& cube) {
        using Dense = tessarin<DataCube<short, long long>, short, long long>;
        using Chunked = tessarin<ChunkedDataCube<short, long long>, short, long long>;
        using InMemory = tessarin<RAMCube<short, long long>, short, long long>;
        if (bp::extract<Dense&> dense(cube); dense.check()) return &dense().cube();
        if (bp::extract<Chunked&> chunked(cube); chunked.check()) return &chunked().cube();
        if (bp::extract<InMemory&> inMemory(cube); inMemory.check()) return &inMemory().cube();
        return nullptr;
    }

    bp::object mCube;
    std::unique_ptr<ShortIndex> mShort;  // one of the two
    std::unique_ptr<FloatIndex> mFloat;
};

}  // namespace

void registerRangeIndex() {
    bp::class_<PyRangeIndex, boost::noncopyable>(
        "RangeIndex",
        "RangeIndex(cube, degree)\n\n"
        "Box sums and weighted sums of a cube's cells in microseconds, whatever the\n"
        "box: tables built once over the cells of an open cube of any class. degree\n"
        "(0 to 3) is the highest power of a coordinate rangeSum takes. Every write\n"
        "made through the cube's methods is in the next answer; writes made around\n"
        "it (numpy.memmap, another process, a buffer view) are seen after refresh().\n"
        "RuntimeError: a degree outside 0 to 3, the cube is closed, or its moments\n"
        "of that degree do not fit the index's integers.",
        bp::init<bp::object, int>((bp::arg("cube"), bp::arg("degree"))))
        .def("boxSum", &PyRangeIndex::boxSum, (bp::arg("lower"), bp::arg("upper")),
             "boxSum(lower, upper) -> int or float\n\n"
             "The sum of the cells with lower <= x < upper, as readBox takes the box:\n"
             "an exact int for 16-bit cubes. RuntimeError: the box leaves the shape\n"
             "(readBox's check) or the cube is closed.")
        .def("prefixSum", &PyRangeIndex::prefixSum, bp::arg("bound"),
             "prefixSum(bound) -> int or float\n\n"
             "cube.prefixSum(bound): the sum of the cells with 0 <= x <= bound, with\n"
             "the same checks.")
        .def("rangeSum", &PyRangeIndex::rangeSum, bp::arg("ranges"),
             "rangeSum(ranges) -> float\n\n"
             "The weighted sum rangeQuery(ranges) describes (coefficients narrowed to\n"
             "float as there), exact and rounded once to a double for 16-bit cubes.\n"
             "RuntimeError: rangeQuery's checks, or a weight with a power above the\n"
             "index's degree.")
        .def("refresh", &PyRangeIndex::refresh,
             "refresh() -> None\n\nReads every cell again: after writes made around the cube.")
        .add_property("nbytes", &PyRangeIndex::nbytes, "The bytes of memory the index holds.")
        .add_property("degree", &PyRangeIndex::degree, "The highest power rangeSum takes.")
        .add_property("cube", &PyRangeIndex::cube, "The cube the index is over.");
}
