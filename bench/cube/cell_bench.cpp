// Nanoseconds per cell get and put on a 16-bit dense cube, beside a plain
// mmap reader and writer of the same file in the same run, for 2^22 and 2^26
// cells and cell files in each directory given (default /dev/shm, a tmpfs, and
// /var/tmp, on disk). Sequential cases walk every cell; random cases make 2^22
// accesses at random cells; each by coordinate vector and (rows "index") by
// linear index. Rows "floor" run the loops by coordinate vector on a bare
// cube instead (below): what any get or put on a coordinate vector costs
// before its checks. Row "sequential put, fresh map" gives the cube's
// sequential put beside a peer that maps the file inside its timed work, as
// the cube's open does. The last column is how much the process's anonymous
// memory grew while the cube read the whole file: the cube keeps no copy of
// its cells, so it stays near zero.
//
// Usage: cell_bench [directory ...]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "datacube.h"

namespace {

using Cube = DataCube<short, long long>;
constexpr int kRepeats = 3;
constexpr std::uint64_t kRandomAccesses = 1ull << 22;

struct Size {
    std::vector<int> shape;  // dimension 0 fastest
    std::uint64_t cells;
};
const Size kSizes[] = {{{256, 128, 128}, 1ull << 22}, {{1024, 256, 256}, 1ull << 26}};

// Random cells, as coordinates for the cube and as linear indices for the peer.
struct Accesses {
    std::vector<int> coordinates;
    std::vector<std::uint64_t> indices;
};

Accesses randomAccesses(const Size& size) {
    Accesses a;
    std::mt19937_64 random(42);
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i) {
        std::uint64_t index = random() % size.cells;
        a.indices.push_back(index);
        for (int extent : size.shape) {
            a.coordinates.push_back(static_cast<int>(index % extent));
            index /= extent;
        }
    }
    return a;
}

short valueFor(std::uint64_t i) { return static_cast<short>(i * 2654435761u >> 16); }

template <typename Work>
double bestOf(Work work) {
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        auto start = std::chrono::steady_clock::now();
        work();
        auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

// Anonymous resident memory of this process, in KiB.
long anonymousKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

// Calls visit(i) for every cell in file order, dimension 0 fastest, with
// position at the cell.
template <typename Visit>
void walk(const std::vector<int>& shape, std::vector<int>& position, Visit visit) {
    const int extent0 = shape[0];
    const int extent1 = shape[1];
    const int extent2 = shape[2];
    std::uint64_t i = 0;
    for (int z = 0; z < extent2; ++z) {
        position[2] = z;
        for (int y = 0; y < extent1; ++y) {
            position[1] = y;
            for (int x = 0; x < extent0; ++x) {
                position[0] = x;
                visit(i++);
            }
        }
    }
}

// Moves a caller's position to the given coordinates, as a caller of a cube of
// three dimensions (like walk) writes it; copy_n of a count known only at run
// time would call memmove once per access, which no caller of get needs.
void setPosition(std::vector<int>& position, const int* coordinates) {
    position[0] = coordinates[0];
    position[1] = coordinates[1];
    position[2] = coordinates[2];
}

// An empty cell file of this run's own, made exclusively and removed at the
// end: other runs of the bench may share the directory at the same time.
struct CellFile {
    explicit CellFile(const std::string& directory) : path(directory + "/cell_bench.XXXXXX") {
        int fd = ::mkstemp(path.data());
        if (fd >= 0)
            ::close(fd);
        else
            path.clear();
    }
    ~CellFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
    std::string path;  // empty when it could not be made
};

// A plain shared mapping of the whole file: the peer.
struct Mapping {
    explicit Mapping(const std::string& path, std::uint64_t cells) : bytes(cells * sizeof(short)) {
        int fd = ::open(path.c_str(), O_RDWR);
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        this->cells = at == MAP_FAILED ? nullptr : static_cast<short*>(at);
    }
    ~Mapping() {
        if (cells != nullptr) ::munmap(cells, bytes);
    }
    std::size_t bytes;
    short* cells;
};

// The least a get or put on a coordinate vector does per cell, as a cube of
// its own reached by reference: the offset from the coordinates and the
// strides with no check, one test of it against the cell count, the cell in
// the peer's mapping. The failing side of that test is a call that may change
// the state, as a real cube's slow path is, so the caller's loop loads the
// strides, the cells and their count again for every access (checked in the
// disassembly of the floor loops: those loads and the one bound, no other
// test).
struct BareCube {
    std::uint64_t strides[2];  // of dimensions 1 and 2; dimension 0's is 1
    short* cells;
    std::uint64_t cellCount;
    std::uint64_t misses;  // never counts one: every position is in the cube

    short get(const std::vector<int>& position) {
        std::uint64_t offset = offsetOf(position);
        if (offset >= cellCount) [[unlikely]]
            return miss();
        return cells[offset];
    }
    void put(short value, const std::vector<int>& position) {
        std::uint64_t offset = offsetOf(position);
        if (offset >= cellCount) [[unlikely]] {
            miss();
            return;
        }
        cells[offset] = value;
    }

private:
    std::uint64_t offsetOf(const std::vector<int>& position) const {
        const int* coordinate = position.data();
        return static_cast<unsigned>(coordinate[0]) +
               static_cast<unsigned>(coordinate[1]) * strides[0] +
               static_cast<unsigned>(coordinate[2]) * strides[1];
    }
    // noipa, not only noinline: like a real cube's slow path, compiled apart,
    // it must not be seen to change only the count, or the callers keep the
    // rest of the state in registers.
    [[gnu::noipa]] short miss() {
        ++misses;
        return 0;
    }
};

// The timed loops, as a caller of the cube writes them: a function given the
// cube (a Cube, or a BareCube for the floor) and the cells to visit, with a
// position vector of its own. Not inlined into main, whose many live values
// would crowd the loops' registers.
template <typename AnyCube>
[[gnu::noinline]] void sequentialPuts(AnyCube& cube, const std::vector<int>& shape) {
    std::vector<int> position(shape.size());
    walk(shape, position, [&](std::uint64_t i) { cube.put(valueFor(i), position); });
}

template <typename AnyCube>
[[gnu::noinline]] long long sequentialGets(AnyCube& cube, const std::vector<int>& shape) {
    std::vector<int> position(shape.size());
    long long sum = 0;
    walk(shape, position, [&](std::uint64_t) { sum += cube.get(position); });
    return sum;
}

template <typename AnyCube>
[[gnu::noinline]] void randomPuts(AnyCube& cube, const Accesses& random) {
    std::vector<int> position(3);
    const int* coordinates = random.coordinates.data();
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i, coordinates += 3) {
        setPosition(position, coordinates);
        cube.put(valueFor(i), position);
    }
}

template <typename AnyCube>
[[gnu::noinline]] long long randomGets(AnyCube& cube, const Accesses& random) {
    std::vector<int> position(3);
    const int* coordinates = random.coordinates.data();
    long long sum = 0;
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i, coordinates += 3) {
        setPosition(position, coordinates);
        sum += cube.get(position);
    }
    return sum;
}

// The same by linear index, as the peer's loops below.
[[gnu::noinline]] void sequentialPutsByIndex(Cube& cube, std::uint64_t count) {
    for (unsigned long long i = 0; i < count; ++i) cube.put(valueFor(i), i);
}

[[gnu::noinline]] long long sequentialGetsByIndex(Cube& cube, std::uint64_t count) {
    long long sum = 0;
    for (unsigned long long i = 0; i < count; ++i) sum += cube.get(i);
    return sum;
}

// (The cube's index is an unsigned long long, std::uint64_t an unsigned long.)
[[gnu::noinline]] void randomPutsByIndex(Cube& cube, const Accesses& random) {
    const std::uint64_t* index = random.indices.data();
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i)
        cube.put(valueFor(i), static_cast<unsigned long long>(index[i]));
}

[[gnu::noinline]] long long randomGetsByIndex(Cube& cube, const Accesses& random) {
    const std::uint64_t* index = random.indices.data();
    long long sum = 0;
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i)
        sum += cube.get(static_cast<unsigned long long>(index[i]));
    return sum;
}

// The peer's loops, by linear index.
[[gnu::noinline]] void sequentialStores(short* cells, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) cells[i] = valueFor(i);
}

[[gnu::noinline]] long long sequentialLoads(const short* cells, std::uint64_t count) {
    long long sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) sum += cells[i];
    return sum;
}

[[gnu::noinline]] void randomStores(short* cells, const Accesses& random) {
    const std::uint64_t* index = random.indices.data();
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i) cells[index[i]] = valueFor(i);
}

[[gnu::noinline]] long long randomLoads(const short* cells, const Accesses& random) {
    const std::uint64_t* index = random.indices.data();
    long long sum = 0;
    for (std::uint64_t i = 0; i < kRandomAccesses; ++i) sum += cells[index[i]];
    return sum;
}

struct Row {
    std::string name;
    double ours;
    double peer;
    long anonKiB;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> directories(argv + 1, argv + argc);
    if (directories.empty()) directories = {"/dev/shm", "/var/tmp"};

    std::printf("%-25s %-10s %10s %12s %12s %8s %10s\n", "case", "directory", "cells",
                "ns/cell cube", "ns/cell mmap", "ratio", "anon KiB");
    for (const std::string& directory : directories) {
        for (const Size& size : kSizes) {
            CellFile file(directory);
            if (file.path.empty()) {
                std::fprintf(stderr, "cannot make a cell file in %s\n", directory.c_str());
                return 1;
            }
            const std::string& path = file.path;
            Cube cube(size.shape);
            cube.open(path.c_str());
            cube.fillWithZeroes();
            cube.close();
            Mapping peer(path, size.cells);
            if (peer.cells == nullptr) {
                std::fprintf(stderr, "cannot map %s\n", path.c_str());
                return 1;
            }
            Accesses random = randomAccesses(size);
            std::vector<Row> rows;
            // The peer's loops, each state of the file made by its stores
            // before its loads: the cube's puts below make the same states.
            double peerSequentialStores = bestOf([&] { sequentialStores(peer.cells, size.cells); });
            long long peerSequentialSum = 0;
            double peerSequentialLoads =
                bestOf([&] { peerSequentialSum = sequentialLoads(peer.cells, size.cells); });
            double peerRandomStores = bestOf([&] { randomStores(peer.cells, random); });
            long long peerRandomSum = 0;
            double peerRandomLoads =
                bestOf([&] { peerRandomSum = randomLoads(peer.cells, random); });

            // The best time of work on the cube, opened before it and closed
            // after; on the bare cube, whose cells stay mapped as the peer's do.
            auto onCube = [&](auto work) {
                return bestOf([&] {
                    cube.open(path.c_str());
                    work();
                    cube.close();
                });
            };
            auto onBareCube = [](auto work) { return bestOf(work); };
            BareCube bare{{static_cast<std::uint64_t>(size.shape[0]),
                           static_cast<std::uint64_t>(size.shape[0]) * size.shape[1]},
                          peer.cells,
                          size.cells,
                          0};
            auto putRow = [&](const std::string& name, auto time, auto puts, double peerTime) {
                rows.push_back({name, time(puts), peerTime, 0});
            };
            // false when the cube's sum is not the peer's
            auto getRow = [&](const std::string& name, auto time, auto gets, double peerTime,
                              long long peerSum) {
                long long sum = 0;
                long anonBefore = 0;
                long anonAfter = 0;
                double ours = time([&] {
                    anonBefore = anonymousKiB();
                    sum = gets();
                    anonAfter = anonymousKiB();
                });
                rows.push_back({name, ours, peerTime, anonAfter - anonBefore});
                if (sum == peerSum) return true;
                std::fprintf(stderr, "%s: sums differ: %lld, %lld\n", name.c_str(), sum, peerSum);
                return false;
            };

            // The rows by coordinate vector on the cube or the bare cube, each
            // name followed by suffix; false when a sum is not the peer's.
            auto rowsByVector = [&](auto& anyCube, auto time, const std::string& suffix) {
                putRow(
                    "sequential put" + suffix, time, [&] { sequentialPuts(anyCube, size.shape); },
                    peerSequentialStores);
                if (!getRow(
                        "sequential get" + suffix, time,
                        [&] { return sequentialGets(anyCube, size.shape); }, peerSequentialLoads,
                        peerSequentialSum))
                    return false;
                putRow(
                    "random put" + suffix, time, [&] { randomPuts(anyCube, random); },
                    peerRandomStores);
                return getRow(
                    "random get" + suffix, time, [&] { return randomGets(anyCube, random); },
                    peerRandomLoads, peerRandomSum);
            };

            if (!rowsByVector(cube, onCube, "")) return 1;
            double cubeSequentialPuts = rows.front().ours;  // row "sequential put"
            putRow(
                "sequential put index", onCube, [&] { sequentialPutsByIndex(cube, size.cells); },
                peerSequentialStores);
            if (!getRow(
                    "sequential get index", onCube,
                    [&] { return sequentialGetsByIndex(cube, size.cells); }, peerSequentialLoads,
                    peerSequentialSum))
                return 1;
            putRow(
                "random put index", onCube, [&] { randomPutsByIndex(cube, random); },
                peerRandomStores);
            if (!getRow(
                    "random get index", onCube, [&] { return randomGetsByIndex(cube, random); },
                    peerRandomLoads, peerRandomSum))
                return 1;
            if (!rowsByVector(bare, onBareCube, " floor")) return 1;

            // The peer's sequential stores with the file mapped inside the
            // timed work, as the cube's open maps it: the first write to each
            // page of a fresh mapping faults, every run of the cube's, once for
            // the peer's kept mapping.
            bool mapped = true;
            double peerFreshStores = bestOf([&] {
                Mapping fresh(path, size.cells);
                mapped = mapped && fresh.cells != nullptr;
                if (fresh.cells != nullptr) sequentialStores(fresh.cells, size.cells);
            });
            if (!mapped) {
                std::fprintf(stderr, "cannot map %s\n", path.c_str());
                return 1;
            }
            rows.push_back({"sequential put, fresh map", cubeSequentialPuts, peerFreshStores, 0});

            for (const Row& row : rows) {
                double count = static_cast<double>(
                    row.name.rfind("random", 0) == 0 ? kRandomAccesses : size.cells);
                double cubeNs = row.ours * 1e9 / count;
                double peerNs = row.peer * 1e9 / count;
                std::printf("%-25s %-10s %10llu %12.2f %12.2f %8.2f", row.name.c_str(),
                            directory.c_str(), static_cast<unsigned long long>(size.cells), cubeNs,
                            peerNs, cubeNs / peerNs);
                if (row.name == "sequential get") std::printf(" %10ld", row.anonKiB);
                std::printf("\n");
            }
        }
    }
    return 0;
}
