#ifndef VORLACORE_BOXMOMENTS_H
#define VORLACORE_BOXMOMENTS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

// The moment sums of a box of cells: for every exponent vector a with entries
// 0 to degree, the sum over the box of cell * x_0^a_0 * ... * x_(n-1)^a_(n-1),
// from tables built once over the cells and kept up to date with the changes
// they are told of.
//
// Moment is exact for 16-bit cells (an integer the tables reach modulo 2^128,
// which holds the true value since the construction checked that every moment
// of the cube fits) and a long double for float cells.
template <typename T>
class BoxMoments {
public:
    using Moment = std::conditional_t<std::is_integral_v<T>, __int128, long double>;
    // Reads the box [lower, upper) into cells, box order.
    using Reader =
        std::function<void(const std::vector<int>& lower, const std::vector<int>& upper, T* cells)>;

    virtual ~BoxMoments() = default;
    // Tables of the cells read now; the changes told so far are forgotten.
    virtual void build(const Reader& read) = 0;
    // The cell at the coordinates went from old to value.
    virtual void change(const std::vector<int>& coordinates, T old, T value) = 0;
    // Too many changes to keep (or unknown ones): build must run before the next sums.
    virtual bool needsBuild() const = 0;
    // Sets sums[a_0 + K a_1 + K^2 a_2 + ...] (K = degree + 1) for the checked,
    // non-empty box [lower, upper).
    virtual void sums(const std::vector<int>& lower, const std::vector<int>& upper,
                      std::vector<Moment>& sums) = 0;
    // The bytes the tables and the change log hold.
    virtual std::size_t nbytes() const = 0;
};

// The tables for a cube of this shape. Throws PelorinException when the
// cube's moments of this degree do not fit them (16-bit cells only).
template <typename T>
std::unique_ptr<BoxMoments<T>> makeBoxMoments(const std::vector<int>& shape, int degree);

#endif
