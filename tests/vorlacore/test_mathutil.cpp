#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mathutil.h"

namespace {

using Coordinates = std::vector<int>;

struct Box {
    Coordinates lower;
    Coordinates upper;
};

// The plain odometer: the position that lies `steps` steps after lower in box
// order, counting only the dimensions from `dimension` on. Entries below it are
// copied from `outside`.
Coordinates odometer(const Box& box, std::uint64_t steps, unsigned dimension,
                     const Coordinates& outside) {
    Coordinates position = outside;
    for (std::size_t d = dimension; d < position.size(); ++d) {
        std::uint64_t extent = static_cast<std::uint64_t>(box.upper[d] - box.lower[d]);
        position[d] = box.lower[d] + static_cast<int>(steps % extent);
        steps /= extent;
    }
    return position;
}

std::uint64_t boxVolume(const Box& box, unsigned dimension) {
    std::uint64_t volume = 1;
    for (std::size_t d = dimension; d < box.lower.size(); ++d) {
        volume *= static_cast<std::uint64_t>(box.upper[d] - box.lower[d]);
    }
    return volume;
}

// The state a step past the box leaves: entries from `dimension` at lower, the
// last at upper.
Coordinates pastTheEnd(const Box& box, unsigned dimension, const Coordinates& outside) {
    Coordinates position = odometer(box, 0, dimension, outside);
    position.back() = box.upper.back();
    return position;
}

// Random boxes of 1 to 4 dimensions with lower corners off the origin and
// extents from 1 (a dimension that always carries) to 5.
std::vector<Box> randomBoxes(std::mt19937& random, int count) {
    std::uniform_int_distribution<int> dimensions(1, 4), corner(-3, 4), extent(1, 5);
    std::vector<Box> boxes;
    for (int b = 0; b < count; ++b) {
        Box box;
        int n = dimensions(random);
        for (int d = 0; d < n; ++d) {
            box.lower.push_back(corner(random));
            box.upper.push_back(box.lower.back() + extent(random));
        }
        boxes.push_back(box);
    }
    return boxes;
}

// Entries below the start dimension hold values no box contains, so a function
// that read or changed them would show.
Coordinates outsideValues(std::size_t n) {
    Coordinates outside(n);
    for (std::size_t d = 0; d < n; ++d) outside[d] = -1000 - static_cast<int>(d);
    return outside;
}

TEST(MathUtilIncrement, TwoByTwoBoxInBoxOrder) {
    Coordinates lower{0, 0}, upper{2, 2}, position{0, 0};
    EXPECT_TRUE(MathUtil::increment(position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{1, 0}));
    EXPECT_TRUE(MathUtil::increment(position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{0, 1}));
    EXPECT_TRUE(MathUtil::increment(position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{1, 1}));
    EXPECT_FALSE(MathUtil::increment(position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{0, 2}));
}

TEST(MathUtilIncrement, StartingAtDimensionOneChangesOnlyEntryOne) {
    Coordinates lower{0, 0}, upper{2, 3}, position{7, 0};
    EXPECT_TRUE(MathUtil::increment(position, lower, upper, 1));
    EXPECT_EQ(position, (Coordinates{7, 1}));
    EXPECT_TRUE(MathUtil::increment(position, lower, upper, 1));
    EXPECT_EQ(position, (Coordinates{7, 2}));
    EXPECT_FALSE(MathUtil::increment(position, lower, upper, 1));
    EXPECT_EQ(position, (Coordinates{7, 3}));
}

TEST(MathUtilIncrement, EdgeBoxes) {
    struct Case {
        Box box;
        Coordinates start;
        bool result;
        Coordinates after;
    };
    const Case cases[] = {
        {{{0}, {1}}, {0}, false, {1}},                          // one cell
        {{{0}, {3}}, {1}, true, {2}},                           // 1-D inside
        {{{0}, {3}}, {2}, false, {3}},                          // 1-D at the end
        {{{0, 0, 0}, {1, 1, 1}}, {0, 0, 0}, false, {0, 0, 1}},  // every dimension carries
        {{{2, 5}, {4, 7}}, {3, 5}, true, {2, 6}},  // carry back to a lower corner off 0
        {{{2, 5}, {4, 7}}, {3, 6}, false, {2, 7}},
        {{{-2, -1}, {0, 1}}, {-1, -1}, true, {-2, 0}},  // negative corners
    };
    for (const Case& c : cases) {
        Coordinates position = c.start;
        EXPECT_EQ(MathUtil::increment(position, c.box.lower, c.box.upper, 0), c.result);
        EXPECT_EQ(position, c.after);
    }
}

// Repeated steps from lower visit the odometer's positions one by one, then stop
// in the past-the-end state, for every start dimension.
TEST(MathUtilIncrement, FollowsThePlainOdometerOnRandomBoxes) {
    std::mt19937 random(4);
    for (const Box& box : randomBoxes(random, 60)) {
        std::size_t n = box.lower.size();
        for (unsigned dimension = 0; dimension < n; ++dimension) {
            Coordinates outside = outsideValues(n);
            Coordinates position = odometer(box, 0, dimension, outside);
            std::uint64_t volume = boxVolume(box, dimension);
            for (std::uint64_t step = 1; step < volume; ++step) {
                ASSERT_TRUE(MathUtil::increment(position, box.lower, box.upper, dimension));
                ASSERT_EQ(position, odometer(box, step, dimension, outside));
            }
            EXPECT_FALSE(MathUtil::increment(position, box.lower, box.upper, dimension));
            EXPECT_EQ(position, pastTheEnd(box, dimension, outside));
        }
    }
}

// add(amount) from any position of the box lands where the odometer puts it, or
// reports false in the past-the-end state, for amounts up to the largest.
TEST(MathUtilAdd, AgreesWithThePlainOdometerOnRandomBoxes) {
    std::mt19937 random(44);
    const std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    for (const Box& box : randomBoxes(random, 60)) {
        std::size_t n = box.lower.size();
        for (unsigned dimension = 0; dimension < n; ++dimension) {
            Coordinates outside = outsideValues(n);
            std::uint64_t volume = boxVolume(box, dimension);
            for (std::uint64_t from = 0; from < volume; ++from) {
                std::uint64_t toLast = volume - 1 - from;
                const std::uint64_t amounts[] = {0,
                                                 1,
                                                 toLast,
                                                 toLast + 1,
                                                 toLast + 2,
                                                 volume,
                                                 1u << 31,
                                                 UINT64_C(1) << 32,
                                                 kLargest / 2,
                                                 kLargest - from,
                                                 kLargest};
                for (std::uint64_t amount : amounts) {
                    Coordinates position = odometer(box, from, dimension, outside);
                    bool inside = amount <= toLast;
                    ASSERT_EQ(MathUtil::add(amount, position, box.lower, box.upper, dimension),
                              inside)
                        << "from " << from << " by " << amount;
                    Coordinates expected = inside ? odometer(box, from + amount, dimension, outside)
                                                  : pastTheEnd(box, dimension, outside);
                    ASSERT_EQ(position, expected) << "from " << from << " by " << amount;
                }
            }
        }
    }
}

TEST(MathUtilAdd, SmallAmountsEqualThatManyIncrements) {
    std::mt19937 random(444);
    for (const Box& box : randomBoxes(random, 40)) {
        std::uint64_t volume = boxVolume(box, 0);
        for (std::uint64_t amount = 0; amount <= volume; ++amount) {
            Coordinates added = box.lower;
            Coordinates stepped = box.lower;
            bool expected = true;
            for (std::uint64_t s = 0; s < amount && expected; ++s) {
                expected = MathUtil::increment(stepped, box.lower, box.upper, 0);
            }
            EXPECT_EQ(MathUtil::add(amount, added, box.lower, box.upper, 0), expected);
            EXPECT_EQ(added, stepped);
        }
    }
}

// The dimension count is that of position; lower and upper may be longer.
TEST(MathUtilAdd, LongerCornersAreReadOnlyAsFarAsPosition) {
    Coordinates lower{0, 0, 0}, upper{3, 4, 5};
    Coordinates position{0, 0};
    EXPECT_TRUE(MathUtil::add(11, position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{2, 3}));
    EXPECT_FALSE(MathUtil::add(1, position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{0, 4}));
    position = {2, 3};
    EXPECT_FALSE(MathUtil::increment(position, lower, upper, 0));
    EXPECT_EQ(position, (Coordinates{0, 4}));
}

}  // namespace
