/*
 * Keeps a multidimensional array of cells in a file and answers sums, weighted range queries and
 * box transfers over it. The constructor fixes shape and strides, and opening a file decides
 * whether mLayout describes the object's real class. Single cells then go through computeOffset
 * and mLayout, while whole boxes go to SplitWalk, which also receives a walk built on the virtual
 * get and put. Attached observers are told when cells change, are replaced or become unavailable,
 * so operations that write must keep to the order of notifying and writing used here.
 */
#include "datacube.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "checks.h"
#include "interruption.h"
#include "mathutil.h"
#include "nomorevaluesexception.h"
#include "parallel.h"
#include "temporaryfile.h"

namespace {

// The cube's cell-by-cell walks of a part, through its virtual get and put, for
// SplitWalk where the run walk does not apply.
template <typename T, typename S>
class CubeCellWalk final : public CellWalk<T, S> {
public:
    explicit CubeCellWalk(DataCube<T, S>& cube) : mCube(cube) {}

    // The loop handles the cell at lower before it tests anything, so the box must hold at least
    // one cell. The public operations see to that before they start a walk.
    void sum(const std::vector<int>& lower, const std::vector<int>& upper, S& total) override {
        std::vector<int> position(lower);
        do {
            total += static_cast<S>(mCube.get(position));
        } while (MathUtil::increment(position, lower, upper, 0));
    }
    // Each cell is weighted by the product of the polynomials at its coordinates: weights 2 and 3
    // on a cell of 5 add 30. The sum runs in float, so the order of the cells can affect the
    // rounding.
    void rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials,
                    const std::vector<int>& lower, const std::vector<int>& upper,
                    float& total) override {
        std::vector<int> position(lower);
        do {
            float weight = 1.0f;
            for (std::size_t d = 0; d < polynomials.size(); ++d) {
                weight *= polynomials[d](position[d]);
            }
            float cell = static_cast<float>(mCube.get(position));
            total += cell * weight;
        } while (MathUtil::increment(position, lower, upper, 0));
    }
    void readBox(const std::vector<int>& lower, const std::vector<int>& upper, T* cells) override {
        std::vector<int> position(lower);
        do {
            *cells++ = mCube.get(position);
        } while (MathUtil::increment(position, lower, upper, 0));
    }
    // Cells are consumed in box order without gaps, the same order in which readBox stores them,
    // so a buffer read from a box can be written back to it.
    void writeBox(const std::vector<int>& lower, const std::vector<int>& upper,
                  const T* cells) override {
        std::vector<int> position(lower);
        do {
            mCube.put(*cells++, position);
        } while (MathUtil::increment(position, lower, upper, 0));
    }

    void readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                     const std::vector<int>& step, T* cells) override {
        std::vector<int> position(lower);
        do {
            *cells++ = mCube.get(position);
        } while (nextSelected(position, lower, upper, step));
    }
    void writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                      const std::vector<int>& step, const T* cells) override {
        std::vector<int> position(lower);
        do {
            mCube.put(*cells++, position);
        } while (nextSelected(position, lower, upper, step));
    }

private:
    // Moves position to the next cell lower + k * step of the box in box
    // order; false past the last. Wide: a step past the last cell of an
    // extent near INT_MAX.
    static bool nextSelected(std::vector<int>& position, const std::vector<int>& lower,
                             const std::vector<int>& upper, const std::vector<int>& step) {
        // Works like an odometer. With lower {0, 0}, upper {5, 3} and step {2, 2} the walk visits
        // (0,0), (2,0), (4,0), (0,2), (2,2), (4,2); then both dimensions fall back to lower and
        // the result is false.
        for (std::size_t d = 0; d < position.size(); ++d) {
            if (static_cast<long long>(position[d]) + step[d] < upper[d]) {
                position[d] += step[d];
                return true;
            }
            position[d] = lower[d];
        }
        return false;
    }

    DataCube<T, S>& mCube;
};

}  // namespace

template <typename T, typename S>
DataCube<T, S>::DataCube(std::vector<int> shape) : mShape(std::move(shape)) {
    check(!mShape.empty(), checks::kShapeNotEmpty);
    // Stride of a dimension is the product of the extents before it: shape {4, 3, 2} gives strides
    // 1, 4 and 12.
    unsigned long long stride = 1;
    for (std::size_t i = 0; i < mShape.size(); ++i) {
        check(mShape[i] >= 1, checks::kShapeExtents);
        mStrides.push_back(stride);
        // A volume whose bytes no file position reaches would make cells share offsets.
        bool fits = stride <= INT64_MAX / sizeof(T) / static_cast<unsigned long long>(mShape[i]);
        // The limit is divided instead of the stride being multiplied, so the test itself cannot
        // overflow. Once it holds for every extent, the volume in bytes fits a signed 64-bit file
        // position, which later products of getVolume and sizeof(T) rely on.
        check(fits, checks::kShapeVolume);
        stride *= static_cast<unsigned long long>(mShape[i]);
        // Two extents share one 64-bit word, the even dimension in the low half and the odd one in
        // the high half: extents 4 and 3 become 3 * 2^32 + 4. The words must start at zero, since
        // the bits are or-ed in.
        if (i < CellLayout<T>::kPairedExtents) {
            mLayout.extentPairs[i / 2] |= std::uint64_t{static_cast<unsigned>(mShape[i])}
                                          << (i % 2 * 32);
        }
    }
    mLayout.shape = &mShape;
    // Taken only after the last push_back, because growth of the vector would move the strides.
    // The layout points into this object's own members, so it is valid only as long as they stay
    // in place.
    mLayout.strides = mStrides.data();
    mLayout.stream = &mFileStream;
}

template <typename T, typename S>
DataCube<T, S>::~DataCube() {
    // Observers are not owned and not deleted here. They must not detach from inside this call,
    // because the loop is walking the list that detach would change.
    for (CellObserver<T>* observer : mObservers) observer->cubeGone();
}

template <typename T, typename S>
void DataCube<T, S>::attach(CellObserver<T>* observer) {
    mObservers.push_back(observer);
    routePuts();
}

template <typename T, typename S>
void DataCube<T, S>::detach(CellObserver<T>* observer) {
    // Drops every entry equal to the pointer, so an observer attached twice is gone after one
    // call. An unknown pointer changes nothing.
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
    routePuts();
}

// Derives the limits for direct puts from the limits of the cube's own layout. While an observer
// is attached they are switched off, since putWithLayout is the place that reports a change. Run
// this again whenever the observers or the own-layout limits change, as attach, detach and
// finishOpen do.
template <typename T, typename S>
void DataCube<T, S>::routePuts() {
    bool quick = mObservers.empty();
    mOwnPutDimensions = quick ? mOwnLayoutDimensions : kNotOwnLayout;
    mOwnPutCells = quick ? mOwnLayoutCells : 0;
}

template <typename T, typename S>
void DataCube<T, S>::notifyWritten(const std::vector<int>& coordinates, T old, T value) {
    for (CellObserver<T>* observer : mObservers) observer->cellWritten(coordinates, old, value);
}

template <typename T, typename S>
void DataCube<T, S>::notifyReplaced() {
    for (CellObserver<T>* observer : mObservers) observer->cellsReplaced();
}

template <typename T, typename S>
void DataCube<T, S>::notifyClosed() {
    for (CellObserver<T>* observer : mObservers) observer->cellsClosed();
}

template <typename T, typename S>
void DataCube<T, S>::open(const char* fileName) {
    // Closing first tells the observers that the old cells are going away. The clear after it
    // keeps a failure on the previous file from counting against the new one.
    close();
    mFileStream.clear();
    if (fileName != nullptr) {
        mFileName = fileName;
        mFileStream.open(fileName, false);
        // Only when the first attempt leaves nothing open is a second made with the flag set. The
        // failure of the first must be cleared, or finishOpen would report it although the second
        // succeeded.
        if (!mFileStream.is_open()) {
            mFileStream.clear();
            mFileStream.open(fileName, true);
        }
    } else {
        int fd = createTemporaryFile(mFileName);
        // A negative descriptor is not adopted, so the stream stays closed and the first check in
        // finishOpen reports it.
        if (fd >= 0) mFileStream.adopt(fd);
    }
    finishOpen();
}

// Unlike open, this makes a single attempt: a file that cannot be opened ends in the check of
// finishOpen.
template <typename T, typename S>
void DataCube<T, S>::openForReading(const char* fileName) {
    close();
    mFileStream.clear();
    if (fileName != nullptr) mFileName = fileName;
    mFileStream.openForReading(fileName);
    finishOpen();
}

template <typename T, typename S>
void DataCube<T, S>::finishOpen() {
    check(mFileStream.is_open(), checks::kOpenIsOpen);
    check(!mFileStream.fail(), checks::kOpenNotFailed);
    // Map the whole extent now, so that writes growing the file move no mapping.
    mFileStream.mapAhead(DataCube::getVolume() * sizeof(T));
    // Known only now: the constructor of a derived cube has not run yet there.
    mLayout.kind = typeid(*this) == *mDescribedBy ? mDescribedKind : CellLayout<T>::Kind::kOpaque;
    // A derived class that does not register its own type in mDescribedBy gets the opaque kind.
    // Just the strided kind receives real limits here; the others get the marker and a cell count
    // of 0.
    bool own = mLayout.kind == CellLayout<T>::Kind::kStrided;
    mOwnLayoutDimensions = own ? mShape.size() : kNotOwnLayout;
    mOwnLayoutCells = own ? DataCube::getVolume() : 0;
    routePuts();
    // Comes last, so that an observer reading cells during the call finds the layout and the
    // limits already set for the new file.
    notifyReplaced();
}

template <typename T, typename S>
void DataCube<T, S>::close() {
    // Sent while the stream is still open, before the cells go out of reach. It is also sent when
    // no file was open, since open calls close unconditionally.
    notifyClosed();
    mFileStream.close();
    mFileName.clear();
}

// The number of arguments is not passed and cannot be checked: the caller must give exactly one
// int per dimension, or va_arg reads arguments that do not exist.
template <typename T, typename S>
T DataCube<T, S>::get(int first, ...) {
    va_list rest;
    va_start(rest, first);
    std::vector<int> coordinates = parseIndices(first, rest);
    va_end(rest);
    return get(coordinates);
}

template <typename T, typename S>
void DataCube<T, S>::put(T value, int first, ...) {
    va_list rest;
    va_start(rest, first);
    std::vector<int> coordinates = parseIndices(first, rest);
    va_end(rest);
    put(value, coordinates);
}

// The index counts cells with dimension 0 fastest, whatever the order in the file. On a chunked
// cube it is therefore not the file offset, which is why it is turned into coordinates and passed
// to get.
template <typename T, typename S>
T DataCube<T, S>::getByParsedIndex(unsigned long long index) {
    return get(parseIndices(index));
}

template <typename T, typename S>
T DataCube<T, S>::getWithLayout(const std::vector<int>& coordinates) {
    checkCoordinates(coordinates);
    // The offset of a derived layout may lie anywhere: the seek checks it.
    return readCell(computeOffset(coordinates));
}

template <typename T, typename S>
T DataCube<T, S>::readCell(unsigned long long index) {
    T value;
    mLayout.readCells(index, &value, 1);
    // Must stay before the return, because a failed read may leave value unset.
    check(!mFileStream.fail(), checks::kGetAfterRead);
    return value;
}

template <typename T, typename S>
void DataCube<T, S>::putByParsedIndex(T value, unsigned long long index) {
    put(value, parseIndices(index));
}

template <typename T, typename S>
void DataCube<T, S>::putWithLayout(T value, const std::vector<int>& coordinates) {
    checkCoordinates(coordinates);
    unsigned long long offset = computeOffset(coordinates);
    // Without observers nobody needs the old value, and the extra read is saved.
    if (mObservers.empty()) return writeCell(offset, value);
    // The old value tells the observers the change; a cell the file does not
    // hold yet has none, and they take every cell as changed.
    T old;
    bool known = mFileStream.tryReadCell(offset * sizeof(T), old);
    // The old value has to be read before this line overwrites it, and the observers are told
    // after it: if the write fails, writeCell throws and no change is reported.
    writeCell(offset, value);
    if (known)
        notifyWritten(coordinates, old, value);
    else
        notifyReplaced();
}

template <typename T, typename S>
void DataCube<T, S>::writeCell(unsigned long long index, T value) {
    mLayout.writeCells(index, &value, 1);
    // A write to a file opened for reading only is refused earlier, inside writeCells; this check
    // catches failures of the stream.
    check(!mFileStream.fail(), checks::kPutAfterWrite);
}

template <typename T, typename S>
void DataCube<T, S>::fillWithZeroes() {
    // Tested before the observers are told, so a refused fill leaves their state alone.
    check(!mFileStream.isReadOnly(), checks::kWriteReadOnly);
    // Sent ahead of the writing, so that they already distrust their data if the fill fails or is
    // interrupted halfway.
    notifyReplaced();
    check(!mFileStream.fail(), checks::kFillStream);
    // Non-virtual: fillWithZeroes reaches no operation a derived cube replaces.
    // Cells the file does not hold yet become a hole: no time, no space.
    std::uint64_t held = mFileStream.extendWithHole(DataCube::getVolume() * sizeof(T));
    if (held > 0 && !mFileStream.fail() && !mFileStream.zeroInPlace(0, held)) {
        // A file system that zeroes nothing in place: the held cells are
        // written, a block at a time, polling between blocks.
        std::vector<T> zeros(static_cast<std::size_t>(
            std::min<std::uint64_t>(held / sizeof(T) + 1, Interruption::kCellsPerPoll)));
        // The extra cell in the buffer rounds up: 10 held bytes of two-byte cells give 6 cells, a
        // block of 12 bytes, of which the loop writes only 10.
        std::uint64_t block = zeros.size() * sizeof(T);
        // One seek is enough, as each write continues where the previous one ended.
        mFileStream.seek(0);
        // Writes after a failed one do nothing: stop instead of spinning on.
        for (std::uint64_t done = 0; done < held && !mFileStream.fail(); done += block) {
            Interruption::poll();
            mFileStream.write(zeros.data(), static_cast<std::size_t>(std::min(block, held - done)));
        }
    }
    check(!mFileStream.fail(), checks::kFillAfterWrite);
}

template <typename T, typename S>
void DataCube<T, S>::fillWith(T value) {
    std::vector<int> position(mShape.size(), 0);
    std::vector<int> lower(mShape.size(), 0);
    // As in fillWithZeroes: the cells of every offset are about to be written.
    // A cube whose put keeps no file has none open, and nothing happens.
    if (!mFileStream.fail()) mFileStream.reserve(DataCube::getVolume() * sizeof(T));
    // The observers hear of the whole fill once, not of every cell.
    notifyReplaced();
    // With the list emptied, putWithLayout takes its short way: no old value is read and no cell
    // is reported singly.
    std::vector<CellObserver<T>*> observers;
    observers.swap(mObservers);
    // Puts the observers back when the function is left, also when a poll or a put throws. Without
    // it an exception would leave the cube with no observers.
    struct Restore {
        std::vector<CellObserver<T>*>& into;
        std::vector<CellObserver<T>*>& from;
        ~Restore() { into.swap(from); }
    } restore{mObservers, observers};
    unsigned long long cells = 0;
    do {
        // The count starts at 0, so the first poll comes before the first cell is written.
        if (cells++ % Interruption::kCellsPerPoll == 0) Interruption::poll();
        put(value, position);
    } while (MathUtil::increment(position, lower, mShape, 0));
}

template <typename T, typename S>
std::vector<int> DataCube<T, S>::getShape() const {
    return mShape;
}

template <typename T, typename S>
std::vector<int> DataCube<T, S>::maxIndex() const {
    std::vector<int> largest = getShape();
    for (int& extent : largest) --extent;
    return largest;
}

// The product cannot overflow, because the constructor bounds it. Callers here that size the file
// write DataCube::getVolume() to get this version even if a derived cube overrides it.
template <typename T, typename S>
unsigned long long DataCube<T, S>::getVolume() const {
    unsigned long long volume = 1;
    for (int extent : mShape) volume *= static_cast<unsigned long long>(extent);
    return volume;
}

// Bytes needed if every cell is stored, computed in floating point and so possibly rounded for
// very large cubes.
template <typename T, typename S>
double DataCube<T, S>::getApproxDenseStorageSize() const {
    double volume = 1.0;
    for (int extent : mShape) volume *= extent;
    return volume * static_cast<double>(sizeof(T));
}

template <typename T, typename S>
S DataCube<T, S>::prefixSum(int first, ...) {
    va_list rest;
    va_start(rest, first);
    std::vector<int> bound = parseIndices(first, rest);
    va_end(rest);
    return prefixSum(bound);
}

template <typename T, typename S>
unsigned long long DataCube<T, S>::prefixSumCost(int first, ...) {
    va_list rest;
    va_start(rest, first);
    std::vector<int> bound = parseIndices(first, rest);
    va_end(rest);
    return prefixSumCost(bound);
}

namespace {

// The box [0, bound] of a prefix query, after checking the bound.
std::vector<int> prefixUpper(const std::vector<int>& bound, const std::vector<int>& shape) {
    // The count comes first, because the loop indexes shape by the size of bound.
    check(bound.size() == shape.size(), checks::kBoundCount);
    std::vector<int> upper(bound);
    for (std::size_t i = 0; i < bound.size(); ++i) {
        check(0 <= bound[i] && bound[i] < shape[i], checks::kBoundRange);
        // Turns the inclusive bound into an exclusive end: bound {2, 1} becomes {3, 2}. The bound
        // lies below an int extent, so adding one cannot overflow, and the box always holds at
        // least the origin.
        ++upper[i];
    }
    return upper;
}

}  // namespace

template <typename T, typename S>
S DataCube<T, S>::prefixSum(const std::vector<int>& bound) {
    // The walk lives on the stack and refers to this cube; it has to outlive the SplitWalk that is
    // given it in the next statement.
    CubeCellWalk<T, S> cells(*this);
    return SplitWalk<T, S>(mLayout, cells).prefixSum(prefixUpper(bound, mShape));
}

template <typename T, typename S>
unsigned long long DataCube<T, S>::prefixSumCost(const std::vector<int>& bound) {
    // The walk's steps, counted at once: one less than the box's cells.
    unsigned long long cells = 1;
    // Bound {2, 1} spans 3 * 2 = 6 cells, so the cost is 5.
    for (int extent : prefixUpper(bound, mShape)) cells *= static_cast<unsigned long long>(extent);
    return cells - 1;
}

template <typename T, typename S>
float DataCube<T, S>::rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials) {
    check(polynomials.size() == mShape.size(), checks::kPolynomialCount);
    std::size_t n = polynomials.size();
    std::vector<int> lower(n);
    std::vector<int> upper(n);
    for (std::size_t i = 0; i < n; ++i) {
        int begin = polynomials[i].rangeBegin();
        int end = polynomials[i].rangeEnd();
        // The end is exclusive: it may equal the extent, and begin equal to end is an accepted
        // empty range.
        check(0 <= begin && begin <= end && end <= mShape[i], checks::kPolynomialRange);
        lower[i] = begin;
        upper[i] = end;
    }
    // A separate loop, so that a bad range in a later dimension is still rejected when an earlier
    // one is empty. Empty boxes must stop here because the cell walks visit their first cell
    // untested.
    for (std::size_t i = 0; i < n; ++i) {
        if (lower[i] == upper[i]) return 0.0f;
    }
    CubeCellWalk<T, S> cells(*this);
    return SplitWalk<T, S>(mLayout, cells).rangeQuery(polynomials, lower, upper);
}

// Advances position by one cell of the box and returns false when there is none left. The caller's
// vector is changed in place.
template <typename T, typename S>
bool DataCube<T, S>::stepForNext(std::vector<int>& position, const std::vector<int>& lower,
                                 const std::vector<int>& upper) const {
    std::size_t n = mShape.size();
    check(position.size() == n && lower.size() == n && upper.size() == n, checks::kBoxCount);
    if (!MathUtil::increment(position, lower, upper, 0)) return false;
    // Only the sizes of lower and upper were checked, not their values, so the new position is
    // tested against the shape before an offset is computed from it.
    checkCoordinates(position);
    return true;
}

template <typename T, typename S>
T DataCube<T, S>::next(std::vector<int>& position, const std::vector<int>& lower,
                       const std::vector<int>& upper) {
    constexpr std::size_t kBlockCells = 16;
    // The step comes before any reading, so the cell at the position passed in is not examined; a
    // caller that wants it has to use get.
    if (!stepForNext(position, lower, upper)) throw NoMoreValuesException();
    unsigned long long start = computeOffset(position);
    check(!mFileStream.fail(), checks::kNextStream);
    mFileStream.seek(start * sizeof(T));
    check(!mFileStream.fail(), checks::kNextAfterSeek);
    unsigned long long skipped = 0;
    for (;;) {
        T block[kBlockCells];
        std::size_t cells = mFileStream.read(block, sizeof(block)) / sizeof(T);
        // No whole cell is left in the file. The stream is cleared before throwing, because a
        // failure state left behind would make the checks of the next get or put fail.
        if (cells == 0) {
            mFileStream.clear();
            throw NoMoreValuesException();
        }
        for (std::size_t j = 0; j < cells; ++j) {
            // Floats compare, so both zeros are skipped and a NaN counts.
            if (block[j] != T(0)) {
                skipped += j;
                // A short block means that the read ran into the end of the file. The cell found
                // is still valid, so only the stream state is reset.
                if (cells < kBlockCells) mFileStream.clear();
                if (!MathUtil::add(skipped, position, lower, upper, 0)) {
                    throw NoMoreValuesException();
                }
                return block[j];
            }
        }
        // The stream already stands behind this block, so the next round reads on without a seek.
        // If the block was short, that round gets no cell and ends the search.
        skipped += cells;
    }
}

// Throws for a malformed box and returns false for a valid one without cells, such as lower {0, 2}
// with upper {4, 2}. The loop does not stop at an empty dimension, so the remaining ones are still
// checked.
template <typename T, typename S>
bool DataCube<T, S>::checkBox(const std::vector<int>& lower, const std::vector<int>& upper) const {
    check(lower.size() == mShape.size() && upper.size() == mShape.size(), checks::kBulkBoxCount);
    bool cells = true;
    for (std::size_t i = 0; i < mShape.size(); ++i) {
        check(0 <= lower[i] && lower[i] <= upper[i] && upper[i] <= mShape[i],
              checks::kBulkBoxRange);
        cells = cells && lower[i] < upper[i];
    }
    return cells;
}

template <typename T, typename S>
void DataCube<T, S>::readBox(const std::vector<int>& lower, const std::vector<int>& upper,
                             T* cells) {
    // An empty box leaves the caller's buffer untouched.
    if (!checkBox(lower, upper)) return;
    CubeCellWalk<T, S> walk(*this);
    SplitWalk<T, S>(mLayout, walk).readBox(lower, upper, cells);
}

template <typename T, typename S>
void DataCube<T, S>::writeBox(const std::vector<int>& lower, const std::vector<int>& upper,
                              const T* cells) {
    if (!checkBox(lower, upper)) return;
    // Placed after the box check and before the writing: a rejected or empty box reports nothing,
    // while a write that fails midway has already been announced.
    notifyReplaced();
    CubeCellWalk<T, S> walk(*this);
    SplitWalk<T, S>(mLayout, walk).writeBox(lower, upper, cells);
}

template <typename T, typename S>
void DataCube<T, S>::readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                 const std::vector<int>& step, T* cells) {
    // Besides saving work, this guarantees lower < upper in every dimension, which the arithmetic
    // of pastSelected needs. The steps are not checked here: there must be one per dimension, each
    // at least 1.
    if (!checkBox(lower, upper)) return;
    std::vector<int> last = pastSelected(lower, upper, step);
    CubeCellWalk<T, S> walk(*this);
    SplitWalk<T, S>(mLayout, walk).readStepped(lower, last, step, cells);
}

template <typename T, typename S>
void DataCube<T, S>::writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                                  const std::vector<int>& step, const T* cells) {
    if (!checkBox(lower, upper)) return;
    // The walks take the box that ends at the last selected cell: the file
    // grows to it, as puts grow it.
    std::vector<int> last = pastSelected(lower, upper, step);
    CubeCellWalk<T, S> walk(*this);
    // What watches the cells hears of each of them, as of puts.
    SplitWalk<T, S>(mLayout, walk).writeStepped(lower, last, step, cells, !mObservers.empty());
}

// Finds the exclusive end just behind the last selected cell. With lower 2, upper 10 and step 3
// the cells 2, 5 and 8 are selected, and 2 + 7 / 3 * 3 + 1 gives 9. The result does not exceed
// upper.
template <typename T, typename S>
std::vector<int> DataCube<T, S>::pastSelected(const std::vector<int>& lower,
                                              const std::vector<int>& upper,
                                              const std::vector<int>& step) {
    std::vector<int> past(lower.size());
    for (std::size_t d = 0; d < lower.size(); ++d)
        past[d] = lower[d] + (upper[d] - lower[d] - 1) / step[d] * step[d] + 1;
    return past;
}

template <typename T, typename S>
void DataCube<T, S>::flush() {
    // Without an open file there is nothing to flush, and that is not an error.
    if (!mFileStream.is_open()) return;
    mFileStream.flush();
    check(!mFileStream.fail(), checks::kFlushAfterWrite);
}

// The cells are in file order, so for a chunked cube they run chunk by chunk and must not be
// indexed with the strides.
template <typename T, typename S>
T* DataCube<T, S>::lendCells() {
    return reinterpret_cast<T*>(mFileStream.lend(DataCube::getVolume() * sizeof(T)));
}

// Takes one further int for each dimension after the first and checks no values; that is left to
// the operation receiving the coordinates. The caller starts and ends the argument list.
template <typename T, typename S>
std::vector<int> DataCube<T, S>::parseIndices(int first, va_list& rest) const {
    std::vector<int> coordinates(mShape.size(), 0);
    coordinates[0] = first;
    for (std::size_t i = 1; i < mShape.size(); ++i) coordinates[i] = va_arg(rest, int);
    return coordinates;
}

// Inverse of the dense numbering: in shape {4, 3, 2} index 17 gives 17 % 4 = 1, 17 / 4 % 3 = 1 and
// 17 / 12 % 2 = 1. Each coordinate is reduced by its extent, so an index at or past the volume
// wraps around: 24 gives the origin again.
template <typename T, typename S>
std::vector<int> DataCube<T, S>::parseIndices(unsigned long long index) const {
    std::vector<int> coordinates(mShape.size());
    unsigned long long extent0 = static_cast<unsigned long long>(mShape[0]);
    coordinates[0] = static_cast<int>(index % extent0);
    unsigned long long p = extent0;
    for (std::size_t i = 1; i < mShape.size(); ++i) {
        unsigned long long extent = static_cast<unsigned long long>(mShape[i]);
        coordinates[i] = static_cast<int>((index / p) % extent);
        p *= extent;
    }
    return coordinates;
}

// The member templates are defined in this source file, so any other pair of cell and sum type
// needs its own line here to link. The sum type is wider than the cell type in both pairs.
template class DataCube<short, long long>;
template class DataCube<float, double>;
