#ifndef VORLACORE_DYADIC_H
#define VORLACORE_DYADIC_H

#include <cstdint>
#include <vector>

// An exact binary fraction: an integer of any size times a power of two. Sums
// of products of 128-bit integers and floats stay exact in it, and toDouble
// rounds the result once, to nearest with ties to even.
class Dyadic {
public:
    Dyadic() = default;
    explicit Dyadic(__int128 value);

    // This times a float, exactly.
    Dyadic times(float factor) const;
    Dyadic& operator+=(const Dyadic& other);
    double toDouble() const;

private:
    bool isZero() const { return mMagnitude.empty(); }
    void shiftLeft(unsigned bits);  // the magnitude only
    void trim();                    // no leading zero limbs

    bool mNegative = false;
    std::vector<std::uint32_t> mMagnitude;  // least significant limb first
    long long mExponent = 0;                // the value is +-mMagnitude * 2^mExponent
};

#endif
