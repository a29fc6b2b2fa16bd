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
// free: the stream mirrors one window of the file in memory, and seek, read and
// write inside that window make no system call. Buffered writes go out when the
// window moves, on close and on destruction.
//
// Invariant: every byte of [mWindowStart, mWindowStart + mWindowLength) is in the
// buffer and current; bytes in [mDirtyBegin, mDirtyEnd) of the buffer are not yet
// in the file. mFileSize is the file's size as this stream sees it.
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
        std::uint64_t offset = mPosition - mWindowStart;
        if (mState == std::ios_base::goodbit && mPosition >= mWindowStart &&
            offset + count <= mWindowLength) {
            std::memcpy(destination, mBuffer.get() + offset, count);
            mPosition += count;
            return count;
        }
        return readSlowly(destination, count);
    }

    // A write that cannot be completed sets bad.
    void write(const void* source, std::size_t count) {
        std::uint64_t offset = mPosition - mWindowStart;
        if (mState == std::ios_base::goodbit && is_open() && mPosition >= mWindowStart &&
            offset + count <= kCapacity &&
            (offset <= mWindowLength || mWindowStart + mWindowLength == mFileSize)) {
            writeInWindow(offset, source, count);
            return;
        }
        writeSlowly(source, count);
    }

private:
    static constexpr std::size_t kCapacity = 64 * 1024;
    static constexpr std::size_t kPage = 4096;
    static constexpr std::uint64_t kLargestPosition = INT64_MAX;

    std::size_t readSlowly(void* destination, std::size_t count);
    void writeSlowly(const void* source, std::size_t count);
    void writeInWindow(std::uint64_t offset, const void* source, std::size_t count) {
        char* buffer = mBuffer.get();
        if (offset > mWindowLength) {
            // The window ends at the end of the file: the gap reads as zeros.
            std::memset(buffer + mWindowLength, 0, offset - mWindowLength);
        }
        std::memcpy(buffer + offset, source, count);
        std::uint64_t end = offset + count;
        if (end > mWindowLength) mWindowLength = end;
        if (mDirtyBegin >= mDirtyEnd) {
            mDirtyBegin = offset;
            mDirtyEnd = end;
        } else {
            if (offset < mDirtyBegin) mDirtyBegin = offset;
            if (end > mDirtyEnd) mDirtyEnd = end;
        }
        mPosition += count;
        if (mPosition > mFileSize) mFileSize = mPosition;
    }
    // Moves the window so that it starts at or just before position.
    bool loadWindow(std::uint64_t position, std::size_t count);
    bool writeOut();
    void resetWindow();

    int mFd;
    std::ios_base::iostate mState;
    std::unique_ptr<char[]> mBuffer;
    std::uint64_t mPosition;
    std::uint64_t mFileSize;
    std::uint64_t mWindowStart;
    std::uint64_t mWindowLength;
    std::uint64_t mDirtyBegin;
    std::uint64_t mDirtyEnd;
};

#endif
