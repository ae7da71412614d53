// Data source methods: which named source and which database kind a schema
// lives in.
#include "args.h"
#include "convert.h"
#include "errors.h"
#include "methods/methods.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

constexpr Signature kSchemaDatasource{"schema_datasource", arg::str("schema_name")};

PyObject* schema_datasource(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kSchemaDatasource.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [name] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // Three outcomes: an error is raised, an empty optional becomes None, and a declared name
  // becomes a str.
  Result<std::optional<std::string>> source = b.core().schema_datasource(name);
  if (!source) return raise_core_error(source.error());
  if (!*source) Py_RETURN_NONE;
  const std::string& text = **source;
  // Decoded with "replace", so invalid UTF-8 in the stored name yields replacement characters
  // instead of an exception.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// config is optional JSON; None or an omitted argument binds as a null value, which is passed to
// resolve_datasource unchanged.
constexpr Signature kResolveDatasource{"resolve_datasource", arg::str("schema_name"), arg::opt_json("config")};

PyObject* resolve_datasource(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kResolveDatasource.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [name, config] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The resolution reads the registered schema under the shared borrow; its failure is raised as a
  // core error.
  Result<DataSource> source = b.core().resolve_datasource(name, config);
  if (!source) return raise_core_error(source.error());
  std::string_view text = source->name();
  // PyUnicode_FromStringAndSize decodes strictly, so unlike schema_datasource an invalid byte
  // sequence here raises UnicodeDecodeError.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

// Built once as a function-local static, so the returned span never dangles.
MethodArea datasource_methods() {
  static const MethodTable table{
      {kSchemaDatasource, schema_datasource,
       "返回 schema 声明的数据源名称；未声明时返回 None（即使用名为 default 的数据源）。"},
      {kResolveDatasource, resolve_datasource,
       "按数据源声明 {\"sources\": {名称: 类型}} 解析 schema 所在数据库类型："
       "\"mongo\"、\"mysql\"、\"postgres\" 或 \"sqlite\"；无声明时默认 mongo。"},
  };
  return table;
}

}  // namespace quorvel::py
