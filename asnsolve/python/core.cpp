// The compiled core of the Python package asnsolve: the solver's C interface
// over buffers. The package's Python code turns numpy and scipy objects into
// contiguous arrays of the types asked here and the statuses into exceptions.
#include <boost/python.hpp>
#include <memory>
#include <string>

#include "asnsolve.h"

namespace bp = boost::python;

namespace {

[[noreturn]] void raiseError(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw bp::error_already_set();
}

// A contiguous buffer of one item size, released with the object.
class Buffer {
public:
    Buffer(bp::object obj, Py_ssize_t itemsize, bool writable, const char* what) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj.ptr(), &mView, flags) != 0) throw bp::error_already_set();
        if (mView.itemsize != itemsize || mView.ndim != 1) {
            PyBuffer_Release(&mView);
            raiseError(PyExc_TypeError, what);
        }
    }
    ~Buffer() { PyBuffer_Release(&mView); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    template <typename T>
    T* data() const {
        return static_cast<T*>(mView.buf);
    }
    int64_t size() const { return mView.shape[0]; }

private:
    Py_buffer mView;
};

// Lets other Python threads run while the solver works (and waits for its lock).
class WithoutGil {
public:
    WithoutGil() : mState(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(mState); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* mState;
};

bp::tuple statistics(const asn_result& r) {
    const asn_stats& s = r.stats;
    return bp::make_tuple(s.refines, s.relabelings, s.double_pushes, s.pushes, s.rebuilds, s.scans,
                          s.non_scans);
}

// (status, cost, statistics); matching gets each left node's arc or -1.
// With fastest, the solver's fastest method for the problem, whose
// statistics may be 0.
bp::tuple solveArrays(int64_t left, int64_t right, bp::object tails, bp::object heads,
                      bp::object costs, double scale, bp::object matching, bool fastest) {
    Buffer t(tails, 4, false, "tails must be int32");
    Buffer h(heads, 4, false, "heads must be int32");
    Buffer c(costs, 8, false, "costs must be int64");
    Buffer out(matching, 4, true, "matching must be writable int32");
    asn_problem p = {left,
                     right,
                     t.data<int32_t>(),
                     t.size(),
                     h.data<int32_t>(),
                     h.size(),
                     c.data<int64_t>(),
                     c.size(),
                     scale};
    asn_result r;
    asn_status status;
    {
        WithoutGil unlocked;
        status = asn_solve_with(&p, fastest ? asn_fastest : asn_refine, out.data<int32_t>(),
                                out.size(), &r);
    }
    return bp::make_tuple(static_cast<int>(status), r.cost, statistics(r));
}

// (status, cost) of a cost matrix (C order, int64), present None or one
// uint8 flag an entry; matching gets each row's column or -1.
bp::tuple solveMatrix(int64_t rows, int64_t cols, bp::object costs, bp::object present,
                      bool maximize, bp::object matching) {
    Buffer c(costs, 8, false, "costs must be int64");
    Buffer out(matching, 4, true, "matching must be writable int32");
    std::unique_ptr<Buffer> flags;
    if (!present.is_none()) flags.reset(new Buffer(present, 1, false, "present must be uint8"));
    asn_matrix p = {rows,
                    cols,
                    c.data<int64_t>(),
                    c.size(),
                    flags ? flags->data<uint8_t>() : nullptr,
                    flags ? flags->size() : 0,
                    maximize};
    asn_result r;
    asn_status status;
    {
        WithoutGil unlocked;
        status = asn_solve_matrix(&p, out.data<int32_t>(), out.size(), &r);
    }
    return bp::make_tuple(static_cast<int>(status), r.cost);
}

// The status of a float problem (costs float64, C order): a dense matrix
// when first and heads are None, else compressed rows (first int64, heads
// int32); matching gets each row's column or -1.
int solveFloat(int64_t rows, int64_t cols, bp::object first, bp::object heads, bp::object costs,
               bool maximize, bp::object matching) {
    Buffer c(costs, 8, false, "costs must be float64");
    Buffer out(matching, 4, true, "matching must be writable int32");
    std::unique_ptr<Buffer> f, h;
    if (!first.is_none()) f.reset(new Buffer(first, 8, false, "first must be int64"));
    if (!heads.is_none()) h.reset(new Buffer(heads, 4, false, "heads must be int32"));
    asn_float_problem p = {rows,
                           cols,
                           f ? f->data<int64_t>() : nullptr,
                           f ? f->size() : 0,
                           h ? h->data<int32_t>() : nullptr,
                           h ? h->size() : 0,
                           c.data<double>(),
                           c.size(),
                           maximize};
    asn_result r;
    asn_status status;
    {
        WithoutGil unlocked;
        status = asn_solve_float(&p, out.data<int32_t>(), out.size(), &r);
    }
    return static_cast<int>(status);
}

// A solve of a problem text, kept for its report and result file.
class TextSolve {
public:
    TextSolve(int fd, double scale) {
        WithoutGil unlocked;
        asn_solve_text(fd, scale, &mResult);
    }
    ~TextSolve() { asn_result_free(&mResult); }
    TextSolve(const TextSolve&) = delete;
    TextSolve& operator=(const TextSolve&) = delete;

    int status() const { return mResult.status; }
    int64_t cost() const { return mResult.cost; }
    bp::tuple stats() const { return statistics(mResult); }

    std::string report() const {
        std::string text(asn_report(&mResult, nullptr, 0), '\0');
        asn_report(&mResult, &text[0], text.size() + 1);
        return text;
    }

    int writeFlow(const std::string& path) {
        if (mResult.status != asn_solved) raiseError(PyExc_RuntimeError, "nothing solved to write");
        mName = path;
        WithoutGil unlocked;
        return asn_write_flow(&mResult, mName.c_str());
    }

    int writeFlowFd(int fd, const std::string& name) {
        if (mResult.status != asn_solved) raiseError(PyExc_RuntimeError, "nothing solved to write");
        mName = name;
        WithoutGil unlocked;
        return asn_write_flow_fd(&mResult, fd, mName.c_str());
    }

private:
    asn_result mResult;
    std::string mName;  // the result file's name that a failed write's report shows
};

}  // namespace

BOOST_PYTHON_MODULE(_core) {
    bp::scope().attr("__version__") = ASNSOLVE_VERSION;
    bp::def("solve_arrays", solveArrays);
    bp::def("solve_matrix", solveMatrix);
    bp::def("solve_float", solveFloat);
    bp::def("variant_line", asn_variant_line);
    bp::class_<TextSolve, boost::noncopyable>("TextSolve", bp::init<int, double>())
        .add_property("status", &TextSolve::status)
        .add_property("cost", &TextSolve::cost)
        .add_property("stats", &TextSolve::stats)
        .def("report", &TextSolve::report)
        .def("write_flow", &TextSolve::writeFlow)
        .def("write_flow_fd", &TextSolve::writeFlowFd);
    bp::scope().attr("SOLVED") = static_cast<int>(asn_solved);
    bp::scope().attr("BAD_INPUT") = static_cast<int>(asn_bad_input);
    bp::scope().attr("NO_MATCHING") = static_cast<int>(asn_no_matching);
    bp::scope().attr("FLOW_UNWRITTEN") = static_cast<int>(asn_flow_unwritten);
    bp::scope().attr("NO_REPORT") = static_cast<int>(asn_no_report);
    bp::scope().attr("NO_MEMORY") = static_cast<int>(asn_no_memory);
    bp::scope().attr("BAD_SCALE") = static_cast<int>(asn_bad_scale);
    bp::scope().attr("BAD_SIZE") = static_cast<int>(asn_bad_size);
    bp::scope().attr("BAD_NODE") = static_cast<int>(asn_bad_node);
    bp::scope().attr("BAD_COST") = static_cast<int>(asn_bad_cost);
}
