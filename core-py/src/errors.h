// Where the core's errors cross into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.h"

namespace quorvel::py {

// Raises the core error as RuntimeError carrying its message unchanged;
// returns null for the caller to return.
PyObject* raise_core_error(const CoreError& error);

}  // namespace quorvel::py
