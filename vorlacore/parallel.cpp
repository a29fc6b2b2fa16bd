#include "parallel.h"

#include <algorithm>
#include <type_traits>

#include "runwalk.h"
#include "threadpool.h"

namespace {

// The cells of a part walked between two polls: a few milliseconds of the
// slowest walk (cell by cell through a virtual get), a fraction of one of a
// run walk's costs per part.
constexpr unsigned long long kPartCells = 1ull << 21;
// The fewest cells worth a thread of their own: waking a worker costs about
// as much as summing this many cells.
constexpr unsigned long long kCellsPerThread = 1ull << 16;
// Parts per thread when the box is shared, so that threads that start late or
// run slowly take fewer parts instead of holding up the rest.
constexpr unsigned long long kPartsPerThread = 4;

unsigned long long cellsOf(const std::vector<int>& lower, const std::vector<int>& upper) {
    unsigned long long cells = 1;
    for (std::size_t d = 0; d < lower.size(); ++d) {
        cells *= static_cast<unsigned long long>(upper[d] - lower[d]);
    }
    return cells;
}

// Cuts `part`, whose dimensions past d are one coordinate each, along d.
void cut(std::size_t d, const std::vector<int>& lower, const std::vector<int>& upper,
         unsigned long long mostCells, Box& part, std::vector<Box>& parts) {
    unsigned long long below = 1;  // the cells of one step along d
    for (std::size_t i = 0; i < d; ++i)
        below *= static_cast<unsigned long long>(upper[i] - lower[i]);
    unsigned long long extent = static_cast<unsigned long long>(upper[d] - lower[d]);
    if (below * extent <= mostCells) {
        parts.push_back(part);
        return;
    }
    if (below > mostCells) {  // below is 1 at d = 0
        for (int x = lower[d]; x < upper[d]; ++x) {
            part.lower[d] = x;
            part.upper[d] = x + 1;
            cut(d - 1, lower, upper, mostCells, part, parts);
        }
    } else {
        // Pieces of equal steps, so that none is a sliver.
        unsigned long long pieces = (below * extent + mostCells - 1) / mostCells;
        long long steps = static_cast<long long>((extent + pieces - 1) / pieces);
        for (long long x = lower[d]; x < upper[d]; x += steps) {
            part.lower[d] = static_cast<int>(x);
            part.upper[d] = static_cast<int>(std::min<long long>(x + steps, upper[d]));
            parts.push_back(part);
        }
    }
    part.lower[d] = lower[d];
    part.upper[d] = upper[d];
}

// The parts of the box for `threads` threads: a few per thread, none larger
// than a poll allows.
std::vector<Box> partsFor(const std::vector<int>& lower, const std::vector<int>& upper,
                          unsigned threads) {
    if (threads == 1) return splitBox(lower, upper, kPartCells);
    unsigned long long parts = threads * kPartsPerThread;
    unsigned long long share = (cellsOf(lower, upper) + parts - 1) / parts;
    return splitBox(lower, upper, std::min(kPartCells, share));
}

// Where each part's cells begin in the box's cells in box order.
std::vector<unsigned long long> startsOf(const std::vector<Box>& parts) {
    std::vector<unsigned long long> starts;
    unsigned long long start = 0;
    for (const Box& part : parts) {
        starts.push_back(start);
        start += cellsOf(part.lower, part.upper);
    }
    return starts;
}

}  // namespace

std::vector<Box> splitBox(const std::vector<int>& lower, const std::vector<int>& upper,
                          unsigned long long mostCells) {
    std::vector<Box> parts;
    Box part{lower, upper};
    cut(lower.size() - 1, lower, upper, mostCells, part, parts);
    return parts;
}

template <typename T, typename S>
unsigned SplitWalk<T, S>::threadsFor(unsigned long long cells, const std::vector<int>& lower,
                                     const std::vector<int>& upper, bool writing) {
    unsigned long long enough = cells / kCellsPerThread;
    unsigned threads = static_cast<unsigned>(
        std::min<unsigned long long>(ThreadPool::threads(), std::max(enough, 1ull)));
    if (threads == 1) return 1;
    return RunWalk<T, S>(mLayout).shareable(lower, upper, writing) ? threads : 1;
}

template <typename T, typename S>
template <typename Part>
void SplitWalk<T, S>::eachPart(const std::vector<int>& lower, const std::vector<int>& upper,
                               unsigned threads, Part part) {
    // One part: the box itself, without building it again.
    if (threads == 1 && cellsOf(lower, upper) <= kPartCells) {
        part(lower, upper, 0, 0);
        return;
    }
    std::vector<Box> parts = partsFor(lower, upper, threads);
    std::vector<unsigned long long> starts = startsOf(parts);
    ThreadPool::run(parts.size(), threads,
                    [&](std::size_t i) { part(parts[i].lower, parts[i].upper, i, starts[i]); });
}

template <typename T, typename S>
template <typename Part>
void SplitWalk<T, S>::eachSelectedPart(const std::vector<int>& lower, const std::vector<int>& upper,
                                       const std::vector<int>& step, bool writing, bool inTurn,
                                       Part part) {
    std::size_t n = lower.size();
    std::vector<int> none(n, 0), counts(n);  // the box of the selected cells' numbers
    for (std::size_t d = 0; d < n; ++d) counts[d] = (upper[d] - lower[d] - 1) / step[d] + 1;
    unsigned long long selected = cellsOf(none, counts);
    unsigned threads = inTurn ? 1 : threadsFor(selected, lower, upper, writing);
    if (threads == 1 && selected <= kPartCells) {
        part(lower, upper, 0);
        return;
    }
    std::vector<Box> parts = partsFor(none, counts, threads);
    std::vector<unsigned long long> starts = startsOf(parts);
    ThreadPool::run(parts.size(), threads, [&](std::size_t i) {
        std::vector<int> from(n), to(n);
        for (std::size_t d = 0; d < n; ++d) {
            from[d] = lower[d] + parts[i].lower[d] * step[d];
            to[d] = lower[d] + (parts[i].upper[d] - 1) * step[d] + 1;
        }
        part(from, to, starts[i]);
    });
}

template <typename T, typename S>
S SplitWalk<T, S>::prefixSum(const std::vector<int>& upper) {
    std::vector<int> lower(upper.size(), 0);
    if constexpr (std::is_integral_v<S>) {
        unsigned threads = threadsFor(cellsOf(lower, upper), lower, upper, false);
        if (threads > 1) {
            std::vector<S> partials(partsFor(lower, upper, threads).size());
            eachPart(lower, upper, threads,
                     [&](const std::vector<int>& from, const std::vector<int>& to, std::size_t i,
                         unsigned long long) {
                         S partial = 0;  // a local: the parts' totals share cache lines
                         sumOf(from, to, partial);
                         partials[i] = partial;
                     });
            unsigned long long total = 0;
            for (S partial : partials) total += static_cast<unsigned long long>(partial);
            return static_cast<S>(total);
        }
    }
    // The total starts as -0.0, which adding leaves every value as it was: a
    // sum of float cells that are all -0.0 is -0.0, as the cell walk's, which
    // starts from the first cell. (For 16-bit cells it is 0.)
    S total = static_cast<S>(-0.0);
    eachPart(lower, upper, 1,
             [&](const std::vector<int>& from, const std::vector<int>& to, std::size_t,
                 unsigned long long) { sumOf(from, to, total); });
    return total;
}

template <typename T, typename S>
void SplitWalk<T, S>::sumOf(const std::vector<int>& lower, const std::vector<int>& upper,
                            S& total) {
    if (!RunWalk<T, S>(mLayout).prefixSum(lower, upper, total)) mCells.sum(lower, upper, total);
}

template <typename T, typename S>
float SplitWalk<T, S>::rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                                  const std::vector<int>& lower, const std::vector<int>& upper) {
    float total = 0.0f;
    eachPart(lower, upper, 1,
             [&](const std::vector<int>& from, const std::vector<int>& to, std::size_t,
                 unsigned long long) {
                 if (!RunWalk<T, S>(mLayout).rangeQuery(polynomials, from, to, total))
                     mCells.rangeQuery(polynomials, from, to, total);
             });
    return total;
}

template <typename T, typename S>
void SplitWalk<T, S>::readBox(const std::vector<int>& lower, const std::vector<int>& upper,
                              T* cells) {
    eachPart(lower, upper, threadsFor(cellsOf(lower, upper), lower, upper, false),
             [&](const std::vector<int>& from, const std::vector<int>& to, std::size_t,
                 unsigned long long start) {
                 T* into = cells + start;
                 if (!RunWalk<T, S>(mLayout).readBox(from, to, into))
                     mCells.readBox(from, to, into);
             });
}

template <typename T, typename S>
void SplitWalk<T, S>::writeBox(const std::vector<int>& lower, const std::vector<int>& upper,
                               const T* cells) {
    eachPart(lower, upper, threadsFor(cellsOf(lower, upper), lower, upper, true),
             [&](const std::vector<int>& from, const std::vector<int>& to, std::size_t,
                 unsigned long long start) {
                 const T* source = cells + start;
                 if (!RunWalk<T, S>(mLayout).writeBox(from, to, source))
                     mCells.writeBox(from, to, source);
             });
}

template <typename T, typename S>
void SplitWalk<T, S>::readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                  const std::vector<int>& step, T* cells) {
    eachSelectedPart(
        lower, upper, step, false, false,
        [&](const std::vector<int>& from, const std::vector<int>& to, unsigned long long start) {
            T* into = cells + start;
            if (!RunWalk<T, S>(mLayout).readStepped(from, to, step, into))
                mCells.readStepped(from, to, step, into);
        });
}

template <typename T, typename S>
void SplitWalk<T, S>::writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                   const std::vector<int>& step, const T* cells, bool cellByCell) {
    eachSelectedPart(
        lower, upper, step, true, cellByCell,
        [&](const std::vector<int>& from, const std::vector<int>& to, unsigned long long start) {
            const T* source = cells + start;
            if (cellByCell || !RunWalk<T, S>(mLayout).writeStepped(from, to, step, source))
                mCells.writeStepped(from, to, step, source);
        });
}

template class SplitWalk<short, long long>;
template class SplitWalk<float, double>;
