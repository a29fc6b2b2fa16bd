#include "runwalk.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "checks.h"
#include "chunkeddatacube.h"
#include "datacube.h"
#include "mathutil.h"
#include "ramcube.h"

namespace {

using Coordinates = std::vector<int>;

// The RAM cube and the chunked cube exist for 16-bit cells only.
template <typename T, typename S>
constexpr bool kHasDerivedCubes = std::is_same_v<DataCube<T, S>, DataCube<short, long long>>;

// The cells of a file read at a time for the queries: few enough to stay in the
// first-level caches while they are summed.
constexpr std::size_t kBlockCells = 8192;
// The most cells gathered for one read or write of a bulk transfer: enough that
// the stream moves them straight to or from the file.
constexpr std::size_t kBatchCells = std::size_t{1} << 16;

// Calls visit(start, offset, count, lines, stride) for the lines of the box
// [lower, upper) inside one block of the storage (the whole shape, or one
// chunk) in which the cell at lower has offset first and neighbours along
// dimension d lie strides[d] apart. The first `merged` dimensions of the box
// span the block whole, so a piece of `count` consecutive cells holds one step
// of dimension `merged` and everything below it; a line is the `lines` pieces
// along the next dimension, `stride` apart in the storage and one after
// another in the box, from start on. The lines come in box order; visit may
// move start if it puts it back.
template <typename Visit>
void forEachLine(const Coordinates& lower, const Coordinates& upper, std::size_t merged,
                 unsigned long long first, const unsigned long long* strides, Visit visit) {
    std::size_t n = lower.size();
    std::size_t across = merged + 1;
    unsigned long long count = 1;
    for (std::size_t d = 0; d <= merged; ++d) {
        count *= static_cast<unsigned long long>(upper[d] - lower[d]);
    }
    unsigned long long lines = 1, stride = 0;
    if (across < n) {
        lines = static_cast<unsigned long long>(upper[across] - lower[across]);
        stride = strides[across];
    }
    Coordinates start(lower);
    unsigned long long offset = first;
    for (;;) {
        visit(start, offset, count, lines, stride);
        std::size_t d = across + 1;
        for (; d < n; ++d) {
            if (++start[d] < upper[d]) {
                offset += strides[d];
                break;
            }
            // Back to the start of dimension d; unsigned arithmetic wraps back.
            offset -= strides[d] * static_cast<unsigned long long>(upper[d] - 1 - lower[d]);
            start[d] = lower[d];
        }
        if (d >= n) return;
    }
}

// Calls visit(start, offset, count) for every piece of the lines above.
template <typename Visit>
void forEachSpan(const Coordinates& lower, const Coordinates& upper, std::size_t merged,
                 unsigned long long first, const unsigned long long* strides, Visit visit) {
    std::size_t across = merged + 1;
    forEachLine(lower, upper, merged, first, strides,
                [&](Coordinates& start, unsigned long long offset, unsigned long long count,
                    unsigned long long lines, unsigned long long stride) {
                    visit(start, offset, count);
                    for (unsigned long long k = 1; k < lines; ++k) {
                        ++start[across];
                        visit(start, offset + k * stride, count);
                    }
                    if (lines > 1) start[across] = lower[across];
                });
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

}  // namespace

template <typename T, typename S>
RunWalk<T, S>::RunWalk(DataCube<T, S>& cube) : mCube(cube) {
    // Exact types: a class derived from one of these may replace get and put.
    const std::type_info& type = typeid(cube);
    if (type == typeid(DataCube<T, S>)) {
        mFile = true;
    } else if constexpr (kHasDerivedCubes<T, S>) {
        if (type == typeid(RAMCube<T, S>)) {
            mArray = static_cast<RAMCube<T, S>*>(&cube);
        } else if (type == typeid(ChunkedDataCube<T, S>)) {
            mFile = true;
            mChunked = static_cast<ChunkedDataCube<T, S>*>(&cube);
        }
    }
}

template <typename T, typename S>
bool RunWalk<T, S>::prefixSum(const std::vector<int>& upper, S& total) {
    if (!isOwn() || !holds(upper)) return false;
    Coordinates lower(upper.size(), 0);
    if (mArray) {
        // 16-bit cells, whose sum is the same from zero and in any order; the
        // cells of a line of single cells (a slab's) are added in one loop.
        const T* cells = mArray->data();
        total = 0;
        forEachArrayLine(lower, upper,
                         [&](Coordinates&, unsigned long long offset, unsigned long long count,
                             unsigned long long lines, unsigned long long stride) {
                             const T* line = cells + offset;
                             if (count == 1) {
                                 for (unsigned long long k = 0; k < lines; ++k) {
                                     total += line[k * stride];
                                 }
                                 return;
                             }
                             for (unsigned long long k = 0; k < lines; ++k) {
                                 addCells(total, line + k * stride,
                                          static_cast<std::size_t>(count));
                             }
                         });
        return true;
    }
    // In the storage's order, which is box order in the strided layouts, the
    // only ones with float cells.
    bool first = true;
    forEachRun(lower, upper, [&](const Run& run) {
        forEachBlock(run, [&](const T* cells, std::size_t count, unsigned long long) {
            if (first) {
                // The total starts as the first cell, not as zero: a sum of
                // float cells that are all -0.0 is -0.0.
                total = static_cast<S>(cells[0]);
                addCells(total, cells + 1, count - 1);
                first = false;
            } else {
                addCells(total, cells, count);
            }
        });
    });
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                               const std::vector<int>& lower, const std::vector<int>& upper,
                               float& total) {
    if (!isOwn() || !holds(upper)) return false;
    std::size_t n = lower.size();
    // weights[d][x - lower[d]] is the weight of dimension d at coordinate x.
    std::vector<std::vector<float>> weights(n);
    for (std::size_t d = 0; d < n; ++d) {
        for (int x = lower[d]; x < upper[d]; ++x) weights[d].push_back(polynomials[d](x));
    }
    // A piece lies in one row, and a block holds at most kBlockCells cells.
    std::unique_ptr<float[]> cellWeights(new float[std::min<std::size_t>(
        kBlockCells, static_cast<std::size_t>(upper[0] - lower[0]))]);
    total = 0.0f;
    forEachPiece(
        lower, upper, Walk::kRows,
        [&](const Coordinates& start, unsigned long long offset, unsigned long long count) {
            forEachBlock(
                Run{offset, 0, count}, [&](const T* cells, std::size_t m, unsigned long long done) {
                    // The cell walk's weight is 1.0f times the weights of
                    // dimensions 0, 1, ... in turn; 1.0f times a weight is
                    // that weight.
                    float* weight = cellWeights.get();
                    const float* first = weights[0].data() + (start[0] - lower[0]) + done;
                    std::copy(first, first + m, weight);
                    for (std::size_t d = 1; d < n; ++d) {
                        float factor = weights[d][static_cast<std::size_t>(start[d] - lower[d])];
                        for (std::size_t i = 0; i < m; ++i) weight[i] *= factor;
                    }
                    for (std::size_t i = 0; i < m; ++i) {
                        total += static_cast<float>(cells[i]) * weight[i];
                    }
                });
        });
    return true;
}

template <typename T, typename S>
bool RunWalk<T, S>::readBox(const std::vector<int>& lower, const std::vector<int>& upper,
                            T* cells) {
    if (!isOwn() || !holds(upper)) return false;
    if (mArray) {
        const T* array = mArray->data();
        std::vector<unsigned long long> boxStrides = boxStridesOf(lower, upper);
        forEachArrayLine(
            lower, upper,
            [&](Coordinates& start, unsigned long long offset, unsigned long long count,
                unsigned long long lines, unsigned long long stride) {
                copyLine(cells + boxIndexOf(start, lower, boxStrides), count, array + offset,
                         stride, count, lines);
            });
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
    if (mArray) {
        // As the RAM cube's put fails on a closed cube.
        check(mArray->data() != nullptr, checks::kCellsAllocated);
        T* array = mArray->data();
        std::vector<unsigned long long> boxStrides = boxStridesOf(lower, upper);
        forEachArrayLine(
            lower, upper,
            [&](Coordinates& start, unsigned long long offset, unsigned long long count,
                unsigned long long lines, unsigned long long stride) {
                copyLine(array + offset, stride, cells + boxIndexOf(start, lower, boxStrides),
                         count, count, lines);
            });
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
bool RunWalk<T, S>::holds(const std::vector<int>& upper) {
    if (mArray) {
        // The check the RAM cube's get makes first.
        check(mArray->data() != nullptr, checks::kCellsAllocated);
        return true;
    }
    CellStream& stream = mCube.mFileStream;
    if (stream.fail()) return false;
    // The box's last cell lies furthest into the file. In the chunk layout its
    // chunk comes after every other chunk of the box (chunks are stored in
    // order, dimension 0 fastest) and it is the box's last cell in that chunk.
    Coordinates last(upper);
    for (int& x : last) --x;
    stream.seek(offsetOf(last) * sizeof(T));
    T cell;
    stream.read(&cell, sizeof(T));
    if (!stream.fail()) return true;
    // The stream was good before: the cell walk meets the same failure anew.
    stream.clear();
    return false;
}

template <typename T, typename S>
unsigned long long RunWalk<T, S>::offsetOf(const std::vector<int>& coordinates) const {
    if constexpr (kHasDerivedCubes<T, S>) {
        if (mChunked) return mChunked->ChunkedDataCube<T, S>::computeOffset(coordinates);
    }
    return mCube.template stridedOffset<false>(coordinates);
}

// The lines of the box in the RAM cube's array (see forEachLine), with the
// rows that follow one another there in one piece.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachArrayLine(const std::vector<int>& lower, const std::vector<int>& upper,
                                     Visit visit) {
    forEachLine(lower, upper, spannedDimensions(lower, upper, mCube.mShape), offsetOf(lower),
                mCube.mStrides.data(), visit);
}

// Calls visit(start, offset, count) for pieces of the box that follow one
// another in the storage. kRows: one row, or the part of a row inside one chunk,
// at a time, in box order. Otherwise the storage's order (a chunk at a time,
// rows in box order inside each chunk), and the rows of dimensions that the
// piece spans whole in the storage (for kBulk: also in the box) are one piece.
template <typename T, typename S>
template <typename Visit>
void RunWalk<T, S>::forEachPiece(const std::vector<int>& lower, const std::vector<int>& upper,
                                 Walk walk, Visit visit) {
    std::size_t n = lower.size();
    Coordinates box(n);  // the box's extents
    for (std::size_t d = 0; d < n; ++d) box[d] = upper[d] - lower[d];
    // The dimensions whose rows make one piece, for kBulk only while they
    // follow one another in the box too.
    auto merged = [&](const Coordinates& from, const Coordinates& to, const Coordinates& block) {
        if (walk == Walk::kRows) return std::size_t{0};
        std::size_t d = spannedDimensions(from, to, block);
        if (walk == Walk::kBulk) d = std::min(d, spannedDimensions(from, to, box));
        return d;
    };
    if (!mChunked) {
        forEachSpan(lower, upper, merged(lower, upper, mCube.mShape), offsetOf(lower),
                    mCube.mStrides.data(), visit);
        return;
    }
    if (walk == Walk::kRows) {
        // Along a row the chunks follow one another in the file, each e0 * face
        // cells long: e0 its extent along dimension 0, face the cells of its
        // cross-section, the same for all of them. Inside each the row starts
        // e0 * (rows before it in the chunk) cells in. So only the row's first
        // chunk is located.
        int extent0 = mChunked->mShapeOfChunks[0];
        forEachSpan(
            lower, upper, 0, 0, mCube.mStrides.data(),
            [&](const Coordinates& row, unsigned long long, unsigned long long) {
                offsetOf(row);  // places the chunk of the row's first cell
                const auto& place = mChunked->mPlace;
                unsigned long long rowsBefore = 0, face = 1;
                for (std::size_t d = 1; d < n; ++d) {
                    rowsBefore += static_cast<unsigned long long>(row[d] - place[d].lower) * face;
                    face *= static_cast<unsigned long long>(place[d].upper - place[d].lower);
                }
                unsigned long long chunkStart = mChunked->mPlaceOffset;
                int chunkLower = place[0].lower, chunkUpper = place[0].upper;
                Coordinates start(row);
                for (int x = lower[0];;) {
                    unsigned long long e0 =
                        static_cast<unsigned long long>(chunkUpper - chunkLower);
                    int end = std::min(upper[0], chunkUpper);
                    start[0] = x;
                    visit(start,
                          chunkStart + static_cast<unsigned long long>(x - chunkLower) +
                              e0 * rowsBefore,
                          static_cast<unsigned long long>(end - x));
                    if (end == upper[0]) break;
                    chunkStart += e0 * face;
                    chunkLower = chunkUpper;
                    chunkUpper = static_cast<int>(std::min<long long>(
                        static_cast<long long>(chunkLower) + extent0, mCube.mShape[0]));
                    x = chunkLower;
                }
            });
        return;
    }
    const Coordinates& extents = mChunked->mShapeOfChunks;
    const Coordinates& shape = mCube.mShape;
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
        for (std::size_t d = 0; d < n; ++d) strides[d] = mChunked->mPlace[d].stride;
        forEachSpan(chunkLower, chunkUpper, merged(chunkLower, chunkUpper, block), offset,
                    strides.data(), visit);
    } while (MathUtil::increment(chunk, first, past, 0));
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
// whose rows are scattered in the box, say. A call holds at most kBatchCells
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
        visit(cellsOf(run.offset + done, count, mFile ? scratch(count) : nullptr), count, done);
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
    if (mArray) return mArray->data() + offset;
    return readFromFile(offset, count, into);
}

// The file's one way in for runs: a positioning and one read of the run's
// bytes, with get's checks. Returns where the cells are (into).
template <typename T, typename S>
const T* RunWalk<T, S>::readFromFile(unsigned long long offset, std::size_t count, T* into) {
    CellStream& stream = mCube.mFileStream;
    check(!stream.fail(), checks::kGetStream);
    stream.seek(offset * sizeof(T));
    check(!stream.fail(), checks::kGetAfterSeek);
    stream.read(into, count * sizeof(T));
    check(!stream.fail(), checks::kGetAfterRead);
    return into;
}

// The file's one way out for runs: a positioning and one write of the run's
// bytes, with put's checks.
template <typename T, typename S>
void RunWalk<T, S>::writeToFile(unsigned long long offset, std::size_t count, const T* cells) {
    CellStream& stream = mCube.mFileStream;
    check(!stream.fail(), checks::kPutStream);
    stream.seek(offset * sizeof(T));
    check(!stream.fail(), checks::kPutAfterSeek);
    stream.write(cells, count * sizeof(T));
    check(!stream.fail(), checks::kPutAfterWrite);
}

template class RunWalk<short, long long>;
template class RunWalk<float, double>;
