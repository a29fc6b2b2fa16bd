#include "runwalk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "checks.h"
#include "interruption.h"
#include "mathutil.h"

namespace {

using Coordinates = std::vector<int>;

// The cells of a file read at a time for the queries, and the most gathered
// for one read or write of a bulk transfer: few enough to stay in the
// first-level caches while they are summed or copied.
constexpr std::size_t kBlockCells = 8192;

// A line of the walk: `lines` pieces of `count` consecutive cells, the first at
// offset in the storage and each next one `stride` further, one step apart
// along dimension `across` in the box (lines is 1 when across is past the last
// dimension).
struct Line {
    unsigned long long offset;
    unsigned long long count;
    unsigned long long lines;
    unsigned long long stride;
    std::size_t across;
};

// Calls visit(start, line) for the lines of the box [lower, upper) inside one
// block of the storage (the whole shape, or one chunk) in which the cell at
// lower has offset first and neighbours along dimension d lie strides[d]
// apart, start being the coordinates of the line's first cell. The first
// `merged` dimensions of the box span the block whole, so a piece holds one
// step of dimension `merged` and everything below it; a line is the pieces
// along the next dimension. The lines come in box order; visit may move start
// if it puts it back.
template <typename Visit>
void forEachLine(const Coordinates& lower, const Coordinates& upper, std::size_t merged,
                 unsigned long long first, const unsigned long long* strides, Visit visit) {
    std::size_t n = lower.size();
    Line line{first, 1, 1, 0, merged + 1};
    for (std::size_t d = 0; d <= merged; ++d) {
        line.count *= static_cast<unsigned long long>(upper[d] - lower[d]);
    }
    if (line.across < n) {
        line.lines = static_cast<unsigned long long>(upper[line.across] - lower[line.across]);
        line.stride = strides[line.across];
    }
    Coordinates start(lower);
    for (;;) {
        visit(start, static_cast<const Line&>(line));
        std::size_t d = line.across + 1;
        for (; d < n; ++d) {
            if (++start[d] < upper[d]) {
                line.offset += strides[d];
                break;
            }
            // Back to the start of dimension d; unsigned arithmetic wraps back.
            line.offset -= strides[d] * static_cast<unsigned long long>(upper[d] - 1 - lower[d]);
            start[d] = lower[d];
        }
        if (d >= n) return;
    }
}

// Calls visit(start, offset, count) for every piece of the line, in order.
template <typename Visit>
void forEachPieceOf(Coordinates& start, const Line& line, Visit visit) {
    visit(static_cast<const Coordinates&>(start), line.offset, line.count);
    if (line.lines == 1) return;
    int first = start[line.across];
    for (unsigned long long k = 1; k < line.lines; ++k) {
        ++start[line.across];
        visit(static_cast<const Coordinates&>(start), line.offset + k * line.stride, line.count);
    }
    start[line.across] = first;
}

// The leading dimensions that the part [from, to) of a box spans whole in a
// block of the storage of these extents, all but the last.
std::size_t spannedDimensions(const Coordinates& from, const Coordinates& to,
                              const Coordinates& block) {
    std::size_t d = 0;
    while (d + 1 < from.size() && to[d] - from[d] == block[d]) ++d;
    return d;
}

// The distance in box order between neighbours along each dimension of the
// box [lower, upper).
std::vector<unsigned long long> boxStridesOf(const Coordinates& lower, const Coordinates& upper) {
    std::vector<unsigned long long> strides(lower.size());
    unsigned long long stride = 1;
    for (std::size_t d = 0; d < lower.size(); ++d) {
        strides[d] = stride;
        stride *= static_cast<unsigned long long>(upper[d] - lower[d]);
    }
    return strides;
}

unsigned long long boxIndexOf(const Coordinates& position, const Coordinates& lower,
                              const std::vector<unsigned long long>& boxStrides) {
    unsigned long long index = 0;
    for (std::size_t d = 0; d < lower.size(); ++d) {
        index += static_cast<unsigned long long>(position[d] - lower[d]) * boxStrides[d];
    }
    return index;
}

// Copies `lines` pieces of count cells, from `from` on fromStep cells apart
// to `to` on toStep cells apart; single cells in one plain loop.
template <typename T>
void copyLine(T* to, unsigned long long toStep, const T* from, unsigned long long fromStep,
              unsigned long long count, unsigned long long lines) {
    if (count == 1) {
        for (unsigned long long k = 0; k < lines; ++k) to[k * toStep] = from[k * fromStep];
        return;
    }
    for (unsigned long long k = 0; k < lines; ++k) {
        std::memcpy(to + k * toStep, from + k * fromStep, count * sizeof(T));
    }
}

// Adds the cells to total. 16-bit cells go through 32-bit partial sums, which
// vectorise: 2^15 cells of magnitude at most 2^15 cannot overflow one.
inline void addCells(long long& total, const short* cells, std::size_t count) {
    while (count > 0) {
        std::size_t part = std::min<std::size_t>(count, std::size_t{1} << 15);
        int partial = 0;
        for (std::size_t i = 0; i < part; ++i) partial += cells[i];
        total += partial;
        cells += part;
        count -= part;
    }
}

// One double addition per cell in order, as the cell walk adds.
inline void addCells(double& total, const float* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) total += static_cast<double>(cells[i]);
}

// Asks the caches for the first kilobyte of a piece of count cells.
template <typename T>
void prefetchPiece(const T* piece, unsigned long long count) {
    const char* bytes = reinterpret_cast<const char*>(piece);
    unsigned long long size = std::min<unsigned long long>(count * sizeof(T), 1024);
    for (unsigned long long b = 0; b < size; b += 64) __builtin_prefetch(bytes + b);
}

// The distance in box order between the pieces of a line.
unsigned long long boxStepOf(const Line& line, const std::vector<unsigned long long>& boxStrides) {
    return line.lines > 1 ? boxStrides[line.across] : 0;
}

}  // namespace

template <typename T, typename S>
bool RunWalk<T, S>::prefixSum(const std::vector<int>& lower, const std::vector<int>& upper,
                              S& total) {
    if (!reach(lower, upper)) return false;
    if (mCells) {
        // Integer sums are the same in any order. Float cells exist only in
        // the strided layout, whose lines come in box order and are added in
        // order. The cells of a line of single cells (a slab's) are added in
        // one loop.
        forEachStoredLine(lower, upper, Walk::kSum, [&](Coordinates&, const Line& line) {
            const T* cells = mCells + line.offset;
            if (line.count == 1) {
                for (unsigned long long k = 0; k < line.lines; ++k) {
                    total += static_cast<S>(cells[k * line.stride]);
                }
                return;
            }
            for (unsigned long long k = 0; k < line.lines; ++k) {
                // A float sum waits on every addition, so the cells of a piece
                // two ahead are asked for now instead of missing when reached.
                if (k + 2 < line.lines) prefetchPiece(cells + (k + 2) * line.stride, line.count);
                addCells(total, cells + k * line.stride, static_cast<std::size_t>(line.count));
            }
        });
        checkMapping(checks::kGetAfterRead);
        return true;
    }
    // In the storage's order, which is box order in the strided layouts.
    forEachRun(lower, upper, [&](const Run& run) {
        forEachBlock(run, [&](const T* cells, std::size_t count, unsigned long long) {
            addCells(total, cells, count);
        });
    });
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                               const std::vector<int>& lower, const std::vector<int>& upper,
                               float& total) {
    if (!reach(lower, upper)) return false;
    std::size_t n = lower.size();
    // weights[d][x - lower[d]] is the weight of dimension d at coordinate x.
    std::vector<std::vector<float>> weights(n);
    for (std::size_t d = 0; d < n; ++d) {
        for (int x = lower[d]; x < upper[d]; ++x) weights[d].push_back(polynomials[d](x));
    }
    // A piece lies in one row, and a block holds at most kBlockCells cells.
    std::unique_ptr<float[]> cellWeights(new float[std::min<std::size_t>(
        kBlockCells, static_cast<std::size_t>(upper[0] - lower[0]))]);
    // Adds the m cells of a row from start[0] + done on.
    auto addCells = [&](const Coordinates& start, const T* cells, std::size_t m,
                        unsigned long long done) {
        // The cell walk's weight is 1.0f times the weights of dimensions 0, 1,
        // ... in turn; 1.0f times a weight is that weight.
        float* weight = cellWeights.get();
        const float* first = weights[0].data() + (start[0] - lower[0]) + done;
        std::copy(first, first + m, weight);
        for (std::size_t d = 1; d < n; ++d) {
            float factor = weights[d][static_cast<std::size_t>(start[d] - lower[d])];
            for (std::size_t i = 0; i < m; ++i) weight[i] *= factor;
        }
        for (std::size_t i = 0; i < m; ++i) total += static_cast<float>(cells[i]) * weight[i];
    };
    auto addRow = [&](const Coordinates& start, unsigned long long offset,
                      unsigned long long count) {
        forEachBlock(Run{offset, 0, count},
                     [&](const T* cells, std::size_t m, unsigned long long done) {
                         addCells(start, cells, m, done);
                     });
    };
    if (mCells && isChunked()) {
        // A row's pieces (one a chunk) gathered first, then added as a row of
        // the dense cube is: one pass over its weights instead of one per piece.
        std::size_t width = static_cast<std::size_t>(upper[0] - lower[0]);
        std::unique_ptr<T[]> row(new T[width]);
        Coordinates rowStart(lower);
        auto addGathered = [&] {
            for (std::size_t done = 0; done < width; done += kBlockCells)
                addCells(rowStart, row.get() + done, std::min(kBlockCells, width - done), done);
        };
        bool gathered = false;
        forEachPiece(
            lower, upper, Walk::kRows,
            [&](const Coordinates& start, unsigned long long offset, unsigned long long count) {
                if (start[0] == lower[0]) {
                    if (gathered) addGathered();
                    rowStart = start;
                    gathered = true;
                }
                std::memcpy(row.get() + (start[0] - lower[0]), mCells + offset, count * sizeof(T));
            });
        addGathered();
        checkMapping(checks::kGetAfterRead);
        return true;
    }
    if (!mCells) {
        forEachPiece(lower, upper, Walk::kRows, addRow);
        checkMapping(checks::kGetAfterRead);
        return true;
    }
    // The array of a strided layout: its lines of rows come in box order, and
    // the rows of single cells of a line (a slab's) are added in one loop with
    // the same weights, multiplied in the same order.
    std::vector<float> outer(n);  // the weights of the dimensions past the line's
    forEachLine(lower, upper, 0, offsetOf(lower), mLayout.strides,
                [&](Coordinates& start, const Line& line) {
                    if (line.count > 1 || line.lines == 1) {
                        forEachPieceOf(start, line, addRow);
                        return;
                    }
                    float first = weights[0][static_cast<std::size_t>(start[0] - lower[0])];
                    const float* along = weights[1].data() + (start[1] - lower[1]);
                    std::size_t factors = 0;
                    for (std::size_t d = 2; d < n; ++d) {
                        outer[factors++] =
                            weights[d][static_cast<std::size_t>(start[d] - lower[d])];
                    }
                    const T* cells = mCells + line.offset;
                    for (unsigned long long k = 0; k < line.lines; ++k) {
                        float weight = first * along[k];
                        for (std::size_t f = 0; f < factors; ++f) weight *= outer[f];
                        total += static_cast<float>(cells[k * line.stride]) * weight;
                    }
                });
    checkMapping(checks::kGetAfterRead);
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::readBox(const std::vector<int>& lower, const std::vector<int>& upper,
                            T* cells) {
    if (!reach(lower, upper)) return false;
    if (mCells) {
        std::vector<unsigned long long> boxStrides = boxStridesOf(lower, upper);
        forEachStoredLine(lower, upper, Walk::kBulk, [&](Coordinates& start, const Line& line) {
            copyLine(cells + boxIndexOf(start, lower, boxStrides), boxStepOf(line, boxStrides),
                     mCells + line.offset, line.stride, line.count, line.lines);
        });
        checkMapping(checks::kGetAfterRead);
        return true;
    }
    forEachBatch(lower, upper, [&](const std::vector<Run>& runs) {
        if (runs.size() == 1) {
            const Run& run = runs.front();
            T* into = cells + run.boxIndex;
            const T* from = readFromFile(run.offset, run.count, into);
            if (from != into) std::memcpy(into, from, run.count * sizeof(T));
            return;
        }
        const Run& last = runs.back();
        unsigned long long first = runs.front().offset;
        std::size_t count = static_cast<std::size_t>(last.offset + last.count - first);
        const T* from = readFromFile(first, count, scratch(count));
        for (const Run& run : runs) {
            std::memcpy(cells + run.boxIndex, from + (run.offset - first), run.count * sizeof(T));
        }
    });
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::writeBox(const std::vector<int>& lower, const std::vector<int>& upper,
                             const T* cells) {
    if (!isOwn()) return false;
    if (T* array = writableCells(lower, upper)) {
        std::vector<unsigned long long> boxStrides = boxStridesOf(lower, upper);
        forEachStoredLine(lower, upper, Walk::kBulk, [&](Coordinates& start, const Line& line) {
            copyLine(array + line.offset, line.stride, cells + boxIndexOf(start, lower, boxStrides),
                     boxStepOf(line, boxStrides), line.count, line.lines);
        });
        confirmWrites(lower, upper);
        return true;
    }
    // A file grows as put lets it.
    forEachBatch(lower, upper, [&](const std::vector<Run>& runs) {
        if (runs.size() == 1) {
            writeToFile(runs.front().offset, runs.front().count, cells + runs.front().boxIndex);
            return;
        }
        unsigned long long first = runs.front().offset;
        const Run& last = runs.back();
        std::size_t count = static_cast<std::size_t>(last.offset + last.count - first);
        T* gathered = scratch(count);
        for (const Run& run : runs) {
            std::memcpy(gathered + (run.offset - first), cells + run.boxIndex,
                        run.count * sizeof(T));
        }
        writeToFile(first, count, gathered);
    });
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                const std::vector<int>& step, T* cells) {
    if (!isOwn() || !mapped(lower, upper)) return false;
    forEachSelectedBand(lower, upper, step,
                        [&](unsigned long long selected, unsigned long long at, std::size_t from,
                            std::size_t to, const unsigned long long* cellParts) {
                            T* into = cells + selected;
                            const T* row = mCells + at;
                            for (std::size_t i = from; i < to; ++i) into[i] = row[cellParts[i]];
                        });
    checkMapping(checks::kGetAfterRead);
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                 const std::vector<int>& step, const T* cells) {
    if (!isOwn()) return false;
    // The file grows to the last selected cell, as put would grow it.
    T* array = writableCells(lower, upper);
    if (array == nullptr) return false;
    forEachSelectedBand(lower, upper, step,
                        [&](unsigned long long selected, unsigned long long at, std::size_t from,
                            std::size_t to, const unsigned long long* cellParts) {
                            const T* values = cells + selected;
                            T* row = array + at;
                            for (std::size_t i = from; i < to; ++i) row[cellParts[i]] = values[i];
                        });
    confirmWrites(lower, upper);
    return true;
}

template <typename T, typename S>
void RunWalk<T, S>::confirmWrites(const std::vector<int>& lower, const std::vector<int>& upper) {
    if (mLayout.inFile()) {
        unsigned long long first = 0, end = 0;
        spanOf(lower, upper, first, end);
        mLayout.stream->confirmStores(first * sizeof(T), (end - first) * sizeof(T));
    }
    checkMapping(checks::kPutAfterWrite);
}

// Calls visit(selected, at, from, to, cellParts) for the bands of every row
// along dimension 0 of the selection (see readStepped): its cells i in [from,
// to) lie at at + cellParts[i] in the storage and at selected + i in box order
// of the selection.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachSelectedBand(const std::vector<int>& lower,
                                        const std::vector<int>& upper, const std::vector<int>& step,
                                        Visit visit) {
    using AxisPlace = typename CellLayout<T>::AxisPlace;
    using OffsetPrefix = typename CellLayout<T>::OffsetPrefix;
    std::size_t n = lower.size();
    std::vector<std::size_t> counts(n);  // selected along each dimension
    for (std::size_t d = 0; d < n; ++d)
        counts[d] = static_cast<std::size_t>((upper[d] - lower[d] - 1) / step[d] + 1);
    auto selected = [&](std::size_t d, std::size_t k) {
        return static_cast<int>(lower[d] + static_cast<long long>(k) * step[d]);
    };
    // The places along each dimension are worked out once: along dimension 0
    // per window of it, which bounds the tables for long rows; along a higher
    // one that selects more than a window, whenever its coordinate moves.
    constexpr std::size_t kWindow = 4096;
    std::vector<std::vector<AxisPlace>> places(n);
    for (std::size_t d = 1; d < n; ++d) {
        for (std::size_t i = 0; counts[d] <= kWindow && i < counts[d]; ++i)
            places[d].push_back(mLayout.placeAlong(d, selected(d, i)));
    }
    auto placeOf = [&](std::size_t d, std::size_t i) {
        return places[d].empty() ? mLayout.placeAlong(d, selected(d, i)) : places[d][i];
    };
    // The walk fixes the coordinates from the last dimension down to 2, then
    // takes the rows of that plane along dimension 1 one after another.
    std::vector<OffsetPrefix> prefixes(n + 1);  // [d]: dimensions d and up
    std::vector<std::size_t> k(n);
    auto enter = [&](std::size_t top) {  // the prefixes of dimensions top down to 2
        for (std::size_t d = top + 1; d-- > 2;)
            prefixes[d] = prefixes[d + 1].then(placeOf(d, k[d]));
    };
    std::size_t rows = n > 1 ? counts[1] : 1;
    // A cell of a row lies at prefix.base + extent * prefix.horner, the row's
    // part, plus first * prefix.above + inside, the cell's part. The row's
    // part is one per band of cells whose blocks along dimension 0 are as
    // wide: at most two bands, as only the last chunk may be clipped. The
    // cells' parts change only where the chunks of the row change their
    // extents along the higher dimensions. So a row costs a load and an add
    // per cell, as a strided copy does, and the processor keeps many of the
    // cells' misses in flight.
    std::vector<AxisPlace>& row = places[0];
    std::vector<unsigned long long> cellParts;
    unsigned long long partsAbove = 0;  // the prefix.above of cellParts; 0: none yet
    struct Band {
        std::size_t end;
        unsigned long long extent;
    };
    std::vector<Band> bands;
    unsigned long long sincePoll = 0;
    for (std::size_t window = 0; window < counts[0]; window += kWindow) {
        std::size_t width = std::min(kWindow, counts[0] - window);
        row.resize(width);
        bands.clear();
        for (std::size_t i = 0; i < width; ++i) {
            row[i] = mLayout.placeAlong(0, selected(0, window + i));
            if (bands.empty() || bands.back().extent != row[i].extent)
                bands.push_back({i, row[i].extent});
            bands.back().end = i + 1;
        }
        cellParts.resize(width);
        partsAbove = 0;
        std::fill(k.begin(), k.end(), 0);
        enter(n - 1);
        for (unsigned long long first = window;;) {
            for (std::size_t r = 0; r < rows; ++r, first += counts[0]) {
                OffsetPrefix prefix = n > 1 ? prefixes[2].then(placeOf(1, r)) : prefixes[1];
                if (prefix.above != partsAbove) {
                    partsAbove = prefix.above;
                    for (std::size_t i = 0; i < width; ++i)
                        cellParts[i] = row[i].first * partsAbove + row[i].inside;
                }
                std::size_t from = 0;
                for (const Band& b : bands) {
                    visit(first, prefix.base + b.extent * prefix.horner, from, b.end,
                          cellParts.data());
                    from = b.end;
                }
                if ((sincePoll += width) >= Interruption::kCellsPerPoll) {
                    sincePoll = 0;
                    Interruption::poll();
                }
            }
            std::size_t d = 2;
            while (d < n && ++k[d] == counts[d]) k[d++] = 0;
            if (d >= n) break;
            enter(d);
        }
    }
}

template <typename T, typename S>
bool RunWalk<T, S>::shareable(const std::vector<int>& lower, const std::vector<int>& upper,
                              bool writing) {
    // Every layout of the library's own: a part's walk keeps its chunk place
    // (mPlace), its scratch and its view of the storage to itself, and reads
    // the layout only. The view over the whole box's span is made here, on
    // the calling thread: a part's span lies inside it (see spanOf), so the
    // parts' views change nothing in the stream.
    if (!isOwn()) return false;
    if (writing) return writableCells(lower, upper) != nullptr;
    return reach(lower, upper) && mCells != nullptr;
}

template <typename T, typename S>
bool RunWalk<T, S>::reach(const std::vector<int>& lower, const std::vector<int>& upper) {
    if (!isOwn()) return false;
    return mapped(lower, upper) || holds(upper);
}

template <typename T, typename S>
bool RunWalk<T, S>::mapped(const std::vector<int>& lower, const std::vector<int>& upper) {
    if (isArray()) {
        // The check the RAM cube's get makes first.
        check(mLayout.cells != nullptr, checks::kCellsAllocated);
        mCells = mLayout.cells;
        return true;
    }
    unsigned long long first = 0, end = 0;
    spanOf(lower, upper, first, end);
    const char* bytes = mLayout.stream->view(first * sizeof(T), (end - first) * sizeof(T));
    if (bytes == nullptr) return false;
    mCells = reinterpret_cast<const T*>(bytes) - first;
    return true;
}

template <typename T, typename S>
T* RunWalk<T, S>::writableCells(const std::vector<int>& lower, const std::vector<int>& upper) {
    if (isArray()) {
        // As the RAM cube's put fails on a closed cube.
        check(mLayout.cells != nullptr, checks::kCellsAllocated);
        return mLayout.cells;
    }
    unsigned long long first = 0, end = 0;
    spanOf(lower, upper, first, end);
    char* bytes = mLayout.stream->writableView(first * sizeof(T), (end - first) * sizeof(T));
    return bytes != nullptr ? reinterpret_cast<T*>(bytes) - first : nullptr;
}

template <typename T, typename S>
void RunWalk<T, S>::checkMapping(const Check& which) {
    // A page of the file lost meanwhile read as zeros or kept no store, and
    // turned the stream bad: the operation fails as get or put then would.
    if (mLayout.inFile()) check(!mLayout.stream->fail(), which);
}

template <typename T, typename S>
void RunWalk<T, S>::spanOf(const std::vector<int>& lower, const std::vector<int>& upper,
                           unsigned long long& first, unsigned long long& end) {
    // The box's first cell comes first in the storage. Its last lies furthest
    // in: in the chunk layout its chunk comes after every other chunk of the
    // box (chunks are stored in order, dimension 0 fastest) and it is the
    // box's last cell in that chunk. So the span of a box inside another lies
    // inside the other's.
    Coordinates last(upper);
    for (int& x : last) --x;
    first = offsetOf(lower);
    end = offsetOf(last) + 1;
}

template <typename T, typename S>
bool RunWalk<T, S>::holds(const std::vector<int>& upper) {
    CellStream& stream = *mLayout.stream;
    // The cell walk's first get would fail so, before any cell and after the
    // chunked cube moved its chunk place: failing here leaves the cube alone,
    // which parts on other threads share.
    check(!stream.fail(), checks::kGetStream);
    Coordinates last(upper);
    for (int& x : last) --x;
    stream.seek(offsetOf(last) * sizeof(T));  // the furthest cell (see spanOf)
    T cell;
    stream.read(&cell, sizeof(T));
    if (!stream.fail()) return true;
    // The stream was good before: the cell walk meets the same failure anew.
    stream.clear();
    return false;
}

template <typename T, typename S>
unsigned long long RunWalk<T, S>::offsetOf(const std::vector<int>& coordinates) {
    if (isChunked()) return mLayout.chunkedOffset(coordinates, mPlace);
    return mLayout.template stridedOffset<false>(coordinates);
}

// Calls visit(from, to, block, first, strides) for the parts of the box that
// lie in one block of the storage, in the storage's order: the box itself in
// the strided layout (block: the shape), a chunk at a time in the chunk layout
// (block: the chunk's extents), first being the offset of the part's first
// cell and strides the block's.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachPart(const std::vector<int>& lower, const std::vector<int>& upper,
                                Visit visit) {
    if (!isChunked()) {
        visit(lower, upper, *mLayout.shape, offsetOf(lower), mLayout.strides);
        return;
    }
    std::size_t n = lower.size();
    const Coordinates& extents = *mLayout.chunkShape;
    const Coordinates& shape = *mLayout.shape;
    Coordinates first(n), past(n);  // the chunk coordinates of the box
    for (std::size_t d = 0; d < n; ++d) {
        first[d] = lower[d] / extents[d];
        past[d] = (upper[d] - 1) / extents[d] + 1;
    }
    Coordinates chunk(first), block(n), chunkLower(n), chunkUpper(n);
    std::vector<unsigned long long> strides(n);
    do {
        for (std::size_t d = 0; d < n; ++d) {
            long long begin = static_cast<long long>(chunk[d]) * extents[d];
            long long end = std::min<long long>(begin + extents[d], shape[d]);
            block[d] = static_cast<int>(end - begin);
            chunkLower[d] = static_cast<int>(std::max<long long>(lower[d], begin));
            chunkUpper[d] = static_cast<int>(std::min<long long>(upper[d], end));
        }
        unsigned long long offset = offsetOf(chunkLower);  // places the chunk
        for (std::size_t d = 0; d < n; ++d) strides[d] = mPlace.extents[d].stride;
        visit(static_cast<const Coordinates&>(chunkLower),
              static_cast<const Coordinates&>(chunkUpper), static_cast<const Coordinates&>(block),
              offset, static_cast<const unsigned long long*>(strides.data()));
    } while (MathUtil::increment(chunk, first, past, 0));
}

// Calls visit(start, line) for the lines (see forEachLine) of every part of
// the box, in the storage's order, with the rows of the dimensions that the
// part spans whole in its block (for kBulk: also in the box) in one piece.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachStoredLine(const std::vector<int>& lower, const std::vector<int>& upper,
                                      Walk walk, Visit visit) {
    std::size_t n = lower.size();
    Coordinates box(n);  // the box's extents
    for (std::size_t d = 0; d < n; ++d) box[d] = upper[d] - lower[d];
    forEachPart(lower, upper,
                [&](const Coordinates& from, const Coordinates& to, const Coordinates& block,
                    unsigned long long first, const unsigned long long* strides) {
                    std::size_t merged = spannedDimensions(from, to, block);
                    if (walk == Walk::kBulk)
                        merged = std::min(merged, spannedDimensions(from, to, box));
                    forEachLine(from, to, merged, first, strides, visit);
                });
}

// Calls visit(start, offset, count) for pieces of the box that follow one
// another in the storage. kRows: one row, or the part of a row inside one chunk,
// at a time, in box order. Otherwise the pieces of forEachStoredLine.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachPiece(const std::vector<int>& lower, const std::vector<int>& upper,
                                 Walk walk, Visit visit) {
    if (walk != Walk::kRows) {
        forEachStoredLine(lower, upper, walk, [&](Coordinates& start, const Line& line) {
            forEachPieceOf(start, line, visit);
        });
        return;
    }
    auto rows = [&](Coordinates& start, const Line& line) { forEachPieceOf(start, line, visit); };
    if (!isChunked()) {
        forEachLine(lower, upper, 0, offsetOf(lower), mLayout.strides, rows);
        return;
    }
    // Along a row the chunks follow one another in the file, each e0 * face
    // cells long: e0 its extent along dimension 0, face the cells of its
    // cross-section, the same for all of them. Inside each the row starts
    // e0 * (rows before it in the chunk) cells in. So only the row's first
    // chunk is located.
    std::size_t n = lower.size();
    int extent0 = (*mLayout.chunkShape)[0];
    forEachLine(
        lower, upper, 0, 0, mLayout.strides, [&](Coordinates& line, const Line& rowsOfLine) {
            forEachPieceOf(
                line, rowsOfLine,
                [&](const Coordinates& row, unsigned long long, unsigned long long) {
                    offsetOf(row);  // places the chunk of the row's first cell
                    const auto& place = mPlace.extents;
                    unsigned long long rowsBefore = 0, face = 1;
                    for (std::size_t d = 1; d < n; ++d) {
                        rowsBefore +=
                            static_cast<unsigned long long>(row[d] - place[d].lower) * face;
                        face *= static_cast<unsigned long long>(place[d].upper - place[d].lower);
                    }
                    unsigned long long chunkStart = mPlace.offset;
                    int chunkLower = place[0].lower, chunkUpper = place[0].upper;
                    Coordinates start(row);
                    for (int x = lower[0];;) {
                        unsigned long long e0 =
                            static_cast<unsigned long long>(chunkUpper - chunkLower);
                        int end = std::min(upper[0], chunkUpper);
                        start[0] = x;
                        visit(static_cast<const Coordinates&>(start),
                              chunkStart + static_cast<unsigned long long>(x - chunkLower) +
                                  e0 * rowsBefore,
                              static_cast<unsigned long long>(end - x));
                        if (end == upper[0]) break;
                        chunkStart += e0 * face;
                        chunkLower = chunkUpper;
                        chunkUpper = static_cast<int>(std::min<long long>(
                            static_cast<long long>(chunkLower) + extent0, (*mLayout.shape)[0]));
                        x = chunkLower;
                    }
                });
        });
}

// Calls visit(run) for the box's runs in the order of the storage, pieces
// merged while they follow one another in it.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachRun(const std::vector<int>& lower, const std::vector<int>& upper,
                               Visit visit) {
    Run pending{0, 0, 0};
    forEachPiece(lower, upper, Walk::kSum,
                 [&](const Coordinates&, unsigned long long offset, unsigned long long count) {
                     if (pending.count > 0 && pending.offset + pending.count == offset) {
                         pending.count += count;
                         return;
                     }
                     if (pending.count > 0) visit(pending);
                     pending = Run{offset, 0, count};
                 });
    if (pending.count > 0) visit(pending);
}

// Calls visit(runs) for the box's runs in the order of the storage, each run
// consecutive in the storage and in the box. The runs of one call follow one
// another in the storage, so one read or write moves them all: a whole chunk
// whose rows are scattered in the box, say. A call holds at most kBlockCells
// cells unless it is one run.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachBatch(const std::vector<int>& lower, const std::vector<int>& upper,
                                 Visit visit) {
    std::vector<unsigned long long> boxStrides = boxStridesOf(lower, upper);
    std::vector<Run> batch;
    unsigned long long cells = 0;
    forEachPiece(
        lower, upper, Walk::kBulk,
        [&](const Coordinates& start, unsigned long long offset, unsigned long long count) {
            unsigned long long boxIndex = boxIndexOf(start, lower, boxStrides);
            if (!batch.empty()) {
                Run& last = batch.back();
                bool follows = last.offset + last.count == offset;
                if (follows && last.boxIndex + last.count == boxIndex && batch.size() == 1) {
                    last.count += count;
                    cells += count;
                    return;
                }
                if (!follows || cells + count > kBlockCells) {
                    visit(batch);
                    batch.clear();
                    cells = 0;
                }
            }
            batch.push_back(Run{offset, boxIndex, count});
            cells += count;
        });
    if (!batch.empty()) visit(batch);
}

// Calls visit(cells, count, done) for the run a block of cells at a time, done
// being the number of the run's cells before the block.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachBlock(const Run& run, Visit visit) {
    for (unsigned long long done = 0; done < run.count;) {
        std::size_t count =
            static_cast<std::size_t>(std::min<unsigned long long>(run.count - done, kBlockCells));
        visit(cellsOf(run.offset + done, count, mCells ? nullptr : scratch(count)), count, done);
        done += count;
    }
}

template <typename T, typename S>
T* RunWalk<T, S>::scratch(std::size_t cells) {
    if (mScratchCells < cells) {
        mScratch.reset(new T[cells]);
        mScratchCells = cells;
    }
    return mScratch.get();
}

// The count cells from offset on: in the array, or read from the file into.
template <typename T, typename S>
const T* RunWalk<T, S>::cellsOf(unsigned long long offset, std::size_t count, T* into) {
    if (mCells) return mCells + offset;
    return readFromFile(offset, count, into);
}

// The file's one way in for runs: get's transfer and checks, for a run of
// cells at once. Returns where the cells are (into).
template <typename T, typename S>
const T* RunWalk<T, S>::readFromFile(unsigned long long offset, std::size_t count, T* into) {
    mLayout.readCells(offset, into, count);
    check(!mLayout.stream->fail(), checks::kGetAfterRead);
    return into;
}

// The file's one way out for runs: put's transfer and checks, for a run of
// cells at once.
template <typename T, typename S>
void RunWalk<T, S>::writeToFile(unsigned long long offset, std::size_t count, const T* cells) {
    mLayout.writeCells(offset, cells, count);
    check(!mLayout.stream->fail(), checks::kPutAfterWrite);
}

template class RunWalk<short, long long>;
template class RunWalk<float, double>;
