#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "chunkeddatacube.h"
#include "cubetestsupport.h"
#include "datacube.h"
#include "linearindex.h"
#include "recordingcube.h"
#include "thrownmessage.h"

namespace {

// File name that the expected failure texts carry. The numbers passed along with it are the lines
// the checks report, so moving a check inside the cube changes the text these tests compare.
const std::string kCubeFile = "../vorlacore/datacube";

// Exposes what the cube keeps to itself, for checking its layout and names.
template <typename T, typename S>
class OpenCube : public DataCube<T, S> {
public:
    using DataCube<T, S>::DataCube;
    // The base class depends on the template parameters, so its members are found only through
    // this->.
    const std::vector<unsigned long long>& strides() const { return this->mStrides; }
    const std::string& fileName() const { return this->mFileName; }
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    ScopedEnvironment(const char* name, const std::string& value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // A variable that was unset before is removed again rather than left empty; the optional
        // keeps these two cases apart.
        if (mOld) {
            ::setenv(mName, mOld->c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* mName;
    std::optional<std::string> mOld;
};

// ---------------------------------------------------------------------------
// Layout of the cell file, for both cell types.

template <typename T>
class DenseLayout : public testing::Test {
protected:
    using Cube = OpenCube<T, std::conditional_t<std::is_same_v<T, short>, long long, double>>;
    ScratchDirectory directory;
};
using CellTypes = testing::Types<short, float>;
// Each typed test runs once with two-byte and once with four-byte cells, which exposes an offset
// that forgets the cell width.
TYPED_TEST_SUITE(DenseLayout, CellTypes);

// One shape with the layout it must give. The first dimension varies fastest: a stride is the
// product of the extents before it, so shape (2, 3, 4) has strides 1, 2 and 2 * 3 = 6, and volume
// 6 * 4 = 24.
struct ShapeCase {
    std::vector<int> shape;
    std::vector<unsigned long long> strides;
    unsigned long long volume;
};

// Extents of 1 repeat a stride, as in (3, 1, 2, 2), where the second and third dimensions both
// step by 3.
const std::vector<ShapeCase> kShapes = {
    {{2, 3, 4}, {1, 2, 6}, 24},
    {{5}, {1}, 5},
    {{1, 1, 7}, {1, 1, 1}, 7},
    {{3, 1, 2, 2}, {1, 3, 3, 6}, 12},
};

// Every cell gets its own value through put; the file must then hold, at byte
// (sum of c[d] * stride[d]) * w, exactly that cell, and nothing beyond the volume.
TYPED_TEST(DenseLayout, EveryCellLiesAtItsLinearIndexTimesItsWidth) {
    using T = TypeParam;
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(testing::PrintToString(c.shape));
        typename TestFixture::Cube cube(c.shape);
        EXPECT_EQ(cube.strides(), c.strides);
        EXPECT_EQ(cube.getVolume(), c.volume);
        EXPECT_EQ(cube.getApproxDenseStorageSize(), static_cast<double>(c.volume * sizeof(T)));
        std::vector<int> largest = c.shape;
        // The largest valid index is one less than the extent in each dimension, (1, 2, 3) for
        // shape (2, 3, 4).
        for (int& extent : largest) --extent;
        EXPECT_EQ(cube.maxIndex(), largest);
        EXPECT_EQ(cube.getShape(), c.shape);

        std::string path = this->directory.file("cells");
        // The path is reused for each shape, and filling with zeroes does not shorten a file.
        // Without the removal, the 5 cells of the second shape would be followed by 19 cells of
        // the first, and the size check would fail.
        std::remove(path.c_str());
        cube.open(path.c_str());
        cube.fillWithZeroes();
        std::vector<T> expected(c.volume, T(0));
        std::vector<int> position(c.shape.size(), 0);
        // Values start at 1 and are stored negated, so no written cell equals the zero fill and a
        // missed or misplaced put shows up in the comparison.
        for (T value = 1;; value += 1) {
            unsigned long long index = linearIndexOf(position, c.shape);
            EXPECT_EQ(cube.computeOffset(position), index);
            cube.put(-value, position);
            expected[index] = -value;
            // Steps the position like an odometer, first dimension fastest. For shape (2, 3, 4),
            // (1, 0, 0) overflows its first digit, which resets to 0 and carries, giving (0, 1,
            // 0). When the carry leaves the last dimension, all cells have been visited and d
            // equals the dimension count.
            std::size_t d = 0;
            while (d < position.size() && ++position[d] == c.shape[d]) position[d++] = 0;
            if (d == position.size()) break;
        }
        cube.close();
        EXPECT_EQ(std::filesystem::file_size(path), c.volume * sizeof(T));
        EXPECT_EQ(rawCells<T>(path), expected);
    }
}

// A cube of exactly the dense class takes its own per-cell path (one pass over
// the coordinates, unrolled for up to four dimensions): every dimension count
// must place each cell at its linear index and reject each coordinate out of
// range, and each vector of another length, with the same checks.
TYPED_TEST(DenseLayout, TheDenseClassItselfPlacesAndChecksCellsOfEveryDimensionCount) {
    using T = TypeParam;
    using S = std::conditional_t<std::is_same_v<T, short>, long long, double>;
    const std::string count = brokenCheck("coordinates.size() == mShape.size()", kCubeFile, 280);
    const std::string range =
        brokenCheck("0 <= coordinates[i] && coordinates[i] < mShape[i]", kCubeFile, 281);
    const std::vector<std::vector<int>> shapes = {
        {7}, {3, 5}, {2, 3, 4}, {3, 1, 2, 2}, {2, 3, 1, 2, 3}, {2, 2, 2, 2, 2, 2}};
    for (const std::vector<int>& shape : shapes) {
        SCOPED_TRACE(testing::PrintToString(shape));
        std::string path = this->directory.file("cells");
        std::remove(path.c_str());
        DataCube<T, S> cube(shape);
        cube.open(path.c_str());
        std::size_t volume = static_cast<std::size_t>(volumeOf(shape));
        std::vector<T> expected(volume);
        for (std::size_t index = 0; index < volume; ++index) {
            expected[index] = T(static_cast<int>(index) + 1);
            cube.put(expected[index], coordinatesOf(index, shape));
        }
        EXPECT_EQ(rawCells<T>(path), expected);
        for (std::size_t index = 0; index < volume; index += 5) {
            EXPECT_EQ(cube.get(coordinatesOf(index, shape)), expected[index]);
        }

        std::vector<std::pair<std::vector<int>, const std::string*>> bad;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            for (int coordinate : {-1, shape[d], INT32_MIN}) {
                std::vector<int> outside(shape.size(), 0);
                outside[d] = coordinate;
                bad.push_back({outside, &range});
            }
        }
        bad.push_back({std::vector<int>(shape.size() - 1, 0), &count});
        bad.push_back({std::vector<int>(shape.size() + 1, 0), &count});
        for (const auto& [outside, expectedMessage] : bad) {
            // A lambda cannot capture a structured binding before C++20.
            const std::vector<int>& coordinates = outside;
            SCOPED_TRACE(testing::PrintToString(coordinates));
            expectBrokenCheck([&] { cube.get(coordinates); }, *expectedMessage);
            expectBrokenCheck([&] { cube.put(T(-1), coordinates); }, *expectedMessage);
        }
        cube.close();
        EXPECT_EQ(rawCells<T>(path), expected);
    }
}

// Traces one cell by hand, without the index helpers: (1, 2, 3) has index 1 * 1 + 2 * 2 + 3 * 6 =
// 23, so it starts at byte 46 with two-byte cells and at byte 92 with four-byte ones.
TYPED_TEST(DenseLayout, CellOneTwoThreeOfShapeTwoThreeFour) {
    using T = TypeParam;
    typename TestFixture::Cube cube({2, 3, 4});
    EXPECT_EQ(cube.getApproxDenseStorageSize(), sizeof(T) == 2 ? 48.0 : 96.0);
    std::string path = this->directory.file("cells");
    cube.open(path.c_str());
    cube.fillWithZeroes();
    cube.put(T(9), {1, 2, 3});
    cube.close();
    std::vector<char> bytes = rawCells<char>(path);
    std::size_t at = sizeof(T) == 2 ? 46 : 92;
    ASSERT_EQ(bytes.size(), 24 * sizeof(T));
    T stored;
    // The bytes are copied into a T instead of being read through a cast pointer, which would
    // break the aliasing rules.
    std::memcpy(&stored, bytes.data() + at, sizeof(T));
    EXPECT_EQ(stored, T(9));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i < at || i >= at + sizeof(T)) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

TYPED_TEST(DenseLayout, FillWithZeroesWritesTheVolumeAndKeepsAnOlderTail) {
    using T = TypeParam;
    std::string path = this->directory.file("cells");
    typename TestFixture::Cube line({5});
    line.open(path.c_str());
    line.fillWithZeroes();
    line.close();
    EXPECT_EQ(rawCells<char>(path), std::vector<char>(5 * sizeof(T), 0));

    std::vector<T> older(40);
    // Starting at 1 keeps the older cells nonzero, so zeroed and untouched cells can be told
    // apart.
    for (std::size_t i = 0; i < older.size(); ++i) older[i] = T(i + 1);
    writeCells(path, older);
    typename TestFixture::Cube cube({3, 2});
    cube.open(path.c_str());
    cube.fillWithZeroes();
    cube.close();
    std::vector<T> expected = older;
    // Shape (3, 2) covers the first 6 of the 40 cells; the remaining 34 must survive both the open
    // and the fill.
    std::fill(expected.begin(), expected.begin() + 6, T(0));
    EXPECT_EQ(rawCells<T>(path), expected);
}

TYPED_TEST(DenseLayout, FillWithPutsEveryCellInLinearOrderThroughTheVirtualPut) {
    using T = TypeParam;
    using S = std::conditional_t<std::is_same_v<T, short>, long long, double>;
    // fillWith has to reach the overridden put for each cell, so that a derived class sees all the
    // writes; the recorded coordinates also fix their order.
    RecordingCube<T, S> cube({3, 2});
    cube.open(this->directory.file("cells").c_str());
    cube.fillWith(T(7));
    std::vector<std::vector<int>> order = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(cube.writes, order);
    cube.close();
    EXPECT_EQ(rawCells<T>(this->directory.file("cells")), std::vector<T>(6, T(7)));
}

// ---------------------------------------------------------------------------
// The 16-bit cube's file facts and its states.

class DenseCube : public testing::Test {
protected:
    ScratchDirectory directory;
};

TEST_F(DenseCube, CellsAreStoredInNativeOrder) {
    std::string path = directory.file("cells");
    DataCube<short, long long> cube({4, 5});
    cube.open(path.c_str());
    cube.fillWithZeroes();
    cube.put(-2, {3, 4});
    EXPECT_EQ(cube.get({3, 4}), -2);
    cube.close();
    std::vector<char> bytes = rawCells<char>(path);
    ASSERT_EQ(bytes.size(), 40u);
    // Cell (3, 4) has index 3 + 4 * 4 = 19 and starts at byte 38. As a 16-bit value -2 is 0xFFFE,
    // and the low byte comes first, so this expectation holds on little-endian machines.
    EXPECT_EQ(static_cast<unsigned char>(bytes[38]), 0xFE);
    EXPECT_EQ(static_cast<unsigned char>(bytes[39]), 0xFF);
}

// Lent cells are the file's: what get, put and the file hold, in file order;
// none are lent while the file lacks some or the cube has failed.
TEST_F(DenseCube, LentCellsAreTheFilesCellsOnceItHoldsThemAll) {
    std::string path = directory.file("cells");
    DataCube<short, long long> cube({3, 4});
    cube.open(path.c_str());
    cube.put(5, {2, 2});  // the file ends at cell 8
    EXPECT_EQ(cube.lendCells(), nullptr);
    cube.put(6, {2, 3});
    short* cells = cube.lendCells();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells[2 + 3 * 2], 5);
    EXPECT_EQ(cells[2 + 3 * 3], 6);
    cells[1 + 3 * 1] = -7;
    EXPECT_EQ(cube.get({1, 1}), -7);
    cube.put(8, {0, 3});
    EXPECT_EQ(cells[3 * 3], 8);
    cube.giveBackCells();
    EXPECT_EQ(rawCells<short>(path)[4], -7);
    EXPECT_FALSE(cube.failed());
    cube.open(directory.file("empty").c_str());
    EXPECT_THROW(cube.get(std::vector<int>{0, 0}), PelorinException);
    EXPECT_TRUE(cube.failed());
    EXPECT_EQ(cube.lendCells(), nullptr);
}

TEST_F(DenseCube, AnExistingFileKeepsItsCells) {
    std::string path = directory.file("cells");
    // Includes both ends of the 16-bit range, so a lost sign or a narrowed value would show.
    std::vector<short> stored = {10, -20, 30, -40, 50, -32768, 32767, 0, 1};
    writeCells(path, stored);
    DataCube<short, long long> cube({3, 3});
    cube.open(path.c_str());
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) EXPECT_EQ(cube.get({x, y}), stored[x + 3 * y]);
    }
    cube.close();
    EXPECT_EQ(rawCells<short>(path), stored);
}

// Opened for reading only, a file gives every read and query; every write
// fails at its first check, before any cell changes, also on the chunked cube.
template <typename Cube>
void expectReadOnlyAccess(Cube& cube, const std::string& path, const std::vector<short>& stored) {
    cube.openForReading(path.c_str());
    EXPECT_TRUE(cube.isReadOnly());
    std::vector<short> box(stored.size());
    cube.readBox({0, 0}, {3, 3}, box.data());
    long long sum = 0;
    for (short cell : box) sum += cell;
    EXPECT_EQ(cube.prefixSum({2, 2}), sum);
    EXPECT_EQ(cube.get({1, 1}), box[4]);
    const std::string readOnly =
        brokenCheck("file opened for writing (this cube opened it read-only)", kCubeFile, 319);
    const std::vector<short> ones(9, 1);
    expectBrokenCheck([&] { cube.put(1, {2, 2}); }, readOnly);
    expectBrokenCheck([&] { cube.put(1, 4ull); }, readOnly);
    expectBrokenCheck([&] { cube.fillWith(1); }, readOnly);
    expectBrokenCheck([&] { cube.fillWithZeroes(); }, readOnly);
    expectBrokenCheck([&] { cube.writeBox({0, 0}, {3, 3}, ones.data()); }, readOnly);
    EXPECT_EQ(cube.get({2, 2}), box[8]);
    cube.close();
    EXPECT_FALSE(cube.isReadOnly());
    EXPECT_EQ(rawCells<short>(path), stored);
}

TEST_F(DenseCube, AFileOpenedForReadingIsReadAndNeverWritten) {
    std::string path = directory.file("cells");
    const std::vector<short> stored = {10, -20, 30, -40, 50, -32768, 32767, 0, 1};
    writeCells(path, stored);
    DataCube<short, long long> dense({3, 3});
    expectReadOnlyAccess(dense, path, stored);
    ChunkedDataCube<short, long long> chunked({3, 3}, {2, 2});
    expectReadOnlyAccess(chunked, path, stored);
    // A missing file is not created.
    expectBrokenCheck([&] { dense.openForReading(directory.file("missing").c_str()); },
                      brokenCheck("mFileStream.is_open()", kCubeFile, 226));
    EXPECT_FALSE(std::filesystem::exists(directory.file("missing")));
    // The next open is for reading and writing again.
    dense.open(path.c_str());
    EXPECT_FALSE(dense.isReadOnly());
    dense.put(5, {0, 0});
    EXPECT_EQ(dense.get({0, 0}), 5);
}

TEST_F(DenseCube, MissingFileIsCreatedEmptyAndFailureLastsUntilTheNextOpen) {
    std::string path = directory.file("new");
    DataCube<short, long long> cube({4, 4});
    cube.open(path.c_str());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // The file is still empty, so even cell 0 lies past its end and the check after the copy
    // fails. That failure sticks: the accesses below stop at their first stream check, which has a
    // different line for put, get and fillWithZeroes.
    expectBrokenCheck(
        [&] {
            cube.get({0, 0});
        },
        brokenCheck("! mFileStream.fail()", kCubeFile, 292));
    expectBrokenCheck(
        [&] {
            cube.put(5, {2, 1});
        },
        brokenCheck("mFileStream != null", kCubeFile, 311));
    expectBrokenCheck(
        [&] {
            cube.get({0, 0});
        },
        brokenCheck("mFileStream != null", kCubeFile, 286));
    expectBrokenCheck([&] { cube.fillWithZeroes(); },
                      brokenCheck("mFileStream != null", kCubeFile, 326));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // Opening again clears the failure. Cell (2, 1) has index 2 + 1 * 4 = 6, and the skipped cells
    // 0 to 5 read as zero.
    cube.open(path.c_str());
    cube.put(5, {2, 1});  // cell 6: the file now holds cells 0 to 6
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cube.get({i % 4, i / 4}), i == 6 ? 5 : 0) << i;
    // Cell (3, 1) has index 7, one past the 7 cells the file holds, although it lies within the
    // shape.
    expectBrokenCheck(
        [&] {
            cube.get({3, 1});
        },
        brokenCheck("! mFileStream.fail()", kCubeFile, 292));
    cube.open(path.c_str());
    cube.fillWithZeroes();
    EXPECT_EQ(cube.get({3, 3}), 0);
    EXPECT_EQ(cube.get({2, 1}), 0);
}

// The texts of what each access of a caller's loop threw ("" for none): the
// loop catches the failures and goes on.
template <typename T, typename S, typename Access>
std::vector<std::string> failuresInALoop(DataCube<T, S>& cube,
                                         const std::vector<std::vector<int>>& cells,
                                         Access access) {
    std::vector<std::string> failures;
    // Failing checks also print to standard output; capturing it keeps the expected failures out
    // of the test log.
    testing::internal::CaptureStdout();
    for (const std::vector<int>& cell : cells) {
        try {
            access(cube, cell);
            // An empty text marks a success, so the result has one entry per access, in order.
            failures.push_back("");
        } catch (const PelorinException& caught) {
            failures.push_back(caught.what());
        }
    }
    testing::internal::GetCapturedStdout();
    return failures;
}

// The cube held by value, as a caller that gets get and put inlined into its
// loop: a cell in a page the file lost under the open cube faults inside the
// copy, and the check after the copy reports it, for both cell types (the
// compiler must not move the cell's load or store past that check). Every
// later access, also of a cell that is still there, fails at the stream's
// first check until the cube is opened again.
template <typename T, typename S>
void expectLostPagesFailAfterTheCopy(const std::string& path) {
    SCOPED_TRACE(sizeof(T));
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    const int cells = 4 * page / static_cast<int>(sizeof(T));
    DataCube<T, S> cube({cells});
    cube.open(path.c_str());
    cube.fillWith(T(3));
    ASSERT_EQ(::truncate(path.c_str(), page), 0);
    const std::vector<int> lost = {cells - 1};
    const std::vector<int> kept = {0};
    expectBrokenCheck([&] { cube.get(lost); }, brokenCheck("! mFileStream.fail()", kCubeFile, 292));
    cube.open(path.c_str());
    EXPECT_EQ(cube.get(kept), T(3));
    ASSERT_EQ(::truncate(path.c_str(), 4 * page), 0);
    cube.open(path.c_str());
    ASSERT_EQ(::truncate(path.c_str(), page), 0);
    expectBrokenCheck([&] { cube.put(T(5), lost); },
                      brokenCheck("! mFileStream.fail()", kCubeFile, 316));
    cube.open(path.c_str());
    EXPECT_EQ(cube.get(kept), T(3));

    // By coordinates and by linear index (the same in one dimension).
    const std::vector<std::vector<int>> walk = {kept, lost, kept, lost};
    const std::string afterRead = brokenCheck("! mFileStream.fail()", kCubeFile, 292);
    const std::string beforeRead = brokenCheck("mFileStream != null", kCubeFile, 286);
    const std::string afterWrite = brokenCheck("! mFileStream.fail()", kCubeFile, 316);
    const std::string beforeWrite = brokenCheck("mFileStream != null", kCubeFile, 311);
    auto expectFailures = [&](auto access, const std::vector<std::string>& expected) {
        ASSERT_EQ(::truncate(path.c_str(), 4 * page), 0);
        cube.open(path.c_str());
        ASSERT_EQ(::truncate(path.c_str(), page), 0);
        EXPECT_EQ(failuresInALoop(cube, walk, access), expected);
    };
    auto index = [](const std::vector<int>& cell) {
        return static_cast<unsigned long long>(cell[0]);
    };
    const std::vector<std::string> reads = {"", afterRead, beforeRead, beforeRead};
    expectFailures([](auto& c, const auto& cell) { c.get(cell); }, reads);
    expectFailures([&](auto& c, const auto& cell) { c.get(index(cell)); }, reads);
    // A write meets the cut at once, even into a cell the file still holds:
    // it loads a byte of the file's last page, which the cut took (no store
    // into a page cut short may be reported done).
    const std::vector<std::string> writes = {afterWrite, beforeWrite, beforeWrite, beforeWrite};
    expectFailures([](auto& c, const auto& cell) { c.put(T(5), cell); }, writes);
    expectFailures([&](auto& c, const auto& cell) { c.put(T(5), index(cell)); }, writes);
    cube.close();
}

TEST_F(DenseCube, ACellInAPageTheFileLostFailsTheCheckAfterTheCopy) {
    expectLostPagesFailAfterTheCopy<short, long long>(directory.file("short"));
    expectLostPagesFailAfterTheCopy<float, double>(directory.file("float"));
}

// A cube that was never opened and one that was closed must refuse access alike.
TEST_F(DenseCube, CellAccessFailsAtAStreamCheckWhenNoFileIsOpen) {
    DataCube<short, long long> never({2, 2});
    DataCube<short, long long> closed({2, 2});
    closed.open(directory.file("closed").c_str());
    closed.fillWithZeroes();
    closed.close();
    for (DataCube<short, long long>* cube : {&never, &closed}) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(cube->get({0, 0}), PelorinException);
        EXPECT_THROW(cube->put(1, {0, 0}), PelorinException);
        EXPECT_THROW(cube->fillWithZeroes(), PelorinException);
        std::string printed = testing::internal::GetCapturedStdout();
        // The captured text covers all three calls, so this requires that at least one of them
        // failed at this line.
        EXPECT_NE(printed.find("in file ../vorlacore/datacube  at line 289"), std::string::npos)
            << printed;
    }
    // The refused put of 1 must not have reached the closed file.
    EXPECT_EQ(rawCells<short>(directory.file("closed")), std::vector<short>(4, 0));
}

// open creates a missing file but no missing directories, and a failed open leaves the cube fit
// for another try.
TEST_F(DenseCube, OpenInAMissingDirectoryBreaksIsOpen) {
    DataCube<short, long long> cube({2});
    expectBrokenCheck([&] { cube.open(directory.file("no/such/file").c_str()); },
                      brokenCheck("mFileStream.is_open()", kCubeFile, 226));
    cube.open(directory.file("file").c_str());
    cube.fillWithZeroes();
    // The vector is spelled out because a bare {1} would select the overload for a linear index.
    EXPECT_EQ(cube.get(std::vector<int>{1}), 0);
}

// ---------------------------------------------------------------------------
// Temporary cell files.

bool ownerOnly(const std::string& path) {
    // The mask 0077 covers the group and other permission bits: mode 0600 leaves 0 and passes,
    // 0640 leaves 0040 and does not. A file that cannot be examined counts as not private.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0077) == 0;
}

TEST_F(DenseCube, EachOpenWithoutANameMakesANewTemporaryFileThatStays) {
    ScopedEnvironment tmpdir("TMPDIR", directory.path());
    std::string first;
    std::string second;
    {
        OpenCube<short, long long> cube({3});
        cube.open(nullptr);
        // The name is copied now because the next open replaces it in the cube.
        first = cube.fileName();
        cube.fillWithZeroes();
        cube.put(4, std::vector<int>{2});
        // Opens again without closing first; the value 4 put before must still end up in the first
        // file.
        cube.open(nullptr);
        second = cube.fileName();
        cube.fillWithZeroes();
    }
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(name.rfind(directory.path() + "/pelorin", 0), 0u) << name;
        EXPECT_TRUE(ownerOnly(name)) << name;
    }
    EXPECT_EQ(rawCells<short>(first), (std::vector<short>{0, 0, 4}));
    EXPECT_EQ(rawCells<short>(second), (std::vector<short>{0, 0, 0}));
    std::vector<std::string> entries = directory.entries();
    // Both files outlive the cube, and nothing else is left behind in the directory.
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(DenseCube, UnusableTmpdirFallsBackToThePlatformDirectory) {
    std::string notADirectory = directory.file("plain");
    writeCells<short>(notADirectory, {1});
    for (const std::string& value : {notADirectory, directory.file("missing"), std::string()}) {
        SCOPED_TRACE(value);
        ScopedEnvironment tmpdir("TMPDIR", value);
        OpenCube<short, long long> cube({2});
        cube.open(nullptr);
        std::string name = cube.fileName();
        cube.close();
        EXPECT_EQ(name.rfind(std::string(P_tmpdir) + "/pelorin", 0), 0u) << name;
        EXPECT_TRUE(std::filesystem::exists(name));
        // This file lies outside the scratch directory, so the test has to delete it itself.
        std::remove(name.c_str());
    }
}

// ---------------------------------------------------------------------------
// Arguments are rejected before any cell is touched, and the cube keeps working.

TEST(DenseCubeShape, BadShapesAreRejected) {
    struct Case {
        std::vector<int> shape;
        std::string condition;
        int line;
    };
    // The constructor tests for an empty shape before it looks at extents, and a bad extent is
    // found at any position, not only the first.
    const std::vector<Case> cases = {
        {{}, "!mShape.empty()", 60},
        {{0}, "mShape[i] >= 1", 61},
        {{3, -1}, "mShape[i] >= 1", 61},
        {{4, 5, 0, 2}, "mShape[i] >= 1", 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shape));
        expectBrokenCheck([&] { DataCube<short, long long> cube(c.shape); },
                          brokenCheck(c.condition, kCubeFile, c.line));
        expectBrokenCheck([&] { DataCube<float, double> cube(c.shape); },
                          brokenCheck(c.condition, kCubeFile, c.line));
    }
}

// Under AddressSanitizer a read past a short vector would show here.
TEST(DenseCubeShape, ComputeOffsetRejectsAVectorOfAnotherLengthUnread) {
    DataCube<short, long long> cube({2, 3, 4});
    for (std::size_t size : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(size);
        std::vector<int> coordinates(size, 1);
        coordinates.shrink_to_fit();
        expectBrokenCheck([&] { cube.computeOffset(coordinates); },
                          brokenCheck("coordinates.size() == mShape.size()", kCubeFile, 280));
    }
    // 1 * 1 + 2 * 2 + 3 * 6 = 23, the last cell, showing that the cube still works after the
    // rejections.
    EXPECT_EQ(cube.computeOffset({1, 2, 3}), 23u);
}

TEST_F(DenseCube, BadCoordinatesAreRejectedBeforeAnyCellIsTouched) {
    const std::string count = brokenCheck("coordinates.size() == mShape.size()", kCubeFile, 280);
    const std::string range =
        brokenCheck("0 <= coordinates[i] && coordinates[i] < mShape[i]", kCubeFile, 281);
    struct Case {
        std::vector<int> coordinates;
        // A reference, so the expected texts above must stay alive as long as the cases.
        const std::string& expected;
    };
    // Coordinates are checked one by one because a bad one can still give a valid index: in shape
    // (3, 4), (3, 0) would come to index 3, which is cell (0, 1).
    const std::vector<Case> cases = {
        {{}, count},     {{1}, count},    {{1, 2, 0}, count}, {{-1, 0}, range},
        {{3, 0}, range}, {{0, 4}, range}, {{2, -7}, range},   {{INT32_MIN, 0}, range},
    };
    std::string path = directory.file("cells");
    DataCube<short, long long> cube({3, 4});
    cube.open(path.c_str());
    cube.fillWith(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.coordinates));
        expectBrokenCheck([&] { cube.get(c.coordinates); }, c.expected);
        expectBrokenCheck([&] { cube.put(-1, c.coordinates); }, c.expected);
        // Not failed: the next access works at once.
        cube.put(8, {2, 3});
        EXPECT_EQ(cube.get({2, 3}), 8);
        // Restores the fill value, so that the final comparison expects twelve equal cells and
        // would catch a stray -1.
        cube.put(3, {2, 3});
    }
    cube.close();
    EXPECT_EQ(rawCells<short>(path), std::vector<short>(12, 3));
}

// ---------------------------------------------------------------------------
// fillWithZeroes sizes the file in 64 bits. Shape (1, 65536, 65537) has
// 2^32 + 65536 rows; a 32-bit count would see 65536 rows (128 KiB) and succeed.
// A file size limit of 1 MiB makes the correct size fail at line 329, and the
// file is left as it was.

TEST_F(DenseCube, FillWithZeroesCountsRowsBeyondThirtyTwoBits) {
    std::string path = directory.file("cells");
    DataCube<short, long long> cube({1, 65536, 65537});
    EXPECT_EQ(cube.getVolume(), 65536ull * 65537ull);
    cube.open(path.c_str());
    {
        FileSizeLimit limit(1 << 20);
        expectBrokenCheck([&] { cube.fillWithZeroes(); },
                          brokenCheck("! mFileStream.fail()", kCubeFile, 329));
    }
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
