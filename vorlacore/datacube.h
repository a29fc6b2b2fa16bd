#ifndef VORLACORE_DATACUBE_H
#define VORLACORE_DATACUBE_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "celllayout.h"
#include "cellobserver.h"
#include "cellstream.h"
#include "checks.h"
#include "polynomial.h"
#include "runwalk.h"

// An n-dimensional array of cells of type T in one headerless file: the cell with
// linear index i occupies bytes i * sizeof(T) onwards, in native byte order, and
// the linear index is the sum of coordinate[d] * mStrides[d], so dimension 0
// varies fastest. S is the type of prefix sums.
//
// Every convenience operation reaches cells only through the virtual get and put
// on a coordinate vector and the virtual computeOffset, so derived cubes that
// replace storage or layout inherit them unchanged. Arguments are checked before
// any cell is touched; a broken condition throws PelorinException.
template <typename T, typename S>
class DataCube {
public:
    explicit DataCube(std::vector<int> shape);
    virtual ~DataCube();
    DataCube(const DataCube&) = delete;
    DataCube& operator=(const DataCube&) = delete;

    // A null name opens a fresh temporary file.
    virtual void open(const char* fileName);
    // Opens an existing file for reading only, with the checks of open: cells
    // are read, queried and copied out as after open, and every write fails
    // with its first check, before any cell changes. Non-virtual, so the table
    // of virtual operations stays as it is.
    void openForReading(const char* fileName);
    virtual void close();
    virtual T get(int first, ...);
    virtual void put(T value, int first, ...);
    virtual T get(unsigned long long index);
    virtual T get(const std::vector<int>& coordinates);
    virtual void put(T value, unsigned long long index);
    virtual void put(T value, const std::vector<int>& coordinates);
    virtual void fillWithZeroes();
    virtual void fillWith(T value);
    virtual std::vector<int> getShape() const;
    virtual std::vector<int> maxIndex() const;
    virtual unsigned long long getVolume() const;
    virtual double getApproxDenseStorageSize() const;
    virtual S prefixSum(int first, ...);
    virtual unsigned long long prefixSumCost(int first, ...);
    virtual S prefixSum(const std::vector<int>& bound);
    virtual unsigned long long prefixSumCost(const std::vector<int>& bound);
    virtual float rangeQuery(const std::vector<RangedCubicPolynomial>& polynomials);
    // The next non-zero cell after position in file order; moves position to it.
    // Throws NoMoreValuesException when none is left inside the box.
    virtual T next(std::vector<int>& position, const std::vector<int>& lower,
                   const std::vector<int>& upper);
    virtual unsigned long long computeOffset(const std::vector<int>& coordinates) const {
        // A public entry: a short vector must not be read past its end.
        check(coordinates.size() == mShape.size(), checks::kCoordinateCount);
        return mLayout.template stridedOffset<false>(coordinates);
    }

    std::vector<int> parseIndices(int first, va_list& rest) const;
    std::vector<int> parseIndices(unsigned long long index) const;

    // Bulk access to the box lower <= x < upper: cells holds the box's cells in
    // box order (dimension 0 fastest). The box is checked before any cell is
    // touched; an empty box touches none. Non-virtual, so the table of virtual
    // operations stays as it is. The library's own cubes move whole runs of
    // cells (RunWalk); a derived class sees every cell through its get or put.
    void readBox(const std::vector<int>& lower, const std::vector<int>& upper, T* cells);
    void writeBox(const std::vector<int>& lower, const std::vector<int>& upper, const T* cells);
    // The cells lower + k * step (k >= 0 per dimension, every step >= 1) of
    // the box lower <= x < upper, in box order of the selection; the box is
    // checked as above. Parts of the selection move straight from the storage
    // as the box's do; writes to a cube that structures watch go cell by cell
    // through put, so that they hear of each.
    void readStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                     const std::vector<int>& step, T* cells);
    void writeStepped(const std::vector<int>& lower, const std::vector<int>& upper,
                      const std::vector<int>& step, const T* cells);
    // The check of readBox and writeBox alone, for callers that size a buffer
    // from the box first; false when the box holds no cell.
    bool checkBox(const std::vector<int>& lower, const std::vector<int>& upper) const;
    // Every cell written so far is in the file when it returns; nothing to do
    // for a closed cube or one without a file.
    void flush();
    // Whether a file is open, and its name (empty while none is).
    bool isOpen() const { return mFileStream.is_open(); }
    // Whether the open file was opened for reading only.
    bool isReadOnly() const { return mFileStream.isReadOnly(); }
    const std::string& fileName() const { return mFileName; }
    // Whether a check of the stream would fail: every cell access fails until
    // the next open.
    bool failed() const { return mFileStream.fail(); }
    // The file's cells in place for callers that use them past this call
    // (buffer views): element k is the cell at offset k. Null unless the
    // stream is good, the file holds every cell and one mapping covers them.
    // Until the matching giveBackCells the cells stay at that address while
    // the file is open. A page the file loses meanwhile reads as zeros, keeps
    // no store and turns the cube failed().
    T* lendCells();
    void giveBackCells() { mFileStream.giveBack(); }
    // Structures over the cells (range indices) hear of every write made
    // through the cube's operations until they detach; the cube does not own
    // them. A put on an observed cube takes the out-of-line way.
    void attach(CellObserver<T>* observer);
    void detach(CellObserver<T>* observer);

    // How the cells lie in the storage, valid as long as the cube; kOpaque
    // until open tells whether the layout is the dynamic type's.
    const CellLayout<T>& cellLayout() const { return mLayout; }

protected:
    // Inline: it runs once per cell of every query.
    void checkCoordinates(const std::vector<int>& coordinates) const {
        check(coordinates.size() == mShape.size(), checks::kCoordinateCount);
        for (std::size_t i = 0; i < coordinates.size(); ++i) checkCoordinate(i, coordinates[i]);
    }
    // checkCoordinates and computeOffset of this class in one pass over the
    // coordinates: the per-cell path of a cube that keeps this layout and cannot
    // be derived from.
    [[gnu::always_inline]] unsigned long long checkedOffset(
        const std::vector<int>& coordinates) const {
        check(coordinates.size() == mShape.size(), checks::kCoordinateCount);
        return mLayout.template stridedOffset<true>(coordinates);
    }
    // One past the last cell lower + k * step along each dimension of a
    // non-empty box.
    static std::vector<int> pastSelected(const std::vector<int>& lower,
                                         const std::vector<int>& upper,
                                         const std::vector<int>& step);
    // get and put of a cube whose layout is not this class's, or of a vector
    // whose size is not the number of dimensions: checkCoordinates, the virtual
    // computeOffset, then the cell. Out of line, so that the path of the
    // library's own layout stays short where it is inlined.
    [[gnu::noinline]] T getWithLayout(const std::vector<int>& coordinates);
    [[gnu::noinline]] void putWithLayout(T value, const std::vector<int>& coordinates);
    // What the observers hear; replaced and closed are told before the cells change.
    void notifyWritten(const std::vector<int>& coordinates, T old, T value);
    void notifyReplaced();
    void notifyClosed();
    // get and put of a linear index the inline path does not take: through
    // the coordinates of parseIndices and the virtual get and put on them.
    [[gnu::noinline]] T getByParsedIndex(unsigned long long index);
    [[gnu::noinline]] void putByParsedIndex(T value, unsigned long long index);
    // The cell at index the slow way, with the check after the transfer: for
    // cells the stream cannot copy at once.
    [[gnu::noinline]] T readCell(unsigned long long index);
    [[gnu::noinline]] void writeCell(unsigned long long index, T value);
    // open and openForReading after the stream was opened: the checks, the
    // mapping of the extent and the layout.
    void finishOpen();
    // Steps position once for next and checks that the box and the new position
    // are valid; false when the step ran past the box.
    bool stepForNext(std::vector<int>& position, const std::vector<int>& lower,
                     const std::vector<int>& upper) const;

    void checkCoordinate(std::size_t dimension, int coordinate) const {
        // One unsigned comparison tests 0 <= coordinate < extent.
        check(static_cast<unsigned>(coordinate) < static_cast<unsigned>(mShape[dimension]),
              checks::kCoordinateRange);
    }
    std::vector<int> mShape;
    std::vector<unsigned long long> mStrides;
    // The cells' layout for whoever moves many cells at once. open gives it
    // the kind that the constructor of the dynamic type described, and
    // kOpaque when that class did not describe it (a class derived from a
    // library cube may replace get and put). Beside the stream: get and put
    // read both.
    CellLayout<T> mLayout;
    CellStream mFileStream;
    std::string mFileName;  // empty while no file is open
    typename CellLayout<T>::Kind mDescribedKind = CellLayout<T>::Kind::kStrided;
    const std::type_info* mDescribedBy = &typeid(DataCube);
    // Set by open: the number of dimensions while the dynamic type is exactly
    // this class, otherwise a size no vector has. One comparison of a
    // coordinate vector's size with it tells get and put both that the layout
    // is this class's and that the vector passes the first check.
    std::size_t mOwnLayoutDimensions = kNotOwnLayout;
    static constexpr std::size_t kNotOwnLayout = static_cast<std::size_t>(-1);
    // Set by open: the volume while the dynamic type is exactly this class,
    // otherwise 0. In this layout a linear index below the volume is the
    // offset of its cell, so one comparison with it lets get and put by index
    // skip the coordinate vector.
    unsigned long long mOwnLayoutCells = 0;
    // put's own copies of the two above: kNotOwnLayout and 0 while observers
    // are attached, so that put reaches putWithLayout, which tells them.
    std::size_t mOwnPutDimensions = kNotOwnLayout;
    unsigned long long mOwnPutCells = 0;
    std::vector<CellObserver<T>*> mObservers;

private:
    void routePuts();
};

// In the header: a caller that knows the cube's type gets the per-cell path
// inlined into its loop. Only the library's own layout and a cell the stream
// copies at once are inline, the value in a register; every other way is a
// call, so that a random get leaves few instructions between two cell loads.
template <typename T, typename S>
[[gnu::always_inline]] inline T DataCube<T, S>::get(const std::vector<int>& coordinates) {
    if (coordinates.size() != mOwnLayoutDimensions) [[unlikely]]
        return getWithLayout(coordinates);
    unsigned long long index = mLayout.template stridedOffset<true>(coordinates);
    T value;
    if (!mFileStream.tryReadCell(index * sizeof(T), value)) [[unlikely]]
        return readCell(index);
    // Also after the quick way: the copy may have met a page the file lost.
    check(!mFileStream.fail(), checks::kGetAfterRead);
    return value;
}

// The cell of index modulo the volume, as parseIndices names it: below the
// volume, in this class's layout, the cell at offset index.
template <typename T, typename S>
[[gnu::always_inline]] inline T DataCube<T, S>::get(unsigned long long index) {
    T value;
    if (index >= mOwnLayoutCells || !mFileStream.tryReadCell(index * sizeof(T), value)) [[unlikely]]
        return getByParsedIndex(index);
    check(!mFileStream.fail(), checks::kGetAfterRead);
    return value;
}

template <typename T, typename S>
[[gnu::always_inline]] inline void DataCube<T, S>::put(T value, unsigned long long index) {
    if (index >= mOwnPutCells || !mFileStream.tryWriteAt(index * sizeof(T), &value, sizeof(T)))
        [[unlikely]]
        return putByParsedIndex(value, index);
    check(!mFileStream.fail(), checks::kPutAfterWrite);
}

template <typename T, typename S>
[[gnu::always_inline]] inline void DataCube<T, S>::put(T value,
                                                       const std::vector<int>& coordinates) {
    if (coordinates.size() != mOwnPutDimensions) [[unlikely]]
        return putWithLayout(value, coordinates);
    unsigned long long index = mLayout.template stridedOffset<true>(coordinates);
    if (!mFileStream.tryWriteAt(index * sizeof(T), &value, sizeof(T))) [[unlikely]]
        return writeCell(index, value);
    // Also after the quick way: the store may have met a page the file lost.
    check(!mFileStream.fail(), checks::kPutAfterWrite);
}

#endif
