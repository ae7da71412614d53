// Pauses the cyclic collector while many fresh containers are made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::py {

// Fresh containers cannot form cycles yet, so the collector's passes over
// them are wasted work. Resumes on every way out, a C++ exception's unwinding
// included: a collector left paused would let the host's cycles pile up.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() { resume(); }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

  // For callers that must resume before the end of the scope.
  void resume() {
    if (was_enabled_) PyGC_Enable();
    was_enabled_ = 0;
  }
  // Pauses again after resume(), keeping what the code run meanwhile did to
  // the collector: it is what the end of the scope restores.
  void pause() {
    if (!was_enabled_) was_enabled_ = PyGC_Disable();
  }

 private:
  int was_enabled_;
};

}  // namespace quorvel::py
