#ifndef VORLACORE_RANGEINDEX_H
#define VORLACORE_RANGEINDEX_H

#include <memory>
#include <vector>

#include "boxmoments.h"
#include "cellobserver.h"
#include "datacube.h"
#include "polynomial.h"

// Box sums and polynomial-weighted sums of a cube's cells in time independent
// of the box's size, from tables built over the cells (BoxMoments). degree (0
// to 3) is the highest power of a coordinate that rangeSum takes.
//
// The index hears of every write made through the cube's own operations and
// answers with it at once (single cells) or after rebuilding on the next
// query (bulk writes). Writes made around the cube are seen after refresh().
// While the cube is closed every query throws; after it is opened again the
// index rebuilds. Arguments are checked before anything is read, with the
// cube's own checks for the same mistake.
//
// Results: boxSum and prefixSum are exact for 16-bit cells; rangeSum is the
// exact weighted sum rounded once to a double. For float cells the tables add
// in long double.
template <typename T, typename S>
class RangeIndex final : public CellObserver<T> {
public:
    RangeIndex(DataCube<T, S>& cube, int degree);
    ~RangeIndex() override;
    RangeIndex(const RangeIndex&) = delete;
    RangeIndex& operator=(const RangeIndex&) = delete;

    // The sum of the cells with lower <= x < upper (0 for an empty box).
    S boxSum(const std::vector<int>& lower, const std::vector<int>& upper);
    // The sum of the cells with 0 <= x <= bound, as the cube's prefixSum.
    S prefixSum(const std::vector<int>& bound);
    // The sum over the polynomials' ranges of cell times the product of the
    // polynomials at the cell's coordinates, as rangeQuery describes it.
    double rangeSum(const std::vector<RangedCubicPolynomial>& polynomials);
    // Reads every cell again. A plain call: it takes no lock.
    void refresh();
    // Whether the next query rebuilds the tables first, reading every cell.
    bool rebuildsFirst() const { return mStale || mMoments->needsBuild(); }
    std::size_t nbytes() const { return mMoments->nbytes(); }
    int degree() const { return mDegree; }

    void cellWritten(const std::vector<int>& coordinates, T old, T value) override;
    void cellsReplaced() override;
    void cellsClosed() override;
    void cubeGone() override;

private:
    using Moment = typename BoxMoments<T>::Moment;
    // The moment sums of a checked, non-empty box, the tables rebuilt first
    // when they must be.
    void sumsOf(const std::vector<int>& lower, const std::vector<int>& upper,
                std::vector<Moment>& sums);

    DataCube<T, S>* mCube;  // null once the cube is gone
    int mDegree;
    std::vector<int> mShape;
    bool mClosed = false;
    bool mStale = true;  // every cell may have changed: rebuild before answering
    std::unique_ptr<BoxMoments<T>> mMoments;
};

#endif
