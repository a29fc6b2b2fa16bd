#ifndef VORLACORE_CELLSTREAM_H
#define VORLACORE_CELLSTREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>

// A binary read/write stream on one file with the state rules of std::fstream
// (fail, bad and eof flags, is_open, failed positioning when no file is open,
// short reads at the end of the file, writes that extend it), but positioning is
// free: the stream keeps a cache of file pages in memory, and seek, read and
// write on cached bytes make no system call. Buffered writes go out when their
// page is evicted, on close and on destruction.
//
// The cache is direct-mapped: page p lives in slot slotOf(p). Invariants of a
// slot holding page p: the bytes [validBegin, validEnd) of the slot are current
// (file bytes or writes not yet in the file); [dirtyBegin, dirtyEnd) lies inside
// them and is what the file still lacks. mFileSize is the file's size as this
// stream sees it, buffered writes included.
class CellStream {
public:
    CellStream();
    ~CellStream();
    CellStream(const CellStream&) = delete;
    CellStream& operator=(const CellStream&) = delete;

    // Opens for reading and writing; without truncate the file must exist.
    void open(const char* name, bool truncate);
    // Takes over a descriptor already open for reading and writing.
    void adopt(int fd);
    void close();
    // Writes out every buffered write; a failure sets bad.
    void flush();

    bool is_open() const { return mFd >= 0; }
    bool fail() const { return (mState & (std::ios_base::failbit | std::ios_base::badbit)) != 0; }
    bool bad() const { return (mState & std::ios_base::badbit) != 0; }
    bool eof() const { return (mState & std::ios_base::eofbit) != 0; }
    void clear() { mState = std::ios_base::goodbit; }

    // Reading and writing share one position, as in a file buffer.
    void seek(std::uint64_t position) {
        mState &= ~std::ios_base::eofbit;
        if (mState != std::ios_base::goodbit || !is_open() || position > kLargestPosition) {
            mState |= std::ios_base::failbit;
            return;
        }
        mPosition = position;
    }

    // Returns the number of bytes delivered; fewer than count sets eof and fail.
    std::size_t read(void* destination, std::size_t count) {
        std::uint64_t page = mPosition / kPageSize;
        std::size_t offset = static_cast<std::size_t>(mPosition % kPageSize);
        const Slot& slot = mSlots[slotOf(page)];
        if (mState == std::ios_base::goodbit && slot.page == page && offset >= slot.validBegin &&
            offset + count <= slot.validEnd) {
            std::memcpy(destination, bytesOf(page) + offset, count);
            mPosition += count;
            return count;
        }
        return readSlowly(destination, count);
    }

    // A write that cannot be completed sets bad.
    void write(const void* source, std::size_t count) {
        std::uint64_t page = mPosition / kPageSize;
        std::size_t offset = static_cast<std::size_t>(mPosition % kPageSize);
        Slot& slot = mSlots[slotOf(page)];
        // Only writes that keep the slot's current bytes one run take the quick way.
        if (mState == std::ios_base::goodbit && slot.page == page && offset + count <= kPageSize &&
            offset <= slot.validEnd && offset + count >= slot.validBegin) {
            writeInSlot(slot, page, offset, source, count);
            return;
        }
        writeSlowly(source, count);
    }

private:
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kReadAhead = 16;  // pages read at once on a sequential miss
    static constexpr std::uint64_t kLargestPosition = INT64_MAX;
    static constexpr std::uint64_t kNoPage = UINT64_MAX;

    struct Slot {
        std::uint64_t page = kNoPage;
        std::size_t validBegin = 0;
        std::size_t validEnd = 0;
        std::size_t dirtyBegin = 0;
        std::size_t dirtyEnd = 0;
    };

    // Runs of consecutive pages fill consecutive slots; each further block of
    // kSlots pages is shifted by an odd step, so pages a power of two apart
    // spread over many slots instead of sharing one.
    static std::size_t slotOf(std::uint64_t page) {
        return static_cast<std::size_t>((page + (page / kSlots) * 157) % kSlots);
    }
    char* bytesOf(std::uint64_t page) const { return mBuffer.get() + slotOf(page) * kPageSize; }
    void writeInSlot(Slot& slot, std::uint64_t page, std::size_t offset, const void* source,
                     std::size_t count) {
        std::memcpy(bytesOf(page) + offset, source, count);
        std::size_t end = offset + count;
        if (offset < slot.validBegin) slot.validBegin = offset;
        if (end > slot.validEnd) slot.validEnd = end;
        if (slot.dirtyBegin >= slot.dirtyEnd) {
            slot.dirtyBegin = offset;
            slot.dirtyEnd = end;
        } else {
            if (offset < slot.dirtyBegin) slot.dirtyBegin = offset;
            if (end > slot.dirtyEnd) slot.dirtyEnd = end;
        }
        mPosition += count;
        if (mPosition > mFileSize) mFileSize = mPosition;
    }

    std::size_t readSlowly(void* destination, std::size_t count);
    void writeSlowly(const void* source, std::size_t count);
    void writeInPage(std::uint64_t page, std::size_t offset, const char* source, std::size_t count);
    // Makes the slot of page hold all of the page's bytes that the file has.
    bool loadPage(std::uint64_t page);
    bool writeOut(Slot& slot);
    bool writeOutAll();
    void forgetAll();

    int mFd;
    std::ios_base::iostate mState;
    std::unique_ptr<char[]> mBuffer;  // kSlots pages, allocated on the first open
    std::unique_ptr<Slot[]> mSlots;
    std::uint64_t mPosition;
    std::uint64_t mFileSize;
};

#endif
