// The run-by-run walk of the library's own cubes against the cell walk: a cube
// derived from DataCube that overrides get and put (RecordingCube) still walks
// cell by cell, so it is the reference for every query and bulk transfer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunkeddatacube.h"
#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "mathutil.h"
#include "ramcube.h"
#include "recordingcube.h"
#include "thrownmessage.h"

namespace {

using Coordinates = std::vector<int>;
using Polynomials = std::vector<RangedCubicPolynomial>;

enum class Kind { kDense, kChunked, kRam };

const char* nameOf(Kind kind) {
    return kind == Kind::kDense ? "dense" : kind == Kind::kChunked ? "chunked" : "RAM";
}

template <typename V>
bool sameBits(V a, V b) {
    return std::memcmp(&a, &b, sizeof(V)) == 0;
}

// Cells whose sums depend on the order of additions: small integers beside
// large values of both signs, -0.0 and, when asked, one NaN.
template <typename T>
std::vector<T> mixedCells(std::mt19937& random, unsigned long long count, bool withNaN) {
    std::vector<T> cells(count);
    std::uniform_int_distribution<int> pick(0, 9);
    for (T& cell : cells) {
        int choice = pick(random);
        if constexpr (std::is_same_v<T, short>) {
            cell = choice == 0 ? short{32767}
                   : choice == 1
                       ? short{-32768}
                       : static_cast<short>(std::uniform_int_distribution<int>(-300, 300)(random));
        } else {
            float big = std::ldexp(1.0f, std::uniform_int_distribution<int>(20, 70)(random));
            cell = choice == 0   ? big
                   : choice == 1 ? -big
                   : choice == 2 ? -0.0f
                                 : std::uniform_real_distribution<float>(-3, 3)(random);
        }
    }
    if constexpr (!std::is_same_v<T, short>) {
        if (withNaN) cells[random() % count] = std::numeric_limits<float>::quiet_NaN();
    }
    return cells;
}

Coordinates randomShape(std::mt19937& random, int largestExtent) {
    Coordinates shape(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 4)(random)));
    for (int& extent : shape) extent = std::uniform_int_distribution<int>(1, largestExtent)(random);
    return shape;
}

// Chunk extents from 1 up to the extent plus slack (beyond it: one clipped chunk).
Coordinates randomChunks(std::mt19937& random, const Coordinates& shape, int slack) {
    Coordinates chunks;
    for (int extent : shape) {
        chunks.push_back(std::uniform_int_distribution<int>(1, extent + slack)(random));
    }
    return chunks;
}

// A random box of the shape: one cell, one run along dimension 0, the whole
// shape or anything in between.
void randomBox(std::mt19937& random, const Coordinates& shape, Coordinates& lower,
               Coordinates& upper) {
    int form = std::uniform_int_distribution<int>(0, 5)(random);
    lower.assign(shape.size(), 0);
    upper = shape;
    if (form == 0) return;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        lower[d] = std::uniform_int_distribution<int>(0, shape[d] - 1)(random);
        upper[d] = std::uniform_int_distribution<int>(lower[d] + 1, shape[d])(random);
        if (form == 1 || (form == 2 && d > 0)) upper[d] = lower[d] + 1;
    }
}

// The cube under test, holding the cells (dense order) in its own layout.
template <typename T, typename S>
std::unique_ptr<DataCube<T, S>> cubeOf(Kind kind, const Coordinates& shape,
                                       const Coordinates& chunks, const std::vector<T>& cells,
                                       const std::string& file) {
    std::unique_ptr<DataCube<T, S>> cube;
    if constexpr (std::is_same_v<T, short>) {
        if (kind == Kind::kRam) cube = std::make_unique<RAMCube<T, S>>(shape);
        if (kind == Kind::kChunked) cube = std::make_unique<ChunkedDataCube<T, S>>(shape, chunks);
    }
    if (kind == Kind::kDense) {
        writeCells(file, cells);
        cube = std::make_unique<DataCube<T, S>>(shape);
    }
    cube->open(file.c_str());
    if (kind != Kind::kDense) {
        Coordinates origin(shape.size(), 0);
        std::size_t k = 0;
        for (const Coordinates& c : boxOrder(origin, shape)) cube->put(cells[k++], c);
    }
    return cube;
}

// Random cubes of one kind against the cell walk of a recording cube over the
// same cells: queries bit for bit, readBox cell for cell.
template <typename T, typename S>
void compareWithTheCellWalk(Kind kind, unsigned seed) {
    SCOPED_TRACE(nameOf(kind));
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        Coordinates shape = randomShape(random, 9), chunks = randomChunks(random, shape, 1);
        std::vector<T> cells = mixedCells<T>(random, volumeOf(shape), round % 4 == 3);
        ScratchDirectory scratch;
        const std::string own = scratch.file("own"), reference = scratch.file("reference");
        auto cube = cubeOf<T, S>(kind, shape, chunks, cells, own);
        writeCells(reference, cells);
        RecordingCube<T, S> walk(shape);
        walk.open(reference.c_str());
        for (int query = 0; query < 8; ++query) {
            Coordinates lower, upper;
            randomBox(random, shape, lower, upper);
            SCOPED_TRACE(testing::PrintToString(shape) + " chunks " +
                         testing::PrintToString(chunks) + " box " + testing::PrintToString(lower) +
                         " " + testing::PrintToString(upper));
            unsigned long long volume = 1;
            Coordinates bound;
            Polynomials polynomials;
            std::uniform_real_distribution<float> coefficient(-2, 2);
            for (std::size_t d = 0; d < shape.size(); ++d) {
                volume *= static_cast<unsigned long long>(upper[d] - lower[d]);
                bound.push_back(upper[d] - 1);
                polynomials.emplace_back(coefficient(random), coefficient(random),
                                         coefficient(random), coefficient(random), lower[d],
                                         upper[d]);
            }
            walk.reads.clear();
            S expectedSum = walk.prefixSum(bound);
            EXPECT_EQ(walk.reads.size(), volumeOf(Coordinates(upper)));
            EXPECT_TRUE(sameBits(cube->prefixSum(bound), expectedSum))
                << cube->prefixSum(bound) << " " << expectedSum;
            EXPECT_EQ(cube->prefixSumCost(bound), walk.prefixSumCost(bound));

            walk.reads.clear();
            float expectedRange = walk.rangeQuery(polynomials);
            EXPECT_EQ(walk.reads.size(), volume);
            EXPECT_TRUE(sameBits(cube->rangeQuery(polynomials), expectedRange))
                << cube->rangeQuery(polynomials) << " " << expectedRange;

            std::vector<T> box(volume), expectedBox(volume);
            cube->readBox(lower, upper, box.data());
            walk.readBox(lower, upper, expectedBox.data());
            EXPECT_EQ(std::memcmp(box.data(), expectedBox.data(), volume * sizeof(T)), 0);
        }
    }
}

TEST(RunWalk, DenseShortCubesGiveTheCellWalksResults) {
    compareWithTheCellWalk<short, long long>(Kind::kDense, 1);
}
TEST(RunWalk, DenseFloatCubesGiveTheCellWalksResultsBitForBit) {
    compareWithTheCellWalk<float, double>(Kind::kDense, 2);
}
TEST(RunWalk, ChunkedCubesGiveTheCellWalksResults) {
    compareWithTheCellWalk<short, long long>(Kind::kChunked, 3);
}
TEST(RunWalk, RAMCubesGiveTheCellWalksResults) {
    compareWithTheCellWalk<short, long long>(Kind::kRam, 4);
}

// Float sums whose result depends on the order of additions: a walk in another
// order than box order would lose the small cells or keep them.
TEST(RunWalk, FloatSumsAddInBoxOrder) {
    ScratchDirectory scratch;
    const std::string file = scratch.file("cells");
    // Box order of shape (2, 2): 2^60, 1, -2^60, 1.
    std::vector<float> cells{std::ldexp(1.0f, 60), 1.0f, -std::ldexp(1.0f, 60), 1.0f};
    writeCells(file, cells);
    DataCube<float, double> cube({2, 2});
    cube.open(file.c_str());
    EXPECT_EQ(cube.prefixSum(Coordinates{1, 1}), 1.0);
    EXPECT_EQ(cube.rangeQuery({{1, 0, 0, 0, 0, 2}, {1, 0, 0, 0, 0, 2}}), 1.0f);
    std::vector<float> zeros{-0.0f, -0.0f};
    writeCells(file, zeros);
    cube.open(file.c_str());
    EXPECT_TRUE(sameBits(cube.prefixSum(Coordinates{1, 0}), -0.0));
}

// A class derived from the dense cube still receives every cell through its
// get and put, in box order.
TEST(RunWalk, ADerivedCubeSeesEveryCellThroughGetAndPut) {
    ScratchDirectory scratch;
    const std::string file = scratch.file("cells");
    writeCells(file, std::vector<short>(24, 1));
    RecordingCube<short, long long> cube({2, 3, 4});
    cube.open(file.c_str());
    std::vector<short> cells(12, 5);
    cube.readBox({0, 1, 1}, {2, 3, 4}, cells.data());
    EXPECT_EQ(cube.reads, boxOrder({0, 1, 1}, {2, 3, 4}));
    cube.writeBox({0, 1, 1}, {2, 3, 4}, cells.data());
    EXPECT_EQ(cube.writes, boxOrder({0, 1, 1}, {2, 3, 4}));
    cube.reads.clear();
    EXPECT_EQ(cube.rangeQuery({{1, 0, 0, 0, 1, 2}, {1, 0, 0, 0, 0, 3}, {1, 0, 0, 0, 2, 4}}), 6.0f);
    EXPECT_EQ(cube.reads, boxOrder({1, 0, 2}, {2, 3, 4}));
}

// writeBox against put cell by cell on a cube of the same kind, including boxes
// past the end of a file that is still empty or short.
TEST(RunWalk, WriteBoxStoresWhatPutStores) {
    std::mt19937 random(5);
    for (Kind kind : {Kind::kDense, Kind::kChunked, Kind::kRam}) {
        SCOPED_TRACE(nameOf(kind));
        for (int round = 0; round < 30; ++round) {
            Coordinates shape = randomShape(random, 7), chunks = randomChunks(random, shape, 1);
            unsigned long long volume = volumeOf(shape);
            // A third of the rounds start from a file that holds only some cells.
            std::vector<short> before = mixedCells<short>(random, volume, false);
            if (kind == Kind::kDense && round % 3 == 0) before.resize(random() % volume);
            ScratchDirectory scratch;
            const std::string ownFile = scratch.file("own"),
                              referenceFile = scratch.file("reference");
            auto cube = cubeOf<short, long long>(kind, shape, chunks, before, ownFile);
            auto reference = cubeOf<short, long long>(kind, shape, chunks, before, referenceFile);
            Coordinates lower, upper;
            randomBox(random, shape, lower, upper);
            SCOPED_TRACE(testing::PrintToString(shape) + " box " + testing::PrintToString(lower) +
                         " " + testing::PrintToString(upper));
            std::vector<Coordinates> positions = boxOrder(lower, upper);
            std::vector<short> cells = mixedCells<short>(random, positions.size(), false);
            cube->writeBox(lower, upper, cells.data());
            for (std::size_t k = 0; k < positions.size(); ++k)
                reference->put(cells[k], positions[k]);
            if (kind == Kind::kRam) {
                Coordinates origin(shape.size(), 0);
                for (const Coordinates& c : boxOrder(origin, shape)) {
                    ASSERT_EQ(cube->get(c), reference->get(c));
                }
            } else {
                cube->close();
                reference->close();
                std::vector<short> written = rawCells(ownFile);
                EXPECT_EQ(written, rawCells(referenceFile));
            }
        }
    }
}

// A file that ends inside the box, also inside a cell: the run walk fails
// where the cell walk does (the first missing cell in box order), with get's
// message, readBox delivers the cells before it, and the stream stays failed
// until the next open.
template <typename T, typename S>
void failAtTheFirstMissingCell(Kind kind, unsigned seed) {
    SCOPED_TRACE(nameOf(kind));
    std::mt19937 random(seed);
    for (int round = 0; round < 30; ++round) {
        Coordinates shape = randomShape(random, 6), chunks = randomChunks(random, shape, 0);
        unsigned long long volume = volumeOf(shape);
        std::vector<T> cells = mixedCells<T>(random, volume, false);
        ScratchDirectory scratch;
        const std::string file = scratch.file("cells");
        auto cube = cubeOf<T, S>(kind, shape, chunks, cells, file);
        cube->close();
        std::uintmax_t bytes = random() % (volume * sizeof(T));
        std::filesystem::resize_file(file, bytes);
        unsigned long long held = bytes / sizeof(T);  // whole cells in the file
        for (int query = 0; query < 6; ++query) {
            cube->open(file.c_str());
            Coordinates lower, upper;
            randomBox(random, shape, lower, upper);
            if (query % 2 == 0) lower.assign(shape.size(), 0);
            SCOPED_TRACE(testing::PrintToString(shape) + " chunks " +
                         testing::PrintToString(chunks) + " bytes " + std::to_string(bytes) +
                         " box " + testing::PrintToString(lower) + " " +
                         testing::PrintToString(upper));
            std::vector<Coordinates> positions = boxOrder(lower, upper);
            std::size_t missing = 0;  // the first missing cell in box order
            while (missing < positions.size() && cube->computeOffset(positions[missing]) < held) {
                ++missing;
            }
            const T sentinel = T(77);
            std::vector<T> box(positions.size(), sentinel), expected(box);
            for (std::size_t k = 0; k < missing; ++k) {
                expected[k] = cells[linearIndexOf(positions[k], shape)];
            }
            std::string printed;
            std::string text =
                thrownMessage([&] { cube->readBox(lower, upper, box.data()); }, &printed);
            EXPECT_EQ(std::memcmp(box.data(), expected.data(), box.size() * sizeof(T)), 0);
            if (missing == positions.size()) {
                EXPECT_EQ(text, "");
                continue;
            }
            EXPECT_EQ(text, brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 292));
            EXPECT_EQ(thrownMessage([&] { cube->put(T(1), lower); }, &printed),
                      brokenCheck("mFileStream != null", "../vorlacore/datacube", 311));
            if (std::count(lower.begin(), lower.end(), 0) == static_cast<long>(lower.size())) {
                cube->open(file.c_str());
                Coordinates bound;
                for (int x : upper) bound.push_back(x - 1);
                EXPECT_EQ(thrownMessage([&] { cube->prefixSum(bound); }, &printed),
                          brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 292));
            }
            cube->open(file.c_str());
            Polynomials polynomials;
            for (std::size_t d = 0; d < shape.size(); ++d) {
                polynomials.emplace_back(1, 0, 0, 0, lower[d], upper[d]);
            }
            EXPECT_EQ(thrownMessage([&] { cube->rangeQuery(polynomials); }, &printed),
                      brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 292));
            EXPECT_EQ(thrownMessage([&] { cube->get(lower); }, &printed),
                      brokenCheck("mFileStream != null", "../vorlacore/datacube", 286));
        }
    }
}

TEST(RunWalk, AShortDenseFileFailsAtTheFirstMissingCell) {
    failAtTheFirstMissingCell<short, long long>(Kind::kDense, 6);
    failAtTheFirstMissingCell<float, double>(Kind::kDense, 7);
}
TEST(RunWalk, AShortChunkedFileFailsAtTheFirstMissingCell) {
    failAtTheFirstMissingCell<short, long long>(Kind::kChunked, 8);
}

// Another process cuts the file to one page under an open cube, whose mapping
// still spans the old size: the cells of the lost pages read as zeros, so every
// operation over them fails with get's last check (writeBox with put's) instead
// of answering, and the stream stays failed until the next open, after which
// the kept cells read as before.
template <typename T, typename S>
void failOverCellsLostUnderTheCube(Kind kind) {
    SCOPED_TRACE(nameOf(kind));
    const std::uintmax_t page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    Coordinates shape{64, 16, 8}, origin{0, 0, 0};
    std::mt19937 random(9);
    std::vector<T> cells = mixedCells<T>(random, volumeOf(shape), false);
    for (T& cell : cells) cell = cell == T(0) ? T(1) : cell;  // lost cells would read as 0
    ScratchDirectory scratch;
    const std::string file = scratch.file("cells");
    auto cube = cubeOf<T, S>(kind, shape, {16, 16, 4}, cells, file);
    cube->close();
    std::vector<char> stored = rawCells<char>(file);
    ASSERT_EQ(stored.size(), volumeOf(shape) * sizeof(T));
    Coordinates plane{0, 0, 7};  // the last plane lies past the first page in both layouts
    std::vector<T> box(volumeOf(shape));
    Polynomials weights{{1, 0, 0, 0, 0, 64}, {1, 0, 0, 0, 0, 16}, {1, 0, 0, 0, 7, 8}};
    const std::string getFailed = brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 292);
    const std::string putFailed = brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 316);
    struct Case {
        const char* name;
        std::function<void()> operation;
        const std::string& reported;
    };
    const Case cases[] = {
        {"prefixSum",
         [&] {
             cube->prefixSum(Coordinates{63, 15, 7});
         },
         getFailed},
        {"rangeQuery", [&] { cube->rangeQuery(weights); }, getFailed},
        {"readBox whole", [&] { cube->readBox(origin, shape, box.data()); }, getFailed},
        {"readBox plane", [&] { cube->readBox(plane, shape, box.data()); }, getFailed},
        {"writeBox plane", [&] { cube->writeBox(plane, shape, box.data()); }, putFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCells(file, stored);
        cube->open(file.c_str());
        std::filesystem::resize_file(file, page);
        expectBrokenCheck(c.operation, c.reported);
        expectBrokenCheck([&] { cube->get(origin); },
                          brokenCheck("mFileStream != null", "../vorlacore/datacube", 286));
        cube->open(file.c_str());
        Coordinates kept{16, 1, 1};  // the first 16 cells of the file in both layouts
        std::vector<T> first(16);
        cube->readBox(origin, kept, first.data());
        EXPECT_EQ(std::memcmp(first.data(), stored.data(), 16 * sizeof(T)), 0);
    }
}

TEST(RunWalk, CellsLostUnderAnOpenCubeAreNeverReported) {
    failOverCellsLostUnderTheCube<short, long long>(Kind::kDense);
    failOverCellsLostUnderTheCube<float, double>(Kind::kDense);
    failOverCellsLostUnderTheCube<short, long long>(Kind::kChunked);
}

// Boxes that are empty or bad touch nothing: not the destination, not the file.
TEST(RunWalk, EmptyAndBadBoxesTouchNoCell) {
    struct Case {
        Coordinates lower, upper;
        std::string reported;  // "": empty, nothing reported
    };
    const std::string boxCount =
        brokenCheck("lower.size() == mShape.size() && upper.size() == mShape.size()",
                    "../vorlacore/datacube", 470);
    const std::string boxRange =
        brokenCheck("0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]",
                    "../vorlacore/datacube", 471);
    const Case cases[] = {
        {{0, 2, 0}, {3, 2, 4}, ""},
        {{3, 0, 0}, {3, 4, 4}, ""},
        {{0, 0}, {3, 4}, boxCount},
        {{0, 0, 0}, {3, 4}, boxCount},
        {{0, 0, 0, 0}, {3, 4, 4, 1}, boxCount},
        {{-1, 0, 0}, {3, 4, 4}, boxRange},
        {{0, 0, 0}, {4, 4, 4}, boxRange},
        {{2, 0, 0}, {1, 4, 4}, boxRange},
        {{0, 0, 5}, {3, 4, 5}, boxRange},
    };
    Coordinates shape{3, 4, 4};
    std::vector<short> cells(48);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<short>(k);
    for (Kind kind : {Kind::kDense, Kind::kChunked, Kind::kRam}) {
        SCOPED_TRACE(nameOf(kind));
        ScratchDirectory scratch;
        const std::string file = scratch.file("cells");
        auto cube = cubeOf<short, long long>(kind, shape, {2, 3, 2}, cells, file);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.lower) + " " + testing::PrintToString(c.upper));
            const std::string& expected = c.reported;
            std::vector<short> box(48, 9);
            std::string printed;
            EXPECT_EQ(thrownMessage([&] { cube->readBox(c.lower, c.upper, box.data()); }, &printed),
                      expected);
            EXPECT_EQ(box, std::vector<short>(48, 9));
            EXPECT_EQ(
                thrownMessage([&] { cube->writeBox(c.lower, c.upper, box.data()); }, &printed),
                expected);
            cube->readBox({0, 0, 0}, shape, box.data());
            std::vector<short> dense;
            for (const Coordinates& x : boxOrder({0, 0, 0}, shape)) dense.push_back(cube->get(x));
            EXPECT_EQ(box, dense);
            EXPECT_EQ(dense, cells);
        }
    }
}

// A cube without its cells fails at the first cell as the cell walk does: a
// file cube never opened at its first positioning, a closed RAM cube at its
// array. The destination of readBox keeps its cells.
TEST(RunWalk, ACubeWithoutCellsFailsAsItsGetAndPutDo) {
    using Cube = DataCube<short, long long>;
    Coordinates shape{3, 2};
    std::vector<short> box(6, 3);
    const std::function<void(Cube&)> operations[] = {
        [](Cube& cube) {
            cube.prefixSum(Coordinates{2, 1});
        },
        [](Cube& cube) {
            cube.rangeQuery({{1, 0, 0, 0, 0, 3}, {1, 0, 0, 0, 1, 2}});
        },
        [&](Cube& cube) {
            cube.readBox({0, 0}, {3, 2}, box.data());
        },
        [&](Cube& cube) {
            cube.writeBox({0, 0}, {3, 2}, box.data());
        },
    };
    for (Kind kind : {Kind::kDense, Kind::kChunked, Kind::kRam}) {
        SCOPED_TRACE(nameOf(kind));
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            std::unique_ptr<Cube> cube;
            if (kind == Kind::kDense) cube = std::make_unique<Cube>(shape);
            if (kind == Kind::kChunked) {
                cube =
                    std::make_unique<ChunkedDataCube<short, long long>>(shape, Coordinates{2, 2});
            }
            if (kind == Kind::kRam) cube = std::make_unique<RAMCube<short, long long>>(shape);
            const std::string expected =
                kind == Kind::kRam ? brokenCheck("mCells != null", "../vorlacore/ramcube", 40)
                : i == 3 ? brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 314)
                         : brokenCheck("! mFileStream.fail()", "../vorlacore/datacube", 289);
            std::string printed;
            EXPECT_EQ(thrownMessage([&] { operations[i](*cube); }, &printed), expected);
            EXPECT_EQ(box, std::vector<short>(6, 3));
        }
    }
}

}  // namespace
