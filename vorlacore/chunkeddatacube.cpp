#include "chunkeddatacube.h"

#include <algorithm>
#include <climits>
#include <iostream>

#include "checks.h"

template <typename T, typename S>
ChunkedDataCube<T, S>::ChunkedDataCube(const std::vector<int>& shape,
                                       const std::vector<int>& shapeOfChunks)
    : DataCube<T, S>(shape), mShapeOfChunks(shapeOfChunks) {
    check(mShapeOfChunks.size() == this->mShape.size(), checks::kChunkDimensions);
    unsigned long long chunkCells = 1;
    for (std::size_t i = 0; i < mShapeOfChunks.size(); ++i) {
        check(mShapeOfChunks[i] >= 1, checks::kChunkExtents);
        chunkCells *= static_cast<unsigned long long>(std::min(mShapeOfChunks[i], this->mShape[i]));
        check(chunkCells <= INT_MAX, checks::kChunkCells);
        mChunkDivisors.emplace_back(static_cast<std::uint32_t>(mShapeOfChunks[i]));
    }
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
    return getChunkIndex(coordinates) + static_cast<unsigned long long>(getIndexInChunk(coordinates));
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::getChunkIndex(const std::vector<int>& coordinates) const {
    // Walk down from the last dimension: the chunks before this one along
    // dimension k span all lower dimensions in full and, in the higher ones,
    // only the (possibly clipped) extents of this chunk.
    unsigned long long offset = 0;
    unsigned long long above = 1;
    for (std::size_t k = this->mShape.size(); k-- > 0;) {
        std::uint32_t q = mChunkDivisors[k].divide(static_cast<std::uint32_t>(coordinates[k]));
        unsigned long long first = static_cast<unsigned long long>(q) * mChunkDivisors[k].divisor();
        offset += first * this->mStrides[k] * above;
        above *= std::min<unsigned long long>(mChunkDivisors[k].divisor(),
                                              static_cast<unsigned long long>(this->mShape[k]) - first);
    }
    return offset;
}

template <typename T, typename S>
int ChunkedDataCube<T, S>::getIndexInChunk(const std::vector<int>& coordinates) const {
    unsigned long long index = 0;
    unsigned long long multiplier = 1;
    for (std::size_t k = 0; k < this->mShape.size(); ++k) {
        std::uint32_t x = static_cast<std::uint32_t>(coordinates[k]);
        std::uint32_t extent = mChunkDivisors[k].divisor();
        unsigned long long first = static_cast<unsigned long long>(mChunkDivisors[k].divide(x)) * extent;
        index += (x - first) * multiplier;
        multiplier *= std::min<unsigned long long>(extent,
                                                   static_cast<unsigned long long>(this->mShape[k]) - first);
    }
    return static_cast<int>(index);
}

template <typename T, typename S>
unsigned long long ChunkedDataCube<T, S>::sizeOfSlices(int dimension) const {
    check(0 <= dimension && static_cast<std::size_t>(dimension) < this->mShape.size(),
          checks::kSliceDimension);
    unsigned long long size = 1;
    for (std::size_t j = static_cast<std::size_t>(dimension); j < mShapeOfChunks.size(); ++j) {
        size *= static_cast<unsigned long long>(mShapeOfChunks[j]);
    }
    for (int j = 0; j < dimension; ++j) size *= static_cast<unsigned long long>(this->mShape[j]);
    return size;
}

template class ChunkedDataCube<short, long long>;
