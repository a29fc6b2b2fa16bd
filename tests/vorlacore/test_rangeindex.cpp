/*
 * Checks RangeIndex against brute force: each query on the index must match a sum taken cell by
 * cell from the cube it was built on. forEachCell drives the reference sums, and checkAgainstCells
 * changes the cube between queries, so an index that missed a put would give a different answer.
 * Further tests cover a put by linear index, a cube destroyed before its index, and float cells.
 * The last one checks the exact arithmetic and final rounding of Dyadic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "chunkeddatacube.h"
#include "cubetestsupport.h"
#include "dyadic.h"
#include "ramcube.h"
#include "rangeindex.h"
#include "thrownmessage.h"

namespace {

using Coordinates = std::vector<int>;

// Every position of the box [lower, upper), dimension 0 fastest.
template <typename Visit>
void forEachCell(const Coordinates& lower, const Coordinates& upper, Visit visit) {
    // The box must not be empty: the first cell is visited before any bound is checked, and the
    // carry tests for equality with upper, which a position starting at upper would step past.
    Coordinates position(lower);
    for (;;) {
        visit(position);
        // Counts like an odometer. For [3, 5) by [0, 2) the visits are (3,0), (4,0), (3,1), (4,1);
        // then both dimensions wrap, d reaches 2 and the walk ends.
        std::size_t d = 0;
        while (d < position.size() && ++position[d] == upper[d]) position[d] = lower[d], ++d;
        if (d == position.size()) return;
    }
}

// The weighted sum with integer coefficients, exactly: the cells are 16-bit
// and the box small, so 128 bits hold it.
__int128 exactWeighted(DataCube<short, long long>& cube,
                       const std::vector<RangedCubicPolynomial>& polynomials) {
    Coordinates lower, upper;
    for (const auto& p : polynomials)
        lower.push_back(p.rangeBegin()), upper.push_back(p.rangeEnd());
    __int128 total = 0;
    forEachCell(lower, upper, [&](const Coordinates& x) {
        __int128 term = cube.get(x);
        for (std::size_t d = 0; d < x.size(); ++d) {
            // The power runs through 1, x, x^2, x^3, so coefficients 1, -2, 0, 0 at x = 3 weigh 1
            // - 6 = -5. The cast drops fractions, hence whole coefficients only.
            __int128 weight = 0, power = 1;
            for (int a = 0; a < 4; ++a, power *= x[d])
                weight += static_cast<__int128>(polynomials[d].coefficient(a)) * power;
            term *= weight;
        }
        total += term;
    });
    return total;
}

long long exactSum(DataCube<short, long long>& cube, const Coordinates& lower,
                   const Coordinates& upper) {
    long long total = 0;
    forEachCell(lower, upper, [&](const Coordinates& x) { total += cube.get(x); });
    return total;
}

// Random cells, random boxes, a few puts between the queries: the index
// answers as the cells are now, on each of the library's own cubes.
template <typename Cube>
void checkAgainstCells(Cube& cube, int degree, std::mt19937& random) {
    Coordinates shape = cube.getShape();
    std::uniform_int_distribution<int> cell(-32768, 32767), coefficient(-3, 3);
    Coordinates everywhere(shape.size(), 0);
    forEachCell(everywhere, shape,
                [&](const Coordinates& x) { cube.put(static_cast<short>(cell(random)), x); });
    RangeIndex<short, long long> index(cube, degree);
    for (int round = 0; round < 40; ++round) {
        Coordinates at, lower, upper;
        for (int extent : shape) {
            at.push_back(std::uniform_int_distribution<int>(0, extent - 1)(random));
            // With low at most extent - 1 and the upper bound at least low + 1, no box is empty,
            // as forEachCell requires.
            int low = std::uniform_int_distribution<int>(0, extent - 1)(random);
            lower.push_back(low);
            upper.push_back(std::uniform_int_distribution<int>(low + 1, extent)(random));
        }
        // This put comes after the index was built and goes through the cube, not the index.
        cube.put(static_cast<short>(cell(random)), at);
        EXPECT_EQ(index.boxSum(lower, upper), exactSum(cube, lower, upper));
        std::vector<RangedCubicPolynomial> polynomials;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            // Coefficients above the degree the index was built for stay zero.
            float c[4] = {};
            for (int a = 0; a <= degree; ++a) c[a] = static_cast<float>(coefficient(random));
            polynomials.emplace_back(c[0], c[1], c[2], c[3], lower[d], upper[d]);
        }
        // Equality is exact although totals can pass 2^53: the reference is rounded once, in this
        // cast, so rangeSum may not round along the way.
        EXPECT_EQ(index.rangeSum(polynomials),
                  static_cast<double>(exactWeighted(cube, polynomials)));
    }
}

TEST(RangeIndex, RamCubeAnswersWithItsPuts) {
    std::mt19937 random(1);
    RAMCube<short, long long> cube({21, 18, 9});
    cube.open(nullptr);
    checkAgainstCells(cube, 3, random);
}

TEST(RangeIndex, ChunkedCubeAnswersWithItsPuts) {
    ScratchDirectory scratch;
    std::mt19937 random(2);
    ChunkedDataCube<short, long long> cube({33, 20}, {5, 7});
    cube.open(scratch.file("cells").c_str());
    checkAgainstCells(cube, 2, random);
}

TEST(RangeIndex, DenseCubeAnswersWithPutsByIndex) {
    ScratchDirectory scratch;
    DataCube<short, long long> cube({40, 3});
    cube.open(scratch.file("cells").c_str());
    cube.fillWith(1);
    RangeIndex<short, long long> index(cube, 0);
    // The inline put by linear index must not pass the index by.
    cube.put(short{100}, 41ULL);
    // Index 41 is cell (1, 1), as 1 + 40 * 1 = 41. The prefix includes its bound, so it covers
    // four cells, three of them still 1.
    EXPECT_EQ(index.boxSum({0, 0}, {40, 3}), 120 - 1 + 100);
    EXPECT_EQ(index.prefixSum({1, 1}), 3 + 100);
}

TEST(RangeIndex, CubeGoneFirstThrowsAndDetachesNothing) {
    auto cube = std::make_unique<RAMCube<short, long long>>(Coordinates{4, 4});
    cube->open(nullptr);
    RangeIndex<short, long long> index(*cube, 1);
    // Reverses the usual order of destruction: the index outlives its cube, and its destructor
    // still runs at the end of the test.
    cube.reset();
    expectBrokenCheck(
        [&] {
            index.boxSum({0, 0}, {1, 1});
        },
        brokenCheck("the index's cube is open", "../vorlacore/rangeindex", 42));
}

TEST(RangeIndex, FloatCellsWithinTolerance) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    DataCube<float, double> cube({50, 40});
    ScratchDirectory scratch;
    cube.open(scratch.file("cells").c_str());
    forEachCell({0, 0}, {50, 40}, [&](const Coordinates& x) { cube.put(normal(random), x); });
    RangeIndex<float, double> index(cube, 3);
    double exact = 0, magnitude = 0;
    forEachCell({3, 5}, {47, 39}, [&](const Coordinates& x) {
        exact += cube.get(x);
        magnitude += std::fabs(cube.get(x));
    });
    // The tolerance scales with the sum of absolute values because cells of both signs may cancel
    // to a total near zero.
    EXPECT_NEAR(index.boxSum({3, 5}, {47, 39}), exact, 1e-9 * magnitude);
}

TEST(Dyadic, RoundsOnceToNearestEven) {
    __int128 two53 = static_cast<__int128>(1) << 53;
    // Doubles just above 2^53 are 2 apart, so 2^53 + 1 lies midway between 2^53 and 2^53 + 2.
    EXPECT_EQ(Dyadic(two53 + 1).toDouble(), std::ldexp(1.0, 53));      // tie: to even
    EXPECT_EQ(Dyadic(two53 + 3).toDouble(), std::ldexp(1.0, 53) + 4);  // tie: to even
    EXPECT_EQ(Dyadic(-(two53 + 5)).toDouble(), -(std::ldexp(1.0, 53) + 4));
    // 1e30f + 1 - 1e30f is 1 exactly, whatever double addition would lose.
    Dyadic sum = Dyadic(1).times(1e30f);
    sum += Dyadic(1);
    sum += Dyadic(-1).times(1e30f);
    EXPECT_EQ(sum.toDouble(), 1.0);
    EXPECT_EQ(Dyadic(3).times(0.5f).toDouble(), 1.5);
    // The smallest float is 2^-149: its square is a double, its eighth power below all.
    Dyadic tiny = Dyadic(1).times(1e-45f).times(1e-45f);
    EXPECT_EQ(tiny.toDouble(), std::ldexp(1.0, -298));
    // Six more factors on the square make 2^-1192, below the smallest subnormal double, 2^-1074.
    EXPECT_EQ(tiny.times(1e-45f)
                  .times(1e-45f)
                  .times(1e-45f)
                  .times(1e-45f)
                  .times(1e-45f)
                  .times(1e-45f)
                  .toDouble(),
              0.0);
}

}  // namespace
