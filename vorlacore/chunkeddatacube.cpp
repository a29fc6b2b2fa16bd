/*
 * Places the cells of a file-backed cube chunk by chunk by handing the inherited layout a chunk
 * shape. The constructor registers that shape and the class's type, which the base class consults
 * when a file is opened. All offset questions go through computeOffset, which also leaves the
 * chunk it found in mPlace for later calls to use.
 */
#include "chunkeddatacube.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <typeinfo>

#include "checks.h"

template <typename T, typename S>
ChunkedDataCube<T, S>::ChunkedDataCube(const std::vector<int>& shape,
                                       const std::vector<int>& shapeOfChunks)
    : DataCube<T, S>(shape), mShapeOfChunks(shapeOfChunks) {
    check(mShapeOfChunks.size() == this->mShape.size(), checks::kChunkDimensions);
    // Extents are clipped first: a chunk extent of 100 over a cube extent of 10 counts as 10.
    // Testing after each factor keeps the product far from overflowing 64 bits.
    unsigned long long chunkCells = 1;
    for (std::size_t i = 0; i < mShapeOfChunks.size(); ++i) {
        check(mShapeOfChunks[i] >= 1, checks::kChunkExtents);
        chunkCells *= static_cast<unsigned long long>(std::min(mShapeOfChunks[i], this->mShape[i]));
        check(chunkCells <= INT_MAX, checks::kChunkCells);
    }
    this->mLayout.chunkShape = &mShapeOfChunks;
    this->mDescribedKind = CellLayout<T>::Kind::kChunked;
    // DataCube::finishOpen compares this with the object's real type and uses the chunked kind
    // only when both agree.
    this->mDescribedBy = &typeid(ChunkedDataCube);
}

template <typename T, typename S>
ChunkedDataCube<T, S>::~ChunkedDataCube() = default;

template <typename T, typename S>
T ChunkedDataCube<T, S>::next(std::vector<int>&, const std::vector<int>&, const std::vector<int>&) {
    std::cout << "Warning!!! This is not implemented at all." << std::endl;
    check(false, checks::kChunkedNext);
    return T();
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::computeOffset(const std::vector<int>& coordinates) const {
    // Every public entry comes here: a short vector must not be read past its end.
    check(coordinates.size() == this->mShape.size(), checks::kCoordinateCount);
    return this->mLayout.chunkedOffset(coordinates, mPlace);
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::getChunkIndex(const std::vector<int>& coordinates) const {
    // Called for its effect on mPlace; the returned offset is not needed here.
    computeOffset(coordinates);
    return mPlace.offset;
}

template <typename T, typename S>
int ChunkedDataCube<T, S>::getIndexInChunk(const std::vector<int>& coordinates) const {
    return static_cast<int>(computeOffset(coordinates) - mPlace.offset);
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::sizeOfSlices(int dimension) const {
    check(0 <= dimension && static_cast<std::size_t>(dimension) < this->mShape.size(),
          checks::kSliceDimension);
    // With shape {10, 20, 30}, chunks {4, 5, 6} and dimension 1 this gives 5 * 6 * 10 = 300.
    unsigned long long size = 1;
    for (std::size_t j = static_cast<std::size_t>(dimension); j < mShapeOfChunks.size(); ++j) {
        size *= static_cast<unsigned long long>(mShapeOfChunks[j]);
    }
    for (int j = 0; j < dimension; ++j) size *= static_cast<unsigned long long>(this->mShape[j]);
    return size;
}

template class ChunkedDataCube<short, long long>;
