// Nanoseconds per cell get and put on a 16-bit dense cube, beside a plain
// mmap reader and writer of the same file in the same run, for 2^22 and 2^26
// cells and cell files in each directory given (default /dev/shm, a tmpfs, and
// /var/tmp, on disk). Sequential cases walk every cell; random cases make 2^22
// accesses at random cells. The last column is how much the process's
// anonymous memory grew while the cube read the whole file: the cube keeps no
// copy of its cells, so it stays near zero.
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
#include <functional>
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

double bestOf(const std::function<void()>& work) {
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

// Calls visit(position, i) for every cell in file order, dimension 0 fastest.
template <typename Visit>
void walk(const std::vector<int>& shape, std::vector<int>& position, Visit visit) {
    std::uint64_t i = 0;
    for (int z = 0; z < shape[2]; ++z) {
        position[2] = z;
        for (int y = 0; y < shape[1]; ++y) {
            position[1] = y;
            for (int x = 0; x < shape[0]; ++x) {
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

    std::printf("%-16s %-10s %10s %12s %12s %8s %10s\n", "case", "directory", "cells",
                "ns/cell cube", "ns/cell mmap", "ratio", "anon KiB");
    for (const std::string& directory : directories) {
        for (const Size& size : kSizes) {
            std::string path = directory + "/cell_bench.cells";
            std::remove(path.c_str());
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
            const std::size_t n = size.shape.size();
            std::vector<int> position(n);
            std::vector<Row> rows;
            long long sumOurs = 0;
            long long sumPeer = 0;
            long anonBefore = 0;
            long anonAfter = 0;

            double ours = bestOf([&] {
                cube.open(path.c_str());
                walk(size.shape, position,
                     [&](std::uint64_t i) { cube.put(valueFor(i), position); });
                cube.close();
            });
            double theirs = bestOf([&] {
                for (std::uint64_t i = 0; i < size.cells; ++i) peer.cells[i] = valueFor(i);
            });
            rows.push_back({"sequential put", ours, theirs, 0});

            ours = bestOf([&] {
                cube.open(path.c_str());
                anonBefore = anonymousKiB();
                long long sum = 0;
                walk(size.shape, position, [&](std::uint64_t) { sum += cube.get(position); });
                anonAfter = anonymousKiB();
                cube.close();
                sumOurs = sum;
            });
            theirs = bestOf([&] {
                long long sum = 0;
                for (std::uint64_t i = 0; i < size.cells; ++i) sum += peer.cells[i];
                sumPeer = sum;
            });
            rows.push_back({"sequential get", ours, theirs, anonAfter - anonBefore});
            if (sumOurs != sumPeer) {
                std::fprintf(stderr, "sequential sums differ: %lld, %lld\n", sumOurs, sumPeer);
                return 1;
            }

            ours = bestOf([&] {
                cube.open(path.c_str());
                for (std::uint64_t i = 0; i < kRandomAccesses; ++i) {
                    setPosition(position, &random.coordinates[i * n]);
                    cube.put(valueFor(i), position);
                }
                cube.close();
            });
            theirs = bestOf([&] {
                for (std::uint64_t i = 0; i < kRandomAccesses; ++i) {
                    peer.cells[random.indices[i]] = valueFor(i);
                }
            });
            rows.push_back({"random put", ours, theirs, 0});

            ours = bestOf([&] {
                cube.open(path.c_str());
                long long sum = 0;
                for (std::uint64_t i = 0; i < kRandomAccesses; ++i) {
                    setPosition(position, &random.coordinates[i * n]);
                    sum += cube.get(position);
                }
                cube.close();
                sumOurs = sum;
            });
            theirs = bestOf([&] {
                long long sum = 0;
                for (std::uint64_t i = 0; i < kRandomAccesses; ++i) {
                    sum += peer.cells[random.indices[i]];
                }
                sumPeer = sum;
            });
            rows.push_back({"random get", ours, theirs, 0});
            if (sumOurs != sumPeer) {
                std::fprintf(stderr, "random sums differ: %lld, %lld\n", sumOurs, sumPeer);
                return 1;
            }

            for (const Row& row : rows) {
                double count = static_cast<double>(
                    row.name.rfind("random", 0) == 0 ? kRandomAccesses : size.cells);
                double cubeNs = row.ours * 1e9 / count;
                double peerNs = row.peer * 1e9 / count;
                std::printf("%-16s %-10s %10llu %12.2f %12.2f %8.2f", row.name.c_str(),
                            directory.c_str(), static_cast<unsigned long long>(size.cells), cubeNs,
                            peerNs, cubeNs / peerNs);
                if (row.name == "sequential get") std::printf(" %10ld", row.anonKiB);
                std::printf("\n");
            }
            std::remove(path.c_str());
        }
    }
    return 0;
}
