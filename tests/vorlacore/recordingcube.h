#ifndef TESTS_VORLACORE_RECORDINGCUBE_H
#define TESTS_VORLACORE_RECORDINGCUBE_H

#include <vector>

#include "datacube.h"

// A dense cube that records every call of the virtual get and put on a
// coordinate vector, so a test sees which cells an inherited operation reaches
// and in which order.
template <typename T, typename S>
class RecordingCube : public DataCube<T, S> {
public:
    using DataCube<T, S>::DataCube;
    using DataCube<T, S>::get;
    using DataCube<T, S>::put;

    T get(const std::vector<int>& coordinates) override {
        reads.push_back(coordinates);
        return DataCube<T, S>::get(coordinates);
    }
    void put(T value, const std::vector<int>& coordinates) override {
        writes.push_back(coordinates);
        DataCube<T, S>::put(value, coordinates);
    }

    std::vector<std::vector<int>> reads;
    std::vector<std::vector<int>> writes;
};

#endif
