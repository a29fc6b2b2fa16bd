#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cellstream.h"
#include "cubetestsupport.h"

namespace {

using Bytes = std::vector<char>;

// Bytes that differ from their neighbours and from zero, so a misplaced or
// missing byte shows.
Bytes pattern(std::size_t size) {
    // The values run from 1 to 251, starting 1, 8, 15, and repeat after 251 bytes because 7 and
    // 251 share no factor. A shorter pattern is a prefix of a longer one, which the test with 100
    // and then 9000 bytes relies on.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251 + 1);
    return bytes;
}

// A snapshot of the three states, so that one comparison covers them together. In a standard
// stream fail() is also true when bad() is, hence tests that expect bad check that flag by itself.
struct Flags {
    bool fail;
    bool bad;
    bool eof;
    bool operator==(const Flags& other) const {
        return fail == other.fail && bad == other.bad && eof == other.eof;
    }
};

// GoogleTest finds this operator by argument lookup and prints the three flags when a comparison
// fails, instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Flags& flags) {
    return out << "{fail " << flags.fail << ", bad " << flags.bad << ", eof " << flags.eof << "}";
}

// A template, so the same snapshot can be taken from CellStream and from std::fstream. The
// initialisers are positional and must stay in the order of the fields.
template <typename Stream>
Flags flagsOf(const Stream& stream) {
    return {stream.fail(), stream.bad(), stream.eof()};
}

const Flags kGood{false, false, false};
const Flags kFailed{true, false, false};
// A read that meets the end before its count is filled sets eof and fail together, as
// std::istream::read does.
const Flags kShortRead{true, false, true};

// GoogleTest builds a new fixture object for each test, so every test starts in an empty
// directory. Streams local to a test body are destroyed before the directory is removed.
class CellStreamTest : public testing::Test {
protected:
    std::string path(const char* name) const { return mDirectory.file(name); }

    ScratchDirectory mDirectory;
};

TEST_F(CellStreamTest, ClosedStreamFailsEveryAccessUntilCleared) {
    CellStream stream;
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(flagsOf(stream), kGood);

    // The flags tell the operations apart: seeking on a closed stream gives fail without bad,
    // while the write further down gives bad. Each call is followed by clear(), so the next check
    // sees the effect of its own call.
    stream.seek(0);
    EXPECT_EQ(flagsOf(stream), kFailed);
    stream.clear();
    EXPECT_EQ(flagsOf(stream), kGood);

    char cell[2];
    EXPECT_EQ(stream.read(cell, 2), 0u);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    stream.write(cell, 2);
    EXPECT_TRUE(stream.bad());
    stream.clear();
    // Closing a stream that is not open counts as a failure as well.
    stream.close();
    EXPECT_EQ(flagsOf(stream), kFailed);
}

TEST_F(CellStreamTest, OpenWithoutTruncateNeedsAnExistingFileAndKeepsIt) {
    CellStream stream;
    stream.open(path("missing").c_str(), false);
    EXPECT_FALSE(stream.is_open());
    EXPECT_TRUE(stream.fail());
    // The failed open must not leave a new file behind.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));

    writeCells(path("kept"), pattern(10));
    // The failed open above left the stream in the fail state, which would spoil the check for
    // good flags after this open.
    stream.clear();
    stream.open(path("kept").c_str(), false);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(flagsOf(stream), kGood);
    Bytes got(10);
    EXPECT_EQ(stream.read(got.data(), 10), 10u);
    EXPECT_EQ(got, pattern(10));

    // A second open while one file is open fails and leaves that file open.
    stream.open(path("kept").c_str(), true);
    EXPECT_TRUE(stream.is_open());
    EXPECT_TRUE(stream.fail());
    stream.clear();
    stream.close();
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_FALSE(stream.is_open());
    // The refused open asked for truncation, so this would find an empty file if the stream had
    // truncated before noticing that it was already in use.
    EXPECT_EQ(rawCells<char>(path("kept")), pattern(10));

    // The same stream object can be opened again after close, and this time the truncation takes
    // effect.
    stream.open(path("kept").c_str(), true);
    EXPECT_TRUE(stream.is_open());
    stream.close();
    EXPECT_EQ(std::filesystem::file_size(path("kept")), 0u);
}

TEST_F(CellStreamTest, ShortReadAtTheEndDeliversWhatIsThereAndSetsEofAndFail) {
    writeCells(path("cells"), pattern(5));
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    // With 5 bytes in the file and the position at 3, a request for 4 bytes can deliver just bytes
    // 3 and 4.
    stream.seek(3);
    char got[4] = {0, 0, 0, 0};
    EXPECT_EQ(stream.read(got, 4), 2u);
    EXPECT_EQ(flagsOf(stream), kShortRead);
    Bytes stored = pattern(5);
    EXPECT_EQ(Bytes(got, got + 2), Bytes(stored.begin() + 3, stored.end()));

    // The stream stays failed: positioning drops eof but keeps fail.
    stream.seek(0);
    EXPECT_EQ(flagsOf(stream), kFailed);
    EXPECT_EQ(stream.read(got, 1), 0u);
    // The order matters: seek does not lift fail, so without clear() first the read would again
    // deliver nothing.
    stream.clear();
    stream.seek(0);
    EXPECT_EQ(stream.read(got, 1), 1u);
    EXPECT_EQ(got[0], pattern(1)[0]);

    // Past the end, positioning works and the read delivers nothing.
    stream.seek(1000);
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_EQ(stream.read(got, 1), 0u);
    EXPECT_EQ(flagsOf(stream), kShortRead);
}

TEST_F(CellStreamTest, WritesExtendTheFileAndTheGapReadsAsZeros) {
    CellStream stream;
    stream.open(path("cells").c_str(), true);
    const char cell[2] = {'\x12', '\x34'};
    // The file is empty here, so the two bytes leave a gap of 100000 bytes before them and make
    // the size 100002.
    stream.seek(100000);
    stream.write(cell, 2);
    EXPECT_EQ(flagsOf(stream), kGood);

    // Through the same stream before anything is written out...
    char got[2];
    stream.seek(100000);
    EXPECT_EQ(stream.read(got, 2), 2u);
    EXPECT_EQ(Bytes(got, got + 2), Bytes(cell, cell + 2));
    stream.seek(50);
    EXPECT_EQ(stream.read(got, 2), 2u);
    EXPECT_EQ(Bytes(got, got + 2), Bytes(2, 0));
    // This position equals the size, the first one with no byte behind it.
    stream.seek(100002);
    EXPECT_EQ(stream.read(got, 1), 0u);
    EXPECT_EQ(flagsOf(stream), kShortRead);
    stream.clear();
    stream.close();

    // ...and in the file afterwards.
    Bytes expected(100002, 0);
    expected[100000] = cell[0];
    expected[100001] = cell[1];
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

TEST_F(CellStreamTest, WritesAreInTheFileWhenTheyReturn) {
    writeCells(path("cells"), pattern(64));
    // Both bytes differ from what the pattern holds at 10 and 11, and the second is zero, which
    // the pattern never contains, so a write that was lost or cut short shows.
    const char cell[2] = {'\x7f', '\x00'};
    Bytes expected = pattern(64);
    expected[10] = cell[0];
    expected[11] = cell[1];

    CellStream stream;
    stream.open(path("cells").c_str(), false);
    stream.seek(10);
    stream.write(cell, 2);
    // The file is read through a separate std::ifstream while the stream is still open, so bytes
    // held back in a buffer until close would be missed here.
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
    // Extending writes too, the gap reading as zeros.
    stream.seek(70);
    stream.write(cell, 2);
    // The file had 64 bytes and the write covers 70 and 71, so 64 to 69 are the gap and the new
    // size is 72.
    expected.resize(72, 0);
    expected[70] = cell[0];
    expected[71] = cell[1];
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
    EXPECT_EQ(flagsOf(stream), kGood);
    stream.close();
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

TEST_F(CellStreamTest, AdoptedDescriptorSeesTheFileAsItIs) {
    writeCells(path("cells"), pattern(300));
    int fd = ::open(path("cells").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    CellStream stream;
    stream.adopt(fd);
    ASSERT_TRUE(stream.is_open());
    Bytes got(300);
    stream.seek(0);
    EXPECT_EQ(stream.read(got.data(), 300), 300u);
    EXPECT_EQ(got, pattern(300));
    // There is no seek in between: the first read moved the position to 300, which is the end of
    // the file.
    EXPECT_EQ(stream.read(got.data(), 1), 0u);
    EXPECT_EQ(flagsOf(stream), kShortRead);
}

// Writes ever further past the end make the mapping grow (and move); every
// byte written before stays readable through it.
TEST_F(CellStreamTest, TheMappingGrowsWithTheFile) {
    CellStream stream;
    stream.open(path("cells").c_str(), true);
    // The last two positions are 3 MiB and 12 MiB, so most steps leave a large gap behind the
    // bytes written before.
    const std::vector<std::uint64_t> positions = {0, 5000, 3u << 20, 12u << 20};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Each position gets its own pair, (1, 11), (2, 12), (3, 13) and (4, 14), so bytes that
        // land at another position are recognised.
        const char cell[2] = {static_cast<char>(i + 1), static_cast<char>(i + 11)};
        stream.seek(positions[i]);
        stream.write(cell, 2);
        // Checked after each write, so a failure names the growth step that broke the stream's
        // state rather than a later read.
        ASSERT_TRUE(stream.invariantsHold());
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        char got[2];
        stream.seek(positions[i]);
        ASSERT_EQ(stream.read(got, 2), 2u);
        EXPECT_EQ(got[0], static_cast<char>(i + 1));
        EXPECT_EQ(got[1], static_cast<char>(i + 11));
    }
    EXPECT_EQ(flagsOf(stream), kGood);
    stream.close();
    Bytes stored = rawCells<char>(path("cells"));
    ASSERT_EQ(stored.size(), (12u << 20) + 2);
    // The third pair starts at 3 MiB with 3 and the fourth ends one byte past 12 MiB with 14. The
    // byte at 1 MiB was not written by any step and lies in a gap.
    EXPECT_EQ(stored[3u << 20], 3);
    EXPECT_EQ(stored[(12u << 20) + 1], 14);
    EXPECT_EQ(stored[1u << 20], 0);
}

// Walks the whole of a file larger than the smallest mapping in both
// directions, reading and writing, and reads back what it wrote.
TEST_F(CellStreamTest, AccessesAcrossTheWholeFileInBothDirections) {
    const std::size_t size = 1 << 20;
    Bytes model = pattern(size);
    writeCells(path("cells"), model);
    CellStream stream;
    stream.open(path("cells").c_str(), false);

    std::vector<std::uint64_t> positions;
    // A forward walk with a stride of 28651 bytes, which is no multiple of a page, so the accesses
    // fall at varying offsets within pages.
    for (std::uint64_t p = 0; p + 8 <= size; p += 4093 * 7) positions.push_back(p);
    // The walk back uses a stride of 20465. The position is unsigned, and the loop condition keeps
    // the subtraction from wrapping below zero.
    for (std::uint64_t p = size - 8; p >= 4093 * 5; p -= 4093 * 5) positions.push_back(p);
    // Reads that straddle two pages.
    for (std::uint64_t p = 65530; p + 8 <= size; p += 65536) positions.push_back(p);

    char value = 1;
    for (std::uint64_t p : positions) {
        char got[8];
        stream.seek(p);
        ASSERT_EQ(stream.read(got, 8), 8u) << "at " << p;
        ASSERT_EQ(Bytes(got, got + 8), Bytes(model.begin() + p, model.begin() + p + 8))
            << "at " << p;
        // The write covers bytes 3 to 5 of the 8 just read, so the second pass also notices damage
        // to the neighbours on either side.
        const char written[3] = {value, static_cast<char>(value + 1), static_cast<char>(value + 2)};
        stream.seek(p + 3);
        stream.write(written, 3);
        // The ranges of the three walks may overlap, so the model has to follow every write; later
        // reads are compared with its current state, not with the first pattern.
        std::copy(written, written + 3, model.begin() + p + 3);
        value = static_cast<char>(value + 3);
    }
    for (std::uint64_t p : positions) {
        char got[8];
        stream.seek(p);
        ASSERT_EQ(stream.read(got, 8), 8u);
        ASSERT_EQ(Bytes(got, got + 8), Bytes(model.begin() + p, model.begin() + p + 8))
            << "second pass at " << p;
    }
    EXPECT_EQ(flagsOf(stream), kGood);
    stream.close();
    EXPECT_EQ(rawCells<char>(path("cells")), model);
}

// The same random seeks, reads and writes through CellStream and through
// std::fstream on two copies of one file: same bytes, same counts, same flags.
class CellStreamAgainstFstream : public CellStreamTest,
                                 public testing::WithParamInterface<unsigned> {};

TEST_P(CellStreamAgainstFstream, SameBytesCountsAndFlagsOnARandomSequence) {
    const std::size_t initialSize = 300000;
    writeCells(path("ours"), pattern(initialSize));
    writeCells(path("theirs"), pattern(initialSize));
    CellStream ours;
    ours.open(path("ours").c_str(), false);
    std::fstream theirs(path("theirs"), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(theirs.is_open());

    // The seed is the test parameter, so a failing sequence can be run again unchanged.
    std::mt19937_64 random(GetParam());
    std::uniform_int_distribution<int> percent(0, 99);
    auto anySize = [&]() -> std::size_t {
        int kind = percent(random);
        if (kind < 70) return 1 + random() % 8;     // cells
        if (kind < 90) return 1 + random() % 5000;  // inside a page or two
        return 20000 + random() % 80000;            // many pages
    };
    // Positions go up to 449999 while the file starts with 300000 bytes, so at first about a third
    // of the uniform ones lie past the end.
    std::uint64_t reach = initialSize + 150000;
    for (int step = 0; step < 4000; ++step) {
        std::uint64_t position = random() % reach;
        // Draws a position among the last 64 below reach, 449936 to 449999, so that reads and
        // writes keep meeting around one place near or past the end.
        if (percent(random) < 30 && position > 0) position = reach - 1 - random() % 64;
        std::size_t count = anySize();
        bool reading = percent(random) < 55;

        ours.seek(position);
        // A std::fstream keeps one joint position for reading and writing, so seekg also places
        // the write below.
        theirs.seekg(static_cast<std::streamoff>(position));
        ASSERT_EQ(flagsOf(ours), flagsOf(theirs)) << "seek, step " << step;
        if (reading) {
            // Both buffers start as zeros and are compared in full, so bytes stored beyond the
            // delivered count of a short read would show as a difference.
            Bytes gotOurs(count, 0);
            Bytes gotTheirs(count, 0);
            std::size_t delivered = ours.read(gotOurs.data(), count);
            theirs.read(gotTheirs.data(), static_cast<std::streamsize>(count));
            ASSERT_EQ(delivered, static_cast<std::size_t>(theirs.gcount()))
                << "read of " << count << " at " << position << ", step " << step;
            ASSERT_EQ(gotOurs, gotTheirs) << "read at " << position << ", step " << step;
        } else {
            Bytes data(count);
            for (char& byte : data) byte = static_cast<char>(random());
            ours.write(data.data(), count);
            theirs.write(data.data(), static_cast<std::streamsize>(count));
        }
        ASSERT_EQ(flagsOf(ours), flagsOf(theirs)) << (reading ? "read" : "write") << " of " << count
                                                  << " at " << position << ", step " << step;
        ASSERT_TRUE(ours.invariantsHold()) << "step " << step;
        // Mostly recover, sometimes carry the failed state into the next step.
        if (percent(random) < 80) {
            ours.clear();
            theirs.clear();
        }
    }
    // The last step may have left a failed state; clearing it makes the following flag check speak
    // for close alone.
    ours.clear();
    ours.close();
    EXPECT_EQ(flagsOf(ours), kGood);
    // std::fstream buffers its writes, so its file is complete for the comparison once it has been
    // closed.
    theirs.close();
    EXPECT_EQ(rawCells<char>(path("ours")), rawCells<char>(path("theirs")));
}

INSTANTIATE_TEST_SUITE_P(Seeds, CellStreamAgainstFstream,
                         testing::Values(20240611u, 7u, 99u, 12345u));

// ---------------------------------------------------------------------------
// Other writers of the file, and files that change under the stream.

TEST_F(CellStreamTest, TwoStreamsOnOneFileSeeEachOtherAndWriteBackNothingStale) {
    writeCells(path("cells"), Bytes(32, 0));
    CellStream a;
    CellStream b;
    a.open(path("cells").c_str(), false);
    b.open(path("cells").c_str(), false);
    char got[2];
    // Reading near cell 10 first gives the stream a chance to hold old content of that region
    // before b changes it.
    a.seek(6);
    a.read(got, 2);
    const char seven[2] = {7, 0};
    b.seek(10);
    b.write(seven, 2);
    b.close();
    a.seek(10);
    ASSERT_EQ(a.read(got, 2), 2u);
    EXPECT_EQ(Bytes(got, got + 2), Bytes(seven, seven + 2));
    const char one[2] = {1, 0};
    // These writes lie on both sides of the bytes b stored. If a wrote back a whole older block
    // instead of its own two bytes, the 7 at 10 would be lost.
    a.seek(0);
    a.write(one, 2);
    a.seek(20);
    a.write(one, 2);
    a.close();
    Bytes expected(32, 0);
    expected[0] = expected[20] = 1;
    expected[10] = 7;
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

// Stores through a writable view are in the file at once; a range past the end
// extends the file over it first, the gap reading as zeros and no byte the
// caller did not store being written; a stream that is not good gives none.
TEST_F(CellStreamTest, AWritableViewGrowsTheFileOverItsRange) {
    const Bytes cells = pattern(100);
    writeCells(path("cells"), cells);
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    char* inside = stream.writableView(40, 10);
    ASSERT_NE(inside, nullptr);
    std::memset(inside, 7, 10);
    // The file has 100 bytes, so a view of 300 to 307 has to make it 308 bytes long before the
    // pointer can be used.
    char* past = stream.writableView(300, 8);
    ASSERT_NE(past, nullptr);
    EXPECT_EQ(rawCells<char>(path("cells")).size(), 308u);  // grown before any store
    std::memset(past, 9, 8);
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_TRUE(stream.invariantsHold());
    Bytes expected = cells;
    std::fill(expected.begin() + 40, expected.begin() + 50, 7);
    // Two steps with different fill values: zeros for the gap up to 300, then nines for the 8
    // bytes stored through the view.
    expected.resize(300, 0);
    expected.resize(308, 9);
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
    // Read back through the stream too: it knows the new end.
    Bytes got(8);
    stream.seek(300);
    ASSERT_EQ(stream.read(got.data(), 8), 8u);
    EXPECT_EQ(got, Bytes(8, 9));

    stream.seek(400);
    stream.read(got.data(), 1);  // past the end: failed
    EXPECT_EQ(stream.writableView(0, 4), nullptr);
    // The refused view leaves the flags as the short read set them.
    EXPECT_EQ(flagsOf(stream), kShortRead);
    stream.close();
    EXPECT_EQ(stream.writableView(0, 4), nullptr);
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

TEST_F(CellStreamTest, AReadPastTheKnownEndAsksTheFileAgain) {
    writeCells(path("cells"), pattern(100));
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    // Another writer makes the file longer after the stream has looked.
    const Bytes longer = pattern(9000);
    // writeCells truncates and rewrites the same file instead of putting a new one under the name,
    // so the open stream still refers to it.
    writeCells(path("cells"), longer);
    Bytes got(8900);
    stream.seek(100);
    ASSERT_EQ(stream.read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, Bytes(longer.begin() + 100, longer.end()));
    // Bytes 8990 to 8999 end exactly at the end of the file. The next view would need bytes up to
    // 9004, so it yields null, and unlike a short read it sets no flag.
    const char* bytes = stream.view(8990, 10);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + 10), Bytes(longer.end() - 10, longer.end()));
    EXPECT_EQ(stream.view(8995, 10), nullptr);
    EXPECT_EQ(flagsOf(stream), kGood);
}

// Another process cuts the file short, twice: the lost pages fault on a read and
// on a write, the stream turns bad instead of the process dying, and after
// clear() it sees the shorter file with the remaining pages intact.
TEST_F(CellStreamTest, AFileShrunkUnderTheStreamTurnsItBadAndKeepsTheRest) {
    // Sizes are counted in whole pages because a mapped access faults when its page lies entirely
    // past the end of the file; in a page that is cut in the middle the rest reads as zeros.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const Bytes cells = pattern(4 * page);
    writeCells(path("cells"), cells);
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    const char cell[2] = {5, 6};
    char got[4];

    ASSERT_EQ(::truncate(path("cells").c_str(), static_cast<off_t>(3 * page)), 0);
    stream.seek(3 * page + 8);
    stream.read(got, 4);
    EXPECT_TRUE(stream.bad());
    stream.clear();
    ASSERT_EQ(::truncate(path("cells").c_str(), static_cast<off_t>(page)), 0);
    stream.seek(page + 8);
    stream.write(cell, 2);
    EXPECT_TRUE(stream.bad());
    stream.clear();

    EXPECT_TRUE(stream.invariantsHold());
    // The stream now knows the shorter length, so this position is simply past the end and gives
    // an ordinary short read.
    stream.seek(2 * page + 8);
    EXPECT_EQ(stream.read(got, 4), 0u);
    EXPECT_EQ(flagsOf(stream), kShortRead);
    stream.clear();
    Bytes kept(page);
    stream.seek(0);
    ASSERT_EQ(stream.read(kept.data(), page), page);
    EXPECT_EQ(kept, Bytes(cells.begin(), cells.begin() + page));
    // Writing the lost cells extends the file again, the gap reading as zeros.
    stream.seek(page + 8);
    stream.write(cell, 2);
    EXPECT_EQ(flagsOf(stream), kGood);
    stream.close();
    Bytes expected = kept;
    expected.resize(page + 10, 0);
    expected[page + 8] = cell[0];
    expected[page + 9] = cell[1];
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

// A lent pointer is held past every call (a buffer view): neither a file that
// grows past the mapping nor the repair of a lost page may move what it points at.
TEST_F(CellStreamTest, ALentMappingStaysWhereItIsWhileTheFileChanges) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const Bytes cells = pattern(4 * page);
    writeCells(path("cells"), cells);
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    EXPECT_EQ(stream.lend(4 * page + 1), nullptr);  // the file does not hold them all
    char* lent = stream.lend(4 * page);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(Bytes(lent, lent + 4 * page), cells);

    // Grown far past the smallest mapping, by another writer and by the stream.
    ASSERT_EQ(::truncate(path("cells").c_str(), 16 << 20), 0);
    const char cell[2] = {5, 6};
    stream.seek(24u << 20);
    stream.write(cell, 2);
    char got[2];
    stream.seek(24u << 20);
    ASSERT_EQ(stream.read(got, 2), 2u);
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_TRUE(stream.invariantsHold());
    EXPECT_EQ(stream.lend(4 * page), lent);
    stream.giveBack();
    lent[8] = 42;  // still the file's bytes
    EXPECT_EQ(rawCells<char>(path("cells"))[8], 42);

    // A page lost under the pointer reads as zeros; once the file has it
    // again, clear maps it afresh at the same address.
    ASSERT_EQ(::truncate(path("cells").c_str(), static_cast<off_t>(2 * page)), 0);
    EXPECT_EQ(*static_cast<volatile char*>(lent + 3 * page), 0);
    EXPECT_TRUE(stream.bad());
    writeCells(path("cells"), cells);
    stream.clear();
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_EQ(Bytes(lent, lent + 4 * page), cells);
    EXPECT_EQ(stream.lend(4 * page), lent);
    stream.giveBack();
    stream.giveBack();
    EXPECT_TRUE(stream.invariantsHold());
}

// A write copied into a page that a cut left partly past the file's end is
// kept by no file: it fails, whether the cut lies below the file's last page
// (the write's load of that page faults) or inside it (the write asks the size
// first); the bytes the cut kept stay.
TEST_F(CellStreamTest, AWriteIntoAPageCutShortFails) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const char cell[2] = {5, 6};
    struct Case {
        std::size_t cut;
        std::size_t position;  // past the cut, in the same page
    };
    for (const Case& c : {Case{100, 200}, Case{3 * page + 100, 3 * page + 200}}) {
        SCOPED_TRACE(c.cut);
        const Bytes cells = pattern(4 * page);
        writeCells(path("cells"), cells);
        CellStream stream;
        stream.open(path("cells").c_str(), false);
        ASSERT_EQ(::truncate(path("cells").c_str(), static_cast<off_t>(c.cut)), 0);
        stream.seek(c.position);
        stream.write(cell, 2);
        EXPECT_TRUE(stream.bad());
        stream.close();
        EXPECT_EQ(rawCells<char>(path("cells")), Bytes(cells.begin(), cells.begin() + c.cut));
    }
}

// Stores through a writable view are confirmed against the file's size.
TEST_F(CellStreamTest, StoresThroughAViewIntoAPageCutShortAreReportedLost) {
    writeCells(path("cells"), pattern(8000));
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    char* bytes = stream.writableView(0, 8000);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(::truncate(path("cells").c_str(), 7000), 0);
    bytes[7500] = 1;
    stream.confirmStores(0, 8000);
    EXPECT_TRUE(stream.bad());
    stream.clear();
    bytes = stream.writableView(0, 6000);
    ASSERT_NE(bytes, nullptr);
    bytes[10] = 1;
    stream.confirmStores(0, 6000);
    EXPECT_EQ(flagsOf(stream), kGood);
    EXPECT_TRUE(stream.invariantsHold());
}

TEST_F(CellStreamTest, AStreamOpenForReadingReadsAndChangesNoByte) {
    const Bytes cells = pattern(5000);
    writeCells(path("cells"), cells);
    ASSERT_EQ(::chmod(path("cells").c_str(), 0444), 0);
    CellStream stream;
    stream.openForReading(path("cells").c_str());
    ASSERT_TRUE(stream.is_open());
    EXPECT_TRUE(stream.isReadOnly());
    Bytes got(5000);
    EXPECT_EQ(stream.read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, cells);
    ASSERT_NE(stream.view(0, 5000), nullptr);
    EXPECT_EQ(std::memcmp(stream.view(0, 5000), cells.data(), 5000), 0);
    EXPECT_EQ(stream.writableView(0, 10), nullptr);
    EXPECT_FALSE(stream.reserve(10000));
    const char cell[2] = {1, 2};
    for (std::uint64_t position : {0u, 4999u, 6000u}) {
        stream.seek(position);
        stream.write(cell, 2);
        EXPECT_TRUE(stream.bad());
        stream.clear();
    }
    EXPECT_FALSE(stream.zeroInPlace(0, 10));
    EXPECT_EQ(stream.extendWithHole(10000), 0u);
    EXPECT_TRUE(stream.bad());
    stream.clear();
    EXPECT_TRUE(stream.invariantsHold());
    stream.close();
    EXPECT_FALSE(stream.isReadOnly());
    EXPECT_EQ(rawCells<char>(path("cells")), cells);

    CellStream missing;
    missing.openForReading(path("missing").c_str());
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

// What fillWithZeroes asks of the stream: a hole over the bytes the file does
// not hold, the held ones zeroed in place, and the bytes past them as they were.
TEST_F(CellStreamTest, AHoleExtendsTheFileAndHeldBytesAreZeroedInPlace) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        std::size_t held;
        std::size_t size;
    };
    for (const Case& c : {Case{0, 16 << 20}, Case{3000, 16 << 20}, Case{3 * page + 5, 2 * page + 3},
                          Case{5000, 5000}}) {
        SCOPED_TRACE(std::to_string(c.held) + " " + std::to_string(c.size));
        const Bytes before = pattern(c.held);
        writeCells(path("cells"), before);
        CellStream stream;
        stream.open(path("cells").c_str(), false);
        std::uint64_t held = stream.extendWithHole(c.size);
        EXPECT_EQ(held, std::min(c.held, c.size));
        if (held > 0 && !stream.zeroInPlace(0, held)) GTEST_SKIP() << "no zeroing in place here";
        EXPECT_EQ(flagsOf(stream), kGood);
        EXPECT_TRUE(stream.invariantsHold());
        Bytes got(c.size);
        stream.seek(0);
        EXPECT_EQ(stream.read(got.data(), got.size()), got.size());
        EXPECT_EQ(got, Bytes(c.size, 0));
        stream.close();
        Bytes expected(std::max(c.held, c.size), 0);
        std::copy(before.begin() + static_cast<long>(std::min(c.held, c.size)), before.end(),
                  expected.begin() + static_cast<long>(std::min(c.held, c.size)));
        EXPECT_EQ(rawCells<char>(path("cells")), expected);
        struct stat status;
        ASSERT_EQ(::stat(path("cells").c_str(), &status), 0);
        EXPECT_LE(status.st_blocks * 512, 1 << 20);  // 16 MiB of zeros take no space
    }
}

// A handler installed after the streams' that puts theirs back and raises the
// signal again (as Python's faulthandler does): the lost page still only turns
// the stream bad.
TEST(CellStreamDeathTest, AFaultReRaisedByALaterHandlerStillTurnsTheStreamBad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScratchDirectory directory;
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            writeCells(directory.file("cells"), pattern(4 * page));
            CellStream stream;
            stream.open(directory.file("cells").c_str(), false);
            static struct sigaction streams;
            struct sigaction later = {};
            later.sa_handler = [](int signal) {
                ::sigaction(signal, &streams, nullptr);
                ::raise(signal);
            };
            later.sa_flags = SA_NODEFER;
            ::sigaction(SIGBUS, &later, &streams);
            ASSERT_EQ(::truncate(directory.file("cells").c_str(), static_cast<off_t>(page)), 0);
            char got[2];
            stream.seek(3 * page);
            stream.read(got, 2);
            ::_exit(stream.bad() ? 42 : 1);
        },
        testing::ExitedWithCode(42), "");
}

TEST_F(CellStreamTest, AWritePastAFileSizeLimitFailsAndChangesNothing) {
    writeCells(path("cells"), pattern(4000));
    CellStream stream;
    stream.open(path("cells").c_str(), false);
    // Declared after the stream, so the old limit is back before the stream and the directory are
    // destroyed.
    FileSizeLimit limit(4096);
    EXPECT_FALSE(stream.reserve(8192));
    const char cell[2] = {9, 9};
    stream.seek(5000);
    stream.write(cell, 2);
    EXPECT_TRUE(stream.bad());
    stream.clear();
    // The write ends at 4096, exactly the limit, and succeeds. One byte further on, the next one
    // would end at 4097 and is refused as a whole, so the file keeps 4096 bytes.
    stream.seek(4094);
    stream.write(cell, 2);
    EXPECT_EQ(flagsOf(stream), kGood);
    stream.seek(4095);
    stream.write(cell, 2);
    EXPECT_TRUE(stream.bad());
    Bytes expected = pattern(4000);
    expected.resize(4096, 0);
    expected[4094] = expected[4095] = 9;
    EXPECT_EQ(rawCells<char>(path("cells")), expected);
}

TEST_F(CellStreamTest, OnlyRegularFilesOpen) {
    // Nothing opens the other end of this FIFO, so an open that waited for a peer would hang the
    // test. The two devices do open without an error, which is why the kind of file itself has to
    // be checked.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    for (const std::string& name :
         {path("fifo"), std::string("/dev/zero"), std::string("/dev/null")}) {
        for (bool truncate : {false, true}) {
            SCOPED_TRACE(name + (truncate ? " truncated" : ""));
            CellStream stream;
            stream.open(name.c_str(), truncate);
            EXPECT_FALSE(stream.is_open());
            EXPECT_EQ(flagsOf(stream), kFailed);
        }
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    CellStream stream;
    // A descriptor handed over ready-made is held to the same rule as a name.
    stream.adopt(pipeEnds[0]);
    EXPECT_FALSE(stream.is_open());
    EXPECT_TRUE(stream.fail());
    ::close(pipeEnds[1]);
}

// A fault at an address no stream maps is not the streams' business: it goes to
// the handler the program had before. Run in a fresh process, so the streams'
// handler is installed after the program's own.
TEST(CellStreamDeathTest, FaultsElsewhereGoToTheEarlierHandler) {
    // This style runs the test binary again for the child process, so no stream from an earlier
    // test has installed a handler there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mapped file is empty, so its first page lies wholly past the end and reading it raises
    // SIGBUS outside the stream's own mapping. The program's handler then exits with 42; had the
    // fault been swallowed, the child would go on to exit with 0 and the test would fail.
    EXPECT_EXIT(
        {
            struct sigaction own = {};
            own.sa_handler = [](int) { ::_exit(42); };
            ::sigaction(SIGBUS, &own, nullptr);
            ScratchDirectory directory;
            writeCells(directory.file("cells"), pattern(100));
            writeCells(directory.file("empty"), Bytes());
            CellStream stream;
            stream.open(directory.file("cells").c_str(), false);
            char got[2];
            stream.read(got, 2);
            int fd = ::open(directory.file("empty").c_str(), O_RDONLY);
            auto* beyond =
                static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
            got[0] = beyond[0];
            ::_exit(0);
        },
        testing::ExitedWithCode(42), "");
}

}  // namespace
