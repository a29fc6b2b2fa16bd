#ifndef VORLACORE_RAMCUBE_H
#define VORLACORE_RAMCUBE_H

#include <memory>
#include <vector>

#include "checks.h"
#include "datacube.h"

// A cube whose cells live in one array in memory, element k holding the cell that
// computeOffset maps to k. It never touches a file: the name given to open is
// ignored. Only storage operations are its own; the index forms, fillWith and the
// queries are inherited and reach the array through get and put.
template <typename T, typename S>
class RAMCube final : public DataCube<T, S> {
public:
    explicit RAMCube(const std::vector<int>& shape);
    ~RAMCube() override;

    using DataCube<T, S>::get;
    using DataCube<T, S>::put;

    // Allocates a fresh array of zeroed cells; nothing survives from before.
    void open(const char* fileName) override;
    void close() override;
    // Inline, as the base's: a caller holding a RAMCube gets them in its loop.
    T get(const std::vector<int>& coordinates) override { return cell(coordinates); }
    void put(T value, const std::vector<int>& coordinates) override {
        T& target = cell(coordinates);
        if (!this->mObservers.empty()) [[unlikely]]
            this->notifyWritten(coordinates, target, value);
        target = value;
    }
    void fillWithZeroes() override;
    T next(std::vector<int>& position, const std::vector<int>& lower,
           const std::vector<int>& upper) override;

    // The cell array, element k holding the cell of offset k; null while closed.
    T* data() { return mCells.get(); }

private:
    // The cell of checked coordinates in an open cube.
    [[gnu::always_inline]] T& cell(const std::vector<int>& coordinates) {
        // The class is final and keeps the base's computeOffset, so checkedOffset
        // gives the offset computeOffset would.
        unsigned long long offset = this->checkedOffset(coordinates);
        check(mCells != nullptr, checks::kCellsAllocated);
        return mCells[offset];
    }

    std::unique_ptr<T[]> mCells;  // null while closed
};

#endif
