/*
 * Answers box sums and polynomial-weighted sums of a cube's cells from moments computed
 * beforehand. The constructor attaches the index to the cube as an observer: a single write then
 * adjusts the moments, while a replacement of the cells just marks them stale. Queries check their
 * box and fetch moments through sumsOf, which refuses a closed cube and rebuilds stale tables
 * first. rangeSum finally combines the moments with the polynomials' coefficients in weighted.
 */
#include "rangeindex.h"

#include <cmath>

#include "checks.h"
#include "dyadic.h"

template <typename T, typename S>
RangeIndex<T, S>::RangeIndex(DataCube<T, S>& cube, int degree)
    : mCube(&cube), mDegree(degree), mShape(cube.getShape()) {
    check(0 <= degree && degree <= 3, checks::kIndexDegree);
    mMoments = makeBoxMoments<T>(mShape, degree);
    cube.attach(this);
    // The destructor does not run for an object whose constructor throws, so a failed first build
    // must detach here, or the cube would keep a pointer to a dead observer.
    try {
        refresh();
    } catch (...) {
        cube.detach(this);
        throw;
    }
}

template <typename T, typename S>
RangeIndex<T, S>::~RangeIndex() {
    if (mCube) mCube->detach(this);
}

template <typename T, typename S>
void RangeIndex<T, S>::refresh() {
    check(mCube != nullptr && !mClosed, checks::kIndexCubeOpen);
    DataCube<T, S>& cube = *mCube;
    mMoments->build([&cube](const std::vector<int>& lower, const std::vector<int>& upper,
                            T* cells) { cube.readBox(lower, upper, cells); });
    // Cleared only after the build succeeded; if reading the cube throws, a stale index stays
    // stale and the next query tries again.
    mStale = false;
}

template <typename T, typename S>
void RangeIndex<T, S>::sumsOf(const std::vector<int>& lower, const std::vector<int>& upper,
                              std::vector<Moment>& sums) {
    check(!mClosed, checks::kIndexCubeOpen);
    // Rebuilding waits for a query, so several replacements in a row cost one build.
    if (mStale || mMoments->needsBuild()) refresh();
    mMoments->sums(lower, upper, sums);
}

template <typename T, typename S>
S RangeIndex<T, S>::boxSum(const std::vector<int>& lower, const std::vector<int>& upper) {
    check(mCube != nullptr, checks::kIndexCubeOpen);
    if (!mCube->checkBox(lower, upper)) return S(0);
    std::vector<Moment> sums;
    sumsOf(lower, upper, sums);
    return static_cast<S>(sums[0]);
}

template <typename T, typename S>
S RangeIndex<T, S>::prefixSum(const std::vector<int>& bound) {
    check(bound.size() == mShape.size(), checks::kBoundCount);
    std::vector<int> upper(bound);
    for (std::size_t d = 0; d < bound.size(); ++d) {
        check(0 <= bound[d] && bound[d] < mShape[d], checks::kBoundRange);
        // The bound is inclusive, the box's upper end is not: bound (2, 3) becomes upper (3, 4), a
        // box of 12 cells. The check before it keeps the increment from overflowing.
        ++upper[d];
    }
    check(mCube != nullptr, checks::kIndexCubeOpen);
    std::vector<Moment> sums;
    sumsOf(std::vector<int>(bound.size(), 0), upper, sums);
    return static_cast<S>(sums[0]);
}

namespace {

// The products of the polynomials' coefficients, in the order of the moments:
// factors[a_0 + k a_1 + ...] = coefficient a_0 of polynomial 0 times ...
std::vector<long double> factorsOf(const std::vector<RangedCubicPolynomial>& polynomials, int k) {
    // Starts from the empty product. With k = 2 and polynomials 3 + 5x and 7 + 11x the list grows
    // from {1} to {3, 5} to {21, 35, 33, 55}.
    std::vector<long double> factors{1.0L};
    for (const RangedCubicPolynomial& polynomial : polynomials) {
        std::vector<long double> wider;
        for (int a = 0; a < k; ++a) {
            for (long double factor : factors) wider.push_back(factor * polynomial.coefficient(a));
        }
        factors.swap(wider);
    }
    return factors;
}

// The weighted sum of float cells' moments, in long double.
double weighted(const std::vector<long double>& sums,
                const std::vector<RangedCubicPolynomial>& polynomials, int k) {
    std::vector<long double> factors = factorsOf(polynomials, k);
    long double total = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) total += factors[i] * sums[i];
    return static_cast<double>(total);
}

// The weighted sum of exact moments, rounded once. Long double arithmetic
// first: its error is at most (terms + dimensions + 2) units of 2^-64 of the
// sum of the terms' magnitudes (twice that, and a little of the total, for
// the rounding of the bound itself). When both ends of that interval round to
// the same double, the exact value, which lies between them, does too; only
// otherwise (rarely, unless the terms cancel) is the sum made exactly.
double weighted(const std::vector<__int128>& sums,
                const std::vector<RangedCubicPolynomial>& polynomials, int k) {
    std::vector<long double> factors = factorsOf(polynomials, k);
    long double total = 0, magnitude = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        long double term = factors[i] * static_cast<long double>(sums[i]);
        total += term;
        magnitude += std::fabs(term);
    }
    long double terms = static_cast<long double>(sums.size() + polynomials.size() + 2);
    long double bound = std::ldexp(magnitude * terms + std::fabs(total) * 4, -63);
    // An overflow in the sums above makes the bound infinite or NaN; the interval then proves
    // nothing and the exact path decides.
    if (std::isfinite(bound)) {
        double low = static_cast<double>(total - bound), high = static_cast<double>(total + bound);
        if (low == high) return low;
    }
    // Exactly, one dimension at a time.
    std::vector<Dyadic> values(sums.begin(), sums.end());
    // Each pass folds the fastest dimension, k neighbouring values into one, so the next dimension
    // becomes the fastest. Moments {1, 2, 3, 4} with 3 + 5x and 7 + 11x give {13, 29}, then 13 * 7
    // + 29 * 11 = 410.
    for (const RangedCubicPolynomial& polynomial : polynomials) {
        std::vector<Dyadic> folded(values.size() / static_cast<std::size_t>(k));
        for (std::size_t r = 0; r < folded.size(); ++r) {
            for (int a = 0; a < k; ++a)
                folded[r] +=
                    values[r * static_cast<std::size_t>(k) + a].times(polynomial.coefficient(a));
        }
        values.swap(folded);
    }
    return values[0].toDouble();
}

}  // namespace

template <typename T, typename S>
double RangeIndex<T, S>::rangeSum(const std::vector<RangedCubicPolynomial>& polynomials) {
    check(polynomials.size() == mShape.size(), checks::kPolynomialCount);
    std::vector<int> lower, upper;
    bool empty = false;
    for (std::size_t d = 0; d < polynomials.size(); ++d) {
        int begin = polynomials[d].rangeBegin(), end = polynomials[d].rangeEnd();
        check(0 <= begin && begin <= end && end <= mShape[d], checks::kPolynomialRange);
        // The index holds no moments above its degree, so a weight that needs them is refused;
        // degree 1 tests powers 2 and 3.
        for (int power = mDegree + 1; power <= 3; ++power)
            check(polynomials[d].coefficient(power) == 0.0f, checks::kIndexWeightDegree);
        lower.push_back(begin);
        upper.push_back(end);
        empty = empty || begin == end;
    }
    check(mCube != nullptr, checks::kIndexCubeOpen);
    if (empty) return 0.0;
    std::vector<Moment> sums;
    sumsOf(lower, upper, sums);
    return weighted(sums, polynomials, mDegree + 1);
}

template <typename T, typename S>
void RangeIndex<T, S>::cellWritten(const std::vector<int>& coordinates, T old, T value) {
    // Stale moments are left alone, since the coming rebuild reads the written cell anyway.
    if (!mStale) mMoments->change(coordinates, old, value);
}

template <typename T, typename S>
void RangeIndex<T, S>::cellsReplaced() {
    mStale = true;
    mClosed = false;
}

template <typename T, typename S>
void RangeIndex<T, S>::cellsClosed() {
    mClosed = true;
}

template <typename T, typename S>
void RangeIndex<T, S>::cubeGone() {
    // Cleared so that the destructor does not detach from a cube that no longer exists.
    mCube = nullptr;
    mClosed = true;
}

template class RangeIndex<short, long long>;
template class RangeIndex<float, double>;
