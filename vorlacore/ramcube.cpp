/*
 * Allocates, frees, zeroes and scans the cell array. open, close and fillWithZeroes tell the
 * cube's observers what becomes of the array as a whole, so that tables built from the cells can
 * be dropped or rebuilt. Zeroing and scanning require an open cube.
 */
#include "ramcube.h"

#include <algorithm>

#include "checks.h"
#include "interruption.h"
#include "mathutil.h"
#include "nomorevaluesexception.h"

template <typename T, typename S>
RAMCube<T, S>::RAMCube(const std::vector<int>& shape) : DataCube<T, S>(shape) {}

template <typename T, typename S>
RAMCube<T, S>::~RAMCube() = default;

template <typename T, typename S>
void RAMCube<T, S>::open(const char*) {
    // Closing first frees the old array before the new one is allocated; if the allocation throws,
    // the cube is left closed.
    close();
    mCells.reset(new T[this->getVolume()]());
    // The class is final: the layout is always its own.
    this->mLayout.kind = CellLayout<T>::Kind::kArray;
    this->mLayout.cells = mCells.get();
    this->notifyReplaced();
}

template <typename T, typename S>
void RAMCube<T, S>::close() {
    // Observers are told while the array still exists.
    this->notifyClosed();
    mCells.reset();
    this->mLayout.cells = nullptr;
}

template <typename T, typename S>
void RAMCube<T, S>::fillWithZeroes() {
    check(mCells != nullptr, checks::kCellsAllocated);
    // Sent before the first cell changes, so observers distrust their old values even if the loop
    // ends early.
    this->notifyReplaced();
    unsigned long long volume = this->getVolume();
    for (unsigned long long done = 0; done < volume; done += Interruption::kCellsPerPoll) {
        Interruption::poll();
        // The last run is cut to what remains: 10 cells in runs of 4 give 4, 4 and 2.
        std::fill_n(mCells.get() + done, std::min(volume - done, Interruption::kCellsPerPoll), T());
    }
}

template <typename T, typename S>
T RAMCube<T, S>::next(std::vector<int>& position, const std::vector<int>& lower,
                      const std::vector<int>& upper) {
    check(mCells != nullptr, checks::kCellsAllocated);
    if (!this->stepForNext(position, lower, upper)) throw NoMoreValuesException();
    unsigned long long start = this->computeOffset(position);
    const T* begin = mCells.get() + start;
    const T* end = mCells.get() + this->getVolume();
    const T* found = std::find_if(begin, end, [](T value) { return value != T(0); });
    if (found == end) throw NoMoreValuesException();
    if (!MathUtil::add(static_cast<unsigned long long>(found - begin), position, lower, upper, 0)) {
        throw NoMoreValuesException();
    }
    return *found;
}

template class RAMCube<short, long long>;
