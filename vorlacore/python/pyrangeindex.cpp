#include "pyrangeindex.h"

#include <boost/python.hpp>
#include <functional>
#include <memory>
#include <type_traits>

#include "chunkeddatacube.h"
#include "datacube.h"
#include "pyconvert.h"
#include "pywrapper.h"
#include "ramcube.h"
#include "rangeindex.h"

namespace {

using ShortIndex = RangeIndex<short, long long>;
using FloatIndex = RangeIndex<float, double>;

// Holds the Python cube, so that the cube outlives the index. Every call on
// the index holds the cube's lock, as the cube's own calls do (pylocks.h):
// the cube tells the index of its writes under that lock, so tables and cells
// change together. A call that rebuilds the tables releases the interpreter
// lock meanwhile, as a long call on the cube does; the others are brief.
class PyRangeIndex {
public:
    PyRangeIndex(const bp::object& cube, int degree) : mCube(cube) {
        if (!(attach<DataCube<short, long long>>(degree) ||
              attach<ChunkedDataCube<short, long long>>(degree) ||
              attach<RAMCube<short, long long>>(degree) || attach<DataCube<float, double>>(degree)))
            raiseError(PyExc_TypeError,
                       "RangeIndex takes a tessarin, tessarin_f, chunked_datacube or "
                       "ram_datacube cube");
    }
    ~PyRangeIndex() {
        // The cube forgets the index under its lock, so that no write running
        // without the interpreter lock is telling it of a change meanwhile.
        try {
            locked(false, [&] {
                mShort.reset();
                mFloat.reset();
            });
        } catch (...) {
            PyErr_Clear();  // interrupted while waiting: forget it now
            mShort.reset();
            mFloat.reset();
        }
    }
    PyRangeIndex(const PyRangeIndex&) = delete;
    PyRangeIndex& operator=(const PyRangeIndex&) = delete;

    bp::object boxSum(const bp::object& lower, const bp::object& upper) {
        std::vector<int> from = sequenceToVector(lower), to = sequenceToVector(upper);
        return answer([&](auto& index) { return index.boxSum(from, to); });
    }
    bp::object prefixSum(const bp::object& bound) {
        std::vector<int> corner = sequenceToVector(bound);
        return answer([&](auto& index) { return index.prefixSum(corner); });
    }
    bp::object rangeSum(const bp::object& ranges) {
        std::vector<RangedCubicPolynomial> polynomials = rangeList(ranges);
        return answer([&](auto& index) { return index.rangeSum(polynomials); });
    }
    void refresh() {
        locked(true, [&] { mShort ? mShort->refresh() : mFloat->refresh(); });
    }
    std::size_t nbytes() const { return mShort ? mShort->nbytes() : mFloat->nbytes(); }
    int degree() const { return mShort ? mShort->degree() : mFloat->degree(); }
    bp::object cube() const { return mCube; }

private:
    // Makes the index when the Python cube wraps a Cube; false when it does not.
    template <typename Cube>
    bool attach(int degree) {
        using T = std::conditional_t<std::is_same_v<Cube, DataCube<float, double>>, float, short>;
        using S = std::conditional_t<std::is_same_v<T, float>, double, long long>;
        using Wrapper = tessarin<Cube, T, S>;
        bp::extract<Wrapper&> extracted(mCube);
        if (!extracted.check()) return false;
        Wrapper& wrapper = extracted();
        mVolume = wrapper.cube().getVolume();
        mWithCube = [&wrapper](unsigned long long cells, const std::function<void()>& op) {
            wrapper.withCube(cells, [&](Cube&) { op(); });
        };
        locked(true, [&] {
            if constexpr (std::is_same_v<T, float>)
                mFloat = std::make_unique<FloatIndex>(wrapper.cube(), degree);
            else
                mShort = std::make_unique<ShortIndex>(wrapper.cube(), degree);
        });
        return true;
    }
    template <typename Op>
    void locked(bool rebuilds, Op op) {
        mWithCube(rebuilds ? mVolume : 1, std::function<void()>(op));
    }
    // The index's answer to query, converted once the locks are back.
    template <typename Query>
    bp::object answer(Query query) {
        bool rebuilds = mShort ? mShort->rebuildsFirst() : mFloat->rebuildsFirst();
        decltype(query(std::declval<ShortIndex&>())) fromShort{};
        decltype(query(std::declval<FloatIndex&>())) fromFloat{};
        locked(rebuilds, [&] {
            if (mShort)
                fromShort = query(*mShort);
            else
                fromFloat = query(*mFloat);
        });
        return mShort ? bp::object(fromShort) : bp::object(fromFloat);
    }

    bp::object mCube;
    unsigned long long mVolume = 0;
    std::function<void(unsigned long long, const std::function<void()>&)> mWithCube;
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
