#ifndef VORLACORE_CELLSTREAM_H
#define VORLACORE_CELLSTREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>

#include "mappingfaults.h"

// A binary read/write (or read-only) stream on one regular file with the state rules of
// std::fstream (fail, bad and eof flags, is_open, failed positioning when no
// file is open, short reads at the end of the file, writes that extend it),
// whose reads and writes are copies to and from a shared mapping of the file.
//
// Why a mapping
//   Every byte written is in the operating system's copy of the file when the
//   write returns: other streams, other processes and a process that dies at
//   once all see it, and nothing is ever written back later, so no byte the
//   caller did not write can be. Reads see the file as it is now.
//
// Invariants
//   mFileSize is the file's size as this stream knows it: its own extensions
//   and the size last read from the file. mMapped is min(mFileSize,
//   mMapLength): the bytes that are read by copying as long as the stream is
//   good (mQuickEnd), and written by copying below the start of their last
//   page as long as it is also writable (mQuickWriteEnd). No byte at or past
//   mFileSize is touched through the mapping, since pages past the end of a
//   file fault. A read-only stream's mapping cannot be written.
//
// What a mapping cannot see
//   A file cut short by someone else inside a page: the bytes of that page past
//   the new end still read as zeros and stores to them are kept by no file,
//   since only whole lost pages fault. So a write copied into the mapping also
//   loads a byte of its last page (at mQuickWriteEnd): a cut below that page
//   took it, and the load faults. A write into that page itself asks the file
//   for its size first and fails, as a store into a lost page does, when the
//   file no longer holds it. Stores through writableView are confirmed by
//   asking the size after them (confirmStores). Reads of such bytes still
//   deliver zeros.
//   On a full tmpfs, reading a hole of a sparse file faults too (the page needs
//   memory), so such a read fails instead of delivering zeros.
//
// When the file changes under the stream
//   A read past mFileSize asks the file for its size before it is declared
//   short. A write past it first extends the file and reserves the blocks of
//   the written bytes (fallocate), so a full file system or a file-size limit
//   fails that write instead of faulting later. A page that faults anyway (the
//   file was shrunk by someone else, or a hole found no space) is replaced by a
//   zero page, and the stream turns bad; clear() maps the file afresh.
//
// When it falls back
//   Bytes beyond the mapping (a mapping that could not be made or grown) are
//   read and written with pread and pwrite. Files that are not regular files
//   (FIFOs, devices) are refused at open.
class CellStream : private MappingOwner {
public:
    CellStream();
    ~CellStream();
    CellStream(const CellStream&) = delete;
    CellStream& operator=(const CellStream&) = delete;

    // Opens for reading and writing; without truncate the file must exist.
    void open(const char* name, bool truncate);
    // Opens an existing file for reading only: every write fails (sets bad)
    // and changes no byte of it.
    void openForReading(const char* name);
    // Takes over a descriptor already open for reading and writing, or for
    // reading only (then as openForReading).
    void adopt(int fd);
    void close();
    // Writes are in the file as soon as they return: nothing is left to write
    // out. Kept so that callers say where their cells must be in the file.
    void flush() {}

    // Maps the first bytes of the file ahead (a cube's whole extent), so that no
    // access inside them needs a larger mapping later. Best effort: a mapping
    // that cannot be made leaves the stream as it was.
    void mapAhead(std::uint64_t bytes);
    // Makes the file at least size bytes long and reserves the blocks of its
    // first size bytes, changing no byte it holds: for callers about to write
    // all of them. False when the file cannot take them; the flags stay as
    // they are, and the writes themselves then report the failure.
    bool reserve(std::uint64_t size);
    // Extends a file shorter than size to size with a hole, which reads as
    // zeros and takes no space until written; returns how many of the first
    // size bytes the file held before. A failure sets bad.
    std::uint64_t extendWithHole(std::uint64_t size);
    // Makes the count bytes at position, which the file holds, zeros without
    // writing them (the file system zeroes or frees their blocks); false, and
    // nothing done, where it cannot.
    bool zeroInPlace(std::uint64_t position, std::uint64_t count);

    bool is_open() const { return mFd >= 0; }
    bool isReadOnly() const { return mReadOnly; }
    bool fail() const { return (state() & (std::ios_base::failbit | std::ios_base::badbit)) != 0; }
    bool bad() const { return (state() & std::ios_base::badbit) != 0; }
    bool eof() const { return (state() & std::ios_base::eofbit) != 0; }
    void clear() {
        if (mDamaged.load(std::memory_order_relaxed)) repairMapping();
        // A lent mapping that could not be repaired keeps its zero pages.
        setState(mDamaged.load(std::memory_order_relaxed) ? std::ios_base::badbit
                                                          : std::ios_base::goodbit);
        assertInvariants();
    }

    // Reading and writing share one position, as in a file buffer.
    void seek(std::uint64_t position) {
        // Only loads on the quick way: a store of the flags per call would chain
        // every access to the one before it.
        if (state() == 0 && is_open() && position <= kLargestPosition) {
            mPosition = position;
            return;
        }
        seekSlowly(position);
    }

    // Returns the number of bytes delivered; fewer than count sets eof and fail.
    std::size_t read(void* destination, std::size_t count) {
        if (!tryReadAt(mPosition, destination, count)) return readSlowly(destination, count);
        mPosition += count;
        return count;
    }

    // A write that cannot be completed sets bad.
    void write(const void* source, std::size_t count) {
        if (!tryWriteAt(mPosition, source, count)) return writeSlowly(source, count);
        mPosition += count;
    }

    // A read or write of the count bytes at position, done only when the stream
    // is good and the bytes can be copied straight from or to the mapping; false
    // (and nothing done) otherwise. One test for a cell access that would pass
    // every check. position is at most kLargestPosition, as every position a
    // seek accepts. The stream's position stays where it was, as after pread
    // and pwrite: a store of it per cell would cost a random get more than its
    // use, since every access seeks first.
    bool tryReadAt(std::uint64_t position, void* destination, std::size_t count) {
        if (!quick(position, count)) return false;
        std::memcpy(destination, mMap + position, count);
        return true;
    }
    // tryReadAt of one cell that is loaded even when the caller drops it, so
    // that a fault in it reaches the check after it.
    template <typename T>
    bool tryReadCell(std::uint64_t position, T& cell) {
        if (!tryReadAt(position, &cell, sizeof(T))) return false;
        asm("" : : "rx"(cell));
        return true;
    }
    bool tryWriteAt(std::uint64_t position, const void* source, std::size_t count) {
        std::uint64_t end = mQuickWriteEnd.load(std::memory_order_relaxed);
        if (count - 1 >= kLargestPosition || position + count > end) return false;
        std::memcpy(mMap + position, source, count);
        // The file's last mapped page: lost, and the load faults, when the file
        // was cut below it (see "What a mapping cannot see").
        asm("" : : "r"(*static_cast<volatile const char*>(mMap + end)));
        return true;
    }

    // The count bytes at position inside the mapping, without a copy, when all of
    // them lie inside the file (its size is asked again before saying no) and the
    // stream is good; null otherwise (use read then). The pointer stays valid
    // until the next call on the stream other than seek, fail, bad, eof and
    // is_open (a growing mapping may move; one made by mapAhead over a cube's
    // extent never grows for cells inside it). A fault while reading through it
    // (the file shrank meanwhile) turns the stream bad and reads zeros: test
    // fail() after using the bytes.
    const char* view(std::uint64_t position, std::size_t count);
    // The same for writing the count bytes at position through the mapping. A
    // range reaching past the end of the file first extends the file over it
    // and reserves the blocks of its part past the old end, as a write there
    // would (bytes between the old end and position read as zeros); no byte is
    // written. Null, with the flags as they were, when the stream is not good,
    // the mapping cannot reach the range or the file cannot take it (use write
    // then). Stores through it are in the file at once; confirm them, then test
    // fail().
    char* writableView(std::uint64_t position, std::size_t count);
    // After stores through writableView into the count bytes at position: turns
    // the stream bad when the file no longer holds all of them (it was cut
    // short meanwhile), so that a check of fail() reports them lost.
    void confirmStores(std::uint64_t position, std::size_t count);

    // The mapping of the first count bytes for callers that keep the pointer
    // past this call (a buffer view), counted until as many giveBack calls:
    // null unless the stream is good, the file holds all of them and one
    // mapping covers them. While lent, the mapping stays where it is: it grows
    // only in place, and a damaged one is mapped afresh over the same
    // addresses, so the pointer never dangles while the stream is open.
    char* lend(std::uint64_t count);
    // One atomic decrement: callers need no lock of the stream's owner.
    void giveBack() { mLent.fetch_sub(1, std::memory_order_relaxed); }

    // Whether the invariants above hold; for tests and assert() only.
    bool invariantsHold() const;

    // The largest position a seek accepts (the largest file offset).
    static constexpr std::uint64_t kLargestPosition = INT64_MAX;

private:
    // Whether the count bytes at position are read by copying, for a position
    // of at most kLargestPosition. mQuickEnd is at most that too, so
    // the sum cannot wrap: one comparison where count is known. An empty
    // transfer takes the slow way, so mMap is never null here.
    bool quick(std::uint64_t position, std::size_t count) const {
        std::uint64_t end = mQuickEnd.load(std::memory_order_relaxed);
        return count - 1 < kLargestPosition && position + count <= end;
    }
    // The flags live in an atomic so that the fault handler may set bad while a
    // copy runs; relaxed loads and stores cost what plain ones do. The fence (a
    // compiler barrier, no instruction) keeps every access to the mapping
    // written before a test of the flags ahead of it, so that the test sees a
    // fault in it: otherwise the compiler may move a cell's load past the check
    // after the copy.
    unsigned state() const {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return mState.load(std::memory_order_relaxed);
    }
    void setState(unsigned flags) {
        mState.store(flags, std::memory_order_relaxed);
        mQuickEnd.store(flags == 0 ? mMapped : 0, std::memory_order_relaxed);
        mQuickWriteEnd.store(flags == 0 && !mReadOnly ? lastPageStart(mMapped) : 0,
                             std::memory_order_relaxed);
    }
    void addState(unsigned flags) { setState(state() | flags); }
    // The start of the page that holds the last of size bytes, 0 for none.
    static std::uint64_t lastPageStart(std::uint64_t size);

    // What the fault handler tells and asks (MappingOwner).
    void pageLost() noexcept override;
    bool filePagesLost() const noexcept override;
    // In debug builds, after every change of the state: the invariants hold.
    void assertInvariants() const;

    void seekSlowly(std::uint64_t position);
    std::size_t readSlowly(void* destination, std::size_t count);
    void writeSlowly(const void* source, std::size_t count);
    // Reads the file's size again; false (and bad) when the file cannot be asked.
    bool refreshSize();
    // Makes the mapping reach end bytes, growing it when needed; false when it
    // cannot (the bytes past it then go through pread and pwrite).
    bool mapUpTo(std::uint64_t end);
    void unmap();
    // The mapping's protection: a read-only stream's cannot be written.
    int protection() const;
    // Replaces a mapping with zero pages in it by a fresh one.
    void repairMapping();
    void updateMapped() {
        mMapped = mFileSize < mMapLength ? mFileSize : mMapLength;
        setState(state());
    }

    // Opens name with the flags, refusing what is not a regular file.
    void openWith(const char* name, int flags);

    int mFd;
    bool mReadOnly;
    int mFaultSlot;  // the mapping's slot with the fault handler, -1 without a mapping
    std::atomic<unsigned> mState;
    std::atomic<bool> mDamaged;  // a faulting page was replaced by a zero page
    char* mMap;                  // MAP_SHARED over [0, mMapLength) of the file, or null
    std::uint64_t mMapLength;
    std::uint64_t mMapped;
    // mMapped while the stream is good, else 0: the one bound the quick way tests.
    std::atomic<std::uint64_t> mQuickEnd;
    // The start of mMapped's last page while the stream is good and writable,
    // else 0: the one bound of the quick way of writes.
    std::atomic<std::uint64_t> mQuickWriteEnd;
    std::uint64_t mFileSize;
    std::uint64_t mPosition;
    std::atomic<int> mLent;  // pointers into the mapping held past a call (lend)
};

#endif
