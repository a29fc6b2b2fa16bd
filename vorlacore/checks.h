#ifndef VORLACORE_CHECKS_H
#define VORLACORE_CHECKS_H

#include "pelorinexception.h"

// Every check of the cube library, with the condition text, file and line it
// reports. These are fixed values that callers and stored logs rely on, not the
// location of the code below, so they live here in one table.
//
// The reported line numbers are fixed identifiers of the checks, not lines of
// today's files: to find the check behind a report such as "datacube line 281",
// look the number up below. The comment over each run of entries names the
// function that makes those checks (for a helper, also the operations using it).
struct Check {
    const char* condition;
    const char* file;
    unsigned int line;
};

// Out of line and cold, so that a check on a per-cell path costs one compare
// and one branch there.
[[noreturn, gnu::noinline, gnu::cold]] inline void failCheck(const Check& which) {
    PelorinException::throwIt(which.condition, which.file, which.line,
                              PelorinException::ASSERTION_FAILED);
}

inline void check(bool holds, const Check& which) {
    if (!holds) [[unlikely]]
        failCheck(which);
}

namespace checks {

inline constexpr const char* kDataCubeFile = "../vorlacore/datacube";
inline constexpr const char* kChunkedFile = "../vorlacore/chunkeddatacube";
inline constexpr const char* kRamCubeFile = "../vorlacore/ramcube";
inline constexpr const char* kRangeIndexFile = "../vorlacore/rangeindex";

// Stream state of the file-backed cube.
// DataCube::open
inline constexpr Check kOpenIsOpen{"mFileStream.is_open()", kDataCubeFile, 226};
inline constexpr Check kOpenNotFailed{"!mFileStream.fail()", kDataCubeFile, 227};
// DataCube::get
inline constexpr Check kGetStream{"mFileStream != null", kDataCubeFile, 286};
inline constexpr Check kGetAfterSeek{"! mFileStream.fail()", kDataCubeFile, 289};
inline constexpr Check kGetAfterRead{"! mFileStream.fail()", kDataCubeFile, 292};
// DataCube::put
inline constexpr Check kPutStream{"mFileStream != null", kDataCubeFile, 311};
inline constexpr Check kPutAfterSeek{"! mFileStream.fail()", kDataCubeFile, 314};
inline constexpr Check kPutAfterWrite{"! mFileStream.fail()", kDataCubeFile, 316};
// DataCube::fillWithZeroes
inline constexpr Check kFillStream{"mFileStream != null", kDataCubeFile, 326};
inline constexpr Check kFillAfterWrite{"! mFileStream.fail()", kDataCubeFile, 329};
// CellLayout::writeCells (put, fillWith, writeBox) and DataCube::fillWithZeroes:
// no cell of a file opened for reading only is written
inline constexpr Check kWriteReadOnly{"file opened for writing (this cube opened it read-only)",
                                      kDataCubeFile, 319};
// DataCube::next
inline constexpr Check kNextStream{"mFileStream != null", kDataCubeFile, 350};
inline constexpr Check kNextAfterSeek{"! mFileStream.fail()", kDataCubeFile, 352};

// Arguments, rejected before any cell is touched.
// DataCube::DataCube, the constructor
inline constexpr Check kShapeNotEmpty{"!mShape.empty()", kDataCubeFile, 60};
inline constexpr Check kShapeExtents{"mShape[i] >= 1", kDataCubeFile, 61};
inline constexpr Check kShapeVolume{"getVolume() * sizeof(T) <= INT64_MAX", kDataCubeFile, 62};
// DataCube::checkCoordinates and DataCube::checkedOffset (get, put, next)
inline constexpr Check kCoordinateCount{"coordinates.size() == mShape.size()", kDataCubeFile, 280};
// DataCube::checkCoordinate (get, put, next)
inline constexpr Check kCoordinateRange{"0 <= coordinates[i] && coordinates[i] < mShape[i]",
                                        kDataCubeFile, 281};
// prefixUpper in datacube.cpp (prefixSum, prefixSumCost)
inline constexpr Check kBoundCount{"bound.size() == mShape.size()", kDataCubeFile, 400};
inline constexpr Check kBoundRange{"0 <= bound[i] && bound[i] < mShape[i]", kDataCubeFile, 401};
// DataCube::rangeQuery
inline constexpr Check kPolynomialCount{"polynomials.size() == mShape.size()", kDataCubeFile, 430};
inline constexpr Check kPolynomialRange{
    "0 <= mRangeBegin && mRangeBegin <= mRangeEnd && mRangeEnd <= mShape[i]", kDataCubeFile, 431};
// DataCube::stepForNext (next)
inline constexpr Check kBoxCount{
    "position.size() == mShape.size() && lower.size() == mShape.size() && upper.size() == "
    "mShape.size()",
    kDataCubeFile, 345};
// DataCube::checkBox (readBox, writeBox)
inline constexpr Check kBulkBoxCount{
    "lower.size() == mShape.size() && upper.size() == mShape.size()", kDataCubeFile, 470};
inline constexpr Check kBulkBoxRange{
    "0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i]", kDataCubeFile, 471};
// DataCube::flush
inline constexpr Check kFlushAfterWrite{"! mFileStream.fail()", kDataCubeFile, 480};
// RAMCube::cell (get, put), RAMCube::fillWithZeroes and RAMCube::next
inline constexpr Check kCellsAllocated{"mCells != null", kRamCubeFile, 40};

// The chunked cube.
// ChunkedDataCube::ChunkedDataCube, the constructor
inline constexpr Check kChunkDimensions{"mShapeOfChunks.size() == mShape.size()", kChunkedFile, 68};
inline constexpr Check kChunkExtents{"mShapeOfChunks[i] >= 1", kChunkedFile, 69};
inline constexpr Check kChunkCells{"cells of one chunk <= INT_MAX", kChunkedFile, 70};
// ChunkedDataCube::sizeOfSlices
inline constexpr Check kSliceDimension{"0 <= dimension && dimension < mShape.size()", kChunkedFile,
                                       71};
// ChunkedDataCube::next
inline constexpr Check kChunkedNext{"false", kChunkedFile, 151};

// The range index. Its box, bound and range arguments are checked with the
// cube's checks above, as readBox, prefixSum and rangeQuery check them.
// RangeIndex::RangeIndex and makeBoxMoments
inline constexpr Check kIndexDegree{"0 <= degree && degree <= 3", kRangeIndexFile, 40};
inline constexpr Check kIndexMomentsFit{"every moment of the cube fits the index's integers",
                                        kRangeIndexFile, 41};
inline constexpr Check kIndexDimensions{"shape.size() <= (degree == 0 ? 31 : 8)", kRangeIndexFile,
                                        44};
// RangeIndex: every query and refresh
inline constexpr Check kIndexCubeOpen{"the index's cube is open", kRangeIndexFile, 42};
// RangeIndex::rangeSum
inline constexpr Check kIndexWeightDegree{"no weight has a power above the index's degree",
                                          kRangeIndexFile, 43};

}  // namespace checks

#endif
