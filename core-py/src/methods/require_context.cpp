// The require-context switch: whether planning calls must carry a context.
#include "args.h"
#include "methods/methods.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

constexpr Signature kRequireContext{"require_context"};

PyObject* require_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The signature has no parameters, so any argument makes bind fail with the error already set.
  if (!kRequireContext.bind(args, nargs, kwnames)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // A shared borrow is enough because the switch is only read.
  return PyBool_FromLong(b.core().require_context());
}

constexpr Signature kSetRequireContext{"set_require_context", arg::flag("require")};

PyObject* set_require_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kSetRequireContext.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  // Bound by value, since the flag is a plain bool.
  auto [require] = *bound;
  // The borrow is exclusive because the switch is written. The readers above take only shared
  // borrows.
  Borrow b = Borrow::exclusive(self);
  if (!b.ok()) return nullptr;
  b.core().set_require_context(require);
  Py_RETURN_NONE;
}

}  // namespace

MethodArea require_context_methods() {
  static const MethodTable table{
      {kRequireContext, require_context,
       "返回 require-context 开关：为 True 时，规划调用缺少 ctx 会被拒绝（fail-secure）。"},
      {kSetRequireContext, set_require_context, "设置 require-context 开关；require 必须是 bool，下一次调用起生效。"},
  };
  return table;
}

}  // namespace quorvel::py
