#ifndef TESTS_VORLACORE_LINEARINDEX_H
#define TESTS_VORLACORE_LINEARINDEX_H

#include <vector>

// The dense order of cells, written out independently of the library: linear
// index k names the coordinates of k in mixed radix, dimension 0 fastest.
inline std::vector<int> coordinatesOf(unsigned long long index, const std::vector<int>& shape) {
    std::vector<int> c;
    for (int extent : shape) {
        c.push_back(static_cast<int>(index % static_cast<unsigned long long>(extent)));
        index /= static_cast<unsigned long long>(extent);
    }
    return c;
}

inline unsigned long long linearIndexOf(const std::vector<int>& c, const std::vector<int>& shape) {
    unsigned long long index = 0;
    for (std::size_t d = shape.size(); d-- > 0;) {
        index = index * static_cast<unsigned long long>(shape[d]) +
                static_cast<unsigned long long>(c[d]);
    }
    return index;
}

inline unsigned long long volumeOf(const std::vector<int>& shape) {
    unsigned long long volume = 1;
    for (int extent : shape) volume *= static_cast<unsigned long long>(extent);
    return volume;
}

#endif
