#ifndef VORLACORE_PYPROTOCOLS_H
#define VORLACORE_PYPROTOCOLS_H

// Python's protocols over a wrapper: indexing, len, with, repr, pickling and
// the buffer protocol (views of the cells in place).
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
        // Steps leave cells out: reading the whole box would read them too.
        if (!selection.wholeBox) {
            if constexpr (Wrapper::kHasViews) {
                const char* why;
                if (typename Wrapper::Cell* cells = self.lendCells(&why))
                    return copySelected(self, selection, cells);
            } else {
                return getSelected(self, selection);
            }
        }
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
        // The selected cells in box order (every step forwards), which the
        // key orders as numpy would; the whole box where nothing is skipped.
        bp::object selected, target;
        if (selection.wholeBox) {
            selected = newCellArray<T>(extents(selection));
            target = selected[selection.inBox];
        } else {
            selected = newCellArray<T>(counts(selection));
            target = selected[orderOf(selection)];
        }
        if (!PyArray_Check(target.ptr())) target = selected;  // one cell: its 1-cell array
        if (PyArray_CopyInto(asArray(target), asArray(cells)) < 0) throw bp::error_already_set();
        if (selection.wholeBox)
            self.writeCells(selection.lower, selected);
        else
            putSelected(self, selection, static_cast<const T*>(PyArray_DATA(asArray(selected))));
    }

    static unsigned long long length(Wrapper& self) { return self.cube().getShape()[0]; }
    // numpy.asarray(cube) when the buffer protocol gave no view: a chunked
    // cube's cells as toArray gives them, in one bulk read instead of numpy's
    // walk over len and indexing. An open cube that has views raises why it
    // gave none now, rather than handing out a copy whose writes would be
    // lost; a closed one fails as toArray does.
    static bp::object array(const bp::object& object, const bp::object& dtype, const bp::object&) {
        Wrapper& self = bp::extract<Wrapper&>(object);
        bp::object cells;
        if (Wrapper::kHasViews && self.isOpen()) {
            bp::handle<> view(PyMemoryView_FromObject(object.ptr()));
            cells =
                bp::object(bp::handle<>(PyArray_FromAny(view.get(), nullptr, 0, 0, 0, nullptr)));
        } else {
            cells = self.toArray();
        }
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

    // The buffer protocol: a view of the cells in place, dimension 0 fastest,
    // writable unless the cube is read-only. Each view counts as an export
    // until it is released; while one exists the wrapper refuses to close or
    // reopen the cube.
    static int getBuffer(PyObject* object, Py_buffer* view, int flags) {
        view->obj = nullptr;
        try {
            Wrapper& self = bp::extract<Wrapper&>(object);
            using T = typename Wrapper::Cell;
            bool writable = self.cellsWritable();
            if ((flags & PyBUF_WRITABLE) && !writable)
                raiseError(PyExc_BufferError, "the cube is read-only: its views are too");
            const std::vector<int>& shape = self.extents();
            // Plain bytes (no shape asked) are fine: the cells are contiguous.
            bool assumesCOrder = ((flags & PyBUF_ND) && (flags & PyBUF_STRIDES) != PyBUF_STRIDES) ||
                                 (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS;
            if (shape.size() > 1 && assumesCOrder) {
                raiseError(PyExc_BufferError,
                           "the cube's cells run with dimension 0 fastest (Fortran order)");
            }
            const char* why;
            T* cells = self.lendCells(&why);
            if (cells == nullptr) raiseError(PyExc_BufferError, why);
            int dimensions = static_cast<int>(shape.size());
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
            view->readonly = writable ? 0 : 1;
            view->itemsize = sizeof(T);
            view->format =
                (flags & PyBUF_FORMAT) ? const_cast<char*>(sizeof(T) == 2 ? "h" : "f") : nullptr;
            view->ndim = (flags & PyBUF_ND) ? dimensions : 1;
            view->shape = (flags & PyBUF_ND) ? layout : nullptr;
            view->strides = (flags & PyBUF_STRIDES) ? layout + dimensions : nullptr;
            view->suboffsets = nullptr;
            view->internal = layout;
            view->obj = bp::incref(object);
            return 0;
        } catch (...) {
            bp::handle_exception();
            return -1;
        }
    }
    static void releaseBuffer(PyObject* object, Py_buffer* view) {
        delete[] static_cast<Py_ssize_t*>(view->internal);
        Wrapper* self = bp::extract<Wrapper*>(object);
        if (self) self->giveBackCells();
    }

private:
    // How many cells a selection selects along each dimension.
    static std::vector<npy_intp> counts(const Selection& selection) {
        std::vector<npy_intp> result;
        for (std::size_t d = 0; d < selection.lower.size(); ++d) {
            int span = selection.upper[d] - selection.lower[d];
            result.push_back(span == 0 ? 0 : (span - 1) / selection.step[d] + 1);
        }
        return result;
    }
    static unsigned long long volume(const std::vector<npy_intp>& extents) {
        unsigned long long cells = 1;
        for (npy_intp extent : extents) cells *= static_cast<unsigned long long>(extent);
        return cells;
    }

    // The cells of a stepped selection, from an array of them in box order.
    // The cells between them are not the caller's to write.
    template <typename T>
    static void putSelected(Wrapper& self, const Selection& selection, const T* cells) {
        unsigned long long selected = volume(counts(selection));
        self.withCube(selected, [&](typename Wrapper::CubeType& cube) {
            if (selected > 0)
                cube.writeStepped(selection.lower, selection.upper, selection.step, cells);
        });
    }

    // A stepped selection copied by numpy straight from the cells in place,
    // which are given back once copied.
    template <typename T>
    static bp::object copySelected(Wrapper& self, const Selection& selection, T* cells) {
        struct GiveBack {
            Wrapper& self;
            ~GiveBack() { self.giveBackCells(); }
        } giveBack{self};
        const std::vector<int>& shape = self.extents();
        std::vector<npy_intp> dimensions(shape.begin(), shape.end());
        std::vector<npy_intp> strides;
        npy_intp stride = sizeof(T);
        bp::list box;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            strides.push_back(stride);
            stride *= shape[d];
            box.append(bp::slice(selection.lower[d], selection.upper[d]));
        }
        bp::object all(bp::handle<>(PyArray_New(
            &PyArray_Type, static_cast<int>(shape.size()), dimensions.data(), cellTypeNumber<T>(),
            strides.data(), cells, sizeof(T), NPY_ARRAY_ALIGNED, nullptr)));
        bp::object selected = all[bp::tuple(box)][selection.inBox];
        // Brief, so the interpreter lock stays for numpy: the cube's own lock
        // keeps a long call on another thread out meanwhile.
        return self.withCube(1, [&](typename Wrapper::CubeType& cube) {
            bp::object copy(bp::handle<>(PyArray_NewCopy(asArray(selected), NPY_KEEPORDER)));
            // A page the file lost meanwhile read as zeros: fail as get then does.
            if constexpr (Wrapper::kDenseFile) check(!cube.failed(), checks::kGetAfterRead);
            return copy;
        });
    }

    // A stepped selection of a cube whose cells are no strided array: the
    // selected cells gathered from the storage (or one by one through get
    // where it gives no array over them), then in the selection's order.
    static bp::object getSelected(Wrapper& self, const Selection& selection) {
        using T = typename Wrapper::Cell;
        std::vector<npy_intp> extents = counts(selection);
        bp::object cells = newCellArray<T>(extents);
        T* next = static_cast<T*>(PyArray_DATA(asArray(cells)));
        unsigned long long selected = volume(extents);
        self.withCube(selected, [&](typename Wrapper::CubeType& cube) {
            if (selected > 0)
                cube.readStepped(selection.lower, selection.upper, selection.step, next);
        });
        return cells[orderOf(selection)];
    }

    // The key that turns the selected cells in box order into the selection's
    // order: each slice's direction, 0 for an integer index.
    static bp::tuple orderOf(const Selection& selection) {
        bp::list order;
        for (std::size_t d = 0; d < selection.lower.size(); ++d) {
            bp::object index = selection.inBox[d];
            if (!PySlice_Check(index.ptr())) {
                order.append(0);
                continue;
            }
            bp::object step = index.attr("step");
            order.append(bp::slice(bp::object(), bp::object(), step < 0 ? -1 : 1));
        }
        return bp::tuple(order);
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
