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
    // Walks runs inside chunks with the cached place.
    friend class RunWalk<T, S>;

    // Where the chunk last asked about lies: a walk stays in one chunk for many
    // cells, and while it does no division is needed.
    struct PlaceInDimension {
        int lower;                  // first coordinate of the chunk
        int upper;                  // first coordinate past it, clipped to the shape
        unsigned long long stride;  // in-chunk stride, dimension 0 fastest
    };

    // The index of the coordinates inside their chunk; moves the cached place to
    // that chunk first when they lie outside it.
    unsigned long long indexInPlace(const std::vector<int>& coordinates) const {
        // Every public entry comes here: a short vector must not be read past its end.
        check(coordinates.size() == mPlace.size(), checks::kCoordinateCount);
        unsigned long long index = 0;
        for (std::size_t k = 0; k < mPlace.size(); ++k) {
            const PlaceInDimension& place = mPlace[k];
            int x = coordinates[k];
            if (x < place.lower || x >= place.upper) {
                locate(coordinates);
                return indexInPlace(coordinates);
            }
            index += static_cast<unsigned long long>(x - place.lower) * place.stride;
        }
        return index;
    }
    void locate(const std::vector<int>& coordinates) const;

    std::vector<int> mShapeOfChunks;
    mutable std::vector<PlaceInDimension> mPlace;
    mutable unsigned long long mPlaceOffset;  // offset of the first cell of that chunk
};

#endif
