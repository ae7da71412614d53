// The Python form of a translation, built straight from its statements: the
// same objects as converting Translation::to_value, without that value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "convert.h"
#include "dialect/backend.h"
#include "dialect/ir.h"

namespace quorvel::py {

// {"backend", "stmt", "unsupported", "warnings"}, members as to_value lays
// them out. A new reference, or null with a Python exception set.
PyObject* translation_to_py(const Translation& t, Backend backend, PyBuilder& b);

}  // namespace quorvel::py
