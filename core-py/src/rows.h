// Restoring documents from the host's rows: the rows, Python dicts or
// tuples, are read in place as the restoration's row source, and the
// documents are built as Python dicts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dialect/ir.h"

namespace quorvel::py {

// The documents of `rows` (a list or tuple) under `shape`, as a new list;
// null with a Python error set.
PyObject* restore_list(PyObject* rows, const RowShape& shape);
// The same for rows given as tuples, with the column names (str, or column
// descriptions led by the name, as in cursor.description) given once.
PyObject* restore_tuples(PyObject* names, PyObject* rows, const RowShape& shape);

}  // namespace quorvel::py
