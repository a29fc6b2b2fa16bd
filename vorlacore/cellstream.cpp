#include "cellstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Fills the parts from the file at position, up to its end; delivered is the
// number of bytes read.
bool readScattered(int fd, struct iovec* parts, std::size_t count, std::uint64_t position,
                   std::size_t* delivered) {
    std::size_t done = 0;
    while (count > 0) {
        ssize_t got =
            ::preadv(fd, parts, static_cast<int>(count), static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        for (std::size_t left = static_cast<std::size_t>(got); left > 0 && count > 0;) {
            std::size_t taken = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<char*>(parts->iov_base) + taken;
            parts->iov_len -= taken;
            left -= taken;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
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

// No slot matches any page until a file is open, so the quick paths need no
// test of is_open().
CellStream::CellStream()
    : mFd(-1),
      mState(std::ios_base::goodbit),
      mSlots(new Slot[kSlots]),
      mPosition(0),
      mFileSize(0) {}

CellStream::~CellStream() {
    if (is_open()) {
        writeOutAll();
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
    if (!mBuffer) mBuffer.reset(new char[kSlots * kPageSize]);
    mFd = fd;
    mFileSize = static_cast<std::uint64_t>(status.st_size);
    mPosition = 0;
    forgetAll();
}

void CellStream::close() {
    if (!is_open()) {
        mState |= std::ios_base::failbit;
        return;
    }
    bool written = writeOutAll();
    bool closed = ::close(mFd) == 0;
    mFd = -1;
    forgetAll();
    if (!written || !closed) mState |= std::ios_base::failbit;
}

void CellStream::flush() {
    if (is_open()) writeOutAll();
}

void CellStream::forgetAll() {
    for (std::size_t i = 0; i < kSlots; ++i) mSlots[i] = Slot();
}

bool CellStream::writeOut(Slot& slot) {
    if (slot.dirtyBegin >= slot.dirtyEnd) return true;
    bool ok = writeFully(mFd, bytesOf(slot.page) + slot.dirtyBegin, slot.dirtyEnd - slot.dirtyBegin,
                         slot.page * kPageSize + slot.dirtyBegin);
    slot.dirtyBegin = slot.dirtyEnd = 0;
    if (!ok) mState |= std::ios_base::badbit;
    return ok;
}

bool CellStream::writeOutAll() {
    bool ok = true;
    for (std::size_t i = 0; i < kSlots; ++i) ok = writeOut(mSlots[i]) && ok;
    return ok;
}

bool CellStream::loadPage(std::uint64_t page) {
    // A miss right after two cached pages is a sequential walk: read ahead. Any
    // other miss reads one page, which keeps random access cheap.
    bool sequential = page < 2 || (mSlots[slotOf(page - 1)].page == page - 1 &&
                                   mSlots[slotOf(page - 2)].page == page - 2);
    std::uint64_t filePages = (mFileSize + kPageSize - 1) / kPageSize;
    std::size_t pages = 1;
    if (sequential && filePages > page) {
        pages = static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, filePages - page));
    }
    std::size_t slots[kReadAhead];
    for (std::size_t i = 0; i < pages; ++i) {
        slots[i] = slotOf(page + i);
        // Two pages of one run in one slot: the run ends before the second.
        if (std::find(slots, slots + i, slots[i]) != slots + i) pages = i;
    }
    for (std::size_t i = 0; i < pages; ++i) {
        if (!writeOut(mSlots[slots[i]])) return false;
    }
    std::uint64_t start = page * kPageSize;
    std::uint64_t length =
        start < mFileSize ? std::min<std::uint64_t>(pages * kPageSize, mFileSize - start) : 0;
    struct iovec parts[kReadAhead];
    std::size_t used = 0;
    for (std::uint64_t before = 0; before < length; before += kPageSize, ++used) {
        parts[used].iov_base = mBuffer.get() + slots[used] * kPageSize;
        parts[used].iov_len =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, length - before));
    }
    std::size_t delivered = 0;
    bool ok = readScattered(mFd, parts, used, start, &delivered);
    for (std::size_t i = 0; i < pages; ++i) {
        Slot& slot = mSlots[slots[i]];
        std::uint64_t before = std::uint64_t{i} * kPageSize;
        slot = Slot();
        if (!ok) continue;
        slot.page = page + i;
        slot.validEnd =
            length > before
                ? static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, length - before))
                : 0;
        // A file that shrank behind our back reads as zeros up to the size we know.
        std::size_t got =
            delivered > before
                ? static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, delivered - before))
                : 0;
        if (got < slot.validEnd)
            std::memset(mBuffer.get() + slots[i] * kPageSize + got, 0, slot.validEnd - got);
    }
    if (!ok) mState |= std::ios_base::badbit;
    return ok;
}

std::size_t CellStream::readSlowly(void* destination, std::size_t count) {
    if (mState != std::ios_base::goodbit) {
        mState |= std::ios_base::failbit;
        return 0;
    }
    char* out = static_cast<char*>(destination);
    std::size_t delivered = 0;
    while (is_open() && delivered < count && mPosition < mFileSize) {
        std::uint64_t page = mPosition / kPageSize;
        std::size_t offset = static_cast<std::size_t>(mPosition % kPageSize);
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
            {count - delivered, kPageSize - offset, mFileSize - mPosition}));
        const Slot& slot = mSlots[slotOf(page)];
        bool cached =
            slot.page == page && offset >= slot.validBegin && offset + piece <= slot.validEnd;
        if (!cached && !loadPage(page)) break;
        std::memcpy(out + delivered, bytesOf(page) + offset, piece);
        delivered += piece;
        mPosition += piece;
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
    const char* in = static_cast<const char*>(source);
    if (count >= kReadAhead * kPageSize) {
        // Too large to be worth caching: write it straight through, after the
        // cached pages it covers.
        std::uint64_t first = mPosition / kPageSize;
        std::uint64_t last = (mPosition + count - 1) / kPageSize;
        for (std::size_t i = 0; i < kSlots; ++i) {
            Slot& slot = mSlots[i];
            if (slot.page < first || slot.page > last) continue;
            if (!writeOut(slot)) return;
            slot = Slot();
        }
        if (!writeFully(mFd, in, count, mPosition)) {
            mState |= std::ios_base::badbit;
            return;
        }
        mPosition += count;
        if (mPosition > mFileSize) mFileSize = mPosition;
        return;
    }
    std::size_t done = 0;
    while (done < count && mState == std::ios_base::goodbit) {
        std::size_t offset = static_cast<std::size_t>(mPosition % kPageSize);
        std::size_t piece = std::min(count - done, kPageSize - offset);
        writeInPage(mPosition / kPageSize, offset, in + done, piece);
        done += piece;
    }
}

void CellStream::writeInPage(std::uint64_t page, std::size_t offset, const char* source,
                             std::size_t count) {
    Slot& slot = mSlots[slotOf(page)];
    if (slot.page != page) {
        // A write needs nothing from the file: the slot starts with just the
        // written bytes, and writes next to them extend it.
        if (!writeOut(slot)) return;
        slot = Slot();
        slot.page = page;
        slot.validBegin = slot.validEnd = offset;
    }
    bool touches = offset <= slot.validEnd && offset + count >= slot.validBegin;
    bool beyondEnd = page * kPageSize + slot.validEnd == mFileSize && offset > slot.validEnd;
    if (!touches && !beyondEnd) {
        // Keep the current bytes one run: bring in the whole page first.
        if (!loadPage(page)) return;
        beyondEnd = offset > slot.validEnd;
    }
    if (beyondEnd) {
        // Past the end of the file: the gap reads as zeros.
        std::memset(bytesOf(page) + slot.validEnd, 0, offset - slot.validEnd);
        slot.validEnd = offset;
    }
    writeInSlot(slot, page, offset, source, count);
}
