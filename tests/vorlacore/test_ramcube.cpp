/*
 * Checks a cube that keeps its short cells in memory and sums them as long long. The tests write
 * through one form of access and read back through another, or compare a dump of all cells in
 * offset order with an expected vector. A cube has cells only between open and close, so outside
 * the closed-cube test every cube is opened before its cells are touched. Failing calls are
 * matched against the exact text of the check that rejects them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cubetestsupport.h"
#include "nomorevaluesexception.h"
#include "pelorinexception.h"
#include "polynomial.h"
#include "ramcube.h"
#include "thrownmessage.h"

namespace {

using Cube = RAMCube<short, long long>;
using Shape = std::vector<int>;

// Twelve cells, with dimension 0 varying fastest: {x, y} lies at offset x + 4 * y, so {3, 1} is
// cell 7. The extents differ, so swapped coordinates would show.
const Shape kShape{4, 3};

// Index k of the result is linear offset k, which lets tests patch single entries of an expected
// vector. The cube must be open.
std::vector<short> allCells(Cube& cube) {
    std::vector<short> cells;
    for (unsigned long long k = 0; k < cube.getVolume(); ++k) cells.push_back(cube.get(k));
    return cells;
}

std::vector<short> zeroes(const Cube& cube) { return std::vector<short>(cube.getVolume(), 0); }

TEST(RamCube, TheThreeFormsNameTheSameCell) {
    Cube cube(kShape);
    cube.open(nullptr);
    cube.put(11, {3, 1});
    EXPECT_EQ(cube.get({3, 1}), 11);
    EXPECT_EQ(cube.get(3, 1), 11);
    EXPECT_EQ(cube.get(7ULL), 11);
    cube.put(static_cast<short>(-12), 5ULL);
    EXPECT_EQ(cube.get({1, 1}), -12);
    cube.put(static_cast<short>(13), 2, 2);
    EXPECT_EQ(cube.get(10ULL), 13);
    std::vector<short> expected = zeroes(cube);
    expected[7] = 11;
    expected[5] = -12;
    expected[10] = 13;
    EXPECT_EQ(allCells(cube), expected);
}

TEST(RamCube, FillWithThenPrefixSumIsValueTimesCells) {
    Shape shape{4, 3, 2};
    for (short value : {short(3), short(-7), short(32767), short(-32768)}) {
        Cube cube(shape);
        cube.open(nullptr);
        cube.fillWith(value);
        // Bounds are inclusive: {3, 2, 1} covers 4 * 3 * 2 = 24 cells and {1, 0, 1} covers 2 * 1 *
        // 2 = 4. With -32768 the full sum is -786432, far outside short, so it must be accumulated
        // in the wider type.
        EXPECT_EQ(cube.prefixSum({3, 2, 1}), 24LL * value);
        EXPECT_EQ(cube.prefixSum({1, 0, 1}), 4LL * value);
        EXPECT_EQ(cube.prefixSum({0, 0, 0}), value);
    }
}

TEST(RamCube, FreshArraysAreZeroAndNothingSurvivesClose) {
    Cube cube(kShape);
    cube.open(nullptr);
    EXPECT_EQ(allCells(cube), zeroes(cube));
    cube.fillWith(5);
    cube.close();
    cube.close();  // does nothing the second time
    cube.open(nullptr);
    EXPECT_EQ(allCells(cube), zeroes(cube));
    // Leaves a nonzero cell behind, so an open that kept the old array would be noticed.
    cube.put(9, {2, 2});
    cube.open("again");  // open on an open cube also starts a fresh array
    EXPECT_EQ(allCells(cube), zeroes(cube));
    cube.put(9, {2, 2});
    cube.close();
    cube.open(nullptr);
    cube.fillWithZeroes();
    EXPECT_EQ(allCells(cube), zeroes(cube));
    EXPECT_EQ(cube.prefixSum({3, 2}), 0);
}

TEST(RamCube, FillWithZeroesClearsEveryCell) {
    Cube cube({5, 1, 3});
    cube.open(nullptr);
    cube.fillWith(-4);
    cube.fillWithZeroes();
    EXPECT_EQ(allCells(cube), zeroes(cube));
}

// Cells at offsets 1, 6 and 11 (the last) hold values; next steps first, then
// scans the array from the new position.
TEST(RamCube, NextWalksTheNonZeroCellsToTheEnd) {
    Cube cube(kShape);
    cube.open(nullptr);
    cube.put(4, {1, 0});
    cube.put(5, {2, 1});
    cube.put(9, {3, 2});
    Shape position{0, 0};
    EXPECT_EQ(cube.next(position, {0, 0}, kShape), 4);
    EXPECT_EQ(position, (Shape{1, 0}));
    EXPECT_EQ(cube.next(position, {0, 0}, kShape), 5);
    EXPECT_EQ(position, (Shape{2, 1}));
    EXPECT_EQ(cube.next(position, {0, 0}, kShape), 9);
    EXPECT_EQ(position, (Shape{3, 2}));
    EXPECT_THROW(cube.next(position, {0, 0}, kShape), NoMoreValuesException);

    // Offset 9, past the 5 at offset 6. With the last cell cleared, only zeros remain at offsets
    // 10 and 11, so the walk must end there and not wrap round to the 5.
    Shape afterTheLastValue{1, 2};
    cube.put(0, {3, 2});
    EXPECT_THROW(cube.next(afterTheLastValue, {0, 0}, kShape), NoMoreValuesException);
    EXPECT_EQ(cube.get({2, 1}), 5);
}

TEST(RamCube, NextOnAllZeroesRunsOut) {
    // With a single cell, the first step already leaves the box; the wider cube below instead
    // scans eleven zero cells before running out.
    Cube cube({1});
    cube.open(nullptr);
    Shape position{0};
    EXPECT_THROW(cube.next(position, {0}, {1}), NoMoreValuesException);
    Cube wider({6, 2});
    wider.open(nullptr);
    Shape origin{0, 0};
    EXPECT_THROW(wider.next(origin, {0, 0}, {6, 2}), NoMoreValuesException);
}

const std::string kCoordinateRange =
    brokenCheck("0 <= coordinates[i] && coordinates[i] < mShape[i]", "../vorlacore/datacube", 281);
const std::string kCoordinateCount =
    brokenCheck("coordinates.size() == mShape.size()", "../vorlacore/datacube", 280);
const std::string kClosed = brokenCheck("mCells != null", "../vorlacore/ramcube", 40);

struct BadCoordinates {
    Shape coordinates;
    // Points at one of the namespace-scope strings above, which outlive the tests.
    const std::string* message;
};

class RamCubeCoordinates : public testing::TestWithParam<BadCoordinates> {};

TEST_P(RamCubeCoordinates, AreRejectedByGetAndPut) {
    Cube cube(kShape);
    cube.open(nullptr);
    const BadCoordinates& c = GetParam();
    expectBrokenCheck([&] { cube.get(c.coordinates); }, *c.message);
    expectBrokenCheck([&] { cube.put(1, c.coordinates); }, *c.message);
    // A rejected put must leave the array untouched.
    EXPECT_EQ(allCells(cube), zeroes(cube));
}

// {4, 0} would give offset 4, the valid cell {0, 1}, so only a check per dimension catches it. The
// smallest int is written as a subtraction because 2147483648 does not fit in int, and its
// negation would be a narrowing error inside the braces.
INSTANTIATE_TEST_SUITE_P(Outside, RamCubeCoordinates,
                         testing::Values(BadCoordinates{{4, 0}, &kCoordinateRange},
                                         BadCoordinates{{0, 3}, &kCoordinateRange},
                                         BadCoordinates{{-1, 0}, &kCoordinateRange},
                                         BadCoordinates{{3, -2147483647 - 1}, &kCoordinateRange},
                                         BadCoordinates{{0}, &kCoordinateCount},
                                         BadCoordinates{{0, 0, 0}, &kCoordinateCount},
                                         BadCoordinates{{}, &kCoordinateCount}));

TEST(RamCube, ArgumentListFormsCheckCoordinatesToo) {
    Cube cube(kShape);
    cube.open(nullptr);
    expectBrokenCheck([&] { cube.get(4, 0); }, kCoordinateRange);
    expectBrokenCheck([&] { cube.put(1, 0, 3); }, kCoordinateRange);
}

// Every cell access of a closed cube, before the first open and after close.
TEST(RamCube, ClosedCubeRejectsCellAccess) {
    std::vector<std::function<void(Cube&)>> accesses{
        [](Cube& c) {
            c.get({1, 1});
        },
        [](Cube& c) {
            c.put(1, {1, 1});
        },
        [](Cube& c) { c.get(3ULL); },
        [](Cube& c) { c.put(1, 3ULL); },
        [](Cube& c) { c.get(1, 1); },
        [](Cube& c) { c.fillWithZeroes(); },
        [](Cube& c) { c.fillWith(2); },
        [](Cube& c) {
            c.prefixSum({3, 2});
        },
        [](Cube& c) {
            // Weight 1 over the half-open ranges [0, 4) and [0, 3), which is the whole cube.
            c.rangeQuery({{1, 0, 0, 0, 0, 4}, {1, 0, 0, 0, 0, 3}});
        },
        [](Cube& c) {
            // next moves the position it is given, so it needs a named variable. The step to {1,
            // 0} stays inside the box, so the missing array is what fails.
            Shape position{0, 0};
            c.next(position, {0, 0}, kShape);
        },
    };
    for (std::size_t k = 0; k < accesses.size(); ++k) {
        SCOPED_TRACE("access " + std::to_string(k));
        Cube neverOpened(kShape);
        expectBrokenCheck([&] { accesses[k](neverOpened); }, kClosed);
        Cube closed(kShape);
        closed.open(nullptr);
        closed.close();
        expectBrokenCheck([&] { accesses[k](closed); }, kClosed);
        closed.open(nullptr);
        closed.put(6, {1, 1});
        EXPECT_EQ(closed.get({1, 1}), 6);  // usable again after reopening
    }
}

TEST(RamCube, OpenCreatesNoFile) {
    ScratchDirectory directory;
    const char* previous = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the string getenv returned; afterwards the
    // pointer only tells unset from set.
    std::string restoreTo = previous ? previous : "";
    ::setenv("TMPDIR", directory.path().c_str(), 1);
    std::string named = directory.file("cells");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // Relative names now resolve inside the scratch directory too, so a file made from an absolute
    // name, a relative name or TMPDIR would appear in its entries.
    ASSERT_EQ(::chdir(directory.path().c_str()), 0);
    {
        // The inner scope destroys the cube before the directory is listed, so its destructor is
        // covered as well.
        Cube cube(kShape);
        cube.open(named.c_str());
        cube.fillWith(3);
        cube.close();
        cube.open(nullptr);
        cube.put(2, {0, 0});
        cube.open("relative");
        cube.fillWithZeroes();
    }
    ASSERT_EQ(::chdir(here), 0);
    if (previous) {
        ::setenv("TMPDIR", restoreTo.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(directory.entries(), std::vector<std::string>{});
}

TEST(RamCube, TwoCubesOpenedWithOneNameShareNothing) {
    Cube first(kShape);
    Cube second(kShape);
    first.open("shared");
    second.open("shared");
    first.put(5, {0, 0});
    second.put(7, {3, 2});
    EXPECT_EQ(first.get({0, 0}), 5);
    EXPECT_EQ(first.get({3, 2}), 0);
    EXPECT_EQ(second.get({0, 0}), 0);
    EXPECT_EQ(second.get({3, 2}), 7);
    // Closing one cube must not release the other's array.
    second.close();
    EXPECT_EQ(first.get({0, 0}), 5);
}

}  // namespace
