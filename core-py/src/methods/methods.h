// The Registry method table, assembled from one list per area.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "args.h"

namespace quorvel::py {

using MethodArea = std::span<const PyMethodDef>;

// Every area's methods, in table order.
std::vector<MethodArea> method_areas();

// One line per area (kept one per line so that areas merge cleanly).
MethodArea require_context_methods();
MethodArea federation_methods();
MethodArea dialect_methods();
MethodArea query_methods();
MethodArea finalize_methods();
MethodArea compute_methods();
MethodArea post_process_methods();
MethodArea pipeline_methods();
MethodArea schema_methods();
MethodArea datasource_methods();
MethodArea perm_methods();
MethodArea write_methods();
MethodArea update_remove_methods();
MethodArea catalog_methods();

// A fast-call method with keywords, as the binder's signatures bind it.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// An area's methods, each named and documented from the Signature its body
// binds with, so the text signature cannot drift from the parameters:
//
//   MethodArea schema_methods() {
//     static const MethodTable table{
//         {kHas, has, "返回是否已注册该名称的 schema。"},
//     };
//     return table;
//   }
class MethodTable {
 public:
  struct Entry {
    template <class... Ts>
    Entry(const Signature<Ts...>& sig, FastMethod fn, const char* description)
        : name(sig.name()), fn(fn), doc(sig.text_signature() + description) {}
    const char* name;
    FastMethod fn;
    std::string doc;
  };

  MethodTable(std::initializer_list<Entry> entries);
  operator MethodArea() const { return defs_; }

 private:
  std::vector<std::string> docs_;  // the storage the entries' docstrings point into
  std::vector<PyMethodDef> defs_;
};

}  // namespace quorvel::py
