#include "registry_object.h"

#include <algorithm>

#include "native_stack.h"

namespace quorvel::py {

namespace {
constexpr int kMaxNestedBorrows = 500;
RegistryState* state_of(PyObject* self) { return reinterpret_cast<RegistryObject*>(self)->state; }

// Borrows held by this thread's chain of calls. Nesting is counted per
// thread: shared borrows of many threads at once are not nested at all.
thread_local int t_held_borrows = 0;

// Stack a call needs for its work above the checks of its walks.
constexpr size_t kCallStackReserve = 256 * 1024 * kStackScale;

// A quarter of a small thread stack, so that calls still run on one.
size_t call_stack_reserve() {
  size_t size = native_stack_size();
  return size ? std::min(kCallStackReserve, size / 4) : kCallStackReserve;
}

bool nested_too_deep() {
  if (t_held_borrows < kMaxNestedBorrows && !native_stack_short(call_stack_reserve())) return false;
  // Callbacks that call back into a Registry nest C frames, each nesting a
  // whole call deep; stop before the C stack does, whatever the interpreter's
  // limit says.
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in nested Registry calls");
  return true;
}
}  // namespace

Borrow Borrow::shared(PyObject* self) {
  if (nested_too_deep()) return Borrow(nullptr, false);
  RegistryState* state = state_of(self);
  int current = state->borrow.load(std::memory_order_acquire);
  do {
    if (current < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return Borrow(nullptr, false);
    }
  } while (!state->borrow.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  ++t_held_borrows;
  return Borrow(state, false);
}

Borrow Borrow::exclusive(PyObject* self) {
  if (nested_too_deep()) return Borrow(nullptr, true);
  RegistryState* state = state_of(self);
  int expected = 0;
  if (!state->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return Borrow(nullptr, true);
  }
  ++t_held_borrows;
  // No shared borrow is held, so no plan is being made or stored meanwhile.
  state->plans.clear();
  return Borrow(state, true);
}

Borrow::~Borrow() {
  if (!state_) return;
  --t_held_borrows;
  if (exclusive_) state_->borrow.store(0, std::memory_order_release);
  else state_->borrow.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace quorvel::py
