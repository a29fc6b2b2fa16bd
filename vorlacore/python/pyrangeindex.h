#ifndef VORLACORE_PYRANGEINDEX_H
#define VORLACORE_PYRANGEINDEX_H

// The class RangeIndex of the module: a range index over a cube of any of the
// four classes.
void registerRangeIndex();

#endif
