#ifndef VORLACORE_CELLOBSERVER_H
#define VORLACORE_CELLOBSERVER_H

#include <vector>

// What a cube tells the structures kept over its cells (a range index) about
// writes made through its own operations. Writes made around the cube (another
// process, a mapping of its file, a buffer view of its array) are not seen.
template <typename T>
class CellObserver {
public:
    virtual ~CellObserver() = default;
    // The cell at the coordinates went from old to value.
    virtual void cellWritten(const std::vector<int>& coordinates, T old, T value) = 0;
    // Any cell may have changed: a bulk write, a fill or a fresh open.
    virtual void cellsReplaced() = 0;
    // The cells are gone: the cube was closed. When the cube itself goes, it
    // forgets the observer afterwards (cubeGone).
    virtual void cellsClosed() = 0;
    virtual void cubeGone() = 0;
};

#endif
