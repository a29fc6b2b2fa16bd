#ifndef TESTS_VORLACORE_SCOPEDCELLFILE_H
#define TESTS_VORLACORE_SCOPEDCELLFILE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// A cell file name of its own in the test's temporary directory; the file is
// removed when the test ends, since cubes never delete their files.
class ScopedCellFile {
public:
    ScopedCellFile() {
        static int counter = 0;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        mName = testing::TempDir() + "cells_" + std::to_string(::getpid()) + "_" +
                (test ? std::string(test->name()) : "global") + "_" + std::to_string(counter++);
        std::remove(mName.c_str());
    }
    ~ScopedCellFile() { std::remove(mName.c_str()); }
    ScopedCellFile(const ScopedCellFile&) = delete;
    ScopedCellFile& operator=(const ScopedCellFile&) = delete;

    const char* name() const { return mName.c_str(); }

    // Replaces the file by these cells in dense order, as raw native bytes.
    template <typename T>
    void write(const std::vector<T>& cells) const {
        std::FILE* file = std::fopen(mName.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(cells.data(), sizeof(T), cells.size(), file), cells.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

private:
    std::string mName;
};

#endif
