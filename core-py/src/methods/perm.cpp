// Permission queries: what a context may read and write on one model.
#include "args.h"
#include "context.h"
#include "convert.h"
#include "methods/methods.h"
#include "permission.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

// The six single-model queries share this signature; each renamed copy binds the same model and
// ctx and differs only in its name and text signature.
constexpr Signature kCanRead{"can_read", arg::str("model"), arg::ctx()};
constexpr auto kCanWrite = kCanRead.renamed("can_write");
constexpr auto kReadableFields = kCanRead.renamed("readable_fields");
constexpr auto kWritableFields = kCanRead.renamed("writable_fields");
constexpr auto kReadableRelations = kCanRead.renamed("readable_relations");
constexpr auto kShouldInjectOwner = kCanRead.renamed("should_inject_owner");
// data and condition are optional JSON, so None or an omitted argument binds as a null value and
// is passed on as one.
constexpr Signature kFilterWritableData{"filter_writable_data", arg::str("model"), arg::ctx(), arg::opt_json("data")};
constexpr Signature kMergeOwnerCondition{"merge_owner_condition", arg::str("model"), arg::ctx(),
                                         arg::opt_json("condition")};

// An empty optional reaches sorted_set as a null pointer and a present set as a pointer to it; the
// result is converted to a new Python object.
PyObject* names(const std::optional<NameSet>& set) { return to_py(sorted_set(set ? &*set : nullptr)); }

PyObject* can_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kCanRead.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // Schema lookup and the borrow are left to with_schema; the lambda only turns the read check on
  // the found schema into a Python bool.
  return with_schema(self, model, [&](const Schema& s) { return PyBool_FromLong(can_read_schema(s, ctx_ptr(ctx))); });
}

PyObject* can_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kCanWrite.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // Same shape as can_read, with the write check on the schema instead.
  return with_schema(self, model, [&](const Schema& s) { return PyBool_FromLong(can_write_schema(s, ctx_ptr(ctx))); });
}

PyObject* readable_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kReadableFields.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // get_readable_fields gives an optional name set, which names converts as described above.
  return with_schema(self, model, [&](const Schema& s) { return names(get_readable_fields(s, ctx_ptr(ctx))); });
}

PyObject* writable_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kWritableFields.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // The write-side counterpart of readable_fields, going through the same names helper.
  return with_schema(self, model, [&](const Schema& s) { return names(get_writable_fields(s, ctx_ptr(ctx))); });
}

PyObject* readable_relations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kReadableRelations.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // Relations go through the same optional-set path as fields.
  return with_schema(self, model, [&](const Schema& s) { return names(get_readable_relations(s, ctx_ptr(ctx))); });
}

PyObject* should_inject_owner(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kShouldInjectOwner.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  // Returns a Python bool for whether an owner condition applies to this model and context.
  return with_schema(self, model,
                     [&](const Schema& s) { return PyBool_FromLong(should_inject_owner_condition(s, ctx_ptr(ctx))); });
}

PyObject* filter_writable_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kFilterWritableData.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx, data] = *bound;
  return with_schema(self, model, [&](const Schema& s) {
    // data is moved into the filter, so the converted argument is consumed, not copied; the
    // filtered value converts back to Python.
    return to_py(quorvel::filter_writable_data(s, ctx_ptr(ctx), std::move(data)));
  });
}

PyObject* merge_owner_condition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kMergeOwnerCondition.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx, condition] = *bound;
  return with_schema(self, model, [&](const Schema& s) {
    // condition is moved in the same way; the merged condition converts back to Python.
    return to_py(quorvel::merge_owner_condition(s, ctx_ptr(ctx), std::move(condition)));
  });
}

}  // namespace

// Function-local static, so the span handed back stays valid for the whole program.
MethodArea perm_methods() {
  static const MethodTable table{
      {kCanRead, can_read, "按 schema 的 read 规则判断上下文能否读取该模型；无上下文或内部上下文一律放行。"},
      {kCanWrite, can_write,
       "按 schema 的 write 规则判断上下文能否写入该模型；guest 永远不可写，"
       "write 为空列表时仅管理员与内部上下文可写。"},
      {kReadableFields, readable_fields, "返回上下文可读的字段名（升序）；无上下文时返回 None（不受限）。"},
      {kWritableFields, writable_fields,
       "返回上下文可写的字段名（升序）；未声明 write 的字段继承 schema 的写权限；无上下文时返回 None。"},
      {kReadableRelations, readable_relations, "返回上下文可跟随的关系名（升序）；无上下文时返回 None。"},
      {kShouldInjectOwner, should_inject_owner,
       "返回查询是否须限定为调用者本人创建的文档（read 规则含 creator 且未按角色放行）。"},
      {kFilterWritableData, filter_writable_data,
       "去掉写入数据中上下文无权写入的成员（保留 _id；a.b 按根字段 a 判断）；无上下文时原样返回。"},
      {kMergeOwnerCondition, merge_owner_condition,
       "需要时把所有者条件 {\"createdBy\": userId} 并入查询条件（$and）；"
       "条件为空或假值时只返回所有者条件；无上下文时原样返回。"},
  };
  return table;
}

}  // namespace quorvel::py
