#ifndef VORLACORE_CELLLAYOUT_H
#define VORLACORE_CELLLAYOUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cellstream.h"
#include "checks.h"

// The chunk that holds a cell in the chunk layout: per dimension the chunk's
// first coordinate, the first past it (clipped to the shape) and the stride
// inside it, dimension 0 fastest; offset is the chunk's first cell. Walks stay
// in one chunk for many cells, so callers keep one and ask CellLayout to move
// it only when a cell lies outside.
struct ChunkPlace {
    struct Extent {
        int lower;
        int upper;
        unsigned long long stride;
    };
    std::vector<Extent> extents;  // empty: no chunk placed yet
    unsigned long long offset = 0;
};

// How a cube's cells lie in its storage: what the code that moves many cells
// at once (the run walk, the range-sum index, the array bridges) reads instead
// of the cube's fields. It holds the only offset computation of each layout,
// which the cubes' own cell access uses too.
//
// Kinds
//   kOpaque:  a class derived from a library cube, which may replace get and
//             put: every cell must go through them, nothing here is to be used
//             for cells.
//   kStrided: the dense file, cell c at offset sum c[d] * strides[d].
//   kChunked: the chunk file, chunk by chunk (see ChunkedDataCube).
//   kArray:   strided offsets into cells in memory, null while closed.
// The file kinds move cells through stream; its checks are get's and put's.
//
// The pointers are the cube's own fields, valid as long as the cube.
template <typename T>
struct CellLayout {
    enum class Kind { kOpaque, kStrided, kChunked, kArray };

    Kind kind = Kind::kOpaque;
    const std::vector<int>* shape = nullptr;
    const unsigned long long* strides = nullptr;
    // Extents 0 to 3 again (0 past the shape), two to a word, extent 2k in the
    // low half of word k: the cell path reads two extents with one load.
    static constexpr std::size_t kPairedExtents = 4;
    std::uint64_t extentPairs[kPairedExtents / 2] = {};
    const std::vector<int>* chunkShape = nullptr;  // kChunked
    CellStream* stream = nullptr;                  // the file kinds
    T* cells = nullptr;                            // kArray

    bool inFile() const { return kind == Kind::kStrided || kind == Kind::kChunked; }

    // The strided offset of a vector of one coordinate per dimension: the sum
    // of coordinate times stride modulo 2^64, each coordinate checked against
    // its extent first when kChecked.
    template <bool kChecked>
    [[gnu::always_inline]] unsigned long long stridedOffset(const std::vector<int>& c) const {
        // Unrolled for the usual counts: a random get is as fast as the number
        // of cell loads the processor keeps in flight, and every instruction
        // between two of them lowers that number.
        switch (c.size()) {
            case 1:
                return stridedOffset<kChecked, 1>(c.data());
            case 2:
                return stridedOffset<kChecked, 2>(c.data());
            case 3:
                return stridedOffset<kChecked, 3>(c.data());
            case 4:
                return stridedOffset<kChecked, 4>(c.data());
            default:
                return stridedOffset<kChecked, 0>(c.data());
        }
    }

    // The chunked offset of a vector of one coordinate per dimension; moves
    // place to the chunk that holds it first when it lies outside.
    unsigned long long chunkedOffset(const std::vector<int>& c, ChunkPlace& place) const {
        if (place.extents.size() == c.size()) {
            unsigned long long index = 0;
            std::size_t d = 0;
            for (; d < c.size(); ++d) {
                const ChunkPlace::Extent& e = place.extents[d];
                if (c[d] < e.lower || c[d] >= e.upper) break;
                index += static_cast<unsigned long long>(c[d] - e.lower) * e.stride;
            }
            if (d == c.size()) return place.offset + index;
        }
        locate(c, place);
        return chunkedOffset(c, place);
    }

    // A cell's offset split by dimension. Along dimension d the coordinate lies
    // inside cells into a block of extent cells, the block giving first: in the
    // chunk layout the chunk's span along d (clipped to the shape) and its first
    // coordinate times strides[d]; in the strided layouts the coordinate alone
    // (its coordinate times strides[d], 0, 1). The offset is
    //   the sum over d of first[d] times the extents above d multiplied
    //   + inside[0] + extent[0] * (inside[1] + extent[1] * (inside[2] + ...)),
    // which OffsetPrefix builds from the last dimension down: a walk that fixes
    // the higher coordinates first pays a multiply-add or two per cell along
    // dimension 0, whatever the layout.
    struct AxisPlace {
        unsigned long long first;
        unsigned long long inside;
        unsigned long long extent;
    };
    AxisPlace placeAlong(std::size_t d, int x) const {
        if (kind != Kind::kChunked) return {static_cast<unsigned long long>(x) * strides[d], 0, 1};
        return chunkAlong(d, x);
    }
    // The place in the chunk layout, whatever the kind (a cube's own cell
    // access uses it before the kind is told).
    AxisPlace chunkAlong(std::size_t d, int x) const {
        int extent = (*chunkShape)[d];
        int first = x / extent * extent;
        auto past = std::min<long long>(static_cast<long long>(first) + extent, (*shape)[d]);
        return {static_cast<unsigned long long>(first) * strides[d],
                static_cast<unsigned long long>(x - first),
                static_cast<unsigned long long>(past - first)};
    }
    // The part of an offset that the dimensions from some d up give.
    struct OffsetPrefix {
        unsigned long long base = 0;    // the blocks' first terms
        unsigned long long above = 1;   // their extents multiplied
        unsigned long long horner = 0;  // the place inside them
        // With the place along the dimension below added.
        OffsetPrefix then(const AxisPlace& along) const {
            return {base + along.first * above, above * along.extent,
                    along.inside + along.extent * horner};
        }
        // Once every dimension is in.
        unsigned long long offset() const { return base + horner; }
    };

    // count cells from offset on by seek, check, read or write, with get's
    // (put's) checks before the transfer; the check after it is the caller's.
    // A write to a file opened read-only fails before it.
    void readCells(unsigned long long offset, T* into, std::size_t count) const {
        check(!stream->fail(), checks::kGetStream);
        stream->seek(offset * sizeof(T));
        check(!stream->fail(), checks::kGetAfterSeek);
        stream->read(into, count * sizeof(T));
    }
    void writeCells(unsigned long long offset, const T* from, std::size_t count) const {
        check(!stream->isReadOnly(), checks::kWriteReadOnly);
        check(!stream->fail(), checks::kPutStream);
        stream->seek(offset * sizeof(T));
        check(!stream->fail(), checks::kPutAfterSeek);
        stream->write(from, count * sizeof(T));
    }

private:
    // Horner's rule over the extents gives the sum of coordinate times stride
    // without a load of the strides, in the same arithmetic modulo 2^64; for
    // checked coordinates every partial sum is below the volume. kCount 0: any
    // count, the extents read from the shape.
    template <bool kChecked, std::size_t kCount>
    [[gnu::always_inline]] unsigned long long stridedOffset(const int* coordinate) const {
        static_assert(kCount <= kPairedExtents);
        std::size_t n = kCount != 0 ? kCount : shape->size();
        unsigned extent[kCount + 1];
        const unsigned* extents = extent;
        if constexpr (kCount != 0) {
#pragma GCC unroll 2
            for (std::size_t d = 0; d < kCount; d += 2) {
                extent[d] = static_cast<unsigned>(extentPairs[d / 2]);
                extent[d + 1] = static_cast<unsigned>(extentPairs[d / 2] >> 32);
            }
        } else {
            extents = reinterpret_cast<const unsigned*>(shape->data());
        }
        if constexpr (kChecked) {
#pragma GCC unroll 4
            for (std::size_t d = 0; d < n; ++d) {
                // One unsigned comparison tests 0 <= coordinate < extent.
                check(static_cast<unsigned>(coordinate[d]) < extents[d], checks::kCoordinateRange);
            }
        }
        // Checked coordinates are not negative: zero extension is free.
        auto widened = [&](std::size_t d) {
            if constexpr (kChecked)
                return static_cast<unsigned long long>(static_cast<unsigned>(coordinate[d]));
            return static_cast<unsigned long long>(static_cast<long long>(coordinate[d]));
        };
        unsigned long long index = widened(n - 1);
        for (std::size_t d = n - 1; d-- > 0;) index = index * extents[d] + widened(d);
        return index;
    }

    // Moves place to the chunk that holds the coordinates.
    void locate(const std::vector<int>& c, ChunkPlace& place) const {
        std::size_t n = c.size();
        place.extents.resize(n);
        unsigned long long stride = 1;
        for (std::size_t k = 0; k < n; ++k) {
            AxisPlace along = chunkAlong(k, c[k]);
            ChunkPlace::Extent& e = place.extents[k];
            e.lower = c[k] - static_cast<int>(along.inside);
            e.upper = e.lower + static_cast<int>(along.extent);
            e.stride = stride;
            stride *= along.extent;
        }
        // The chunk's first cell lies at the start of its block along every dimension.
        OffsetPrefix first;
        for (std::size_t k = n; k-- > 0;) {
            const ChunkPlace::Extent& e = place.extents[k];
            first = first.then({static_cast<unsigned long long>(e.lower) * strides[k], 0,
                                static_cast<unsigned long long>(e.upper - e.lower)});
        }
        place.offset = first.offset();
    }
};

#endif
