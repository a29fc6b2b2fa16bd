#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "nomorevaluesexception.h"
#include "thrownmessage.h"

namespace {

using Coordinates = std::vector<int>;
using Index = unsigned long long;

template <typename T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// What next must report from a start cell: every cell after it that compares
// unequal to zero, with its linear index.
template <typename T>
std::vector<std::pair<Index, T>> nonZeroAfter(const std::vector<T>& cells, Index start) {
    std::vector<std::pair<Index, T>> found;
    for (Index k = start + 1; k < cells.size(); ++k) {
        if (cells[k] != T(0)) found.emplace_back(k, cells[k]);
    }
    return found;
}

// Runs next over the whole cube from start until it runs out. After every step
// the cube's own get at the new position must return the reported value, which
// also shows that the stream is still usable.
template <typename T, typename S>
std::vector<std::pair<Index, T>> iterate(DataCube<T, S>& cube, Coordinates position) {
    Coordinates shape = cube.getShape();
    Coordinates lower(shape.size(), 0);
    std::vector<std::pair<Index, T>> found;
    for (;;) {
        T value;
        try {
            value = cube.next(position, lower, shape);
        } catch (NoMoreValuesException&) {
            return found;
        }
        found.emplace_back(linearIndexOf(position, shape), value);
        EXPECT_TRUE(sameBits(cube.get(position), value));
    }
}

template <typename T>
void expectSameCells(const std::vector<std::pair<Index, T>>& actual,
                     const std::vector<std::pair<Index, T>>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].first, expected[i].first);
        EXPECT_TRUE(sameBits(actual[i].second, expected[i].second)) << "at " << actual[i].first;
    }
}

class Next : public testing::Test {
protected:
    // Stores the cells, opens a cube on them, iterates from every start in
    // starts and compares with the plain scan; afterwards the cube still reads
    // and writes (the end of the file left no error flag behind).
    template <typename T, typename S>
    void expectIteration(const Coordinates& shape, const std::vector<T>& cells,
                         const std::vector<Index>& starts) {
        writeCells(mFile, cells);
        DataCube<T, S> cube(shape);
        cube.open(mFile.c_str());
        for (Index start : starts) {
            if (start >= cells.size()) continue;
            SCOPED_TRACE("from " + std::to_string(start));
            expectSameCells(iterate(cube, coordinatesOf(start, shape)), nonZeroAfter(cells, start));
            Index last = cells.size() - 1;
            EXPECT_TRUE(sameBits(cube.get(coordinatesOf(last, shape)), cells[last]));
            cube.put(cells[0], coordinatesOf(0, shape));
        }
    }

    ScratchDirectory mScratch;
    const std::string mFile = mScratch.file("cells");
};

// Non-zero cells placed around the 16-cell blocks of the scan: at their edges,
// across them and after long zero runs; tails of fewer than 16 cells.
TEST_F(Next, ShortCellsAroundBlockBoundaries) {
    struct Case {
        Coordinates shape;
        std::vector<Index> nonZero;
    };
    const Case cases[] = {
        {{10, 10, 10}, {15, 16, 17, 31, 32, 47, 48, 63, 64, 200, 999}},
        {{37}, {0, 36}},  // found in the short last block
        {{37}, {35}},
        {{16, 2}, {1, 16, 31}},  // the file ends exactly at a block
        {{4, 5}, {}},            // only zeros
        {{1}, {0}},
        {{3, 100}, {299}},  // one cell after many blocks of zeros
    };
    for (const Case& c : cases) {
        std::vector<short> cells(volumeOf(c.shape), 0);
        short value = -32768;
        for (Index k : c.nonZero) cells[k] = value++;
        expectIteration<short, long long>(c.shape, cells, {0, 15, 16, cells.size() / 2});
    }
}

TEST_F(Next, SparseRandomShortCubes) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> dimensions(1, 4), extent(1, 9), value(-32768, 32767);
    std::bernoulli_distribution sparse(0.04);
    for (int round = 0; round < 20; ++round) {
        Coordinates shape(static_cast<std::size_t>(dimensions(random)));
        for (int& e : shape) e = extent(random);
        std::vector<short> cells(volumeOf(shape), 0);
        for (short& cell : cells) {
            if (sparse(random)) cell = static_cast<short>(value(random));
        }
        std::uniform_int_distribution<Index> start(0, cells.size() - 1);
        expectIteration<short, long long>(shape, cells, {0, start(random), start(random)});
    }
}

// Both zeros are skipped; NaN, the infinities and the smallest subnormal count.
TEST_F(Next, FloatCellsSkipBothZerosAndReportNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<float> cells(70, 0.0f);
    cells[3] = -0.0f;
    cells[5] = nan;
    cells[16] = -0.0f;
    cells[17] = -1.5f;
    cells[31] = tiny;
    cells[32] = -0.0f;
    cells[40] = -infinity;
    cells[50] = -0.0f;
    cells[69] = infinity;
    expectIteration<float, double>({7, 10}, cells, {0, 5, 31, 41});

    std::vector<Index> found;
    for (const auto& cell : nonZeroAfter(cells, 0)) found.push_back(cell.first);
    EXPECT_EQ(found, (std::vector<Index>{5, 17, 31, 40, 69}));  // the plain scan agrees
}

TEST_F(Next, SparseRandomFloatCubesWithNegativeZeros) {
    std::mt19937 random(77);
    std::uniform_int_distribution<int> dimensions(1, 4), extent(1, 9), kind(0, 19);
    std::normal_distribution<float> value;
    for (int round = 0; round < 20; ++round) {
        Coordinates shape(static_cast<std::size_t>(dimensions(random)));
        for (int& e : shape) e = extent(random);
        std::vector<float> cells(volumeOf(shape), 0.0f);
        for (float& cell : cells) {
            int k = kind(random);
            if (k < 3) cell = -0.0f;
            if (k == 3) cell = value(random);
            if (k == 4 && round % 2 == 0) cell = std::numeric_limits<float>::quiet_NaN();
        }
        expectIteration<float, double>(shape, cells, {0, cells.size() / 3});
    }
}

// A file longer than the cube: a non-zero cell past the volume is not reported,
// and the cube stays usable.
TEST_F(Next, CellsBeyondTheVolumeEndTheIteration) {
    const Coordinates shape{4, 5};
    std::vector<short> cells(volumeOf(shape) + 30, 0);
    cells[7] = 3;
    cells[volumeOf(shape) + 2] = 9;
    writeCells(mFile, cells);
    DataCube<short, long long> cube(shape);
    cube.open(mFile.c_str());
    std::vector<std::pair<Index, short>> found = iterate(cube, Coordinates{0, 0});
    expectSameCells(found, {{7, short(3)}});
    cube.put(5, Coordinates{3, 4});
    EXPECT_EQ(cube.get(Coordinates{3, 4}), 5);
}

// From the last position of the box the step runs out before the file is
// touched: even a cube with no file open answers NoMoreValuesException, while
// from any other position it fails at positioning its stream.
TEST(NextWithoutFile, FromTheLastPositionReadsNothing) {
    DataCube<float, double> cube({3, 4});
    Coordinates lower{0, 0}, upper{3, 4};
    Coordinates last{2, 3};
    EXPECT_THROW(cube.next(last, lower, upper), NoMoreValuesException);

    Coordinates inner{1, 3};
    expectBrokenCheck([&] { cube.next(inner, lower, upper); },
                      brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 352));
}

TEST_F(Next, FromTheLastPositionOfAnOpenCube) {
    DataCube<short, long long> cube({3, 4});
    cube.open(mFile.c_str());
    cube.fillWith(1);
    Coordinates lower{0, 0}, upper{3, 4}, position{2, 3};
    EXPECT_THROW(cube.next(position, lower, upper), NoMoreValuesException);
    EXPECT_EQ(cube.get(Coordinates{2, 3}), 1);
}

}  // namespace
