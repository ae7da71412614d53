// SQL translation methods: commands to SQL, and flat rows back to documents.
#include "args.h"
#include "convert.h"
#include "dialect/ir.h"
#include "dialect/translate.h"
#include "errors.h"
#include "methods/methods.h"
#include "plan_cache.h"
#include "registry_object.h"
#include "rows.h"
#include "translation_py.h"

namespace quorvel::py {

namespace {

// The command is converted as a value argument is, with the cache key
// written in the same walk.
constexpr Signature kDialectTranslate{"dialect_translate", arg::str("backend"), arg::object("cmd")};

PyObject* dialect_translate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kDialectTranslate.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [backend_name, cmd_arg] = *bound;
  Value cmd;
  // Translations share the plans' cache: the same schemas and settings decide them.
  std::string key;
  if (!translation_command(backend_name, cmd_arg, cmd, key)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Result<Backend> backend = Backend::parse(backend_name);
  if (!backend) return raise_core_error(backend.error());
  if (PyObject* cached = b.state().plans.find(key)) return cached;
  if (PyErr_Occurred()) return nullptr;
  Result<Translation> out = quorvel::translate_statements(*backend, cmd, b.core());
  if (!out) return raise_core_error(out.error());
  PyBuilder builder;
  PyObject* result = translation_to_py(*out, *backend, builder);
  if (result) b.state().plans.store(std::move(key), result);
  return result;
}

// The rows stay Python objects: restoration reads them in place.
constexpr Signature kRestoreRows{"restore_rows", arg::json("shape"), arg::object("rows")};

// Rows given as a pair (column names, row tuples), as a DB-API cursor gives
// them: a 2-tuple led by a list or tuple, or by None, the description of a
// cursor without a result set. As a list of rows this would be two rows
// that are not objects, which restore to nothing useful.
bool is_column_pair(PyObject* rows) {
  if (!PyTuple_CheckExact(rows) || PyTuple_GET_SIZE(rows) != 2) return false;
  PyObject* names = PyTuple_GET_ITEM(rows, 0);
  PyObject* body = PyTuple_GET_ITEM(rows, 1);
  bool named = PyList_Check(names) || PyTuple_Check(names) || (names == Py_None && body != Py_None);
  return named && !PyDict_Check(body) && !PyUnicode_Check(body);
}

PyObject* restore_pair(PyObject* rows, const Value& shape_value) {
  Result<RowShape> shape = RowShape::from_value(shape_value);
  if (!shape) return raise_core_error(shape.error());
  return restore_tuples(PyTuple_GET_ITEM(rows, 0), PyTuple_GET_ITEM(rows, 1), *shape);
}

PyObject* restore_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kRestoreRows.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [shape_value, rows] = *bound;
  if (is_column_pair(rows)) {
    Borrow b = Borrow::shared(self);
    if (!b.ok()) return nullptr;
    return restore_pair(rows, shape_value);
  }
  bool is_list = PyList_Check(rows) || PyTuple_Check(rows);
  // Anything but a list of rows is no rows, once it is known to be a value.
  Value ignored;
  if (!is_list && !value_arg(rows, ignored)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Result<RowShape> shape = RowShape::from_value(shape_value);
  if (!shape) {
    // Rows that cannot be converted are reported first, as for any argument.
    if (is_list && !value_arg(rows, ignored)) return nullptr;
    return raise_core_error(shape.error());
  }
  if (!is_list) return PyList_New(0);
  return restore_list(rows, *shape);
}

}  // namespace

MethodArea dialect_methods() {
  static const MethodTable table{
      {kDialectTranslate, dialect_translate,
       "把命令文档翻译为后端（mysql / postgres / sqlite）的 SQL：返回 backend、stmt（每条含 text、"
       "params、rowShape、isWrite、returning）、warnings 与 unsupported；无法精确表达的条件一律拒绝。"},
      {kRestoreRows, restore_rows,
       "按语句的 rowShape 把扁平结果行还原为嵌套文档：按 _id 分组，按 __present 区分 null 与缺失，"
       "数字布尔还原为 bool，关联行聚合为子文档或数组。rows 为行字典的列表，或 DB-API 游标给出的"
       "二元组 (列名, 行元组)：列名可直接用 cursor.description，行可用 cursor.fetchall() 或游标本身。"},
  };
  return table;
}

}  // namespace quorvel::py
