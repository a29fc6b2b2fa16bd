#ifndef TESTS_VORLACORE_CUBETESTSUPPORT_H
#define TESTS_VORLACORE_CUBETESTSUPPORT_H

// Helpers shared by the cube tests: a scratch directory that is removed again,
// the exact text of a broken check, and a runner that expects one.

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

#include "pelorinexception.h"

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

// The cells of a 16-bit cell file as stored, in file order.
inline std::vector<short> rawCells(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<short> cells(bytes.size() / sizeof(short));
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(cells.size() * sizeof(short)),
              reinterpret_cast<char*>(cells.data()));
    EXPECT_EQ(bytes.size() % sizeof(short), 0u) << path;
    return cells;
}

inline std::string brokenCheck(const std::string& condition, const std::string& file, int line) {
    return "Error code: 0\nBroken condition: " + condition + " in file " + file + "  at line " +
           std::to_string(line);
}

// Runs action, which must throw PelorinException with exactly `expected` as its
// text after printing the same text as one line pair on standard output.
template <typename Action>
void expectBrokenCheck(Action action, const std::string& expected) {
    testing::internal::CaptureStdout();
    std::string text = "(nothing thrown)";
    try {
        action();
    } catch (const PelorinException& caught) {
        text = caught.what();
    } catch (...) {
        text = "(another exception)";
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(printed, expected + "\n");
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
