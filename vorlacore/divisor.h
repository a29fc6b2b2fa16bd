#ifndef VORLACORE_DIVISOR_H
#define VORLACORE_DIVISOR_H

#include <cstdint>

// Division of 32-bit unsigned numbers by a fixed divisor with one multiplication
// instead of a division instruction, which would dominate a per-cell offset.
// Exact for every 32-bit dividend (Lemire, Kaser and Kurz, 2019).
class Divisor {
public:
    explicit Divisor(std::uint32_t divisor)
        : mDivisor(divisor),
          mMagic(divisor == 1 ? 0 : UINT64_C(0xFFFFFFFFFFFFFFFF) / divisor + 1) {}

    std::uint32_t divide(std::uint32_t dividend) const {
        if (mMagic == 0) return dividend;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(mMagic) * dividend) >>
                                          64);
    }
    std::uint32_t divisor() const { return mDivisor; }

private:
    std::uint32_t mDivisor;
    std::uint64_t mMagic;  // 0 for the divisor 1
};

#endif
