/*
 * Adds a step count to a position as to a mixed-radix number: each dimension takes the remainder
 * by its extent and hands the quotient on. A carry left after the last dimension, or an empty
 * dimension met on the way, goes to runPast.
 */
#include "mathutil.h"

#include <cstdint>

namespace {

bool runPast(std::vector<int>& position, const std::vector<int>& lower,
             const std::vector<int>& upper, unsigned int dimension) {
    std::size_t last = position.size() - 1;
    for (std::size_t d = dimension; d < last; ++d) position[d] = lower[d];
    position[last] = upper[last];
    return false;
}

}  // namespace

bool MathUtil::add(unsigned long long amount, std::vector<int>& position,
                   const std::vector<int>& lower, const std::vector<int>& upper,
                   unsigned int dimension) {
    std::uint64_t carry = amount;
    for (std::size_t d = dimension; d < position.size() && carry != 0; ++d) {
        std::int64_t extent = std::int64_t{upper[d]} - lower[d];
        // Tested before the modulo and division, which would divide by zero.
        if (extent <= 0) return runPast(position, lower, upper, dimension);
        std::uint64_t span = static_cast<std::uint64_t>(extent);
        // With extents 4 and 3 from 0, adding 2 to (3, 1) gives offset 5, so 1 carry 1, then (1,
        // 2).
        std::int64_t offset =
            std::int64_t{position[d]} - lower[d] + static_cast<std::int64_t>(carry % span);
        carry /= span;
        if (offset >= extent) {
            offset -= extent;
            ++carry;  // cannot wrap: a span of 1 leaves no remainder
        }
        position[d] = static_cast<int>(lower[d] + offset);
    }
    if (carry != 0) return runPast(position, lower, upper, dimension);
    return true;
}
