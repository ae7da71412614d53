// Where the core's errors cross into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace quorvel::py {

// Raises the core error as RuntimeError carrying its message unchanged
// (RecursionError when the native stack ran short); returns null for the
// caller to return.
PyObject* raise_core_error(const CoreError& error);

// Raises the C++ exception being handled as a Python error: std::bad_alloc
// (and std::length_error from a container asked to outgrow its limit) as
// MemoryError, anything else as RuntimeError carrying what(); returns null.
// Call only inside a catch block.
PyObject* raise_escaped_exception();

}  // namespace quorvel::py
