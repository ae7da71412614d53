#include "methods/methods.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "errors.h"

namespace quorvel::py {

std::vector<MethodArea> method_areas() {
  return {
      require_context_methods(),
      federation_methods(),
      dialect_methods(),
      query_methods(),
      finalize_methods(),
      compute_methods(),
      post_process_methods(),
      pipeline_methods(),
      schema_methods(),
      datasource_methods(),
      perm_methods(),
      write_methods(),
      update_remove_methods(),
      catalog_methods(),
  };
}

namespace {

// Every method is entered through a trampoline of its own, which catches what
// the C++ code below may throw (std::bad_alloc above all) so that no exception
// ever unwinds into the interpreter: one guard, for every method, without a
// wrapper written beside each of them.
constexpr size_t kMaxMethods = 256;
std::array<FastMethod, kMaxMethods> g_targets{};
size_t g_assigned = 0;

template <size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return g_targets[I](self, args, nargs, kwnames);
  } catch (...) {
    return raise_escaped_exception();
  }
}

template <size_t... I>
constexpr std::array<FastMethod, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}

constexpr std::array<FastMethod, kMaxMethods> kTrampolines = make_trampolines(std::make_index_sequence<kMaxMethods>{});

FastMethod guarded(FastMethod fn) {
  // Tables are built once, at module execution, which reports this as an error.
  if (g_assigned == kMaxMethods) throw std::length_error("more Registry methods than exception guards");
  g_targets[g_assigned] = fn;
  return kTrampolines[g_assigned++];
}

}  // namespace

MethodTable::MethodTable(std::initializer_list<Entry> entries) {
  docs_.reserve(entries.size());
  defs_.reserve(entries.size());
  for (const Entry& e : entries) {
    docs_.push_back(e.doc);
    defs_.push_back(QV_METHOD(e.name, guarded(e.fn), docs_.back().c_str()));
  }
}

}  // namespace quorvel::py
