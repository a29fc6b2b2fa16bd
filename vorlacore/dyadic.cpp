#include "dyadic.h"

#include <algorithm>
#include <cmath>

namespace {

using Limbs = std::vector<std::uint32_t>;

int compareMagnitudes(const Limbs& a, const Limbs& b) {
    // The limb count settles the order only because neither side has leading zero limbs.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// a += b
void addMagnitude(Limbs& a, const Limbs& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t sum = std::uint64_t{a[i]} + (i < b.size() ? b[i] : 0) + carry;
        a[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry) a.push_back(static_cast<std::uint32_t>(carry));
}

// a -= b, for a >= b
void subtractMagnitude(Limbs& a, const Limbs& b) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t difference = std::int64_t{a[i]} - (i < b.size() ? b[i] : 0) - borrow;
        borrow = difference < 0;
        // A borrow adds 2^32, bringing the limb back into range: 0 - 1 gives -1, stored as
        // 0xFFFFFFFF with borrow 1.
        a[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
    }
}

}  // namespace

Dyadic::Dyadic(__int128 value) {
    mNegative = value < 0;
    // Negating after the conversion to unsigned keeps the smallest value, -2^127, free of signed
    // overflow.
    unsigned __int128 magnitude =
        mNegative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    for (; magnitude != 0; magnitude >>= 32)
        mMagnitude.push_back(static_cast<std::uint32_t>(magnitude));
}

void Dyadic::trim() {
    while (!mMagnitude.empty() && mMagnitude.back() == 0) mMagnitude.pop_back();
    if (mMagnitude.empty()) mNegative = false;
}

void Dyadic::shiftLeft(unsigned bits) {
    unsigned limbs = bits / 32, rest = bits % 32;
    // Whole-limb shifts skip this, since limb >> 32 would be undefined.
    if (rest != 0) {
        std::uint32_t carry = 0;
        for (std::uint32_t& limb : mMagnitude) {
            std::uint32_t next = limb >> (32 - rest);
            limb = (limb << rest) | carry;
            carry = next;
        }
        if (carry) mMagnitude.push_back(carry);
    }
    mMagnitude.insert(mMagnitude.begin(), limbs, 0);
}

Dyadic Dyadic::times(float factor) const {
    Dyadic product;
    if (isZero() || factor == 0.0f) return product;
    // factor = mantissa * 2^(exponent - 24) with a mantissa of at most 24 bits,
    // subnormal floats included.
    int exponent = 0;
    float fraction = std::frexp(factor, &exponent);
    // For 1.5, frexp gives 0.75 and exponent 1, so the mantissa is 12582912 and the result's
    // exponent grows by 1 - 24 = -23.
    auto mantissa = static_cast<std::int32_t>(std::ldexp(fraction, 24));
    std::uint64_t multiplier = static_cast<std::uint64_t>(mantissa < 0 ? -mantissa : mantissa);
    std::uint64_t carry = 0;
    product.mMagnitude.reserve(mMagnitude.size() + 1);
    for (std::uint32_t limb : mMagnitude) {
        // The multiplier is below 2^25, so product and carry fit in 64 bits.
        std::uint64_t part = limb * multiplier + carry;
        product.mMagnitude.push_back(static_cast<std::uint32_t>(part));
        carry = part >> 32;
    }
    if (carry) product.mMagnitude.push_back(static_cast<std::uint32_t>(carry));
    product.mNegative = mNegative != (mantissa < 0);
    product.mExponent = mExponent + exponent - 24;
    return product;
}

Dyadic& Dyadic::operator+=(const Dyadic& other) {
    if (other.isZero()) return *this;
    // Copying the whole value also replaces the exponent, which a sum that cancelled to zero may
    // still carry.
    if (isZero()) return *this = other;
    // Both at the lower exponent: the one with the higher is shifted up.
    Dyadic addend = other;
    if (mExponent > addend.mExponent) {
        shiftLeft(static_cast<unsigned>(mExponent - addend.mExponent));
        mExponent = addend.mExponent;
    } else if (addend.mExponent > mExponent) {
        addend.shiftLeft(static_cast<unsigned>(addend.mExponent - mExponent));
    }
    if (mNegative == addend.mNegative) {
        addMagnitude(mMagnitude, addend.mMagnitude);
    } else if (compareMagnitudes(mMagnitude, addend.mMagnitude) >= 0) {
        subtractMagnitude(mMagnitude, addend.mMagnitude);
    } else {
        subtractMagnitude(addend.mMagnitude, mMagnitude);
        mMagnitude.swap(addend.mMagnitude);
        mNegative = addend.mNegative;
    }
    // Cancellation can leave zero limbs on top; equal magnitudes become the empty, non-negative
    // zero.
    trim();
    return *this;
}

double Dyadic::toDouble() const {
    if (isZero()) return 0.0;
    long long bits =
        static_cast<long long>(mMagnitude.size()) * 32 - __builtin_clz(mMagnitude.back());
    // The value lies in [2^top, 2^(top + 1)); below 2^-1022 doubles keep fewer
    // than 53 bits.
    long long top = bits - 1 + mExponent;
    long long precision = 53;
    // At top = -1074 one bit remains; at -1075 none does, and rounding alone chooses between zero
    // and 2^-1074.
    if (top < -1022) precision = 53 - (-1022 - top);
    double sign = mNegative ? -1.0 : 1.0;
    // Below 2^-1075 the value is under half the smallest subnormal, so it rounds to a signed zero.
    if (precision < 0) return sign * 0.0;
    long long dropped = std::max(0LL, bits - precision);
    auto bit = [&](long long i) {
        return i >= 0 && ((mMagnitude[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1) != 0;
    };
    std::uint64_t kept = 0;
    for (long long i = bits - 1; i >= dropped; --i) kept = kept << 1 | bit(i);
    // The first dropped bit means at least half a unit. 2^53 + 1 is a tie with kept even and stays
    // at 2^53; 2^53 + 3 is a tie with kept odd and goes up to 2^53 + 4.
    if (dropped > 0 && bit(dropped - 1)) {
        bool sticky = false;
        for (long long i = 0; i < dropped - 1 && !sticky; ++i) sticky = bit(i);
        if (sticky || (kept & 1)) ++kept;
    }
    // kept has at most 54 bits and is exact in a double; ldexp then only
    // scales (or overflows to infinity, the correct rounding there).
    return sign *
           std::ldexp(static_cast<double>(kept),
                      static_cast<int>(std::clamp(dropped + mExponent, -100000LL, 100000LL)));
}
