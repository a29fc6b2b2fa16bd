#ifndef VORLACORE_PARALLEL_H
#define VORLACORE_PARALLEL_H

#include <vector>

#include "celllayout.h"
#include "polynomial.h"

// A box [lower, upper).
struct Box {
    std::vector<int> lower;
    std::vector<int> upper;
};

// The box cut into boxes of at most 2 * mostCells cells (mostCells >= 1) that
// follow one another in box order (dimension 0 fastest): along the outermost
// dimension that has more than one coordinate, and where one step of it is
// still too large, each step along the next dimension in, and so on.
std::vector<Box> splitBox(const std::vector<int>& lower, const std::vector<int>& upper,
                          unsigned long long mostCells);

// The walks of a part of a box cell by cell, for where RunWalk does not apply:
// the cube's own, through its virtual get and put (each as the operation of
// the same name in SplitWalk, over the part).
template <typename T, typename S>
class CellWalk {
public:
    virtual void sum(const std::vector<int>& lower, const std::vector<int>& upper, S& total) = 0;
    virtual void rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                            const std::vector<int>& lower, const std::vector<int>& upper,
                            float& total) = 0;
    virtual void readBox(const std::vector<int>& lower, const std::vector<int>& upper,
                         T* cells) = 0;
    virtual void writeBox(const std::vector<int>& lower, const std::vector<int>& upper,
                          const T* cells) = 0;
    virtual void readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                             const std::vector<int>& step, T* cells) = 0;
    virtual void writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                              const std::vector<int>& step, const T* cells) = 0;

protected:
    ~CellWalk() = default;
};

// The queries and bulk transfers of a cube over a checked, non-empty box, cut
// into parts (splitBox) that are walked run by run (RunWalk, over the cube's
// cell layout) or, where that does not apply, by the cube's CellWalk.
//
// In turn. Parts run in order on the calling thread, which polls Interruption
// between them, so a long operation can be stopped every few million cells.
// Float sums carry their total from part to part: every addition is the one
// the walk of the whole box makes, in the same order. A part that fails does
// so as the whole walk would there, with the parts before it done.
//
// At once. 16-bit sums and bulk transfers of large boxes run their parts on
// the thread pool when the storage is one array over the box
// (RunWalk::shareable), in the chunk layout too: a part then reads or writes
// only its own cells of the array and of the caller's buffer, and locates
// chunks in a place of its own. Integer sums are exact, so the partial
// sums added in any order (modulo 2^64, as one signed 64-bit total wraps)
// give the one walk's total.
template <typename T, typename S>
class SplitWalk {
public:
    SplitWalk(const CellLayout<T>& layout, CellWalk<T, S>& cells)
        : mLayout(layout), mCells(cells) {}

    // The sum of the cells of [0, upper).
    S prefixSum(const std::vector<int>& upper);
    // The box is the polynomials' ranges, none of them empty.
    float rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                     const std::vector<int>& lower, const std::vector<int>& upper);
    // The cells of the box in box order.
    void readBox(const std::vector<int>& lower, const std::vector<int>& upper, T* cells);
    void writeBox(const std::vector<int>& lower, const std::vector<int>& upper, const T* cells);
    // The cells lower + k * step of a box whose last cell is one of them, in
    // box order of the selection. Parts of the selection (boxes of its cells'
    // numbers k, mapped back) go as the box's parts do.
    void readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                     const std::vector<int>& step, T* cells);
    // cellByCell: every cell through the cell walk, the parts in turn.
    void writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                      const std::vector<int>& step, const T* cells, bool cellByCell);

private:
    // The threads for parts of the box that touch `cells` cells in all: 1
    // unless they are many and the box is shareable.
    unsigned threadsFor(unsigned long long cells, const std::vector<int>& lower,
                        const std::vector<int>& upper, bool writing);
    // Calls part(lower, upper, i, start) for each part i of the box, start
    // being where its cells begin in the box's cells, on `threads` threads.
    template <typename Part>
    void eachPart(const std::vector<int>& lower, const std::vector<int>& upper, unsigned threads,
                  Part part);
    // The same for the parts of a stepped selection, start being where a
    // part's cells begin in the selection's; on one thread when inTurn.
    template <typename Part>
    void eachSelectedPart(const std::vector<int>& lower, const std::vector<int>& upper,
                          const std::vector<int>& step, bool writing, bool inTurn, Part part);
    void sumOf(const std::vector<int>& lower, const std::vector<int>& upper, S& total);

    const CellLayout<T>& mLayout;
    CellWalk<T, S>& mCells;
};

#endif
