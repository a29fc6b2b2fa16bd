// Boxes cut into parts, the thread pool that runs them, and the interruption of
// the long operations that use both.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cellobserver.h"
#include "chunkeddatacube.h"
#include "cubetestsupport.h"
#include "datacube.h"
#include "interruption.h"
#include "mathutil.h"
#include "parallel.h"
#include "ramcube.h"
#include "runwalk.h"
#include "threadpool.h"

namespace {

using Coordinates = std::vector<int>;

struct SplitCase {
    Coordinates lower, upper;
    unsigned long long mostCells;
};

class SplitBoxTest : public testing::TestWithParam<SplitCase> {};

// The parts, walked one after another, are the box's walk, and none is larger
// than twice the limit.
TEST_P(SplitBoxTest, PartsFollowOneAnotherInBoxOrder) {
    const SplitCase& c = GetParam();
    std::vector<Coordinates> walked;
    for (const Box& part : splitBox(c.lower, c.upper, c.mostCells)) {
        std::vector<Coordinates> cells = boxOrder(part.lower, part.upper);
        EXPECT_LE(cells.size(), 2 * c.mostCells);
        walked.insert(walked.end(), cells.begin(), cells.end());
    }
    EXPECT_EQ(walked, boxOrder(c.lower, c.upper));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, SplitBoxTest,
    testing::Values(SplitCase{{0}, {1}, 1}, SplitCase{{0}, {100}, 7},
                    SplitCase{{0, 0, 0}, {5, 6, 7}, 1000}, SplitCase{{0, 0, 0}, {5, 6, 7}, 1},
                    SplitCase{{1, 2, 3}, {5, 6, 7}, 10}, SplitCase{{0, 0, 0}, {11, 1, 1}, 3},
                    SplitCase{{0, 0, 0, 0}, {3, 13, 1, 2}, 5}, SplitCase{{2, 0, 4}, {9, 1, 5}, 4},
                    SplitCase{{0, 0}, {31, 17}, 32}));

// Parts of a large box are few enough that handing them out costs nothing.
TEST(SplitBox, MakesAboutAsManyPartsAsTheLimitAsks) {
    std::vector<Box> parts = splitBox({0, 0, 0}, {1001, 3, 1000}, 30000);
    EXPECT_GE(parts.size(), 100u);
    EXPECT_LE(parts.size(), 201u);
}

class ThreadPoolTest : public testing::TestWithParam<unsigned> {};

TEST_P(ThreadPoolTest, RunsEveryPartOnce) {
    std::vector<std::atomic<int>> runs(1000);
    ThreadPool::run(runs.size(), GetParam(), [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// The lowest-numbered failure is the one reported (parts are claimed in
// order, and a claimed part runs), and parts not claimed before a failure are
// dropped: on one thread, every part after it.
TEST_P(ThreadPoolTest, RethrowsTheFirstPartsException) {
    std::atomic<int> ran{0};
    try {
        ThreadPool::run(400, GetParam(), [&](std::size_t i) {
            ++ran;
            if (i == 17 || i == 30) throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "17");
    }
    if (GetParam() == 1) {
        EXPECT_EQ(ran.load(), 18);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPoolTest, testing::Values(1u, 2u, 3u, 8u, 16u));

TEST(ThreadPool, OneThreadRunsThePartsInOrderOnTheCaller) {
    std::vector<std::size_t> order;
    std::thread::id caller = std::this_thread::get_id();
    ThreadPool::run(50, 1, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    std::vector<std::size_t> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(ThreadPool, JobsOfSeveralCallersShareTheWorkers) {
    std::vector<std::thread> callers;
    std::vector<long long> sums(6);
    for (std::size_t c = 0; c < sums.size(); ++c) {
        callers.emplace_back([&, c] {
            std::vector<long long> parts(300);
            for (int round = 0; round < 20; ++round) {
                ThreadPool::run(parts.size(), 4, [&](std::size_t i) {
                    parts[i] = static_cast<long long>(i * (c + 1));
                });
            }
            sums[c] = std::accumulate(parts.begin(), parts.end(), 0LL);
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 299LL * 300 / 2 * (c + 1));
}

// A check that says stop at its `after`th poll.
struct StopAfter {
    int after;
    int polls = 0;
    static bool check(void* self) {
        StopAfter& stop = *static_cast<StopAfter*>(self);
        return ++stop.polls > stop.after;
    }
};

TEST(Interruption, PollIsQuietWithoutACheck) { EXPECT_NO_THROW(Interruption::poll()); }

TEST(Interruption, ScopesNestAndEnd) {
    StopAfter never{1 << 30}, now{0};
    {
        Interruption::Scope outer(&StopAfter::check, &never);
        {
            Interruption::Scope inner(&StopAfter::check, &now);
            EXPECT_THROW(Interruption::poll(), Interrupted);
        }
        EXPECT_NO_THROW(Interruption::poll());
    }
    EXPECT_NO_THROW(Interruption::poll());
    EXPECT_EQ(never.polls, 1);
}

// A RAM cube of 2^23 cells, each its linear index modulo 1000.
class InterruptedCube : public testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        ThreadPool::setThreads(GetParam());
        cube.open(nullptr);
        cells.resize(cube.getVolume());
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<short>(i % 1000);
        cube.writeBox(lower, upper, cells.data());
    }
    void TearDown() override { ThreadPool::setThreads(ThreadPool::cores()); }

    RAMCube<short, long long> cube{{256, 256, 128}};
    Coordinates lower{0, 0, 0}, upper{256, 256, 128};
    std::vector<short> cells;
};

TEST_P(InterruptedCube, QueriesAndReadsStopAndLeaveTheCubeAsItWas) {
    long long total = std::accumulate(cells.begin(), cells.end(), 0LL);
    std::vector<short> read(cells.size());
    {
        // The caller polls before the first part it runs, the first of all.
        StopAfter stop{0};
        Interruption::Scope scope(&StopAfter::check, &stop);
        EXPECT_THROW(cube.prefixSum(Coordinates{255, 255, 127}), Interrupted);
        stop.polls = 0;
        EXPECT_THROW(cube.readBox(lower, upper, read.data()), Interrupted);
        stop.polls = 0;
        std::vector<RangedCubicPolynomial> ones{
            {1, 0, 0, 0, 0, 256}, {1, 0, 0, 0, 0, 256}, {1, 0, 0, 0, 0, 128}};
        EXPECT_THROW(cube.rangeQuery(ones), Interrupted);
    }
    EXPECT_EQ(cube.prefixSum(Coordinates{255, 255, 127}), total);
}

// Each cell holds its old value or its new one; when the parts run in turn,
// the first part is written and nothing after the second poll.
TEST_P(InterruptedCube, WritesStopWithEveryCellOldOrNew) {
    std::vector<short> fresh(cells.size(), -1);
    bool inTurn = GetParam() == 1;
    {
        StopAfter stop{inTurn ? 1 : 0};
        Interruption::Scope scope(&StopAfter::check, &stop);
        EXPECT_THROW(cube.writeBox(lower, upper, fresh.data()), Interrupted);
    }
    std::vector<short> now(cells.size());
    cube.readBox(lower, upper, now.data());
    std::size_t written = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        ASSERT_TRUE(now[i] == cells[i] || now[i] == -1) << i;
        written += now[i] == -1;
    }
    EXPECT_LT(written, now.size());
    if (inTurn) {
        EXPECT_GT(written, 0u);
        EXPECT_TRUE(std::all_of(now.begin(), now.begin() + static_cast<long>(written),
                                [](short v) { return v == -1; }));
    }
}

// Stepped reads and writes go row by row: stopped at their first poll (past
// a million cells), a write has set the selected cells of its first slabs and
// none of its last, and no cell between its steps.
TEST_P(InterruptedCube, SteppedWalksStopMidway) {
    Coordinates step{1, 1, 2}, last{256, 256, 127};  // the box ends at a selected cell
    std::size_t selected = cells.size() / 2;
    std::vector<short> fresh(selected, -1), read(selected);
    using Walk = RunWalk<short, long long>;
    {
        StopAfter stop{0};
        Interruption::Scope scope(&StopAfter::check, &stop);
        EXPECT_THROW(Walk(cube.cellLayout()).readStepped(lower, last, step, read.data()),
                     Interrupted);
        stop.polls = 0;
        EXPECT_THROW(Walk(cube.cellLayout()).writeStepped(lower, last, step, fresh.data()),
                     Interrupted);
    }
    std::vector<short> now(cells.size());
    cube.readBox(lower, upper, now.data());
    std::size_t slab = 256 * 256;
    auto holds = [&](std::size_t z, bool written) {
        for (std::size_t i = z * slab; i < (z + 1) * slab; ++i) {
            short expected = written && z % 2 == 0 ? -1 : cells[i];
            if (now[i] != expected) return false;
        }
        return true;
    };
    EXPECT_TRUE(holds(0, true));
    EXPECT_TRUE(holds(1, true));
    EXPECT_TRUE(holds(126, false));
}

// Counts the writes a cube tells of.
struct CountingObserver final : CellObserver<short> {
    std::size_t written = 0, replaced = 0;
    void cellWritten(const std::vector<int>&, short, short) override { ++written; }
    void cellsReplaced() override { ++replaced; }
    void cellsClosed() override {}
    void cubeGone() override {}
};

// A watched cube hears of every cell of a stepped write, part by part on the
// calling thread, and the write stops between its parts.
TEST_P(InterruptedCube, SteppedWritesToAWatchedCubeGoCellByCellAndStop) {
    CountingObserver observer;
    cube.attach(&observer);
    Coordinates step{1, 1, 2}, last{256, 256, 127};
    std::vector<short> fresh(cells.size() / 2, -1);
    {
        StopAfter stop{1};
        Interruption::Scope scope(&StopAfter::check, &stop);
        EXPECT_THROW(cube.writeStepped(lower, last, step, fresh.data()), Interrupted);
    }
    EXPECT_GT(observer.written, 0u);
    EXPECT_LT(observer.written, fresh.size());
    observer.written = 0;
    cube.writeStepped(lower, last, step, fresh.data());
    EXPECT_EQ(observer.written, fresh.size());
    EXPECT_EQ(observer.replaced, 0u);
    cube.detach(&observer);
}

TEST_P(InterruptedCube, FillsStop) {
    StopAfter stop{1};
    Interruption::Scope scope(&StopAfter::check, &stop);
    EXPECT_THROW(cube.fillWithZeroes(), Interrupted);
    stop.polls = 0;
    EXPECT_THROW(cube.fillWith(7), Interrupted);
}

INSTANTIATE_TEST_SUITE_P(Threads, InterruptedCube, testing::Values(1u, 4u));

// The sum over a split is the one walk's, also when the cells' total passes
// what 32 bits hold many times over, for every number of threads.
TEST(SplitSums, AreExactForEveryThreadCount) {
    ScratchDirectory scratch;
    DataCube<short, long long> dense({131, 91, 97});
    dense.open(scratch.file("dense").c_str());
    RAMCube<short, long long> ram({131, 91, 97});
    ram.open(nullptr);
    ChunkedDataCube<short, long long> chunked({131, 91, 97}, {50, 7, 13});
    chunked.open(scratch.file("chunked").c_str());
    std::mt19937 random(5);
    std::vector<short> cells(dense.getVolume());
    for (short& cell : cells) cell = random() % 3 == 0 ? -32768 : 32767;
    Coordinates lower{0, 0, 0}, upper{131, 91, 97};
    dense.writeBox(lower, upper, cells.data());
    ram.writeBox(lower, upper, cells.data());
    chunked.writeBox(lower, upper, cells.data());
    for (Coordinates bound : {Coordinates{130, 90, 96}, Coordinates{130, 0, 96},
                              Coordinates{10, 90, 96}, Coordinates{130, 90, 0}}) {
        long long expected = 0;
        for (int z = 0; z <= bound[2]; ++z) {
            for (int y = 0; y <= bound[1]; ++y) {
                for (int x = 0; x <= bound[0]; ++x) expected += cells[x + 131 * (y + 91 * z)];
            }
        }
        for (unsigned threads = 1; threads <= 16; ++threads) {
            ThreadPool::setThreads(threads);
            EXPECT_EQ(dense.prefixSum(bound), expected) << threads;
            EXPECT_EQ(ram.prefixSum(bound), expected) << threads;
            EXPECT_EQ(chunked.prefixSum(bound), expected) << threads;
        }
    }
    ThreadPool::setThreads(ThreadPool::cores());
}

// Parts of a split copy cut through chunks: each cell lands where put puts it,
// whatever the number of threads.
TEST(SplitCopies, OfChunkedCubesPutEveryCellWherePutDoes) {
    ScratchDirectory scratch;
    Coordinates shape{131, 91, 97}, lower{3, 1, 5}, upper{130, 91, 90};
    std::vector<short> cells(127 * 90 * 85);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<short>(i * 7919);
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
        ThreadPool::setThreads(threads);
        ChunkedDataCube<short, long long> chunked(shape, {50, 7, 13});
        chunked.open(scratch.file("chunked" + std::to_string(threads)).c_str());
        chunked.writeBox(lower, upper, cells.data());
        std::vector<short> read(cells.size());
        chunked.readBox(lower, upper, read.data());
        EXPECT_EQ(read, cells) << threads;
        std::size_t i = 0, wrong = 0;
        for (int z = lower[2]; z < upper[2]; ++z) {
            for (int y = lower[1]; y < upper[1]; ++y) {
                for (int x = lower[0]; x < upper[0]; ++x)
                    wrong += chunked.get(x, y, z) != cells[i++];
            }
        }
        EXPECT_EQ(wrong, 0u) << threads;
    }
    ThreadPool::setThreads(ThreadPool::cores());
}

// Stepped selections split into parts of their own: what each thread count
// writes lands where put puts it (in a fresh file, grown as far as puts grow
// it), leaving the cells between the steps alone, and reads back as written.
TEST(SplitSteps, ReadAndWriteTheCellsGetAndPutDoForEveryThreadCount) {
    ScratchDirectory scratch;
    // The box ends past the last selected cell along dimension 2.
    Coordinates shape{131, 91, 97}, lower{3, 0, 2}, upper{130, 91, 96}, step{3, 1, 2};
    std::vector<Coordinates> selected;
    for (int z = lower[2]; z < upper[2]; z += step[2]) {
        for (int y = lower[1]; y < upper[1]; y += step[1]) {
            for (int x = lower[0]; x < upper[0]; x += step[0]) selected.push_back({x, y, z});
        }
    }
    std::vector<short> values(selected.size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<short>(i * 7919 + 1);
    // The cells put would leave, by offset: up to the last one written in a
    // fresh file, every cell in memory.
    auto byPut = [&](DataCube<short, long long>& cube, bool inFile) {
        std::vector<short> cells(inFile ? 0 : cube.getVolume());
        for (std::size_t i = 0; i < selected.size(); ++i) {
            unsigned long long offset = cube.computeOffset(selected[i]);
            if (offset >= cells.size()) cells.resize(offset + 1);
            cells[offset] = values[i];
        }
        return cells;
    };
    auto check = [&](DataCube<short, long long>& cube, const std::string& file, unsigned threads) {
        cube.writeStepped(lower, upper, step, values.data());
        std::vector<short> read(values.size());
        cube.readStepped(lower, upper, step, read.data());
        EXPECT_EQ(read, values) << threads;
        std::vector<short> expected = byPut(cube, !file.empty()), held(cube.getVolume());
        if (file.empty()) {
            cube.readBox({0, 0, 0}, shape, held.data());
        } else {
            cube.close();
            held = rawCells(file);
        }
        EXPECT_EQ(held, expected) << threads;
    };
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
        ThreadPool::setThreads(threads);
        std::string name = std::to_string(threads);
        DataCube<short, long long> dense(shape);
        dense.open(scratch.file("dense" + name).c_str());
        check(dense, scratch.file("dense" + name), threads);
        ChunkedDataCube<short, long long> chunked(shape, {50, 7, 13});
        chunked.open(scratch.file("chunked" + name).c_str());
        check(chunked, scratch.file("chunked" + name), threads);
        RAMCube<short, long long> ram(shape);
        ram.open(nullptr);
        ram.fillWithZeroes();
        check(ram, "", threads);
    }
    ThreadPool::setThreads(ThreadPool::cores());
}

}  // namespace
