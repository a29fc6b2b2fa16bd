#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>
#include <random>
#include <vector>

#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "recordingcube.h"

namespace {

using Coordinates = std::vector<int>;
using ShortCube = DataCube<short, long long>;
using FloatCube = DataCube<float, double>;
using Index = unsigned long long;

// Calls f with the entries of c as separate int arguments, as a C++ caller of
// the argument-list forms writes them.
template <typename F>
auto spread(const Coordinates& c, F f) {
    switch (c.size()) {
        case 1:
            return f(c[0]);
        case 2:
            return f(c[0], c[1]);
        case 3:
            return f(c[0], c[1], c[2]);
        default:
            return f(c[0], c[1], c[2], c[3]);
    }
}

// Parses an argument list with the cube, then takes one more int from the same
// cursor: the sentinel shows how many arguments parseIndices consumed.
template <typename Cube>
Coordinates parseThenSentinel(const Cube& cube, int* sentinel, int first, ...) {
    va_list rest;
    va_start(rest, first);
    Coordinates c = cube.parseIndices(first, rest);
    *sentinel = va_arg(rest, int);
    va_end(rest);
    return c;
}

// The value of the cell of linear index k in a numbered cube.
template <typename T, typename S>
T numberOf(const DataCube<T, S>&, Index k) {
    return static_cast<T>(k + 1);
}

class IndexForms : public testing::Test {
protected:
    // Opens the cube with its cell of linear index k holding k + 1, written
    // through the coordinate-vector put.
    template <typename T, typename S>
    void fillNumbered(DataCube<T, S>& cube) {
        cube.open(mFile.c_str());
        cube.fillWithZeroes();
        Coordinates shape = cube.getShape();
        for (Index k = 0; k < volumeOf(shape); ++k) {
            cube.put(numberOf(cube, k), coordinatesOf(k, shape));
        }
    }

    ScratchDirectory mScratch;
    const std::string mFile = mScratch.file("cells");
};

TEST_F(IndexForms, ThreeFormsNameTheSameCellOnShapeFourByThree) {
    ShortCube cube({4, 3});
    fillNumbered(cube);
    EXPECT_EQ(cube.parseIndices(7ULL), (Coordinates{3, 1}));
    EXPECT_EQ(cube.get(7ULL), 8);
    EXPECT_EQ(cube.get(3, 1), 8);
    EXPECT_EQ(cube.get(Coordinates{3, 1}), 8);
    // An index equal to the volume names cell 0.
    EXPECT_EQ(cube.parseIndices(12ULL), (Coordinates{0, 0}));
    EXPECT_EQ(cube.get(12ULL), 1);
    // The first int is a coordinate, not a count.
    EXPECT_EQ(cube.get(2, 1), 7);
}

TEST_F(IndexForms, OneDimensionalArgumentListTakesNoVariadicArgument) {
    ShortCube cube({9});
    fillNumbered(cube);
    EXPECT_EQ(cube.get(5), 6);
    cube.put(-3, 5);
    EXPECT_EQ(cube.get(Coordinates{5}), -3);
    EXPECT_EQ(cube.prefixSum(2), 1 + 2 + 3);
    EXPECT_EQ(cube.prefixSumCost(2), 2u);
}

// parseIndices consumes exactly n - 1 ints from the caller's cursor and leaves
// the cursor after them.
TEST_F(IndexForms, ParseIndicesConsumesOneIntPerFurtherDimension) {
    const Coordinates all{4, 3, 2, 1};
    for (std::size_t n = 1; n <= all.size(); ++n) {
        FloatCube cube(Coordinates(n, 9));
        int sentinel = 0;
        Coordinates parsed;
        switch (n) {
            case 1:
                parsed = parseThenSentinel(cube, &sentinel, 4, 99);
                break;
            case 2:
                parsed = parseThenSentinel(cube, &sentinel, 4, 3, 99);
                break;
            case 3:
                parsed = parseThenSentinel(cube, &sentinel, 4, 3, 2, 99);
                break;
            default:
                parsed = parseThenSentinel(cube, &sentinel, 4, 3, 2, 1, 99);
        }
        EXPECT_EQ(parsed, Coordinates(all.begin(), all.begin() + static_cast<long>(n)));
        EXPECT_EQ(sentinel, 99) << n << " dimensions";
    }
}

// Random 1-D to 4-D shapes: every cell is read back alike by coordinates, by
// argument list and by linear index, also by indices beyond the volume.
TEST_F(IndexForms, AllFormsAgreeOnRandomShapes) {
    std::mt19937 random(2);
    std::uniform_int_distribution<int> dimensions(1, 4), extent(1, 6);
    const Index kLargest = std::numeric_limits<Index>::max();
    for (int round = 0; round < 12; ++round) {
        Coordinates shape(static_cast<std::size_t>(dimensions(random)));
        for (int& e : shape) e = extent(random);
        Index volume = volumeOf(shape);
        ShortCube cube(shape);
        fillNumbered(cube);
        for (Index k = 0; k < volume; ++k) {
            Coordinates c = coordinatesOf(k, shape);
            short expected = static_cast<short>(k + 1);
            ASSERT_EQ(cube.parseIndices(k), c);
            ASSERT_EQ(cube.get(k), expected);
            ASSERT_EQ(spread(c, [&](auto... x) { return cube.get(x...); }), expected);
            for (Index index : {k + volume, k + 3 * volume, k + (kLargest - k) / volume * volume}) {
                ASSERT_EQ(cube.parseIndices(index), c) << index;
                ASSERT_EQ(cube.get(index), expected) << index;
            }
        }
    }
}

// Writing by argument list and by linear index (also one beyond the volume)
// lands in the cell the coordinate form names, on both cell types.
template <typename Cube>
class IndexFormWrites : public IndexForms {};
using CubeTypes = testing::Types<ShortCube, FloatCube>;
TYPED_TEST_SUITE(IndexFormWrites, CubeTypes);

TYPED_TEST(IndexFormWrites, PutFormsWriteTheNamedCell) {
    const Coordinates shape{3, 4, 2};
    const Index volume = volumeOf(shape);
    TypeParam cube(shape);
    this->fillNumbered(cube);
    for (Index k = 0; k < volume; ++k) {
        Coordinates c = coordinatesOf(k, shape);
        spread(c, [&](auto... x) { cube.put(-7, x...); });
        EXPECT_EQ(cube.get(c), -7);
        cube.put(-9, k + 2 * volume);
        EXPECT_EQ(cube.get(c), -9);
        cube.put(numberOf(cube, k), c);
    }
    for (Index k = 0; k < volume; ++k) {
        EXPECT_EQ(cube.get(coordinatesOf(k, shape)), numberOf(cube, k));
    }
}

TYPED_TEST(IndexFormWrites, ArgumentListQueriesEqualTheVectorForms) {
    std::mt19937 random(22);
    const Coordinates shapes[] = {{7}, {4, 5}, {3, 4, 2}, {2, 3, 2, 3}};
    for (const Coordinates& shape : shapes) {
        TypeParam cube(shape);
        this->fillNumbered(cube);
        for (int round = 0; round < 10; ++round) {
            Coordinates bound;
            for (int e : shape)
                bound.push_back(std::uniform_int_distribution<int>(0, e - 1)(random));
            EXPECT_EQ(spread(bound, [&](auto... x) { return cube.prefixSum(x...); }),
                      cube.prefixSum(bound));
            EXPECT_EQ(spread(bound, [&](auto... x) { return cube.prefixSumCost(x...); }),
                      cube.prefixSumCost(bound));
        }
    }
}

// The index forms reach cells through the virtual coordinate-vector get and
// put, so a derived cube's own versions see every access.
TEST_F(IndexForms, IndexFormsGoThroughTheVirtualCellAccess) {
    RecordingCube<short, long long> cube({4, 3});
    cube.open(mFile.c_str());
    cube.fillWithZeroes();
    DataCube<short, long long>& base = cube;
    base.get(7ULL);
    base.get(3, 1);
    base.put(5, 19ULL);
    base.put(6, 2, 2);
    EXPECT_EQ(cube.reads, (std::vector<Coordinates>{{3, 1}, {3, 1}}));
    EXPECT_EQ(cube.writes, (std::vector<Coordinates>{{3, 1}, {2, 2}}));
}

// The argument-list queries call the vector forms through the virtual table.
template <typename T, typename S>
class FixedAnswerCube : public DataCube<T, S> {
public:
    using DataCube<T, S>::DataCube;
    using DataCube<T, S>::prefixSum;
    using DataCube<T, S>::prefixSumCost;
    S prefixSum(const Coordinates& bound) override { return static_cast<S>(1000 + bound[1]); }
    unsigned long long prefixSumCost(const Coordinates& bound) override {
        return 2000u + static_cast<unsigned>(bound[1]);
    }
};

TEST(IndexFormQueries, ArgumentListFormsReachOverriddenVectorForms) {
    FixedAnswerCube<float, double> cube({4, 3});
    DataCube<float, double>& base = cube;
    EXPECT_EQ(base.prefixSum(1, 2), 1002.0);
    EXPECT_EQ(base.prefixSumCost(1, 2), 2002u);
}

}  // namespace
