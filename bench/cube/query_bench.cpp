// Nanoseconds per cell of one aggregate query or bulk transfer on one cell
// file; the runner run_queries calls it for every case and sets numpy beside
// it on the same file.
//
// Usage: query_bench CUBE CELLS FILE SHAPE QUERY LOWER UPPER REPEATS [CHUNKS]
//   CUBE     dense, ram or chunked (ram and chunked: 16-bit cells only)
//   CELLS    short or float: the cell type of FILE, a dense cell file of SHAPE
//   QUERY    prefixSum (LOWER must be the origin; the bound is UPPER - 1),
//            rangeQuery (every dimension weighted by the cubic of kWeight),
//            readBox or writeBox (the box's cells, written back unchanged;
//            file cubes flush after writing)
//   SHAPE, LOWER, UPPER, CHUNKS: comma-separated extents or coordinates
// The dense cube reads FILE itself; the RAM cube and the chunked cube (whose
// file is FILE.chunked) are first given its cells with writeBox. Prints the
// best time of REPEATS runs in nanoseconds per cell of the box, then the
// result (for the bulk transfers the sum of the box's cells). Everything runs
// on one thread, as its numpy peers do; run_threads shows the thread pool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunkeddatacube.h"
#include "datacube.h"
#include "ramcube.h"
#include "threadpool.h"

namespace {

using Coordinates = std::vector<int>;

// The weight of every dimension in range queries; run_queries uses the same.
constexpr float kWeight[4] = {1.0f, 0.5f, 0.25f, 0.125f};

Coordinates parseList(const std::string& text) {
    Coordinates values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) values.push_back(std::stoi(item));
    return values;
}

template <typename T>
std::vector<T> readCells(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<T> cells(bytes.size() / sizeof(T));
    std::copy(bytes.data(), bytes.data() + cells.size() * sizeof(T),
              reinterpret_cast<char*>(cells.data()));
    return cells;
}

// Gives a cube that is not backed by FILE the cells of FILE, in dense order.
template <typename T, typename S>
void copyCells(DataCube<T, S>& cube, const std::string& name, const Coordinates& shape) {
    std::vector<T> cells = readCells<T>(name);
    if (cells.size() != cube.getVolume()) throw std::runtime_error(name + " is not of SHAPE");
    cube.writeBox(Coordinates(shape.size(), 0), shape, cells.data());
}

// One run of the query on the box, returning its result (nothing for the bulk
// transfers, whose box is summed afterwards).
template <typename T, typename S>
double runQuery(DataCube<T, S>& cube, const std::string& query, const Coordinates& lower,
                const Coordinates& upper, const Coordinates& bound,
                const std::vector<RangedCubicPolynomial>& polynomials, std::vector<T>& box) {
    if (query == "prefixSum") return static_cast<double>(cube.prefixSum(bound));
    if (query == "rangeQuery") return static_cast<double>(cube.rangeQuery(polynomials));
    if (query == "readBox") {
        cube.readBox(lower, upper, box.data());
    } else {
        cube.writeBox(lower, upper, box.data());
        cube.flush();
    }
    return 0;
}

struct Measurement {
    double nanosecondsPerCell;
    double result;
};

template <typename T, typename S>
Measurement measure(DataCube<T, S>& cube, const std::string& query, const Coordinates& lower,
                    const Coordinates& upper, int repeats) {
    unsigned long long cells = 1;
    Coordinates bound;
    std::vector<RangedCubicPolynomial> polynomials;
    for (std::size_t d = 0; d < upper.size(); ++d) {
        cells *= static_cast<unsigned long long>(upper[d] - lower[d]);
        bound.push_back(upper[d] - 1);
        polynomials.emplace_back(kWeight[0], kWeight[1], kWeight[2], kWeight[3], lower[d],
                                 upper[d]);
    }
    std::vector<T> box;
    if (query == "readBox" || query == "writeBox") {
        box.resize(cells);
        cube.readBox(lower, upper, box.data());
    }
    Measurement best{std::numeric_limits<double>::infinity(), 0};
    for (int r = 0; r < repeats; ++r) {
        auto start = std::chrono::steady_clock::now();
        double result = runQuery(cube, query, lower, upper, bound, polynomials, box);
        std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        best.nanosecondsPerCell = std::min(best.nanosecondsPerCell, elapsed.count() / cells);
        best.result = result;
    }
    if (!box.empty()) {
        best.result = 0;
        for (T cell : box) best.result += static_cast<double>(cell);
    }
    return best;
}

template <typename T, typename S>
int run(DataCube<T, S>& cube, const std::string& file, bool copy, char** argv) {
    Coordinates shape = cube.getShape(), lower = parseList(argv[6]), upper = parseList(argv[7]);
    if (copy) {
        cube.fillWithZeroes();
        copyCells(cube, file, shape);
    }
    std::string query = argv[5];
    if (query != "prefixSum" && query != "rangeQuery" && query != "readBox" &&
        query != "writeBox") {
        std::fprintf(stderr, "unknown query %s\n", query.c_str());
        return 2;
    }
    if (query == "prefixSum" && std::any_of(lower.begin(), lower.end(), [](int x) { return x; })) {
        std::fprintf(stderr, "prefixSum boxes start at the origin\n");
        return 2;
    }
    Measurement m = measure(cube, query, lower, upper, std::atoi(argv[8]));
    std::printf("%.3f %.17g\n", m.nanosecondsPerCell, m.result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9 || (std::string(argv[1]) == "chunked" && argc < 10)) {
        std::fprintf(
            stderr,
            "usage: query_bench CUBE CELLS FILE SHAPE QUERY LOWER UPPER REPEATS [CHUNKS]\n");
        return 2;
    }
    ThreadPool::setThreads(1);
    std::string kind = argv[1], cells = argv[2], file = argv[3];
    Coordinates shape = parseList(argv[4]);
    if (cells == "float") {
        DataCube<float, double> cube(shape);
        cube.open(file.c_str());
        return run(cube, file, false, argv);
    }
    std::unique_ptr<DataCube<short, long long>> cube;
    std::string storage = file;
    if (kind == "ram") {
        cube = std::make_unique<RAMCube<short, long long>>(shape);
    } else if (kind == "chunked") {
        cube = std::make_unique<ChunkedDataCube<short, long long>>(shape, parseList(argv[9]));
        storage = file + ".chunked";
        std::remove(storage.c_str());
    } else {
        cube = std::make_unique<DataCube<short, long long>>(shape);
    }
    cube->open(storage.c_str());
    return run(*cube, file, kind != "dense", argv);
}
