#ifndef VORLACORE_POLYNOMIAL_H
#define VORLACORE_POLYNOMIAL_H

// Weight functions of the range query: a cubic in float arithmetic, evaluated
// term by term in a fixed order, so that results are reproducible to the bit.
class CubicPolynomial {
public:
    using argument_type = int;
    using result_type = float;

    CubicPolynomial(float constant, float linear, float quadratic, float cubic)
        : mConstant(constant), mLinear(linear), mQuadratic(quadratic), mCubic(cubic) {}
    virtual ~CubicPolynomial() = default;

    float operator()(int coordinate) const {
        float x = static_cast<float>(coordinate);
        float square = x * x;
        float cube = square * x;
        return (mLinear * x + mConstant) + mQuadratic * square + mCubic * cube;
    }

    // The coefficient of x^power, power 0 to 3.
    float coefficient(int power) const {
        const float coefficients[] = {mConstant, mLinear, mQuadratic, mCubic};
        return coefficients[power];
    }

protected:
    float mConstant;
    float mLinear;
    float mQuadratic;
    float mCubic;
};

// A cubic that is 0 outside the half-open range [mRangeBegin, mRangeEnd).
class RangedCubicPolynomial : public CubicPolynomial {
public:
    RangedCubicPolynomial(float constant, float linear, float quadratic, float cubic,
                          int rangeBegin, int rangeEnd)
        : CubicPolynomial(constant, linear, quadratic, cubic),
          mRangeBegin(rangeBegin),
          mRangeEnd(rangeEnd) {}
    ~RangedCubicPolynomial() override = default;

    float operator()(int coordinate) const {
        if (coordinate < mRangeBegin || coordinate >= mRangeEnd) return 0.0f;
        return CubicPolynomial::operator()(coordinate);
    }

    int rangeBegin() const { return mRangeBegin; }
    int rangeEnd() const { return mRangeEnd; }

private:
    int mRangeBegin;
    int mRangeEnd;
};

#endif
