#ifndef VORLACORE_PYCELLMETHODS_H
#define VORLACORE_PYCELLMETHODS_H

// get(list) and put(value, list) by methods of their own: the binding layer's
// dispatch, with its argument conversions and a coordinate vector allocated
// per call, costs more than the cell. A call with the usual arguments (one
// list for get; an exact int in the cell type's range, or for float cells an
// exact float or int, then one list for put) takes the short way, which
// converts the list and calls the wrapper exactly as the registered method
// does. Every other call goes to the registered method itself, so both ways
// convert and fail alike.
#include <boost/python.hpp>
#include <climits>
#include <type_traits>
#include <vector>

#include "pyconvert.h"

template <typename Wrapper>
struct CellMethods {
    using T = typename Wrapper::Cell;

    // After the class registered get and put. Each method is a plain function
    // that binds as a Python function does, so that a call on anything but a
    // cube reaches the registered method and fails as it does.
    static void install(const bp::object& cls) {
        sGeneralGet = bp::object(cls.attr("get")).ptr();
        sGeneralPut = bp::object(cls.attr("put")).ptr();
        Py_INCREF(sGeneralGet);
        Py_INCREF(sGeneralPut);
        static PyMethodDef get{"get",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&getCell)),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};
        static PyMethodDef put{"put",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&putCell)),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};
        for (PyMethodDef* method : {&get, &put}) {
            bp::object function(bp::handle<>(PyCFunction_New(method, nullptr)));
            bp::setattr(cls, method->ml_name,
                        bp::object(bp::handle<>(PyInstanceMethod_New(function.ptr()))));
        }
    }

private:
    // args: the cube, then the arguments.
    static PyObject* getCell(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* names) {
        Wrapper* self = count == 2 && names == nullptr && !sBusy ? Wrapper::of(args[0]) : nullptr;
        if (self == nullptr) return general(sGeneralGet, args, count, names);
        Busy busy;
        try {
            coordinateListInto(args[1], sCoordinates);
            return cellObject(self->getCell(sCoordinates));
        } catch (...) {
            bp::handle_exception();
            return nullptr;
        }
    }

    static PyObject* putCell(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* names) {
        T value;
        Wrapper* self = count == 3 && names == nullptr && !sBusy && usualValue(args[1], value)
                            ? Wrapper::of(args[0])
                            : nullptr;
        if (self == nullptr) return general(sGeneralPut, args, count, names);
        Busy busy;
        try {
            coordinateListInto(args[2], sCoordinates);
            self->putCell(value, sCoordinates);
            Py_RETURN_NONE;
        } catch (...) {
            bp::handle_exception();
            return nullptr;
        }
    }

    // The values the registered put converts without a step that could fail or
    // run Python code, converted as it converts them.
    static bool usualValue(PyObject* given, T& value) {
        if constexpr (std::is_same_v<T, float>) {
            if (PyFloat_CheckExact(given)) {
                value = static_cast<float>(PyFloat_AS_DOUBLE(given));
                return true;
            }
        }
        if (!PyLong_CheckExact(given)) return false;
        if constexpr (std::is_same_v<T, float>) {
            // As float(given), which the registered put takes.
            double number = PyLong_AsDouble(given);
            if (number == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            value = static_cast<float>(number);
        } else {
            int overflow;
            long number = PyLong_AsLongAndOverflow(given, &overflow);
            if (overflow != 0 || number < SHRT_MIN || number > SHRT_MAX) return false;
            value = static_cast<T>(number);
        }
        return true;
    }

    static PyObject* general(PyObject* method, PyObject* const* args, Py_ssize_t count,
                             PyObject* names) {
        return PyObject_Vectorcall(method, args, static_cast<std::size_t>(count), names);
    }

    // One vector for every call, not one allocation per cell. The interpreter
    // lock, held throughout, keeps it to one call at a time, except where a
    // list item's conversion runs Python code that calls again: that call
    // takes the registered way.
    struct Busy {
        Busy() { sBusy = true; }
        ~Busy() { sBusy = false; }
    };
    static inline bool sBusy = false;
    static inline std::vector<int> sCoordinates;
    static inline PyObject* sGeneralGet = nullptr;
    static inline PyObject* sGeneralPut = nullptr;
};

#endif
