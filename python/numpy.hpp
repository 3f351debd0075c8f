// NumPy's C API, shared by every file of the binding layer through one
// table. numpy.cpp owns the table; the others only use it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL orvex_ARRAY_API
#ifndef ORVEX_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace orvex::py {

// Loads NumPy's array API on first use. When that fails, the call aborts
// with a fault (FaultException is set and PyErrorSet thrown).
void ensure_numpy();

}  // namespace orvex::py
