#ifndef TESTS_VORLACORE_CUBETESTSUPPORT_H
#define TESTS_VORLACORE_CUBETESTSUPPORT_H

// Helpers shared by the cube tests: the positions of a box in box order; a
// scratch directory for cell files that is removed again, since cubes never
// delete their files; the cells of a file written and read as raw bytes; and a
// limit on the size of files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mathutil.h"

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cubetestXXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        mPath = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(mPath)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::string mPath;
};

// The positions of the box [lower, upper) in box order.
inline std::vector<std::vector<int>> boxOrder(const std::vector<int>& lower,
                                              const std::vector<int>& upper) {
    std::vector<std::vector<int>> positions;
    std::vector<int> position(lower);
    do {
        positions.push_back(position);
    } while (MathUtil::increment(position, lower, upper, 0));
    return positions;
}

// Replaces the file by these cells in dense order, as raw native bytes.
template <typename T>
void writeCells(const std::string& path, const std::vector<T>& cells) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(cells.data()),
              static_cast<std::streamsize>(cells.size() * sizeof(T)));
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

// The cells of a cell file as stored, in file order.
template <typename T = short>
std::vector<T> rawCells(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> cells(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(cells.size() * sizeof(T)),
              reinterpret_cast<char*>(cells.data()));
    EXPECT_EQ(bytes.size() % sizeof(T), 0u) << path;
    return cells;
}

// A file-size limit for the scope, with SIGXFSZ ignored meanwhile, so that a
// write past the limit fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &mOld);
        mOldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = mOld;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &mOld);
        ::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mOld;
    sighandler_t mOldHandler;
};

#endif
