// How much native stack the running thread has left.
//
// Input depth is capped (depth_limit.h), but a callback that calls back into
// the module stacks a whole call once more per nesting, and a thread may have
// a stack far smaller than the main one. So the walks that recurse, and every
// entry into the module, also check the stack actually left: one budget, the
// thread's own stack, shared by the whole chain of nested calls.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Sanitized builds use several times the stack per frame.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif
#else
inline constexpr size_t kStackScale = 1;
#endif

// What a recursive walk leaves free for the work below its check (allocation,
// error texts, a call into the interpreter).
inline constexpr size_t kWalkStackReserve = 64 * 1024 * kStackScale;

// Stack one level of nesting may take in the walks that follow a gate: a
// value or a selection admitted at depth d is walked d deep again by the
// planners and post-processing, whose deepest frames take about 1 KB a level.
inline constexpr size_t kStackPerLevel = 1024 * kStackScale;

// Message of the error a walk returns when the stack runs short; errors
// starting with it are raised as RecursionError.
inline constexpr std::string_view kNativeStackMessage = "maximum recursion depth exceeded in native code";

// Bytes between the caller's frame and the low end of this thread's stack;
// SIZE_MAX when the bounds are unknown.
size_t native_stack_left();

// Size of this thread's stack; 0 when unknown.
size_t native_stack_size();

inline bool native_stack_short(size_t reserve = kWalkStackReserve) { return native_stack_left() < reserve; }

// For the gates where nested input enters (the conversion of values, the
// parsing of selections): whether the walks after it could still reach
// `depth` levels with what is left.
inline bool native_stack_short_for_depth(int depth) {
  return native_stack_short(kWalkStackReserve + static_cast<size_t>(depth) * kStackPerLevel);
}

}  // namespace quorvel
