#ifndef VORLACORE_MATHUTIL_H
#define VORLACORE_MATHUTIL_H

#include <vector>

// Steps a position through a box [lower, upper) in box order, dimension 0
// fastest. Entries of position below `dimension` are neither read nor changed.
// When a step runs past the box, position is left with every entry from
// `dimension` on at its lower bound except the last, which equals its upper bound.
class MathUtil {
public:
    // Defined here so that the per-cell walks of the queries inline it.
    static bool increment(std::vector<int>& position, const std::vector<int>& lower,
                          const std::vector<int>& upper, unsigned int dimension) {
        for (std::size_t d = dimension;; ++d) {
            ++position[d];
            if (position[d] < upper[d]) [[likely]]
                return true;
            // The size only on a carry: the common step stays a compare and a branch.
            if (d + 1 == position.size()) return false;
            position[d] = lower[d];
        }
    }

    // The same as `amount` calls of increment, in time proportional to the
    // number of dimensions.
    static bool add(unsigned long long amount, std::vector<int>& position,
                    const std::vector<int>& lower, const std::vector<int>& upper,
                    unsigned int dimension);
};

#endif
