#ifndef VORLACORE_PYCYCLES_H
#define VORLACORE_PYCYCLES_H

// Cyclic garbage collection of the module's objects, so that a cube in a
// reference cycle (cube.me = cube) is freed, and its file closed, as a plain
// Python object would be.
//
// The binding layer's classes are collected types and their instances are
// tracked, but an instance's attribute dict lives in the binding layer's base
// type, and Python's traversal of a class leaves a dict its base declares to
// that base, which has no traversal: the collector never saw the dict's
// references, so a cycle through it looked alive. These slots replace the
// class's: they visit and clear the dict, visit the Python objects the wrapper
// holds, and visit the class, as the traversal of a heap type's instance must.
// They cannot hand on to the slots they replace: Python's generic traversal
// of a class looks for the nearest base with other slots, which would be
// these. Python subclasses of the classes keep Python's slots for what they
// add, and those end here.
#include <boost/python.hpp>
#include <boost/python/object/instance.hpp>

namespace bp = boost::python;

template <typename Wrapper>
struct CycleSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(instance(self)->dict);
        // Every wrapper: __init__ called again adds one, and the older ones stay.
        for (bp::instance_holder* holder = instance(self)->objects; holder;
             holder = holder->next()) {
            void* wrapper = holder->holds(bp::type_id<Wrapper>(), false);
            if (wrapper == nullptr) continue;
            if (int stop = static_cast<Wrapper*>(wrapper)->traverse(visit, arg)) return stop;
        }
        Py_VISIT(Py_TYPE(self));
        return 0;
    }
    static int clear(PyObject* self) {
        Py_CLEAR(instance(self)->dict);
        return 0;
    }

private:
    static bp::objects::instance<>* instance(PyObject* self) {
        return reinterpret_cast<bp::objects::instance<>*>(self);
    }
};

// Installs the slots in a class just registered, before it has instances.
template <typename Wrapper>
void collectCycles(const bp::class_<Wrapper, boost::noncopyable>& cls) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_traverse = &CycleSlots<Wrapper>::traverse;
    type->tp_clear = &CycleSlots<Wrapper>::clear;
}

#endif
