// The federated merge over the host's plain results: the join reads the
// Python objects in place and the merged documents are built as new ones.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "json/value.h"

namespace quorvel::py {

// The merged documents of `results` (plain values only, see is_plain) under
// `plan`, as a new list; null with a Python error set.
PyObject* merge_plain(const Value& plan, PyObject* results);

}  // namespace quorvel::py
