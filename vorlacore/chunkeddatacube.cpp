/*
 * Turns a coordinate vector into a file offset for cells stored chunk by chunk. The offset is the
 * start of a chunk plus an index inside it, and both rest on a cached place that indexInPlace
 * tests and locate recomputes when a query leaves the chunk. The const queries therefore write
 * shared mutable state, and mPlaceOffset belongs to the coordinates last passed to indexInPlace.
 */
#include "chunkeddatacube.h"

#include <algorithm>
#include <climits>
#include <iostream>

#include "checks.h"

template <typename T, typename S>
ChunkedDataCube<T, S>::ChunkedDataCube(const std::vector<int>& shape,
                                       const std::vector<int>& shapeOfChunks)
    : DataCube<T, S>(shape), mShapeOfChunks(shapeOfChunks), mPlaceOffset(0) {
    check(mShapeOfChunks.size() == this->mShape.size(), checks::kChunkDimensions);
    unsigned long long chunkCells = 1;
    for (std::size_t i = 0; i < mShapeOfChunks.size(); ++i) {
        check(mShapeOfChunks[i] >= 1, checks::kChunkExtents);
        // A chunk larger than the shape counts only the cells it really has. Testing after each
        // factor keeps the product within 64 bits, and the limit lets getIndexInChunk return an
        // int.
        chunkCells *= static_cast<unsigned long long>(std::min(mShapeOfChunks[i], this->mShape[i]));
        check(chunkCells <= INT_MAX, checks::kChunkCells);
    }
    // An empty place: the first question locates a chunk.
    mPlace.assign(this->mShape.size(), PlaceInDimension{0, 0, 0});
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
    // getChunkIndex plus getIndexInChunk, in one pass: the class is final, so
    // neither can be replaced.
    unsigned long long index = indexInPlace(coordinates);
    return mPlaceOffset + index;
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::getChunkIndex(const std::vector<int>& coordinates) const {
    indexInPlace(coordinates);
    return mPlaceOffset;
}

template <typename T, typename S>
int ChunkedDataCube<T, S>::getIndexInChunk(const std::vector<int>& coordinates) const {
    return static_cast<int>(indexInPlace(coordinates));
}

// For shape 5 by 4 in chunks of 2 by 2, coordinates (4, 3) give a chunk from (4, 2) up to but
// excluding (5, 4). Its offset is 2 * 5 * 1 + 4 * 1 * 2 = 18, and the index inside is 1, so the
// cell lies at 19.
template <typename T, typename S>
void ChunkedDataCube<T, S>::locate(const std::vector<int>& coordinates) const {
    std::size_t n = mPlace.size();
    unsigned long long stride = 1;
    for (std::size_t k = 0; k < n; ++k) {
        int extent = mShapeOfChunks[k];
        int first = coordinates[k] / extent * extent;
        mPlace[k].lower = first;
        // Summed as long long because first plus a large chunk extent can pass INT_MAX before
        // clipping.
        mPlace[k].upper = static_cast<int>(
            std::min<long long>(static_cast<long long>(first) + extent, this->mShape[k]));
        mPlace[k].stride = stride;
        stride *= static_cast<unsigned long long>(mPlace[k].upper - first);
    }
    // Walk down from the last dimension: the chunks before this one along
    // dimension k span all lower dimensions in full and, in the higher ones,
    // only the (possibly clipped) extents of this chunk.
    unsigned long long offset = 0;
    unsigned long long above = 1;
    for (std::size_t k = n; k-- > 0;) {
        offset += static_cast<unsigned long long>(mPlace[k].lower) * this->mStrides[k] * above;
        above *= static_cast<unsigned long long>(mPlace[k].upper - mPlace[k].lower);
    }
    mPlaceOffset = offset;
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::sizeOfSlices(int dimension) const {
    check(0 <= dimension && static_cast<std::size_t>(dimension) < this->mShape.size(),
          checks::kSliceDimension);
    // Shape 5 by 4 with chunks of 2 by 2 gives 2 * 5 = 10 for dimension 1.
    unsigned long long size = 1;
    for (std::size_t j = static_cast<std::size_t>(dimension); j < mShapeOfChunks.size(); ++j) {
        size *= static_cast<unsigned long long>(mShapeOfChunks[j]);
    }
    for (int j = 0; j < dimension; ++j) size *= static_cast<unsigned long long>(this->mShape[j]);
    return size;
}

template class ChunkedDataCube<short, long long>;
