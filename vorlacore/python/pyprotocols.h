#ifndef VORLACORE_PYPROTOCOLS_H
#define VORLACORE_PYPROTOCOLS_H

// Python's protocols over a wrapper: indexing, len, with, repr, pickling and,
// for the RAM cube, the buffer protocol.
#include <boost/python.hpp>
#include <sstream>
#include <string>

#include "pyarray.h"
#include "pyconvert.h"
#include "pyindex.h"

template <typename Wrapper>
struct Protocols {
    static Selection selectIn(Wrapper& self, const bp::object& key) {
        return select(self.openCube().getShape(), key.ptr());
    }

    static bp::object getItem(Wrapper& self, const bp::object& key) {
        Selection selection = selectIn(self, key);
        if (selection.oneCell) return bp::object(self.getCell(selection.lower));
        bp::object box = self.readCells(selection.lower, selection.upper);
        return box[selection.inBox];
    }

    // Converts and broadcasts the value before any cell is written, and
    // writes the selected cells alone.
    static void setItem(Wrapper& self, const bp::object& key, const bp::object& value) {
        using T = typename Wrapper::Cell;
        Selection selection = selectIn(self, key);
        bool scalar = !PyArray_Check(value.ptr()) && !PySequence_Check(value.ptr());
        if (selection.oneCell && scalar) {
            self.putCell(toCell<T>(value.ptr()), selection.lower);
            return;
        }
        bp::object cells = toCellArray<T>(value.ptr());
        bp::object box = newCellArray<T>(extents(selection));
        bp::object target = box[selection.inBox];
        if (!PyArray_Check(target.ptr())) target = box;  // one cell: its 1-cell box
        if (PyArray_CopyInto(asArray(target), asArray(cells)) < 0) throw bp::error_already_set();
        if (selection.wholeBox)
            self.writeCells(selection.lower, box);
        else
            putSelected(self, selection, static_cast<const T*>(PyArray_DATA(asArray(box))));
    }

    static unsigned long long length(Wrapper& self) { return self.cube().getShape()[0]; }
    // numpy.asarray(cube): the cells as toArray gives them, in one bulk read
    // instead of numpy's walk over len and indexing.
    static bp::object array(Wrapper& self, const bp::object& dtype, const bp::object&) {
        bp::object cells = self.toArray();
        return dtype.is_none() ? cells : cells.attr("astype")(dtype);
    }

    static bp::object enter(bp::object self) { return self; }
    static bool exit(Wrapper& self, const bp::object&, const bp::object&, const bp::object&) {
        if (self.isOpen()) self.close();
        return false;  // exceptions pass on
    }

    static std::string repr(const bp::object& self) {
        Wrapper& wrapper = bp::extract<Wrapper&>(self);
        std::ostringstream text;
        text << "<" << typeName(self);
        if (!wrapper.hasCube()) {
            text << " without a shape>";
            return text.str();
        }
        text << " shape=" << bp::extract<std::string>(bp::str(shapeTuple(wrapper)))() << " "
             << bp::extract<std::string>(bp::str(dtype(wrapper)))() << " ";
        if (!wrapper.isOpen())
            text << "closed";
        else if (Wrapper::kInMemory)
            text << "in memory";
        else
            text << bp::extract<std::string>(bp::str(wrapper.fileName().attr("__repr__")()))();
        text << ">";
        return text.str();
    }

    static bp::object refusePickling(const bp::object& self, const bp::object&) {
        std::string message =
            "cannot pickle '" + typeName(self) +
            "' objects: a cube is its open file or memory; save the file name and shape and "
            "open a new cube on load";
        raiseError(PyExc_TypeError, message.c_str());
    }

    static bp::tuple shapeTuple(Wrapper& self) {
        bp::list extents;
        for (int extent : self.cube().getShape()) extents.append(extent);
        return bp::tuple(extents);
    }
    static std::size_t ndim(Wrapper& self) { return self.cube().getShape().size(); }
    static bp::object dtype(Wrapper&) {
        using T = typename Wrapper::Cell;
        return bp::object(
            bp::handle<>(reinterpret_cast<PyObject*>(PyArray_DescrFromType(cellTypeNumber<T>()))));
    }

    // The buffer protocol: a writable view of the cells in place, dimension 0
    // fastest. Each view counts as an export until it is released; while one
    // exists the wrapper refuses to close or reopen the cube.
    static int getBuffer(PyObject* object, Py_buffer* view, int flags) {
        view->obj = nullptr;
        try {
            Wrapper& self = bp::extract<Wrapper&>(object);
            using T = typename Wrapper::Cell;
            T* cells = self.cube().data();
            if (cells == nullptr)
                raiseError(PyExc_BufferError, "the cube is closed: open it to view its cells");
            std::vector<int> shape = self.cube().getShape();
            int dimensions = static_cast<int>(shape.size());
            // Plain bytes (no shape asked) are fine: the cells are contiguous.
            bool assumesCOrder = ((flags & PyBUF_ND) && (flags & PyBUF_STRIDES) != PyBUF_STRIDES) ||
                                 (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS;
            if (dimensions > 1 && assumesCOrder) {
                raiseError(PyExc_BufferError,
                           "the cube's cells run with dimension 0 fastest (Fortran order)");
            }
            // Shape and strides live with the view, freed when it is released.
            Py_ssize_t* layout = new Py_ssize_t[2 * dimensions];
            Py_ssize_t stride = sizeof(T);
            for (int d = 0; d < dimensions; ++d) {
                layout[d] = shape[d];
                layout[dimensions + d] = stride;
                stride *= shape[d];
            }
            view->buf = cells;
            view->len = stride;
            view->readonly = 0;
            view->itemsize = sizeof(T);
            view->format =
                (flags & PyBUF_FORMAT) ? const_cast<char*>(sizeof(T) == 2 ? "h" : "f") : nullptr;
            view->ndim = (flags & PyBUF_ND) ? dimensions : 1;
            view->shape = (flags & PyBUF_ND) ? layout : nullptr;
            view->strides = (flags & PyBUF_STRIDES) ? layout + dimensions : nullptr;
            view->suboffsets = nullptr;
            view->internal = layout;
            view->obj = bp::incref(object);
            self.viewTaken();
            return 0;
        } catch (...) {
            bp::handle_exception();
            return -1;
        }
    }
    static void releaseBuffer(PyObject* object, Py_buffer* view) {
        delete[] static_cast<Py_ssize_t*>(view->internal);
        Wrapper* self = bp::extract<Wrapper*>(object);
        if (self) self->viewReleased();
    }

private:
    // The cells of a stepped selection one by one, from the box's array: the
    // cells between them are not the caller's to write.
    template <typename T>
    static void putSelected(Wrapper& self, const Selection& selection, const T* box) {
        std::vector<int> position(selection.lower);
        std::size_t dimensions = position.size();
        for (std::size_t d = 0; d < dimensions; ++d)
            if (selection.lower[d] == selection.upper[d]) return;  // nothing selected
        for (;;) {
            bool selected = true;
            for (std::size_t d = 0; d < dimensions && selected; ++d)
                selected = (position[d] - selection.lower[d]) % selection.step[d] == 0;
            if (selected) self.putCell(*box, position);
            ++box;
            std::size_t d = 0;  // the next cell in box order, dimension 0 fastest
            while (d < dimensions && ++position[d] == selection.upper[d]) {
                position[d] = selection.lower[d];
                ++d;
            }
            if (d == dimensions) return;
        }
    }

    static std::string typeName(const bp::object& self) {
        bp::object type = self.attr("__class__");
        return bp::extract<std::string>(type.attr("__module__"))() + "." +
               bp::extract<std::string>(type.attr("__name__"))();
    }
    static std::vector<npy_intp> extents(const Selection& selection) {
        std::vector<npy_intp> result;
        for (std::size_t i = 0; i < selection.lower.size(); ++i)
            result.push_back(selection.upper[i] - selection.lower[i]);
        return result;
    }
};

#endif
