#include "cellstream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool readFully(int fd, char* destination, std::size_t count, std::uint64_t position,
               std::size_t* delivered) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd, destination + done, count - done, position + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    *delivered = done;
    return true;
}

bool writeFully(int fd, const char* source, std::size_t count, std::uint64_t position) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t put = ::pwrite(fd, source + done, count - done, position + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

CellStream::CellStream()
    : mFd(-1), mState(std::ios_base::goodbit), mBuffer(new char[kCapacity]), mPosition(0),
      mFileSize(0) {
    resetWindow();
}

CellStream::~CellStream() {
    if (is_open()) {
        writeOut();
        ::close(mFd);
    }
}

void CellStream::open(const char* name, bool truncate) {
    if (is_open()) {
        mState |= std::ios_base::failbit;
        return;
    }
    int flags = O_RDWR | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
    int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        mState |= std::ios_base::failbit;
        return;
    }
    adopt(fd);
}

void CellStream::adopt(int fd) {
    struct stat status;
    if (is_open() || ::fstat(fd, &status) != 0) {
        ::close(fd);
        mState |= std::ios_base::failbit;
        return;
    }
    mFd = fd;
    mFileSize = static_cast<std::uint64_t>(status.st_size);
    mPosition = 0;
    resetWindow();
}

void CellStream::close() {
    if (!is_open()) {
        mState |= std::ios_base::failbit;
        return;
    }
    bool written = writeOut();
    bool closed = ::close(mFd) == 0;
    mFd = -1;
    resetWindow();
    if (!written || !closed) mState |= std::ios_base::failbit;
}

void CellStream::resetWindow() {
    mWindowStart = 0;
    mWindowLength = 0;
    mDirtyBegin = 0;
    mDirtyEnd = 0;
}

bool CellStream::writeOut() {
    if (mDirtyBegin >= mDirtyEnd) return true;
    bool ok = writeFully(mFd, mBuffer.get() + mDirtyBegin, mDirtyEnd - mDirtyBegin,
                         mWindowStart + mDirtyBegin);
    mDirtyBegin = mDirtyEnd = 0;
    if (!ok) mState |= std::ios_base::badbit;
    return ok;
}

bool CellStream::loadWindow(std::uint64_t position, std::size_t count) {
    if (!writeOut()) return false;
    std::uint64_t start = position - position % kPage;
    // A miss right after the window is a sequential walk: read ahead in full.
    // Any other miss reads only the pages it needs, which keeps random access cheap.
    bool sequential = start == mWindowStart + mWindowLength;
    std::uint64_t wanted = sequential ? kCapacity : kPage;
    std::uint64_t needed = (position - start + count + kPage - 1) / kPage * kPage;
    wanted = std::min<std::uint64_t>(std::max(wanted, needed), kCapacity);
    std::uint64_t length = start < mFileSize ? std::min(wanted, mFileSize - start) : 0;
    std::size_t delivered = 0;
    if (!readFully(mFd, mBuffer.get(), length, start, &delivered)) {
        resetWindow();
        mState |= std::ios_base::badbit;
        return false;
    }
    // A file that shrank behind our back reads as zeros up to the size we know.
    std::memset(mBuffer.get() + delivered, 0, length - delivered);
    mWindowStart = start;
    mWindowLength = length;
    return true;
}

std::size_t CellStream::readSlowly(void* destination, std::size_t count) {
    if (mState != std::ios_base::goodbit) {
        mState |= std::ios_base::failbit;
        return 0;
    }
    std::size_t delivered = 0;
    if (is_open() && mPosition < mFileSize && count > kCapacity / 2) {
        // More than a window holds: read it straight from the file.
        std::size_t available =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, mFileSize - mPosition));
        if (!writeOut() ||
            !readFully(mFd, static_cast<char*>(destination), available, mPosition, &delivered)) {
            mState |= std::ios_base::badbit;
        }
        mPosition += delivered;
    } else if (is_open() && mPosition < mFileSize && loadWindow(mPosition, count)) {
        std::uint64_t offset = mPosition - mWindowStart;
        delivered =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, mWindowLength - offset));
        std::memcpy(destination, mBuffer.get() + offset, delivered);
        mPosition += delivered;
    }
    if (delivered < count) mState |= std::ios_base::eofbit | std::ios_base::failbit;
    return delivered;
}

void CellStream::writeSlowly(const void* source, std::size_t count) {
    if (mState != std::ios_base::goodbit) {
        mState |= std::ios_base::failbit;
        return;
    }
    if (!is_open()) {
        mState |= std::ios_base::badbit;
        return;
    }
    if (count > kCapacity / 2) {
        // Too large to be worth buffering: write it straight through.
        if (!writeOut()) return;
        resetWindow();
        if (!writeFully(mFd, static_cast<const char*>(source), count, mPosition)) {
            mState |= std::ios_base::badbit;
            return;
        }
        mPosition += count;
        if (mPosition > mFileSize) mFileSize = mPosition;
        return;
    }
    // A write needs nothing from the file: the new window holds just the written
    // bytes, and writes right after them extend it. This saves a read per miss.
    if (!writeOut()) return;
    mWindowStart = mPosition;
    mWindowLength = 0;
    writeInWindow(0, source, count);
}
