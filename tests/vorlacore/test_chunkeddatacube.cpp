/*
 * Checks where ChunkedDataCube puts each cell in its file and that cells come back from there.
 * Offsets from computeOffset are compared with two references worked out here: a closed formula in
 * slicedOffset, and laidOutOffsets, which walks the chunks and numbers the cells one by one.
 * withinLayoutRule separates the layouts where the formula gives every cell its own offset from
 * those where it does not. The file tests then put values through a cube, close it and look for
 * them in the raw cells. The remaining tests pin the exact messages of rejected arguments.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chunkeddatacube.h"
#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "pelorinexception.h"
#include "thrownmessage.h"

namespace {

using Cube = ChunkedDataCube<short, long long>;
using Shape = std::vector<int>;

// Part of the expected message text. The conditions and line numbers given with it below are
// literals too, so they have to follow any change in the messages of the cube's checks.
const char* const kChunkedFile = "../vorlacore/chunkeddatacube";

// Entry i of both vectors belongs to dimension i, and the helpers below index them side by side,
// so they need equal lengths.
struct Layout {
    Shape shape;
    Shape chunk;
};

std::string describe(const Layout& layout) {
    std::ostringstream text;
    text << "shape (";
    for (int extent : layout.shape) text << extent << ' ';
    text << ") chunk (";
    for (int extent : layout.chunk) text << extent << ' ';
    text << ')';
    return text.str();
}

// Calls visit with every coordinate vector of the shape, in dense order.
template <typename Visit>
void forEachCell(const Shape& shape, Visit visit) {
    // Counts like an odometer: in shape (5, 4) the cell (4, 0) is followed by (0, 1). Every extent
    // must be at least 1, since a counter compared with 0 after its increment would not wrap. An
    // empty shape gets one visit with an empty vector.
    Shape x(shape.size(), 0);
    for (;;) {
        visit(x);
        std::size_t d = 0;
        while (d < shape.size() && ++x[d] == shape[d]) x[d++] = 0;
        // The carry runs past the last dimension just when every counter has wrapped, which is
        // after the last cell.
        if (d == shape.size()) return;
    }
}

// Every dimension k >= 1 that ends in a narrower chunk has all lower dimensions
// inside one chunk.
bool withinLayoutRule(const Layout& layout) {
    // Starts at 1 because dimension 0 has none below it. So (5, 4) in chunks (2, 2) passes
    // although dimension 0 ends narrow, while (4, 3) in chunks (2, 2) fails: 3 leaves a remainder
    // and dimension 0 spans two chunks.
    for (std::size_t k = 1; k < layout.shape.size(); ++k) {
        if (layout.shape[k] % layout.chunk[k] == 0) continue;
        for (std::size_t j = 0; j < k; ++j) {
            if (layout.shape[j] > layout.chunk[j]) return false;
        }
    }
    return true;
}

// The number of cells to skip for one step of the chunk coordinate in dimension i: full extents of
// the shape below i, chunk extents from i upwards. For shape (5, 4) and chunks (2, 2) this gives 2
// * 2 = 4 and 5 * 2 = 10.
long long sliceSize(const Layout& layout, std::size_t i) {
    long long size = 1;
    for (std::size_t j = i; j < layout.chunk.size(); ++j) size *= layout.chunk[j];
    for (std::size_t j = 0; j < i; ++j) size *= layout.shape[j];
    return size;
}

// The sliced offset: chunk coordinate times slice size per dimension, each
// product in 32 bits, plus the cell's index inside its clipped chunk.
long long slicedOffset(const Layout& layout, const Shape& x) {
    // For cell (4, 3) of shape (5, 4) in chunks (2, 2), dimension 0 adds 2 * 4 = 8 and its clipped
    // extent is 1. Dimension 1 adds 1 * 10 = 10 and a remainder of 1 times the multiplier 1, so
    // the offset is 19.
    long long chunkIndex = 0;
    std::int32_t inChunk = 0;
    std::int32_t multiplier = 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::int32_t c = layout.chunk[i];
        std::int32_t q = x[i] / c;
        std::int32_t r = x[i] % c;
        long long slice = sliceSize(layout, i);
        // The slice is narrowed to 32 bits in the next statement, which keeps its value only below
        // 2^31.
        EXPECT_LT(slice, 1LL << 31);
        std::int32_t term = q * static_cast<std::int32_t>(slice);
        chunkIndex += term;
        // The last chunk of a dimension may be narrower. Its real width, not the nominal one, has
        // to enter the multiplier, or cells inside that chunk would be spaced too far apart.
        std::int32_t extent = c * (q + 1) > layout.shape[i] ? layout.shape[i] - c * q : c;
        inChunk += r * multiplier;
        multiplier *= extent;
    }
    return chunkIndex + inChunk;
}

// The offsets of every cell, by dense index, from laying the file out by hand:
// chunks one after another with dimension 0 fastest, each chunk's cells together
// with dimension 0 fastest.
std::vector<unsigned long long> laidOutOffsets(const Layout& layout) {
    std::size_t n = layout.shape.size();
    Shape chunksPerDimension(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rounds up, so a narrow last chunk counts as well: extent 5 with chunks of 2 gives (5 + 2
        // - 1) / 2 = 3. The sum has to fit an int.
        chunksPerDimension[i] = (layout.shape[i] + layout.chunk[i] - 1) / layout.chunk[i];
    }
    std::vector<unsigned long long> offsets(volumeOf(layout.shape));
    unsigned long long nextOffset = 0;
    forEachCell(chunksPerDimension, [&](const Shape& q) {
        Shape extent(n);
        for (std::size_t i = 0; i < n; ++i) {
            // For extent 5 and chunks of 2, the chunk with coordinate 2 keeps min(2, 5 - 4) = 1
            // cell.
            extent[i] = std::min(layout.chunk[i], layout.shape[i] - q[i] * layout.chunk[i]);
        }
        forEachCell(extent, [&](const Shape& r) {
            Shape x(n);
            for (std::size_t i = 0; i < n; ++i) x[i] = q[i] * layout.chunk[i] + r[i];
            // The slot is the cell's dense index and the value its place in the file. In shape (5,
            // 4) with chunks (2, 2), cell (2, 0) opens the second chunk, so slot 2 receives 4.
            offsets[linearIndexOf(x, layout.shape)] = nextOffset++;
        });
    });
    return offsets;
}

// As many offsets as cells, all below that count and none repeated, leave no hole either: the
// offsets are a permutation of 0 to n - 1.
bool coversEachOffsetOnce(const std::vector<unsigned long long>& offsets) {
    std::vector<bool> seen(offsets.size(), false);
    for (unsigned long long offset : offsets) {
        if (offset >= offsets.size() || seen[offset]) return false;
        seen[offset] = true;
    }
    return true;
}

std::vector<Layout> randomLayouts(bool withinRule, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> dimensions(1, 4);
    std::uniform_int_distribution<int> extent(1, 6);
    std::uniform_int_distribution<int> chunkExtent(1, 7);  // sometimes wider than the shape
    std::vector<Layout> layouts;
    // Draws until enough layouts of the wanted kind have turned up and drops the others. The fixed
    // seed makes each run test the same ones.
    while (layouts.size() < count) {
        Layout layout;
        int n = dimensions(random);
        for (int i = 0; i < n; ++i) {
            layout.shape.push_back(extent(random));
            layout.chunk.push_back(chunkExtent(random));
        }
        if (withinLayoutRule(layout) == withinRule) layouts.push_back(layout);
    }
    return layouts;
}

std::vector<unsigned long long> cubeOffsets(const Layout& layout) {
    // The cube is not opened; offsets follow from shape and chunks alone.
    Cube cube(layout.shape, layout.chunk);
    std::vector<unsigned long long> offsets(volumeOf(layout.shape));
    forEachCell(layout.shape, [&](const Shape& x) {
        offsets[linearIndexOf(x, layout.shape)] = cube.computeOffset(x);
    });
    return offsets;
}

TEST(ChunkedLayout, WithinTheRuleOffsetsAreTheSlicedFormula) {
    std::vector<Layout> layouts = randomLayouts(true, 400, 5);
    layouts.push_back({{5, 4}, {2, 2}});
    layouts.push_back({{4, 4}, {2, 2}});
    layouts.push_back({{3, 5}, {4, 2}});  // dimension 1 ends narrow, dimension 0 in one chunk
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(describe(layout));
        Cube cube(layout.shape, layout.chunk);
        for (std::size_t i = 0; i < layout.shape.size(); ++i) {
            EXPECT_EQ(cube.sizeOfSlices(static_cast<int>(i)),
                      static_cast<unsigned long long>(sliceSize(layout, i)));
        }
        std::vector<unsigned long long> expected(volumeOf(layout.shape));
        forEachCell(layout.shape, [&](const Shape& x) {
            expected[linearIndexOf(x, layout.shape)] =
                static_cast<unsigned long long>(slicedOffset(layout, x));
        });
        // The cube has to agree with both references, so a mistake shared by the cube and the
        // formula would still stand out against the layout made by hand.
        std::vector<unsigned long long> offsets = cubeOffsets(layout);
        EXPECT_EQ(offsets, expected);
        EXPECT_EQ(offsets, laidOutOffsets(layout));
        EXPECT_TRUE(coversEachOffsetOnce(offsets));
    }
}

// Terms of the sliced formula close to 2^31 on a cube of about 2^31 cells, at
// sampled cells; the file is never opened.
TEST(ChunkedLayout, WithinTheRuleLargeCubeMatchesTheSlicedFormulaAtSampledCells) {
    // The shapes hold 2000000000 and 2100000000 cells, just below 2^31 = 2147483648, so the
    // products in the formula come close to the 32-bit limit without passing it.
    for (const Layout& layout : {Layout{{40000, 50000}, {8, 10}}, Layout{{40000, 50000}, {7, 10}},
                                 Layout{{3, 1000, 700000}, {3, 9, 1}}}) {
        SCOPED_TRACE(describe(layout));
        ASSERT_TRUE(withinLayoutRule(layout));
        Cube cube(layout.shape, layout.chunk);
        std::mt19937 random(11);
        // The first sample is the far corner, with every coordinate at its extent minus 1. It has
        // the largest offset, which must be the cell count minus 1.
        std::vector<Shape> cells{layout.shape};
        for (int& x : cells[0]) --x;
        for (int k = 0; k < 20000; ++k) {
            Shape x;
            for (int extent : layout.shape)
                x.push_back(std::uniform_int_distribution<int>(0, extent - 1)(random));
            cells.push_back(x);
        }
        for (const Shape& x : cells) {
            ASSERT_EQ(cube.computeOffset(x),
                      static_cast<unsigned long long>(slicedOffset(layout, x)));
        }
        EXPECT_EQ(cube.computeOffset(cells[0]), volumeOf(layout.shape) - 1);
    }
}

TEST(ChunkedLayout, OutsideTheRuleEveryCellHasAnOffsetOfItsOwn) {
    std::vector<Layout> layouts = randomLayouts(false, 400, 7);
    layouts.push_back({{3, 3, 3}, {2, 2, 2}});
    layouts.push_back({{4, 3}, {2, 2}});
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(describe(layout));
        std::vector<unsigned long long> offsets = cubeOffsets(layout);
        EXPECT_TRUE(coversEachOffsetOnce(offsets));
        EXPECT_EQ(offsets, laidOutOffsets(layout));
        // The sliced formula would leave holes or share offsets here.
        std::vector<unsigned long long> sliced(offsets.size());
        forEachCell(layout.shape, [&](const Shape& x) {
            sliced[linearIndexOf(x, layout.shape)] =
                static_cast<unsigned long long>(slicedOffset(layout, x));
        });
        // Shows that the rule is not stricter than needed: a layout it excludes although the
        // formula would work there fails here.
        EXPECT_FALSE(coversEachOffsetOnce(sliced));
    }
}

TEST(ChunkedLayout, TheTwoCellsTheSlicedFormulaMergesStayApart) {
    Layout layout{{3, 3, 3}, {2, 2, 2}};
    // Cell (0, 1, 2) gets 1 * 18 from dimension 2 plus 1 * 2 inside its chunk, and cell (2, 2, 0)
    // gets 8 + 12 from dimensions 0 and 1. Both sums are 20.
    EXPECT_EQ(slicedOffset(layout, {0, 1, 2}), 20);
    EXPECT_EQ(slicedOffset(layout, {2, 2, 0}), 20);
    Cube cube(layout.shape, layout.chunk);
    EXPECT_NE(cube.computeOffset({0, 1, 2}), cube.computeOffset({2, 2, 0}));
}

TEST(ChunkedLayout, OneChunkAndUnitChunksGiveTheDenseOffsets) {
    Shape shape{3, 4, 2};
    // The widest chunks hold the whole shape as one clipped chunk.
    for (const Shape& chunk : {shape, Shape{1, 1, 1}, Shape{INT_MAX, INT_MAX, INT_MAX}}) {
        // With a single chunk the order inside it is the dense order, and with chunks of one cell
        // the order of the chunks is. INT_MAX extents are accepted, so chunk sizes are judged
        // after clipping to the shape.
        Cube cube(shape, chunk);
        forEachCell(shape, [&](const Shape& x) {
            EXPECT_EQ(cube.computeOffset(x), linearIndexOf(x, shape));
        });
    }
}

// One rejected pair of shape and chunks, with the condition text and line number that the message
// must carry.
struct RejectedChunks {
    Shape shape;
    Shape chunk;
    std::string condition;
    int line;
};

class ChunkedConstruction : public testing::TestWithParam<RejectedChunks> {};

TEST_P(ChunkedConstruction, IsRejectedWithTheExactMessage) {
    const RejectedChunks& c = GetParam();
    // The cube is built inside the lambda, so the exception arises where expectBrokenCheck can
    // examine it.
    expectBrokenCheck([&] { Cube cube(c.shape, c.chunk); },
                      brokenCheck(c.condition, kChunkedFile, c.line));
}

// The cases cover a chunk vector that is too long, too short or empty, then extents below 1 in the
// first and in a later dimension. The last chunk would hold 65536 * 65536 = 2^32 cells, more than
// an int can count.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkedConstruction,
    testing::Values(RejectedChunks{{3, 4}, {2, 2, 2}, "mShapeOfChunks.size() == mShape.size()", 68},
                    RejectedChunks{{3, 4}, {2}, "mShapeOfChunks.size() == mShape.size()", 68},
                    RejectedChunks{{3, 4}, {}, "mShapeOfChunks.size() == mShape.size()", 68},
                    RejectedChunks{{3, 4}, {0, 2}, "mShapeOfChunks[i] >= 1", 69},
                    RejectedChunks{{3, 4}, {2, -1}, "mShapeOfChunks[i] >= 1", 69},
                    RejectedChunks{{5}, {INT_MIN}, "mShapeOfChunks[i] >= 1", 69},
                    RejectedChunks{
                        {65536, 65536}, {65536, 65536}, "cells of one chunk <= INT_MAX", 70}));

TEST(ChunkedSlices, ADimensionOutsideTheShapeIsRejected) {
    Cube cube({5, 4}, {2, 2});
    // The nearest values outside the valid dimensions 0 and 1, one on each side.
    for (int dimension : {-1, 2}) {
        expectBrokenCheck(
            [&] { cube.sizeOfSlices(dimension); },
            brokenCheck("0 <= dimension && dimension < mShape.size()", kChunkedFile, 71));
    }
}

// Under AddressSanitizer a read past a short vector would show here.
TEST(ChunkedSlices, ShortOrLongCoordinateVectorsAreRejectedUnread) {
    Cube cube({5, 4, 3}, {2, 2, 2});
    // This message names the dense cube's source file, not the chunked one.
    const std::string count =
        brokenCheck("coordinates.size() == mShape.size()", "../vorlacore/datacube", 280);
    for (const std::vector<int>& coordinates :
         {std::vector<int>{}, std::vector<int>{1}, std::vector<int>{1, 2},
          std::vector<int>{1, 2, 0, 0}}) {
        SCOPED_TRACE(coordinates.size());
        // A heap copy of exactly this size, so a read past it is out of bounds.
        auto exact = std::make_unique<std::vector<int>>(coordinates);
        exact->shrink_to_fit();
        expectBrokenCheck([&] { cube.computeOffset(*exact); }, count);
        expectBrokenCheck([&] { cube.getChunkIndex(*exact); }, count);
        expectBrokenCheck([&] { cube.getIndexInChunk(*exact); }, count);
    }
    // A vector of the right length still works after the rejections: the last of 5 * 4 * 3 = 60
    // cells has offset 59.
    EXPECT_EQ(cube.computeOffset({4, 3, 2}), 59u);
}

// Cubes over a named file in a scratch directory, whose bytes are read back
// after close.
class ChunkedFile : public testing::Test {
protected:
    std::string cellFile() const { return mDirectory.file("cells"); }
    // A cube over a new, empty cell file.
    std::unique_ptr<Cube> openOnNewFile(const Layout& layout) const {
        // Tests call this once per layout under the same name, so cells of the previous layout
        // have to go first. Removing a file that does not exist is no error.
        std::filesystem::remove(cellFile());
        auto cube = std::make_unique<Cube>(layout.shape, layout.chunk);
        cube->open(cellFile().c_str());
        return cube;
    }
    // Puts a distinct value into every cell: 100 plus its dense index.
    static void putDenseNumbers(Cube& cube, const Shape& shape) {
        forEachCell(shape, [&](const Shape& x) {
            // Starting at 100 keeps the values apart from the zeros of a cleared cell. The shapes
            // used here have at most 105 cells, so the numbers fit a short.
            cube.put(static_cast<short>(100 + linearIndexOf(x, shape)), x);
        });
    }

    ScratchDirectory mDirectory;
};

TEST_F(ChunkedFile, WorkedExampleHasTheTabulatedOffsets) {
    // Rows are x1 and columns x0. The last column is the narrow chunk of width 1, which is why its
    // cells in rows 0 and 1 have the adjacent offsets 8 and 9.
    const int offsets[4][5] = {
        {0, 1, 4, 5, 8}, {2, 3, 6, 7, 9}, {10, 11, 14, 15, 18}, {12, 13, 16, 17, 19}};
    Shape shape{5, 4};
    Cube cube(shape, {2, 2});
    EXPECT_EQ(cube.sizeOfSlices(0), 4u);
    EXPECT_EQ(cube.sizeOfSlices(1), 10u);
    cube.open(cellFile().c_str());
    cube.fillWithZeroes();
    putDenseNumbers(cube, shape);
    cube.close();
    std::vector<short> raw = rawCells(cellFile());
    // Exactly 20 cells: the clipped chunks are stored without padding.
    ASSERT_EQ(raw.size(), 20u);
    for (int x1 = 0; x1 < 4; ++x1) {
        for (int x0 = 0; x0 < 5; ++x0)
            EXPECT_EQ(raw[offsets[x1][x0]], 100 + x0 + 5 * x1) << x0 << ',' << x1;
    }
}

TEST_F(ChunkedFile, SquareExampleStoresCell32AtOffset13) {
    Cube cube({4, 4}, {2, 2});
    EXPECT_EQ(cube.sizeOfSlices(0), 4u);
    EXPECT_EQ(cube.sizeOfSlices(1), 8u);
    cube.open(cellFile().c_str());
    cube.fillWithZeroes();
    // The cell has coordinates (3, 2), so its chunk is (1, 1) and its remainders are (1, 0). That
    // gives 4 + 8 for the chunk and 1 inside it, offset 13.
    cube.put(9, {3, 2});
    cube.close();
    std::vector<short> expected(16, 0);
    expected[13] = 9;
    EXPECT_EQ(rawCells(cellFile()), expected);
}

// One chunk, or chunks of one cell, write the same bytes as the dense cube.
TEST_F(ChunkedFile, OneChunkAndUnitChunksWriteTheDenseFile) {
    Shape shape{3, 4, 2};
    std::string denseFile = mDirectory.file("dense");
    DataCube<short, long long> dense(shape);
    dense.open(denseFile.c_str());
    forEachCell(shape, [&](const Shape& x) {
        dense.put(static_cast<short>(100 + linearIndexOf(x, shape)), x);
    });
    // Closed before its file serves as the reference for the chunked cubes.
    dense.close();
    for (const Shape& chunk : {shape, Shape{1, 1, 1}}) {
        std::unique_ptr<Cube> cube = openOnNewFile({shape, chunk});
        putDenseNumbers(*cube, shape);
        cube->close();
        EXPECT_EQ(rawCells(cellFile()), rawCells(denseFile));
    }
}

TEST_F(ChunkedFile, OutsideTheRuleTheFileHoldsEveryCellOnceAndReopens) {
    for (const Layout& layout :
         {Layout{{3, 3, 3}, {2, 2, 2}}, Layout{{4, 5}, {2, 2}}, Layout{{5, 3, 2}, {2, 2, 3}}}) {
        SCOPED_TRACE(describe(layout));
        std::vector<unsigned long long> offsets = laidOutOffsets(layout);
        std::unique_ptr<Cube> cube = openOnNewFile(layout);
        cube->fillWithZeroes();
        putDenseNumbers(*cube, layout.shape);
        cube->close();
        std::vector<short> raw = rawCells(cellFile());
        ASSERT_EQ(raw.size(), offsets.size());
        for (std::size_t k = 0; k < offsets.size(); ++k)
            EXPECT_EQ(raw[offsets[k]], 100 + static_cast<int>(k));
        // A second cube with the same layout opens the existing file and must find the values, so
        // open may not clear it.
        Cube reopened(layout.shape, layout.chunk);
        reopened.open(cellFile().c_str());
        forEachCell(layout.shape, [&](const Shape& x) {
            EXPECT_EQ(reopened.get(x), 100 + static_cast<int>(linearIndexOf(x, layout.shape)));
        });
    }
}

// Three of these satisfy the layout rule and three break it. The last one has chunks wider than
// the shape, which leaves a single clipped chunk.
const Layout kFillLayouts[] = {{{5, 4}, {2, 2}}, {{3, 3, 3}, {2, 2, 2}},
                               {{4, 3}, {2, 2}}, {{7, 5, 3}, {3, 2, 2}},
                               {{6}, {4}},       {{2, 3}, {5, 5}}};

TEST_F(ChunkedFile, FillWithZeroesClearsEveryCell) {
    for (const Layout& layout : kFillLayouts) {
        SCOPED_TRACE(describe(layout));
        std::unique_ptr<Cube> cube = openOnNewFile(layout);
        // Filling with 7 first makes sure the zeros come from fillWithZeroes and not from a file
        // that was new and empty.
        cube->fillWith(7);
        cube->fillWithZeroes();
        forEachCell(layout.shape, [&](const Shape& x) { EXPECT_EQ(cube->get(x), 0); });
        cube->close();
        EXPECT_EQ(rawCells(cellFile()), std::vector<short>(volumeOf(layout.shape), 0));
    }
}

TEST_F(ChunkedFile, PutChangesOnlyItsCell) {
    for (const Layout& layout : kFillLayouts) {
        SCOPED_TRACE(describe(layout));
        std::unique_ptr<Cube> owner = openOnNewFile(layout);
        Cube& cube = *owner;
        cube.fillWithZeroes();
        putDenseNumbers(cube, layout.shape);
        forEachCell(layout.shape, [&](const Shape& target) {
            // No cell holds -1 otherwise, since the numbers start at 100. Each target is compared
            // against the whole cube, so a put that reaches a second cell is caught.
            cube.put(-1, target);
            forEachCell(layout.shape, [&](const Shape& x) {
                int expected =
                    x == target ? -1 : 100 + static_cast<int>(linearIndexOf(x, layout.shape));
                // A failed assertion returns from this lambda only, so the outer loops carry on
                // with the next cell.
                ASSERT_EQ(cube.get(x), expected);
            });
            // Restores the number, so the expectation for the next target holds again.
            cube.put(static_cast<short>(100 + linearIndexOf(target, layout.shape)), target);
        });
    }
}

TEST_F(ChunkedFile, LinearIndexFormsAddressCellsInDenseOrder) {
    Shape shape{5, 4};
    Cube cube(shape, {2, 2});
    cube.open(cellFile().c_str());
    cube.fillWithZeroes();
    for (unsigned long long k = 0; k < 20; ++k) cube.put(static_cast<short>(200 + k), k);
    forEachCell(shape, [&](const Shape& x) {
        EXPECT_EQ(cube.get(x), 200 + static_cast<int>(linearIndexOf(x, shape)));
    });
    // An unsigned long long selects the form by linear index, while a braced list or separate ints
    // are coordinates.
    EXPECT_EQ(cube.get(2ULL), cube.get({2, 0}));
    EXPECT_EQ(cube.get(2, 0), 202);
    // The value comes first, then the coordinates: (4, 3) has the linear index 4 + 5 * 3 = 19.
    cube.put(static_cast<short>(-9), 4, 3);
    EXPECT_EQ(cube.get(19ULL), -9);
    cube.close();
    std::vector<short> raw = rawCells(cellFile());
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(raw[4], 202);  // linear index 2 is the cell (2, 0)
    EXPECT_EQ(raw[19], -9);
    EXPECT_EQ(raw[2], 205);  // the cell (0, 1)
}

TEST_F(ChunkedFile, NextWarnsThenBreaksLine151EveryTimeAndLeavesThePosition) {
    Shape shape{5, 4};
    Cube cube(shape, {2, 2});
    cube.open(cellFile().c_str());
    cube.fillWithZeroes();
    cube.put(3, {1, 0});
    std::string message = brokenCheck("false", kChunkedFile, 151);
    // The second attempt shows that the call fails in the same way again and not just the first
    // time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Shape position{0, 0};
        testing::internal::CaptureStdout();
        EXPECT_THROW(cube.next(position, {0, 0}, shape), PelorinException);
        // The message goes to standard output as well as into the exception, after the warning.
        // The output has to be collected before the next attempt starts a new capture.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Warning!!! This is not implemented at all.\n" + message + "\n");
        EXPECT_EQ(position, (Shape{0, 0}));
    }
    // The cube stays usable after the exceptions, and the cell put before them is unchanged.
    EXPECT_EQ(cube.get({1, 0}), 3);
}

}  // namespace
