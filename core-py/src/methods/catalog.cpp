// Catalogue import: schema definitions derived from catalogue rows, and
// overlays laid over definitions. Neither touches the registered schemas.
#include "args.h"
#include "convert.h"
#include "errors.h"
#include "methods/methods.h"
#include "registry_object.h"
#include "schema/catalog.h"
#include "schema/overlay.h"

namespace quorvel::py {

namespace {

// Binds rows as a converted JSON value and backend as a string; MethodTable builds the docstring's
// text signature from this Signature.
constexpr Signature kSchemaFromRows{"schema_from_rows", arg::json("rows"), arg::str("backend")};

PyObject* schema_from_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kSchemaFromRows.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [rows, backend] = *bound;
  // The shared borrow is taken only after binding, so argument errors are raised before the
  // registry is borrowed; b then lives until the function returns.
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // Any failure in deriving the definitions becomes a Python exception through raise_core_error;
  // on success the whole result converts to new Python objects.
  Result<Value> out = schemas_from_catalog(rows, backend);
  if (!out) return raise_core_error(out.error());
  return to_py(std::move(out).value());
}

constexpr Signature kMergeSchema{"merge_schema", arg::json("base"), arg::json("overlay")};

PyObject* merge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kMergeSchema.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [base, overlay] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // base is moved into the merge and overlay is only read; the merge has no failure result, so its
  // value converts straight to Python.
  return to_py(quorvel::merge_schema(std::move(base), overlay));
}

}  // namespace

// A function-local static built on first call, so the span returned to method_areas stays valid
// for the rest of the program.
MethodArea catalog_methods() {
  static const MethodTable table{
      {kSchemaFromRows, schema_from_rows,
       "由宿主读取的 SQL 目录行（tables、columns、fks）推导 schema 定义列表，按名称升序："
       "列类型映射为字段类型，主键列存为 _id，单列外键生成 one 关系及目标表上的 many 反向关系；"
       "backend 须为 mysql / postgres / sqlite（及别名），不影响结果。"},
      {kMergeSchema, merge_schema,
       "把手写 overlay 定义按 name 叠加到 base 定义上：fields 与 relations 逐项整体替换或新增，"
       "read、write、idPrefix、collection、computes、indexes 整体替换；仅存在于 overlay 的定义追加在后。"},
  };
  return table;
}

}  // namespace quorvel::py
