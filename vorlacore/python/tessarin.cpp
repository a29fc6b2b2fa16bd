// The Python module: registers the four classes over the wrapper, the methods
// of the library under their own names first (positional, no doc strings), then
// the bulk methods and Python's protocols beside them.
#include <boost/python.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "chunkeddatacube.h"
#include "datacube.h"
#include "pyarray.h"
#include "pycellmethods.h"
#include "pyconvert.h"
#include "pycycles.h"
#include "pyitemslots.h"
#include "pylocks.h"
#include "pynumpy.h"
#include "pyprotocols.h"
#include "pyrangeindex.h"
#include "pywrapper.h"
#include "ramcube.h"
#include "threadpool.h"

// Generates the thin wrappers through which Python may call open with zero, one or two arguments.
// A pointer to a member function carries no default arguments, so without them a call from Python
// would have to pass both.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(open_overloads, open, 0, 2)

namespace {

const char* const kModuleDoc =
    "n-dimensional data cubes of 16-bit integer or float cells.\n\n"
    "tessarin (int16 cells) and tessarin_f (float32 cells) keep their cells in a\n"
    "headerless file, dimension 0 varying fastest; chunked_datacube in a file laid\n"
    "out chunk by chunk; ram_datacube in memory. Cells move one at a time (get,\n"
    "put) or as numpy arrays (toArray, fromArray, readBox, writeBox, indexing).\n"
    "numpy.asarray(cube) and memoryview(cube) of an open tessarin, tessarin_f or\n"
    "ram_datacube are writable views of the cells in place (for the file cubes the\n"
    "file's mapping itself, once the file holds every cell); closing or reopening\n"
    "the cube while such a view exists raises BufferError. A chunked_datacube has\n"
    "no view: numpy.asarray gives a copy, as toArray does.\n"
    "RangeIndex(cube, degree) answers box sums and weighted sums of a cube's cells\n"
    "from tables built once, and follows the writes made through the cube.\n"
    "A broken condition inside a cube raises RuntimeError with the message it\n"
    "prints. Long calls release the interpreter lock (one call at a time per cube)\n"
    "and stop with KeyboardInterrupt on Ctrl-C; setNumThreads sets the threads that\n"
    "16-bit sums and bulk transfers use.";

// Registration goes by member pointer, so a Wrapper that lacks one of these names fails to compile
// rather than at import. No argument names are given here, so these registrations take their
// arguments by position.
template <typename Wrapper>
void registerMethods(bp::class_<Wrapper, boost::noncopyable>& cls) {
    cls.def("open", &Wrapper::open, open_overloads())
        .def("close", &Wrapper::close)
        .def("get", &Wrapper::get)
        .def("put", &Wrapper::put)
        .def("fillWithZeroes", &Wrapper::fillWithZeroes)
        .def("fillWith", &Wrapper::fillWith)
        .def("getShape", &Wrapper::getShape)
        .def("getVolume", &Wrapper::getVolume)
        .def("prefixSum", &Wrapper::prefixSum)
        .def("prefixSumCost", &Wrapper::prefixSumCost)
        .def("rangeQuery", &Wrapper::rangeQuery);
}

// Names given with bp::arg belong to the last parameters of the member function, so self needs
// none. readBox(lower=(1, 0), upper=(3, 3)) therefore works and gives an array of shape (2, 3).
// The docstrings promise which exception each condition raises and whether cells have been written
// by then; a change to the wrapper's checks has to be carried over to them.
template <typename Wrapper>
void registerBulk(bp::class_<Wrapper, boost::noncopyable>& cls) {
    cls.def("toArray", &Wrapper::toArray,
            "toArray() -> numpy.ndarray\n\n"
            "Every cell in a new array of the cube's shape and dtype, Fortran order\n"
            "(dimension 0 fastest, like the cell file). ValueError: the cube is not\n"
            "open; RuntimeError: a cell cannot be read.")
        .def("fromArray", &Wrapper::fromArray, bp::arg("cells"),
             "fromArray(cells) -> None\n\n"
             "Writes every cell from an array-like of the cube's shape, in any memory\n"
             "order. Values convert as put converts them. ValueError: the cube is not\n"
             "open, or the array has another shape;\n"
             "OverflowError: an integer the cell type cannot hold; TypeError: values\n"
             "that are not numbers (or floats for 16-bit cells). All of these are\n"
             "raised before any cell is written. RuntimeError: a cell cannot be written.")
        .def("readBox", &Wrapper::readBox, (bp::arg("lower"), bp::arg("upper")),
             "readBox(lower, upper) -> numpy.ndarray\n\n"
             "The cells of the box lower <= x < upper (sequences of ints, one per\n"
             "dimension) in a new Fortran-order array of shape upper - lower.\n"
             "RuntimeError: a box outside the shape (the cube's check); ValueError:\n"
             "the cube is not open; TypeError or OverflowError: bounds that are not\n"
             "C ints.")
        .def("writeBox", &Wrapper::writeBox, (bp::arg("lower"), bp::arg("cells")),
             "writeBox(lower, cells) -> None\n\n"
             "Writes the array-like cells into the box that starts at lower and has the\n"
             "array's shape. Values convert as in fromArray; ValueError: the cube is\n"
             "not open, or the array has not one dimension per bound; RuntimeError:\n"
             "the box leaves the shape. No\n"
             "cell is written when any of these is raised.")
        .def("flush", &Wrapper::flush,
             "flush() -> None\n\n"
             "Every cell written so far is in the file when it returns (nothing to do\n"
             "for a RAM cube). ValueError: the cube is not open; RuntimeError: the file\n"
             "refuses them.");
}

// A default-constructed bp::object holds None, so __array__ may be called with neither dtype nor
// copy, with one or with both. The properties get a getter and no setter, which makes an
// assignment such as cube.shape = (2, 3) raise AttributeError. copy.copy falls back on
// __reduce_ex__ just as pickle does, so that one entry governs both.
template <typename Wrapper>
void registerProtocols(bp::class_<Wrapper, boost::noncopyable>& cls) {
    using P = Protocols<Wrapper>;
    cls.def("__getitem__", &P::getItem,
            "cube[index] -> int, float or numpy.ndarray\n\n"
            "numpy's basic indexing: integers (negative from the end) give one cell,\n"
            "slices (any step) and ... give a new array of the selected cells.\n"
            "IndexError: an index outside the shape or of another kind (None,\n"
            "booleans, arrays); ValueError: the cube is not open.")
        .def("__setitem__", &P::setItem,
             "cube[index] = value\n\n"
             "Writes one cell, or broadcasts value over the cells a slice selects.\n"
             "Values convert as in fromArray and are checked before any cell is\n"
             "written; IndexError as for reading.")
        .def("__len__", &P::length, "len(cube): the extent of dimension 0.")
        .def("__array__", &P::array,
             (bp::arg("self"), bp::arg("dtype") = bp::object(), bp::arg("copy") = bp::object()),
             "numpy.asarray(cube) of a cube without a view (the buffer protocol\n"
             "gives one): a chunked cube's cells in a new array, as toArray gives\n"
             "them; for the other classes the reason there is no view now\n"
             "(BufferError). Converted to dtype when one is given.")
        .def("__enter__", &P::enter, "with cube: ... returns the cube.")
        .def("__exit__", &P::exit, "Closes the cube, if it is open, when the with block ends.")
        .def("__repr__", &P::repr, "repr(cube): class, shape, cell type, file name or closed.")
        .def("__reduce_ex__", &P::refusePickling,
             "Cubes cannot be pickled (TypeError): save the file name and shape instead.")
        .add_property("shape", &P::shapeTuple, "The extents as a tuple, dimension 0 first.")
        .add_property("ndim", &P::ndim, "The number of dimensions.")
        .add_property("dtype", &P::dtype, "The cell type as a numpy dtype: int16 or float32.")
        .add_property("isOpen", &Wrapper::isOpen, "True while the cube's storage is open.")
        .add_property("fileName", &Wrapper::fileName,
                      "The cell file's name; None when closed and for ram_datacube.");
}

// The RAM cube lends its cell array and the dense file cubes their mapping to
// numpy and memoryview without a copy; the chunked cube says why it cannot.
// Then the slots of item access, over what the class registered.
template <typename Wrapper>
void registerSlots(const bp::class_<Wrapper, boost::noncopyable>& cls) {
    // Static because the type keeps only a pointer to this table, which must stay valid as long as
    // the type exists. Each Wrapper instantiates the template anew and so has a table of its own.
    static PyBufferProcs procs{&Protocols<Wrapper>::getBuffer, &Protocols<Wrapper>::releaseBuffer};
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The buffer protocol is reached through a slot of the type, not through a method name, so no
    // def could provide it. Python copies such slots into a subclass when the subclass is created,
    // so they must be set before the module's user can derive from the class.
    type->tp_as_buffer = &procs;
    ItemSlots<Wrapper>::install(type);
    CellMethods<Wrapper>::install(cls);
}

// The threads of queries and bulk transfers (ThreadPool): module functions,
// and TESSARIN_NUM_THREADS read once at import.
void setNumThreads(const bp::object& count) {
    // Minus one is both the error mark of PyLong_AsLong and a legitimate result, so only
    // PyErr_Occurred tells them apart. A string leaves with TypeError and 2**70 with
    // OverflowError, while a real -1 goes on to the range check and its ValueError.
    long threads = PyLong_AsLong(count.ptr());
    if (threads == -1 && PyErr_Occurred()) throw bp::error_already_set();
    // The range is tested while the value is still a signed long. Cast to unsigned first, -1 would
    // become a huge count instead of a number below 1.
    if (threads < 1 || threads > static_cast<long>(ThreadPool::kMostThreads)) {
        std::string message =
            "the number of threads must be from 1 to " + std::to_string(ThreadPool::kMostThreads);
        raiseError(PyExc_ValueError, message.c_str());
    }
    ThreadPool::setThreads(static_cast<unsigned>(threads));
}

unsigned getNumThreads() { return ThreadPool::threads(); }

// A value that is not a number of threads is reported and left aside, as
// OpenMP does with OMP_NUM_THREADS: a mistyped variable should not make the
// module unusable.
void readThreadsVariable() {
    const char* text = std::getenv("TESSARIN_NUM_THREADS");
    // A variable set to nothing counts as not set: the default stays and no warning appears.
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long threads = std::strtol(text, &end, 10);
    // The end pointer must have reached the terminator, so the whole text has to be a number: "8"
    // is taken, "8x" stops at the x and "four" at its first letter. "0" parses but fails the lower
    // limit, and a number too long for a long is caught by errno.
    if (errno == 0 && *end == '\0' && threads >= 1 &&
        threads <= static_cast<long>(ThreadPool::kMostThreads)) {
        ThreadPool::setThreads(static_cast<unsigned>(threads));
        return;
    }
    std::string message =
        "TESSARIN_NUM_THREADS=" + std::string(text) + " is not a number of threads from 1 to " +
        std::to_string(ThreadPool::kMostThreads) + "; using " +
        std::to_string(ThreadPool::threads()) + ", the cores this process may use";
    // PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
    // exception, as python -W error does. The Python error is then already set, and the throw
    // passes it on, so in that setting the import fails.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw bp::error_already_set();
}

// Lists names the list arguments of the class's constructor.
template <typename Wrapper, typename... Lists>
bp::class_<Wrapper, boost::noncopyable> registerClass(const char* name) {
    // Given just a name, Boost.Python also registers a constructor without arguments, so Wrapper
    // must be default constructible and the init below adds an overload beside it. Creating the
    // class object also enters it in the current scope, the module, which is why the callers can
    // drop the returned value.
    bp::class_<Wrapper, boost::noncopyable> cls(name);
    cls.def(bp::init<Lists...>());
    registerMethods(cls);
    registerBulk(cls);
    registerProtocols(cls);
    collectCycles(cls);
    // Has to stay after the def calls above: the slots are laid over the methods and protocols
    // that the class already has.
    registerSlots(cls);
    return cls;
}

}  // namespace

// The name must match that of the built extension file, because Python looks for an init function
// derived from it. importNumpy comes first since numpy's C API cannot be used before its import.
// An exception thrown anywhere in this body becomes a Python exception and makes the import fail.
BOOST_PYTHON_MODULE(_tessarin) {
    importNumpy();
    registerConverters();
    rememberMainThread();
    readThreadsVariable();
    // The library's methods keep their bare registration; what is added
    // documents itself with a signature line of its own. The generated
    // signatures (C++ types, arg1, arg2) would only confuse: tessarin.pyi has
    // the real ones.
    bp::docstring_options options(true, false, false);
    // The options object above works until its destructor restores the former settings, so it has
    // to be a named local that lives to the end of the body. bp::scope() stands for the module
    // while the body runs.
    bp::scope().attr("__doc__") = kModuleDoc;
    bp::scope().attr("__version__") = TESSARIN_VERSION;

    // The docstring spells out the upper limit, whereas the check and its message read
    // ThreadPool::kMostThreads; a new value of that constant has to be written here too.
    bp::def("setNumThreads", &setNumThreads, bp::arg("n"),
            "setNumThreads(n) -> None\n\n"
            "The threads that prefixSum of 16-bit cells and the bulk transfers (toArray,\n"
            "fromArray, readBox, writeBox) of a large box use, the calling one included;\n"
            "1 runs everything on the calling thread. Other queries add in their order on\n"
            "one thread. ValueError: n below 1 or above 1024.");
    bp::def("getNumThreads", &getNumThreads,
            "getNumThreads() -> int\n\n"
            "The threads set by setNumThreads, else by the environment variable\n"
            "TESSARIN_NUM_THREADS at import, else the cores this process may run on.");

    using Shape = const bp::object&;
    // The types after the wrapper are the constructor's parameters, here one list. Sums use a
    // wider type than the cells: long long for 16-bit integers, double for floats.
    registerClass<tessarin<DataCube<short, long long>, short, long long>, Shape>("tessarin");
    registerClass<tessarin<DataCube<float, double>, float, double>, Shape>("tessarin_f");
    // Two lists make the constructor init<Shape, Shape>, so this class takes a second Python
    // sequence after the first.
    registerClass<tessarin<ChunkedDataCube<short, long long>, short, long long>, Shape, Shape>(
        "chunked_datacube");
    // RAMCube is instantiated for short cells alone, at the end of ramcube.cpp; a float version
    // registered here would also need an instantiation there.
    registerClass<tessarin<RAMCube<short, long long>, short, long long>, Shape>("ram_datacube");
    registerRangeIndex();
}
