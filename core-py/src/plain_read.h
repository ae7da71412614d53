// Read post-processing of plain host documents (see plain.h) without turning
// them into core values: the steps of a ReadPlan applied to Python dicts.
//
// Finalizing thousands of fetched documents is mostly conversion: into core
// values, out again for every callback, out again for the result. Here each
// document is copied once, in name order, each callback gets a copy of that
// copy and the result shares its immutable members. What comes out equals
// ReadPlan::apply followed by conversion, errors and callback calls included.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "computes/run/sync.h"
#include "error.h"
#include "fns.h"
#include "gc_pause.h"

namespace quorvel::py {

// The items argument of a finalize call: its own copy when plain, taken while
// the arguments bind, before any host code can run (so a callback reaching
// the host's documents changes nothing here), else its conversion.
class FinalizeItems {
 public:
  FinalizeItems() = default;
  FinalizeItems(FinalizeItems&& other) noexcept : plain_(other.plain_), value_(std::move(other.value_)) {
    other.plain_ = nullptr;
  }
  FinalizeItems& operator=(FinalizeItems&& other) noexcept;
  FinalizeItems(const FinalizeItems&) = delete;
  FinalizeItems& operator=(const FinalizeItems&) = delete;
  ~FinalizeItems() { Py_XDECREF(plain_); }

  // False with a Python exception set, as the conversion of the argument fails.
  bool take(PyObject* items);

  // The plain copy (a list when the items were a list or tuple), or null.
  PyObject* plain() const { return plain_; }
  Value& value() { return value_; }

 private:
  PyObject* plain_ = nullptr;
  Value value_;
};

// Post-processes every document of `items` (a plain copy, see above) against
// `plan`; items that are not a list count as none. A new list, or null with
// either a Python exception set or `error` filled (to be raised through the
// bridge, which keeps a callback's interrupt). `gc` is the caller's pause of
// the collector, lifted while a callback runs.
PyObject* apply_read_plan(const ReadPlan& plan, PyObject* items, PyFnBridge& fns, GcPause& gc,
                          std::optional<CoreError>& error);

}  // namespace quorvel::py
