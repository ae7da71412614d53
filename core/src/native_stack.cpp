/*
 * Measures the calling thread's native stack. It reads the bounds through pthread's attribute
 * query once per thread and caches them thread_local, then reports the distance from the current
 * frame down to the stack's low address.
 */
#include "native_stack.h"

#include <pthread.h>

#include <cstdint>

namespace quorvel {

namespace {

struct StackBounds {
  uintptr_t low = 0;
  size_t size = 0;
};

StackBounds read_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  // If the query fails, the zero bounds mean "unknown": native_stack_left turns this into SIZE_MAX
  // and native_stack_size into 0.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.size = size;
  }
  pthread_attr_destroy(&attr);
  return b;
}

// Read once per thread: the bounds of a thread's stack never change.
const StackBounds& bounds() {
  thread_local const StackBounds b = read_bounds();
  return b;
}

}  // namespace

size_t native_stack_left() {
  const StackBounds& b = bounds();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The stack is taken to grow down toward low, so a frame at or below low reports 0 bytes left.
  if (b.low == 0 || here <= b.low) return b.low == 0 ? SIZE_MAX : 0;
  return here - b.low;
}

size_t native_stack_size() { return bounds().size; }

}  // namespace quorvel
