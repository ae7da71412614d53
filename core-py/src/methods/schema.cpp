// Schema registration and lookup methods.
#include "args.h"
#include "convert.h"
#include "errors.h"
#include "methods/methods.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

constexpr Signature kRegister{"register", arg::json("defn")};

PyObject* register_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kRegister.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [defn] = *bound;
  // The borrow is exclusive because registration changes the registry that every planner reads.
  Borrow b = Borrow::exclusive(self);
  if (!b.ok()) return nullptr;
  // A rejected definition becomes a core error. On success the method returns None.
  if (Status s = b.core().register_schema(defn); !s) return raise_core_error(s.error());
  Py_RETURN_NONE;
}

constexpr Signature kHas{"has", arg::str("name")};

PyObject* has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kHas.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [name] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return PyBool_FromLong(b.core().has(name));
}

constexpr Signature kList{"list"};

PyObject* list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kList.bind(args, nargs, kwnames)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The names are read by reference from the registry, so the list is built while the borrow is
  // still held.
  const std::vector<std::string>& names = b.core().list();
  return new_list(names.size(), [&](size_t i) {
    // The "replace" handler decodes a name with invalid UTF-8 using replacement characters instead
    // of failing the whole list.
    return PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
  });
}

}  // namespace

// Built once on the first call and reused after that.
MethodArea schema_methods() {
  static const MethodTable table{
      {kRegister, register_schema,
       "规范化并注册 schema 定义，同时派生并注册归档 schema <Name>Deleted（集合 <collection>_deleted）；"
       "定位三元组 (source, namespace, collection) 不得与其他 schema 冲突。"},
      {kHas, has, "返回是否已注册该名称的 schema。"},
      {kList, list, "按注册顺序返回 schema 名称列表（含派生的归档 schema；重复注册的名称出现多次）。"},
  };
  return table;
}

}  // namespace quorvel::py
