#ifndef VORLACORE_RUNWALK_H
#define VORLACORE_RUNWALK_H

#include <cstddef>
#include <memory>
#include <vector>

#include "celllayout.h"
#include "checks.h"
#include "polynomial.h"

// The queries and bulk transfers of a box, run by run instead of cell by cell.
// A run is a stretch of cells consecutive along dimension 0 inside the box that
// also follow one another in the storage: a row of the box in the dense cube and
// the RAM cube, the part of a row inside one chunk in the chunked cube. Runs are
// summed or copied straight from the storage as an array: the RAM cube's, or
// the file's shared mapping wherever it covers the box's span (else from one
// read or write of the file per run). In the array, the runs along the next
// dimension are one loop, so the single cells of a slab cost no more than a
// strided loop. Cells used through the mapping are followed by get's (put's)
// last check of the stream: a page the file lost meanwhile reads as zeros and
// turns the stream bad, so the operation fails instead of reporting them.
//
// When it applies. Only to the library's own cubes, told by their cell layout
// (CellLayout): a class derived from one may replace get and put and must see
// every cell through them. Nor, for reading, to a file that does not hold
// every cell of the box, where the cell walk fixes which cell fails and what
// has been delivered by then. In both cases the operation answers false, with the cube as it found
// it, and the caller walks cell by cell.
//
// Why the results are the cell walk's. Integer sums are exact in any order, so
// the 16-bit prefix sum follows the storage, and the bulk transfers of the
// chunked cube move a chunk or more at a time. Float sums and the range query
// add in box order with the same float operations per cell; only the weight of
// each dimension at each coordinate is evaluated once instead of once per cell,
// which gives the same bits. A run of the file is read with the checks of get
// (written with those of put), so a stream that fails does so with the same
// message, and the arguments were checked by the caller before.
template <typename T, typename S>
class RunWalk {
public:
    // The layout of the cube whose cells are walked.
    explicit RunWalk(const CellLayout<T>& layout) : mLayout(layout) {}

    // Add the cells of the box [lower, upper) to total, in box order where
    // the order decides the result (the range query: each cell times its
    // weight; the box lies inside the polynomials' ranges).
    bool prefixSum(const std::vector<int>& lower, const std::vector<int>& upper, S& total);
    bool rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                    const std::vector<int>& lower, const std::vector<int>& upper, float& total);
    // The cells of a checked, non-empty box in box order.
    bool readBox(const std::vector<int>& lower, const std::vector<int>& upper, T* cells);
    bool writeBox(const std::vector<int>& lower, const std::vector<int>& upper, const T* cells);
    // The cells lower + k * step (k >= 0 per dimension, steps positive) of a
    // checked box whose last cell is one of them, in box order of the
    // selection, gathered straight from the storage as an array. False, with
    // the cube as it found it, when there is no such array over the box's
    // span (the file does not hold it all or the stream is bad): then the
    // caller walks the cells with get, which fixes which cell fails.
    bool readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                     const std::vector<int>& step, T* cells);
    // The same cells written from cells into the storage as an array, the
    // file grown first to the last of them, as put grows it. False, with the
    // cube as it found it, where the storage gives no such array (a file
    // opened read-only or a bad stream among them): then the caller puts the
    // cells one by one, which fixes which cell fails.
    bool writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                      const std::vector<int>& step, const T* cells);
    // Whether walks of parts of the box may run on several threads at once,
    // each with a RunWalk of its own: the storage is one array over the box's
    // span (for writing, the file grown to hold it), so that a part's walk
    // touches its own cells and neither the stream nor the cube's state.
    bool shareable(const std::vector<int>& lower, const std::vector<int>& upper, bool writing);

private:
    // Consecutive cells in the storage and in the box.
    struct Run {
        unsigned long long offset;    // of the first cell in the storage
        unsigned long long boxIndex;  // of the first cell in box order
        unsigned long long count;
    };
    // The order of the walk's pieces and which rows each holds. kRows: box
    // order, one row (in a chunk) each. kSum: the storage's order, with the rows
    // that follow one another in the storage in one piece. kBulk: as kSum, but
    // only rows that also follow one another in the box.
    enum class Walk { kRows, kSum, kBulk };

    bool isOwn() const { return mLayout.kind != CellLayout<T>::Kind::kOpaque; }
    bool isArray() const { return mLayout.kind == CellLayout<T>::Kind::kArray; }
    bool isChunked() const { return mLayout.kind == CellLayout<T>::Kind::kChunked; }
    // Prepares reading the box: mCells is the storage as an array over the
    // box's span (the RAM cube's array, or the file's mapping), or stays null
    // for reading the file run by run when the mapping cannot give it. False
    // when the box must be walked cell by cell.
    bool reach(const std::vector<int>& lower, const std::vector<int>& upper);
    // The part of reach that sets mCells: false when the storage gives no
    // array over the box's span.
    bool mapped(const std::vector<int>& lower, const std::vector<int>& upper);
    // The storage as an array to write the box into, the file grown over the
    // box's span as put grows it; null for writing the file run by run.
    T* writableCells(const std::vector<int>& lower, const std::vector<int>& upper);
    // After cells of the mapping were used: fails as get or put would.
    void checkMapping(const Check& which);
    // After stores through writableCells into the box: fails as put would
    // where the file lost some of them meanwhile.
    void confirmWrites(const std::vector<int>& lower, const std::vector<int>& upper);
    // The offsets of the box's first cell in the storage and one past its last.
    void spanOf(const std::vector<int>& lower, const std::vector<int>& upper,
                unsigned long long& first, unsigned long long& end);
    // Every cell of the box is in the file, so no run can come up short.
    bool holds(const std::vector<int>& upper);
    unsigned long long offsetOf(const std::vector<int>& coordinates);

    template <typename Visit>
    void forEachPart(const std::vector<int>& lower, const std::vector<int>& upper, Visit visit);
    template <typename Visit>
    void forEachStoredLine(const std::vector<int>& lower, const std::vector<int>& upper, Walk walk,
                           Visit visit);
    template <typename Visit>
    void forEachPiece(const std::vector<int>& lower, const std::vector<int>& upper, Walk walk,
                      Visit visit);
    template <typename Visit>
    void forEachRun(const std::vector<int>& lower, const std::vector<int>& upper, Visit visit);
    template <typename Visit>
    void forEachBatch(const std::vector<int>& lower, const std::vector<int>& upper, Visit visit);
    template <typename Visit>
    void forEachBlock(const Run& run, Visit visit);
    template <typename Visit>
    void forEachSelectedBand(const std::vector<int>& lower, const std::vector<int>& upper,
                             const std::vector<int>& step, Visit visit);

    T* scratch(std::size_t cells);  // room for at least this many cells
    const T* cellsOf(unsigned long long offset, std::size_t count, T* scratch);
    const T* readFromFile(unsigned long long offset, std::size_t count, T* into);
    void writeToFile(unsigned long long offset, std::size_t count, const T* cells);

    const CellLayout<T> mLayout;
    ChunkPlace mPlace;              // the chunk last located, in the chunk layout
    const T* mCells = nullptr;      // the storage as an array, see reach
    std::unique_ptr<T[]> mScratch;  // cells read or gathered for the file
    std::size_t mScratchCells = 0;
};

#endif
