#ifndef VORLACORE_PYITEMSLOTS_H
#define VORLACORE_PYITEMSLOTS_H

// cube[i, j, k] and cube[i, j, k] = v of one cell by type slots of their own:
// the binding layer's dispatch of __getitem__ and __setitem__ costs several
// times the cell. A key of one int (exact, or a numpy integer) per dimension
// inside the shape, on an open cube, takes the short way; every other key and every failure the
// short way meets goes to the class's own __getitem__ or __setitem__, so both ways select, convert
// and fail alike.
#include <boost/python.hpp>
#include <climits>
#include <vector>

#include "pyarray.h"
#include "pyconvert.h"

template <typename Wrapper>
struct ItemSlots {
    using T = typename Wrapper::Cell;

    // After every method is registered: setting __getitem__ or __setitem__ on
    // the class again would put Python's generic slots back.
    static void install(PyTypeObject* type) {
        sGeneralGet = type->tp_as_mapping->mp_subscript;
        sGeneralSet = type->tp_as_mapping->mp_ass_subscript;
        type->tp_as_mapping->mp_subscript = &getItem;
        type->tp_as_mapping->mp_ass_subscript = &setItem;
    }

private:
    static constexpr std::size_t kMostDimensions = 8;

    // The short way's cell: its coordinates and, in the dense layout, its offset.
    struct Cell {
        int coordinates[kMostDimensions];
        unsigned long long offset;
    };

    static PyObject* getItem(PyObject* object, PyObject* key) {
        Wrapper* self = Wrapper::of(object);
        Cell cell;
        if (self == nullptr || !locate(*self, key, cell)) return sGeneralGet(object, key);
        try {
            return cellObject(read(*self, cell));
        } catch (...) {
            bp::handle_exception();
            return nullptr;
        }
    }

    static int setItem(PyObject* object, PyObject* key, PyObject* value) {
        Wrapper* self = Wrapper::of(object);
        Cell cell;
        // Arrays and sequences broadcast: the general way's.
        bool scalar = value != nullptr && !PyArray_Check(value) && !PySequence_Check(value);
        if (self == nullptr || !scalar || !locate(*self, key, cell))
            return sGeneralSet(object, key, value);
        try {
            write(*self, cell, toCell<T>(value));
            return 0;
        } catch (...) {
            bp::handle_exception();
            return -1;
        }
    }

    // Whether the key is one int per dimension, each inside the shape
    // (negative ones from the end), and the cube is open.
    static bool locate(Wrapper& self, PyObject* key, Cell& cell) {
        const std::vector<int>& shape = self.extents();
        std::size_t dimensions = shape.size();
        if (dimensions == 0 || dimensions > kMostDimensions || !self.isOpen()) return false;
        PyObject* const* items = &key;
        if (PyTuple_CheckExact(key)) {
            if (static_cast<std::size_t>(PyTuple_GET_SIZE(key)) != dimensions) return false;
            items = reinterpret_cast<PyTupleObject*>(key)->ob_item;
        } else if (dimensions != 1) {
            return false;
        }
        unsigned long long offset = 0, stride = 1;
        for (std::size_t d = 0; d < dimensions; ++d) {
            long at;
            // bool and numpy.bool_ are neither: they take the general way (IndexError).
            if (PyLong_CheckExact(items[d])) {
                int overflow;
                at = PyLong_AsLongAndOverflow(items[d], &overflow);
                if (overflow != 0) return false;
            } else if (PyArray_IsScalar(items[d], Integer)) {
                // numpy's own conversion, which runs no Python code; clipped, not raised.
                at = PyNumber_AsSsize_t(items[d], nullptr);
            } else {
                return false;
            }
            if (at < -static_cast<long>(shape[d]) || at >= shape[d]) return false;
            if (at < 0) at += shape[d];
            cell.coordinates[d] = static_cast<int>(at);
            offset += static_cast<unsigned long long>(at) * stride;
            stride *= static_cast<unsigned long long>(shape[d]);
        }
        cell.offset = offset;
        return true;
    }

    // The cell of an open cube by the cube's own inline way, with the cube's
    // lock as every call takes it.
    static T read(Wrapper& self, const Cell& cell) {
        return self.withCube(1, [&](typename Wrapper::CubeType& cube) -> T {
            if constexpr (Wrapper::kInMemory)
                return cube.data()[cell.offset];
            else if constexpr (Wrapper::kDenseFile)
                // Qualified: the object is exactly this class, and the call inlines.
                return cube.DataCube<T, typename Wrapper::Sum>::get(cell.offset);
            else
                return cube.get(coordinatesOf(self, cell));
        });
    }

    static void write(Wrapper& self, const Cell& cell, T value) {
        // Through the cube's put, never into the cells themselves: whatever
        // the cube does on a write (checks, telling what watches its cells)
        // is done.
        self.withCube(1, [&](typename Wrapper::CubeType& cube) {
            if constexpr (Wrapper::kDenseFile)
                cube.DataCube<T, typename Wrapper::Sum>::put(value, cell.offset);
            else
                cube.put(value, coordinatesOf(self, cell));
        });
    }

    // One vector for every call, not one allocation per item; the interpreter
    // lock, held throughout, keeps it to one call at a time.
    static const std::vector<int>& coordinatesOf(Wrapper& self, const Cell& cell) {
        sCoordinates.assign(cell.coordinates, cell.coordinates + self.extents().size());
        return sCoordinates;
    }

    static inline binaryfunc sGeneralGet = nullptr;
    static inline objobjargproc sGeneralSet = nullptr;
    static inline std::vector<int> sCoordinates;
};

#endif
