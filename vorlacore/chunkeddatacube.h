#ifndef VORLACORE_CHUNKEDDATACUBE_H
#define VORLACORE_CHUNKEDDATACUBE_H

#include <vector>

#include "datacube.h"

// A file-backed cube whose file holds the cells chunk by chunk. The shape is cut
// into chunks of mShapeOfChunks, clipped at the far end of each dimension; chunks
// follow one another with dimension 0 fastest, each placed after the cells of all
// chunks before it, and inside a chunk the cells run with dimension 0 fastest.
// Every cell therefore has its own offset in 0 .. volume - 1. Only the offset
// differs from the dense cube; everything else is inherited.
template <typename T, typename S>
class ChunkedDataCube final : public DataCube<T, S> {
public:
    ChunkedDataCube(const std::vector<int>& shape, const std::vector<int>& shapeOfChunks);
    ~ChunkedDataCube() override;

    using DataCube<T, S>::get;
    using DataCube<T, S>::put;

    // Not available for this layout: warns and throws.
    T next(std::vector<int>& position, const std::vector<int>& lower,
           const std::vector<int>& upper) override;
    unsigned long long computeOffset(const std::vector<int>& coordinates) const override;

    // The offset of the first cell of the chunk that holds the coordinates.
    virtual unsigned long long getChunkIndex(const std::vector<int>& coordinates) const;
    // The position of the coordinates inside their chunk.
    virtual int getIndexInChunk(const std::vector<int>& coordinates) const;
    // The cells of a slab one chunk thick along dimension i when every chunk is
    // full: chunk extents from i on times shape extents below i.
    virtual unsigned long long sizeOfSlices(int dimension) const;

private:
    std::vector<int> mShapeOfChunks;
    // The chunk last asked about: a walk stays in one chunk for many cells,
    // and while it does no division is needed.
    mutable ChunkPlace mPlace;
};

#endif
