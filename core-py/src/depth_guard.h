// The depth guard of every walk that builds or reads Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "depth_limit.h"
#include "native_stack.h"

namespace quorvel::py {

// A walk the guard bounds: the text its RecursionError ends with, and whether
// the core walks what it builds again (then each level needs the stack of
// those walks too, see native_stack.h).
struct Walk {
  const char* where;
  bool feeds_core;
};

inline constexpr Walk kToJsonWhere{" while converting a Python object", true};
inline constexpr Walk kToPyWhere{" while building a Python object", false};

// Holds both the interpreter's recursion guard and the module's own depth
// cap, so deep input raises RecursionError even under a raised Python limit,
// and checks the native stack left, which a small thread stack or nested
// calls may exhaust well before either limit.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth, const Walk& walk) : depth_(depth) {
    ++depth_;
    bool stack_short = walk.feeds_core ? native_stack_short_for_depth(depth_) : native_stack_short();
    if (depth_ > kMaxDepth || stack_short) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", walk.where);
      return;
    }
    entered_ = Py_EnterRecursiveCall(walk.where) == 0;
  }
  ~DepthGuard() {
    --depth_;
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return entered_; }

 private:
  int& depth_;
  bool entered_ = false;
};

}  // namespace quorvel::py
