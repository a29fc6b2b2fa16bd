/*
 * Checks the sum and range queries of a data cube, both their results and the cells they read.
 * Each test writes known cells to a scratch file, opens a recording cube on it, runs a query and
 * compares the answer with a plain scan or a hand-worked number. The cube appends each cell read
 * to its reads list, which is compared with the box order computed here, so a test clears the list
 * before a query whose reads it inspects. Further tests cover rejected arguments, a file that is
 * too short, and the precision of the sums.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "recordingcube.h"
#include "thrownmessage.h"

namespace {

using Coordinates = std::vector<int>;
using Polynomials = std::vector<RangedCubicPolynomial>;

// The positions of the box [lower, upper) in box order, dimension 0 fastest.
std::vector<Coordinates> boxOrder(const Coordinates& lower, const Coordinates& upper) {
    // Walks a box of the same size at the origin and shifts each position by lower. For lower {0,
    // 1} and upper {3, 4} the extents are {3, 3}; k = 4 gives {1, 1}, which becomes {1, 2}. An
    // extent of 0 makes the volume 0 and the result empty.
    Coordinates extents;
    for (std::size_t d = 0; d < lower.size(); ++d) extents.push_back(upper[d] - lower[d]);
    std::vector<Coordinates> positions;
    for (unsigned long long k = 0; k < volumeOf(extents); ++k) {
        Coordinates c = coordinatesOf(k, extents);
        for (std::size_t d = 0; d < c.size(); ++d) c[d] += lower[d];
        positions.push_back(c);
    }
    return positions;
}

// A polynomial that is the constant 1 on [begin, end).
RangedCubicPolynomial one(int begin, int end) { return {1, 0, 0, 0, begin, end}; }

// Shared by all query tests; the Cube parameter selects the cell and sum types. Every cubeOf call
// writes to the same file, so a test that needs several cubes finishes querying one before it
// builds the next.
template <typename Cube>
class Queries : public testing::Test {
protected:
    // A recording cube over the given cells.
    template <typename T>
    std::unique_ptr<Cube> cubeOf(const Coordinates& shape, const std::vector<T>& cells) {
        writeCells(mFile, cells);
        auto cube = std::make_unique<Cube>(shape);
        cube->open(mFile.c_str());
        return cube;
    }

    // Must stay declared before mFile: members are initialised in declaration order, and the file
    // name is taken from this directory.
    ScratchDirectory mScratch;
    const std::string mFile = mScratch.file("cells");
};

using CubeTypes = testing::Types<RecordingCube<short, long long>, RecordingCube<float, double>>;
TYPED_TEST_SUITE(Queries, CubeTypes);

// Cells k - 5 at linear index k: small integers, exact in every arithmetic.
std::vector<short> signedNumbers(unsigned long long count) {
    // The largest cube built from these has 6^4 = 1296 cells, so every value fits a short and
    // every partial sum stays below 2^24, where float still holds each integer exactly. That lets
    // both cube types be compared with ==.
    std::vector<short> cells;
    for (unsigned long long k = 0; k < count; ++k) cells.push_back(static_cast<short>(k) - 5);
    return cells;
}

template <typename T>
std::vector<T> as(const std::vector<short>& cells) {
    return std::vector<T>(cells.begin(), cells.end());
}

// The bound is inclusive, so it covers the box up to bound + 1 in each dimension, and the expected
// cost is one less than the number of cells in it. Bound {1, 2} covers 2 * 3 = 6 cells at linear
// indices 0, 1, 3, 4, 6 and 7, which costs 5.
TYPED_TEST(Queries, PrefixQueriesOnShapeThreeByFour) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    std::vector<short> cells = signedNumbers(12);
    auto cube = this->cubeOf(Coordinates{3, 4}, as<T>(cells));

    EXPECT_EQ(cube->prefixSum(Coordinates{0, 0}), -5);
    EXPECT_EQ(cube->reads, (std::vector<Coordinates>{{0, 0}}));
    EXPECT_EQ(cube->prefixSumCost(Coordinates{0, 0}), 0u);

    cube->reads.clear();
    EXPECT_EQ(cube->prefixSum(Coordinates{2, 3}), 66 - 60);  // the whole cube
    EXPECT_EQ(cube->reads, boxOrder({0, 0}, {3, 4}));
    EXPECT_EQ(cube->prefixSumCost(Coordinates{2, 3}), 11u);

    cube->reads.clear();
    EXPECT_EQ(cube->prefixSum(Coordinates{1, 2}), -5 - 4 - 2 - 1 + 1 + 2);
    EXPECT_EQ(cube->reads, boxOrder({0, 0}, {2, 3}));
    EXPECT_EQ(cube->prefixSumCost(Coordinates{1, 2}), 5u);
    EXPECT_EQ(cube->reads.size(), 6u);  // the cost query reads nothing
}

// Random bounds on random 1-D to 4-D cubes: the sum of the cells whose every
// coordinate is at most the bound, read once each in box order.
TYPED_TEST(Queries, PrefixSumOfRandomBoundsReadsTheBoxInOrder) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    std::mt19937 random(3);
    std::uniform_int_distribution<int> dimensions(1, 4), extent(1, 6);
    for (int round = 0; round < 10; ++round) {
        Coordinates shape(static_cast<std::size_t>(dimensions(random)));
        for (int& e : shape) e = extent(random);
        std::vector<short> cells = signedNumbers(volumeOf(shape));
        auto cube = this->cubeOf(shape, as<T>(cells));
        for (int query = 0; query < 5; ++query) {
            Coordinates bound, upper;
            for (int e : shape) {
                bound.push_back(std::uniform_int_distribution<int>(0, e - 1)(random));
                // Turns the inclusive bound into the exclusive upper corner that boxOrder expects.
                upper.push_back(bound.back() + 1);
            }
            long long expected = 0;
            for (const Coordinates& c : boxOrder(Coordinates(shape.size(), 0), upper)) {
                expected += cells[linearIndexOf(c, shape)];
            }
            cube->reads.clear();
            EXPECT_EQ(cube->prefixSum(bound), expected);
            EXPECT_EQ(cube->reads, boxOrder(Coordinates(shape.size(), 0), upper));
            EXPECT_EQ(cube->prefixSumCost(bound), volumeOf(upper) - 1);
        }
    }
}

// A polynomial lists its coefficients from the constant term up to the cubic one, then the
// half-open range it applies to. A cell is weighted by the product of its dimensions' polynomials,
// each evaluated at that coordinate.
TYPED_TEST(Queries, RangeQueryWeightsOnSmallCubes) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    auto line = this->cubeOf(Coordinates{3}, std::vector<T>(3, T(1)));
    EXPECT_EQ(line->rangeQuery({{0, 1, 0, 0, 0, 3}}), 3.0f);  // 0 + 1 + 2
    EXPECT_EQ(line->rangeQuery({{1, 0, 0, 0, 0, 3}}), 3.0f);
    EXPECT_EQ(line->rangeQuery({{0, 0, 1, 0, 1, 3}}), 5.0f);  // 1 + 4

    std::vector<short> cells = signedNumbers(12);
    auto plane = this->cubeOf(Coordinates{3, 4}, as<T>(cells));
    // (2, 0, 0, 0) on dimension 0 and (0, 0, 0, 1) on dimension 1 weight (x, y) by 2 y^3.
    float expected = 0;
    // The range on dimension 1 starts at 1, so the three cells with y = 0 are neither summed nor
    // read. The weights and cells are small integers, which keeps the float sum exact.
    for (const Coordinates& c : boxOrder({0, 1}, {3, 4})) {
        expected += static_cast<float>(cells[linearIndexOf(c, {3, 4})] * 2 * c[1] * c[1] * c[1]);
    }
    plane->reads.clear();
    EXPECT_EQ(plane->rangeQuery({{2, 0, 0, 0, 0, 3}, {0, 0, 0, 1, 1, 4}}), expected);
    EXPECT_EQ(plane->reads, boxOrder({0, 1}, {3, 4}));
}

// An empty range in any dimension answers 0 without reading a cell, whatever
// the other ranges are.
TYPED_TEST(Queries, RangeQueryWithAnEmptyRangeReadsNothing) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    // Every cell is 7 and every polynomial is 1, so visiting even a single cell would make the
    // answer non-zero.
    auto cube = this->cubeOf(Coordinates{3, 4, 2}, std::vector<T>(24, T(7)));
    const Polynomials cases[] = {
        {one(0, 0), one(0, 4), one(0, 2)},
        {one(0, 3), one(4, 4), one(0, 2)},
        {one(0, 3), one(0, 4), one(1, 1)},
        {one(3, 3), one(2, 2), one(2, 2)},
    };
    // An empty range may begin at the extent itself, as one(4, 4) does on dimension 1. No
    // coordinate 4 exists there, so the range must be accepted without being used as a position.
    for (const Polynomials& polynomials : cases) {
        EXPECT_EQ(cube->rangeQuery(polynomials), 0.0f);
        EXPECT_TRUE(cube->reads.empty());
    }
}

// Bad arguments are rejected before any cell is read, and the cube answers
// correctly afterwards.
TYPED_TEST(Queries, ArgumentsOutsideTheShapeAreRejected) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    using S = decltype(std::declval<TypeParam&>().prefixSum(Coordinates{}));
    struct Case {
        std::function<void(DataCube<T, S>&)> query;
        std::string reported;
    };
    // The expected text includes the condition, the file and the line number that the cube
    // reports, so a change to any of these in the cube's source must be repeated here.
    const std::string boundCount =
        brokenCheck("bound.size() == mShape.size()", "../vorlacore/datacube", 400);
    const std::string boundRange =
        brokenCheck("0 <= bound[i] && bound[i] < mShape[i]", "../vorlacore/datacube", 401);
    const std::string polynomialCount =
        brokenCheck("polynomials.size() == mShape.size()", "../vorlacore/datacube", 430);
    const std::string polynomialRange =
        brokenCheck("0 <= mRangeBegin && mRangeBegin <= mRangeEnd && mRangeEnd <= mShape[i]",
                    "../vorlacore/datacube", 431);
    // The cube has shape {3, 4}: bounds may reach 2 and 3, while range ends, being exclusive, may
    // reach 3 and 4. Most of the range cases go just one past a limit, such as bound {3, 0} or
    // one(0, 4) on dimension 0; one(2, 1) instead has its begin after its end.
    const Case cases[] = {
        {[](DataCube<T, S>& c) { c.prefixSum(Coordinates{1}); }, boundCount},
        {[](DataCube<T, S>& c) {
             c.prefixSum(Coordinates{1, 2, 0});
         },
         boundCount},
        {[](DataCube<T, S>& c) { c.prefixSum(Coordinates{}); }, boundCount},
        {[](DataCube<T, S>& c) {
             c.prefixSum(Coordinates{-1, 0});
         },
         boundRange},
        {[](DataCube<T, S>& c) {
             c.prefixSum(Coordinates{3, 0});
         },
         boundRange},
        {[](DataCube<T, S>& c) {
             c.prefixSum(Coordinates{0, 4});
         },
         boundRange},
        {[](DataCube<T, S>& c) { c.prefixSum(2, 4); }, boundRange},
        {[](DataCube<T, S>& c) { c.prefixSumCost(Coordinates{1}); }, boundCount},
        {[](DataCube<T, S>& c) {
             c.prefixSumCost(Coordinates{0, -1});
         },
         boundRange},
        {[](DataCube<T, S>& c) { c.prefixSumCost(0, 4); }, boundRange},
        {[](DataCube<T, S>& c) { c.rangeQuery({}); }, polynomialCount},
        {[](DataCube<T, S>& c) { c.rangeQuery({one(0, 3)}); }, polynomialCount},
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(0, 3), one(0, 4), one(0, 1)});
         },
         polynomialCount},
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(2, 1), one(0, 4)});
         },
         polynomialRange},
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(-1, 2), one(0, 4)});
         },
         polynomialRange},
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(0, 4), one(0, 4)});
         },
         polynomialRange},
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(0, 3), one(0, 5)});
         },
         polynomialRange},
        // An empty range elsewhere does not excuse a range outside the shape.
        {[](DataCube<T, S>& c) {
             c.rangeQuery({one(1, 1), one(3, 5)});
         },
         polynomialRange},
    };
    std::vector<short> cells = signedNumbers(12);
    auto cube = this->cubeOf(Coordinates{3, 4}, as<T>(cells));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        expectBrokenCheck([&] { c.query(*cube); }, c.reported);
        EXPECT_TRUE(cube->reads.empty());
        // Cells -5 to 6 add up to 6, and constant weights of 1 over the full ranges give the same
        // sum. These two queries fill the reads list, so it is cleared before the next case checks
        // that it is empty.
        EXPECT_EQ(cube->prefixSum(Coordinates{2, 3}), 6);
        EXPECT_EQ(cube->rangeQuery({one(0, 3), one(0, 4)}), 6.0f);
        cube->reads.clear();
    }
}

// A failed cell read reaches the caller unchanged: here the file holds fewer
// cells than the cube.
TYPED_TEST(Queries, AFailedReadPropagates) {
    using T = decltype(std::declval<TypeParam&>().get(Coordinates{}));
    // Only linear indices 0 to 4 exist in the file. Bound {1, 1} needs 0, 1, 3 and 4 and succeeds;
    // bound {2, 1} also needs 5, which is missing. The list then holds six entries because the
    // failing read is recorded too.
    auto cube = this->cubeOf(Coordinates{3, 4}, std::vector<T>(5, T(1)));
    EXPECT_EQ(cube->prefixSum(Coordinates{1, 1}), 4);
    cube->reads.clear();
    expectBrokenCheck(
        [&] {
            cube->prefixSum(Coordinates{2, 1});
        },
        brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 292));
    EXPECT_EQ(cube->reads.size(), 6u);  // the walk stopped at the first missing cell
}

class ShortQueries : public Queries<RecordingCube<short, long long>> {};

// 64-bit sums of signed 16-bit cells: no 16- or 32-bit overflow, negative
// cells subtract.
TEST_F(ShortQueries, SumsOfExtremeCellsAreExact) {
    // The first sum, 32767000, exceeds 16 bits but still fits in 32. The lines of 70000 cells go
    // further: 2293690000 is above the signed 32-bit maximum of 2147483647, and -2293760000 is
    // below the minimum.
    auto block = cubeOf(Coordinates{10, 10, 10}, std::vector<short>(1000, 32767));
    EXPECT_EQ(block->prefixSum(Coordinates{9, 9, 9}), 1000LL * 32767);
    auto line = cubeOf(Coordinates{70000}, std::vector<short>(70000, 32767));
    EXPECT_EQ(line->prefixSum(Coordinates{69999}), 70000LL * 32767);
    auto negative = cubeOf(Coordinates{70000}, std::vector<short>(70000, -32768));
    EXPECT_EQ(negative->prefixSum(Coordinates{69999}), 70000LL * -32768);
    EXPECT_EQ(negative->prefixSum(Coordinates{0}), -32768);
}

class FloatQueries : public Queries<RecordingCube<float, double>> {};

// prefixSum adds float cells in double, rangeQuery adds in float: 2^24 + 1 + 1
// + 1 is exact in the first and stays 2^24 in the second.
TEST_F(FloatQueries, PrefixSumAddsInDoubleAndRangeQueryInFloat) {
    // Checked at compile time because EXPECT_EQ would convert between float and double and so
    // could not reveal a changed return type.
    static_assert(
        std::is_same_v<decltype(std::declval<DataCube<float, double>&>().prefixSum(Coordinates{})),
                       double>);
    static_assert(
        std::is_same_v<decltype(std::declval<DataCube<float, double>&>().rangeQuery(Polynomials{})),
                       float>);
    static_assert(std::is_same_v<decltype(std::declval<DataCube<short, long long>&>().rangeQuery(
                                     Polynomials{})),
                                 float>);
    // The large cell has to come first. Floats from 2^24 upwards are 2 apart, so each added 1 is a
    // tie that rounds back to 16777216. With the ones first, they would reach 3 before meeting the
    // large cell and the float sum would differ.
    auto cube = cubeOf(Coordinates{4}, std::vector<float>{16777216.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(cube->prefixSum(Coordinates{3}), 16777219.0);
    EXPECT_EQ(cube->rangeQuery({one(0, 4)}), 16777216.0f);
}

}  // namespace
