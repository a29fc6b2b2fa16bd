#include "rangeindex.h"

#include "checks.h"
#include "dyadic.h"

template <typename T, typename S>
RangeIndex<T, S>::RangeIndex(DataCube<T, S>& cube, int degree)
    : mCube(&cube), mDegree(degree), mShape(cube.getShape()) {
    check(0 <= degree && degree <= 3, checks::kIndexDegree);
    mMoments = makeBoxMoments<T>(mShape, degree);
    cube.attach(this);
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
    mStale = false;
}

template <typename T, typename S>
void RangeIndex<T, S>::sumsOf(const std::vector<int>& lower, const std::vector<int>& upper,
                              std::vector<Moment>& sums) {
    check(!mClosed, checks::kIndexCubeOpen);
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
        ++upper[d];
    }
    check(mCube != nullptr, checks::kIndexCubeOpen);
    std::vector<Moment> sums;
    sumsOf(std::vector<int>(bound.size(), 0), upper, sums);
    return static_cast<S>(sums[0]);
}

namespace {

// sum over a of sums[a_0 + K a_1 + ...] times the product of coefficient a_d
// of polynomial d, one dimension at a time: exact for integer moments, in long
// double for the others.
template <typename Moment>
double weighted(const std::vector<Moment>& sums,
                const std::vector<RangedCubicPolynomial>& polynomials, int k) {
    using Value = std::conditional_t<std::is_same_v<Moment, long double>, long double, Dyadic>;
    std::vector<Value> values;
    for (const Moment& sum : sums) values.push_back(Value(sum));
    for (const RangedCubicPolynomial& polynomial : polynomials) {
        std::vector<Value> folded(values.size() / static_cast<std::size_t>(k));
        for (std::size_t r = 0; r < folded.size(); ++r) {
            for (int a = 0; a < k; ++a) {
                const Value& value = values[r * static_cast<std::size_t>(k) + a];
                if constexpr (std::is_same_v<Value, Dyadic>)
                    folded[r] += value.times(polynomial.coefficient(a));
                else
                    folded[r] += value * polynomial.coefficient(a);
            }
        }
        values.swap(folded);
    }
    if constexpr (std::is_same_v<Value, Dyadic>)
        return values[0].toDouble();
    else
        return static_cast<double>(values[0]);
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
    mCube = nullptr;
    mClosed = true;
}

template class RangeIndex<short, long long>;
template class RangeIndex<float, double>;
