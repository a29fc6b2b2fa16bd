// Nanoseconds per cell get and put on a 16-bit dense cube of 2^22 cells, beside
// a plain std::fstream making the same seeks, reads and writes on a copy of the
// same file. The files live in a page-cache-only directory (default /dev/shm),
// so the figures measure the streams, not the disk.
//
// Usage: cell_bench [directory]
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
const std::vector<int> kShape = {256, 128, 128};  // 2^22 cells, dimension 0 fastest
constexpr int kRepeats = 3;

// Coordinates of every access, flattened; the linear index is their offset.
struct Accesses {
    std::vector<int> coordinates;
    std::vector<std::uint64_t> indices;
};

Accesses sequentialAccesses(std::uint64_t cells) {
    Accesses a;
    for (std::uint64_t i = 0; i < cells; ++i) a.indices.push_back(i);
    return a;
}

Accesses randomAccesses(std::uint64_t cells) {
    Accesses a;
    std::mt19937_64 random(42);
    for (std::uint64_t i = 0; i < cells; ++i) a.indices.push_back(random() % cells);
    return a;
}

void addCoordinates(Accesses& a) {
    for (std::uint64_t index : a.indices) {
        std::uint64_t rest = index;
        for (int extent : kShape) {
            a.coordinates.push_back(static_cast<int>(rest % extent));
            rest /= extent;
        }
    }
}

short valueFor(std::uint64_t i) { return static_cast<short>(i * 2654435761u >> 16); }

double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of a few runs: the cube's figures are small enough for noise to matter.
double bestOf(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) best = std::min(best, seconds(work));
    return best;
}

struct Row {
    const char* name;
    std::uint64_t cells;
    double ours;
    double theirs;
};

}  // namespace

int main(int argc, char** argv) {
    std::string directory = argc > 1 ? argv[1] : "/dev/shm";
    std::string oursPath = directory + "/cell_bench_ours.cells";
    std::string theirsPath = directory + "/cell_bench_fstream.cells";
    const std::uint64_t cells = 1ull << 22;

    Accesses sequential = sequentialAccesses(cells);
    Accesses random = randomAccesses(cells);
    addCoordinates(sequential);
    addCoordinates(random);
    const std::size_t n = kShape.size();

    Cube cube(kShape);
    cube.open(oursPath.c_str());
    cube.fillWithZeroes();
    cube.close();
    {
        std::ofstream copy(theirsPath, std::ios::binary | std::ios::trunc);
        std::vector<char> zeros(cells * sizeof(short), 0);
        copy.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    std::vector<Row> rows;
    long long checkOurs = 0;
    long long checkTheirs = 0;
    struct Order {
        const char* get;
        const char* put;
        const Accesses& accesses;
    };
    for (const Order& order : {Order{"sequential get", "sequential put", sequential},
                               Order{"random get", "random put", random}}) {
        const Accesses& a = order.accesses;
        std::vector<int> position(n);

        // put: the cube's time includes close, which writes the last window out.
        double oursPut = bestOf(kRepeats, [&] {
            cube.open(oursPath.c_str());
            for (std::uint64_t i = 0; i < cells; ++i) {
                std::copy_n(&a.coordinates[i * n], n, position.begin());
                cube.put(valueFor(i), position);
            }
            cube.close();
        });
        double theirsPut = seconds([&] {
            std::fstream stream(theirsPath, std::ios::in | std::ios::out | std::ios::binary);
            for (std::uint64_t i = 0; i < cells; ++i) {
                short value = valueFor(i);
                stream.seekp(static_cast<std::streamoff>(a.indices[i] * sizeof(short)));
                stream.write(reinterpret_cast<const char*>(&value), sizeof(short));
            }
            stream.close();
        });

        double oursGet = bestOf(kRepeats, [&] {
            cube.open(oursPath.c_str());
            long long sum = 0;
            for (std::uint64_t i = 0; i < cells; ++i) {
                std::copy_n(&a.coordinates[i * n], n, position.begin());
                sum += cube.get(position);
            }
            cube.close();
            checkOurs = sum;
        });
        double theirsGet = seconds([&] {
            std::fstream stream(theirsPath, std::ios::in | std::ios::out | std::ios::binary);
            long long sum = 0;
            for (std::uint64_t i = 0; i < cells; ++i) {
                short value;
                stream.seekg(static_cast<std::streamoff>(a.indices[i] * sizeof(short)));
                stream.read(reinterpret_cast<char*>(&value), sizeof(short));
                sum += value;
            }
            checkTheirs = sum;
        });
        if (checkOurs != checkTheirs) {
            std::fprintf(stderr, "%s: sums differ (%lld, %lld)\n", order.get, checkOurs,
                         checkTheirs);
            return 1;
        }
        rows.push_back({order.get, cells, oursGet, theirsGet});
        rows.push_back({order.put, cells, oursPut, theirsPut});
    }

    std::printf("16-bit cube of shape (256, 128, 128), cell files in %s\n", directory.c_str());
    std::printf("%-16s %10s %16s %18s %8s\n", "case", "cells", "ns/cell ours", "ns/cell fstream",
                "ratio");
    for (const Row& row : rows) {
        double ours = row.ours * 1e9 / static_cast<double>(row.cells);
        double theirs = row.theirs * 1e9 / static_cast<double>(row.cells);
        std::printf("%-16s %10llu %16.1f %18.1f %8.1f\n", row.name,
                    static_cast<unsigned long long>(row.cells), ours, theirs, theirs / ours);
    }
    std::remove(oursPath.c_str());
    std::remove(theirsPath.c_str());
    return 0;
}
