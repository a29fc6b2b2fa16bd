/*
 * Loads numpy's function table, which this define places in this file.
 */
#define TESSARIN_IMPORTS_NUMPY
#include "pynumpy.h"

void importNumpy() {
    if (_import_array() < 0) throw boost::python::error_already_set();
}
