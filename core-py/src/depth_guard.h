// The depth guard of every walk that builds or reads Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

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

// The native stack left, found from the thread's bounds once when a walk
// starts and then from how far below that frame the walk has gone: a walk
// that checks at every container spares the bounds look-up each time.
class StackGauge {
 public:
  StackGauge() : start_(here()), left_(native_stack_left()) {}
  size_t left() const {
    uintptr_t now = here();
    size_t used = now < start_ ? start_ - now : 0;
    return used < left_ ? left_ - used : 0;
  }

 private:
  static uintptr_t here() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }
  uintptr_t start_;
  size_t left_;
};

// Holds both the interpreter's recursion guard and the module's own depth
// cap, so deep input raises RecursionError even under a raised Python limit,
// and checks the native stack left, which a small thread stack or nested
// calls may exhaust well before either limit.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth, const Walk& walk) : depth_(depth) {
    ++depth_;
    enter(walk, walk.feeds_core ? native_stack_short_for_depth(depth_) : native_stack_short());
  }
  // The stack left read off `gauge` instead of the thread's bounds.
  DepthGuard(int& depth, const Walk& walk, const StackGauge& gauge) : depth_(depth) {
    ++depth_;
    size_t reserve = kWalkStackReserve + (walk.feeds_core ? static_cast<size_t>(depth_) * kStackPerLevel : 0);
    enter(walk, gauge.left() < reserve);
  }
  ~DepthGuard() {
    --depth_;
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return entered_; }

 private:
  void enter(const Walk& walk, bool stack_short) {
    if (depth_ > kMaxDepth || stack_short) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", walk.where);
      return;
    }
    entered_ = Py_EnterRecursiveCall(walk.where) == 0;
  }

  int& depth_;
  bool entered_ = false;
};

}  // namespace quorvel::py
