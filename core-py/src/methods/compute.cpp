// Computed fields on the write path: the callback table and the defaults
// that complete a written document.
#include "args.h"
#include "computes/defaults.h"
#include "convert.h"
#include "errors.h"
#include "fns.h"
#include "methods/methods.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

// callback binds as the raw Python object, not a converted value, so the stored callback is the
// host's own callable.
constexpr Signature kSetFn{"set_fn", arg::str("fn_ref"), arg::object("callback")};

PyObject* set_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kSetFn.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [fn_ref, callback] = *bound;
  // Declared before the borrow, so it is destroyed after b: whatever store_fn moves into it is
  // released only once the registry state is no longer held.
  ReleasedFns released;
  // Changing the callback table takes an exclusive borrow; apply_write_defaults below only reads
  // and takes a shared one.
  Borrow b = Borrow::exclusive(self);
  if (!b.ok()) return nullptr;
  store_fn(b.state(), std::string(fn_ref), callback, released);
  Py_RETURN_NONE;
}

constexpr Signature kClearFns{"clear_fns"};

PyObject* clear_fns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kClearFns.bind(args, nargs, kwnames)) return nullptr;
  ReleasedFns released;
  Borrow b = Borrow::exclusive(self);
  if (!b.ok()) return nullptr;
  clear_fn_table(b.state(), released);
  Py_RETURN_NONE;
}

constexpr Signature kApplyWriteDefaults{"apply_write_defaults", arg::str("model"), arg::json("doc")};

PyObject* apply_write_defaults(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kApplyWriteDefaults.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, doc] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // An unknown model is raised as a core error before any default or callback runs.
  Result<SchemaPtr> schema = b.core().get(model);
  if (!schema) return raise_core_error(schema.error());
  PyFnBridge fns(b.state());
  // doc is moved in, the schema's cache comes from ensure_cache, and fns lets the core call the
  // registered callbacks in order.
  Result<Value> done = apply_defaults_and_computes(std::move(doc), **schema, ensure_cache(**schema), &fns);
  // Raised through fns rather than raise_core_error, so an error coming from a host callback is
  // reported by the bridge that ran it.
  if (!done) return fns.raise(done.error());
  return to_py(std::move(done).value());
}

}  // namespace

MethodArea compute_methods() {
  static const MethodTable table{
      {kSetFn, set_fn, "以 fn_ref 登记同步计算列的回调（替换同名旧回调）；后处理时以当前文档为唯一参数调用。"},
      {kClearFns, clear_fns, "移除全部计算列回调。"},
      {kApplyWriteDefaults, apply_write_defaults,
       "按写入路径补全文档：缺失或为 null 的字段取显式默认值、否则取类型默认值（对象字段逐层补全），"
       "再按计算顺序调用同步计算列回调；用于补全 findOneAndUpdate 返回的文档。非对象原样返回。"},
  };
  return table;
}

}  // namespace quorvel::py
