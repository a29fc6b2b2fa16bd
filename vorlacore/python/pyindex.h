#ifndef VORLACORE_PYINDEX_H
#define VORLACORE_PYINDEX_H

// numpy's basic indexing over a cube: integers (negative ones from the end),
// slices with any step and one Ellipsis, missing trailing indices meaning whole
// dimensions.
#include <boost/python.hpp>
#include <vector>

namespace bp = boost::python;

// What an index selects: the smallest box holding every selected cell, and the
// index into that box's array that picks them out.
struct Selection {
    std::vector<int> lower;
    std::vector<int> upper;
    std::vector<int> step;  // the selected cells lie step apart from lower on (step >= 1)
    bp::object inBox;       // a tuple: an int for each integer index, a slice for each slice
    bool oneCell;           // integers only
    bool wholeBox;          // every cell of the box is selected
};

// Raises IndexError for an index numpy would reject on an array of this shape,
// and for the kinds numpy takes beyond basic indexing (None, booleans, arrays).
Selection select(const std::vector<int>& shape, PyObject* key);

#endif
