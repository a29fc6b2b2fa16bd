#include "cellstream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>

namespace {

// Mappings grow at least this far and at least double, so a file written
// cell by cell past its end is remapped a few times, not once per page.
constexpr std::uint64_t kSmallestMapping = std::uint64_t{1} << 20;

std::uint64_t pageSize() {
    static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Bytes [position, position + count) of the file, up to its end; false on an
// error. delivered is what was read.
bool readFully(int fd, char* destination, std::size_t count, std::uint64_t position,
               std::size_t* delivered) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got =
            ::pread(fd, destination + done, count - done, static_cast<off_t>(position + done));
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
        ssize_t put =
            ::pwrite(fd, source + done, count - done, static_cast<off_t>(position + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Gives the file the bytes [position, position + count), reserving their
// blocks: afterwards no store into them can find the file system full, and
// the file is at least position + count bytes long. Bytes it holds stay as
// they are; the bytes it gains read as zeros.
bool allocate(int fd, std::uint64_t position, std::uint64_t count) {
    int result;
    do {
        result = ::fallocate(fd, 0, static_cast<off_t>(position), static_cast<off_t>(count));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno != EOPNOTSUPP) return false;
    // A file system without reservations: extend the file and let a store that
    // finds no space fault into the handler instead.
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    std::uint64_t end = position + count;
    if (static_cast<std::uint64_t>(status.st_size) >= end) return true;
    return ::ftruncate(fd, static_cast<off_t>(end)) == 0;
}

}  // namespace

CellStream::CellStream()
    : mFd(-1),
      mReadOnly(false),
      mFaultSlot(-1),
      mState(std::ios_base::goodbit),
      mDamaged(false),
      mMap(nullptr),
      mMapLength(0),
      mMapped(0),
      mQuickEnd(0),
      mQuickWriteEnd(0),
      mFileSize(0),
      mPosition(0),
      mLent(0) {}

CellStream::~CellStream() {
    if (!is_open()) return;
    unmap();
    ::close(mFd);
}

void CellStream::open(const char* name, bool truncate) {
    openWith(name, O_RDWR | (truncate ? O_CREAT | O_TRUNC : 0));
}

void CellStream::openForReading(const char* name) { openWith(name, O_RDONLY); }

void CellStream::openWith(const char* name, int flags) {
    struct stat status;
    // Looked at before opening: opening a device or a FIFO may block or act.
    if (is_open() || name == nullptr || (::stat(name, &status) == 0 && !S_ISREG(status.st_mode))) {
        addState(std::ios_base::failbit);
        return;
    }
    int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        addState(std::ios_base::failbit);
        return;
    }
    adopt(fd);
}

void CellStream::adopt(int fd) {
    struct stat status;
    int access = ::fcntl(fd, F_GETFL);
    if (is_open() || access < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        addState(std::ios_base::failbit);
        return;
    }
    mFd = fd;
    mReadOnly = (access & O_ACCMODE) == O_RDONLY;
    mFileSize = static_cast<std::uint64_t>(status.st_size);
    mPosition = 0;
    mapUpTo(mFileSize);
    updateMapped();
    assertInvariants();
}

void CellStream::close() {
    if (!is_open()) {
        addState(std::ios_base::failbit);
        return;
    }
    unmap();
    bool closed = ::close(mFd) == 0;
    mFd = -1;
    mReadOnly = false;
    mFileSize = 0;
    updateMapped();
    if (!closed) addState(std::ios_base::failbit);
    assertInvariants();
}

void CellStream::mapAhead(std::uint64_t bytes) {
    if (is_open()) mapUpTo(bytes);
    updateMapped();
    assertInvariants();
}

bool CellStream::reserve(std::uint64_t size) {
    if (!is_open() || mReadOnly || size == 0 || size > kLargestPosition ||
        !allocate(mFd, 0, size)) {
        return false;
    }
    mFileSize = std::max(mFileSize, size);
    mapUpTo(mFileSize);
    updateMapped();
    assertInvariants();
    return true;
}

std::uint64_t CellStream::extendWithHole(std::uint64_t size) {
    if (state() != 0 || !is_open() || mReadOnly || size > kLargestPosition) {
        addState(std::ios_base::badbit);
        return 0;
    }
    if (!refreshSize()) return 0;
    std::uint64_t held = std::min(mFileSize, size);
    if (size > mFileSize) {
        if (::ftruncate(mFd, static_cast<off_t>(size)) != 0) {
            addState(std::ios_base::badbit);
            return 0;
        }
        mFileSize = size;
        mapUpTo(size);
        updateMapped();
    }
    assertInvariants();
    return held;
}

bool CellStream::zeroInPlace(std::uint64_t position, std::uint64_t count) {
    if (state() != 0 || !is_open() || mReadOnly) return false;
    // Zeroing keeps the blocks (a later store cannot find the disk full);
    // punching frees them.
    for (int mode : {FALLOC_FL_ZERO_RANGE, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE}) {
        int result;
        do {
            result =
                ::fallocate(mFd, mode, static_cast<off_t>(position), static_cast<off_t>(count));
        } while (result != 0 && errno == EINTR);
        if (result == 0) return true;
    }
    return false;
}

bool CellStream::refreshSize() {
    struct stat status;
    if (::fstat(mFd, &status) != 0) {
        addState(std::ios_base::badbit);
        return false;
    }
    mFileSize = static_cast<std::uint64_t>(status.st_size);
    mapUpTo(mFileSize);
    updateMapped();
    assertInvariants();
    return true;
}

bool CellStream::mapUpTo(std::uint64_t end) {
    if (end <= mMapLength) return true;
    if (mDamaged.load(std::memory_order_relaxed)) return false;  // clear() maps it afresh
    std::uint64_t page = pageSize();
    std::uint64_t length = std::max({end, 2 * mMapLength, kSmallestMapping});
    length = (length + page - 1) / page * page;
    if (length > PTRDIFF_MAX) return false;  // more than an address space holds
    // A lent mapping grows in place or not at all: bytes past it then go
    // through pread and pwrite.
    void* grown = mMap == nullptr
                      ? ::mmap(nullptr, length, protection(), MAP_SHARED, mFd, 0)
                      : ::mremap(mMap, mMapLength, length, mLent > 0 ? 0 : MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    char* bytes = static_cast<char*>(grown);
    if (mMap == nullptr) {
        mFaultSlot = MappingFaults::watch(this, bytes, length);
        if (mFaultSlot < 0) {
            ::munmap(grown, length);
            return false;
        }
    } else {
        MappingFaults::move(mFaultSlot, bytes, length);
    }
    mMap = bytes;
    mMapLength = length;
    return true;
}

int CellStream::protection() const { return mReadOnly ? PROT_READ : PROT_READ | PROT_WRITE; }

void CellStream::unmap() {
    if (mMap != nullptr) {
        MappingFaults::forget(mFaultSlot);
        ::munmap(mMap, mMapLength);
    }
    mMap = nullptr;
    mMapLength = 0;
    mFaultSlot = -1;
    mDamaged.store(false, std::memory_order_relaxed);
    updateMapped();
    assertInvariants();
}

void CellStream::repairMapping() {
    if (mLent > 0) {
        // The file's pages over the zero pages, at the addresses lent out.
        void* fresh = ::mmap(mMap, mMapLength, protection(), MAP_SHARED | MAP_FIXED, mFd, 0);
        if (fresh == MAP_FAILED) return;  // still damaged: the stream stays bad
        mDamaged.store(false, std::memory_order_relaxed);
        refreshSize();
        assertInvariants();
        return;
    }
    std::uint64_t length = mMapLength;
    unmap();
    if (!is_open()) return;
    refreshSize();
    mapUpTo(length);
    updateMapped();
    assertInvariants();
}

void CellStream::seekSlowly(std::uint64_t position) {
    unsigned flags = state() & ~unsigned{std::ios_base::eofbit};
    if (flags == 0 && is_open() && position <= kLargestPosition)
        mPosition = position;
    else
        flags |= std::ios_base::failbit;
    setState(flags);
    assertInvariants();
}

std::size_t CellStream::readSlowly(void* destination, std::size_t count) {
    if (state() != 0) {
        addState(std::ios_base::failbit);
        return 0;
    }
    char* out = static_cast<char*>(destination);
    std::size_t delivered = 0;
    if (is_open()) {
        // The file may have grown since this stream last looked.
        if (count > mFileSize || mPosition > mFileSize - count) refreshSize();
        std::uint64_t available =
            mPosition < mFileSize ? std::min<std::uint64_t>(count, mFileSize - mPosition) : 0;
        if (mPosition < mMapped) {
            delivered = static_cast<std::size_t>(std::min(available, mMapped - mPosition));
            std::memcpy(out, mMap + mPosition, delivered);
        }
        std::size_t rest = 0;
        if (delivered < available &&
            !readFully(mFd, out + delivered, static_cast<std::size_t>(available) - delivered,
                       mPosition + delivered, &rest)) {
            addState(std::ios_base::badbit);
        }
        delivered += rest;
        mPosition += delivered;
    }
    if (delivered < count) addState(std::ios_base::eofbit | std::ios_base::failbit);
    assertInvariants();
    return delivered;
}

void CellStream::writeSlowly(const void* source, std::size_t count) {
    if (state() != 0) {
        addState(std::ios_base::failbit);
        return;
    }
    if (!is_open() || mReadOnly || count > kLargestPosition - mPosition) {
        addState(std::ios_base::badbit);
        return;
    }
    if (count == 0) return;
    std::uint64_t end = mPosition + count;
    // Inside the file as last known, into its last mapped page (or the quick
    // way would have taken it): the file may have been cut meanwhile, and a
    // store past the new end would be kept by no file. It fails as a store
    // into a page the file lost does.
    if (end <= mFileSize && mPosition < mMapped && (!refreshSize() || end > mFileSize)) {
        addState(std::ios_base::badbit);
        return;
    }
    if (end > mFileSize) {
        // Reserve before the store, so a full disk or a size limit fails here.
        if (!allocate(mFd, mPosition, count)) {
            addState(std::ios_base::badbit);
            return;
        }
        mFileSize = end;
        mapUpTo(end);
        updateMapped();
    }
    const char* in = static_cast<const char*>(source);
    std::size_t copied = 0;
    if (mPosition < mMapped) {
        copied = static_cast<std::size_t>(std::min<std::uint64_t>(count, mMapped - mPosition));
        std::memcpy(mMap + mPosition, in, copied);
    }
    if (copied < count && !writeFully(mFd, in + copied, count - copied, mPosition + copied)) {
        addState(std::ios_base::badbit);
        return;
    }
    mPosition = end;
    assertInvariants();
}

char* CellStream::lend(std::uint64_t count) {
    if (state() != 0 || !is_open() || count == 0) return nullptr;
    if (count > mMapped) refreshSize();
    if (count > mMapped) return nullptr;
    ++mLent;
    return mMap;
}

bool CellStream::invariantsHold() const {
    bool mapped = mMap != nullptr;
    bool good = state() == 0;
    return mapped == (mMapLength != 0) && mapped == (mFaultSlot >= 0) &&
           (is_open() || (!mapped && mFileSize == 0 && !mReadOnly)) &&
           mMapped == std::min(mFileSize, mMapLength) && mMapLength % pageSize() == 0 &&
           mQuickEnd.load() == (good ? mMapped : 0) &&
           mQuickWriteEnd.load() == (good && !mReadOnly ? lastPageStart(mMapped) : 0) && mLent >= 0;
}

void CellStream::assertInvariants() const { assert(invariantsHold()); }

std::uint64_t CellStream::lastPageStart(std::uint64_t size) {
    return size == 0 ? 0 : (size - 1) / pageSize() * pageSize();
}

void CellStream::pageLost() noexcept {
    mDamaged.store(true, std::memory_order_relaxed);
    addState(std::ios_base::badbit);
}

bool CellStream::filePagesLost() const noexcept {
    struct stat status;
    return ::fstat(mFd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < mMapped;
}

const char* CellStream::view(std::uint64_t position, std::size_t count) {
    if (state() != 0 || !is_open()) return nullptr;
    auto inside = [&] { return position <= mMapped && count <= mMapped - position; };
    if (!inside()) refreshSize();
    return inside() && mMap != nullptr ? mMap + position : nullptr;
}

char* CellStream::writableView(std::uint64_t position, std::size_t count) {
    if (state() != 0 || !is_open() || mReadOnly || count == 0 || position > kLargestPosition ||
        count > kLargestPosition - position) {
        return nullptr;
    }
    std::uint64_t end = position + count;
    // Mapped before the file grows, so a mapping that cannot reach the range
    // leaves the file as it was. A range already mapped and in the file
    // changes nothing: walks of parts of one box call this at once.
    if (end > mMapLength) {
        bool mapped = mapUpTo(end);
        updateMapped();
        if (!mapped) return nullptr;
    }
    if (end > mFileSize) {
        std::uint64_t from = std::max(position, mFileSize);
        if (!allocate(mFd, from, end - from)) return nullptr;
        mFileSize = end;
        updateMapped();
    }
    assertInvariants();
    return mMap + position;
}

void CellStream::confirmStores(std::uint64_t position, std::size_t count) {
    if (state() != 0) return;
    // A cut below the stores' last page faulted already; one inside it did not.
    // Only a look while the file holds them: the parts of a box written on
    // several threads confirm their stores at once.
    struct stat status;
    if (::fstat(mFd, &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) >= position + count)
        return;
    refreshSize();
    addState(std::ios_base::badbit);
    assertInvariants();
}
