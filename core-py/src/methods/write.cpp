// Write planning methods: inserts, updates and removes behind the owner
// probe, archive writes, upserts and nested mutations.
#include "args.h"
#include "command/write/insert.h"
#include "command/write/mutation.h"
#include "command/write/remove.h"
#include "command/write/update.h"
#include "command/write/upsert.h"
#include "context.h"
#include "convert.h"
#include "fns.h"
#include "methods/methods.h"
#include "registry_object.h"
#include "route.h"

namespace quorvel::py {

namespace {

// `new_ids` and `docs` are used only when they convert to a list.
Array array_of(Value&& v) {
  if (Array* a = v.if_array()) return std::move(*a);
  return {};
}

// The probe's outcome as the host reports it: None for "not probed", and a
// None document for "absent".
bool probe_arg(PyObject* found_arg, PyObject* doc_arg, Probe& out) {
  std::optional<Value> doc;
  if (doc_arg && doc_arg != Py_None) {
    Value v;
    if (!py_to_json(doc_arg, v)) return false;
    doc = std::move(v);
  }
  out = Probe::of(opt_bool_arg(found_arg), std::move(doc));
  return true;
}

// Planners that call compute callbacks raise through the bridge, so that an
// interrupt inside a callback reaches the host as it was.
PyObject* computed_to_py(PyFnBridge& fns, Result<Value>&& planned, const Value& route) {
  if (!planned) return fns.raise(planned.error());
  return plan_to_py(std::move(planned), route);
}

constexpr Param kPlanInsert[] = {{"model", ArgType::Str, true}, {"data"},  {"now", ArgType::Int64},
                                 {"new_id", ArgType::Str},       {"ctx"},   {"route_override"}};

PyObject* plan_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("plan_insert", kPlanInsert, args, nargs, kwnames, a)) return nullptr;
  std::string_view model, new_id;
  Value data, route;
  std::optional<Context> ctx;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], data) || !str_arg(a[3], "", new_id) || !ctx_from(a[4], ctx) ||
      !value_arg(a[5], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  PyFnBridge fns(b.state());
  return computed_to_py(fns,
                        quorvel::plan_insert(model, std::move(data), int64_arg(a[2], 0), new_id, b.core(),
                                             ctx_ptr(ctx), &fns),
                        route);
}

constexpr Param kPlanInsertMany[] = {{"model", ArgType::Str, true}, {"docs"}, {"now", ArgType::Int64},
                                     {"new_ids"},                   {"ctx"},  {"route_override"}};

PyObject* plan_insert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("plan_insert_many", kPlanInsertMany, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value docs, new_ids, route;
  std::optional<Context> ctx;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], docs) || !value_arg(a[3], new_ids) || !ctx_from(a[4], ctx) ||
      !value_arg(a[5], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  PyFnBridge fns(b.state());
  return computed_to_py(fns,
                        quorvel::plan_insert_many(model, array_of(std::move(docs)), int64_arg(a[2], 0),
                                                  IdCursor(array_of(std::move(new_ids))), b.core(), ctx_ptr(ctx),
                                                  &fns),
                        route);
}

constexpr Param kPlanUpdate[] = {{"model", ArgType::Str, true},
                                 {"condition"},
                                 {"data"},
                                 {"options"},
                                 {"now", ArgType::Int64},
                                 {"ctx"},
                                 {"probe_found", ArgType::OptBool},
                                 {"probe_doc"},
                                 {"route_override"}};

PyObject* plan_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[9];
  if (!bind_args("plan_update", kPlanUpdate, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value condition, data, options, route;
  std::optional<Context> ctx;
  Probe probe;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], condition) || !value_arg(a[2], data) ||
      !value_arg(a[3], options) || !ctx_from(a[5], ctx) || !probe_arg(a[6], a[7], probe) || !value_arg(a[8], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_update(model, std::move(condition), std::move(data), std::move(options),
                                         int64_arg(a[4], 0), probe, b.core(), ctx_ptr(ctx)),
                    route);
}

constexpr Param kPlanUpdateMany[] = {{"model", ArgType::Str, true}, {"condition"}, {"data"},
                                     {"now", ArgType::Int64},       {"ctx"},       {"route_override"}};

PyObject* plan_update_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("plan_update_many", kPlanUpdateMany, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value condition, data, route;
  std::optional<Context> ctx;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], condition) || !value_arg(a[2], data) || !ctx_from(a[4], ctx) ||
      !value_arg(a[5], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_update_many(model, std::move(condition), std::move(data), int64_arg(a[3], 0),
                                              b.core(), ctx_ptr(ctx)),
                    route);
}

constexpr Param kPlanRemove[] = {{"model", ArgType::Str, true},      {"condition"}, {"ctx"},
                                 {"probe_found", ArgType::OptBool}, {"probe_doc"}, {"route_override"}};

PyObject* plan_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("plan_remove", kPlanRemove, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value condition, route;
  std::optional<Context> ctx;
  Probe probe;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], condition) || !ctx_from(a[2], ctx) ||
      !probe_arg(a[3], a[4], probe) || !value_arg(a[5], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_remove(model, std::move(condition), probe, b.core(), ctx_ptr(ctx)), route);
}

constexpr Param kPlanArchiveDocs[] = {
    {"model", ArgType::Str, true}, {"docs"}, {"now", ArgType::Int64}, {"route_override"}};

PyObject* plan_archive_docs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!bind_args("plan_archive_docs", kPlanArchiveDocs, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value docs, route;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], docs) || !value_arg(a[3], route)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_archive_docs(model, array_of(std::move(docs)), int64_arg(a[2], 0), b.core()),
                    route);
}

constexpr Param kPlanUpsert[] = {{"model", ArgType::Str, true},
                                 {"condition"},
                                 {"data"},
                                 {"options"},
                                 {"now", ArgType::Int64},
                                 {"new_id", ArgType::Str},
                                 {"ctx"},
                                 {"route_override"}};

PyObject* plan_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[8];
  if (!bind_args("plan_upsert", kPlanUpsert, args, nargs, kwnames, a)) return nullptr;
  std::string_view model, new_id;
  Value condition, data, options, route;
  std::optional<Context> ctx;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], condition) || !value_arg(a[2], data) ||
      !value_arg(a[3], options) || !str_arg(a[5], "", new_id) || !ctx_from(a[6], ctx) || !value_arg(a[7], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_upsert(model, std::move(condition), std::move(data), options, int64_arg(a[4], 0),
                                         new_id, b.core(), ctx_ptr(ctx)),
                    route);
}

constexpr Param kPlanMutation[] = {{"model", ArgType::Str, true}, {"data"}, {"now", ArgType::Int64},
                                   {"new_ids"},                   {"ctx"},  {"route_override"}};

PyObject* plan_mutation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("plan_mutation", kPlanMutation, args, nargs, kwnames, a)) return nullptr;
  std::string_view model;
  Value data, new_ids, route;
  std::optional<Context> ctx;
  if (!str_arg(a[0], "", model) || !value_arg(a[1], data) || !value_arg(a[3], new_ids) || !ctx_from(a[4], ctx) ||
      !value_arg(a[5], route))
    return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_mutation(model, std::move(data), int64_arg(a[2], 0),
                                           IdCursor(array_of(std::move(new_ids))), b.core(), ctx_ptr(ctx)),
                    route);
}

const PyMethodDef kMethods[] = {
    QV_METHOD("plan_insert", plan_insert,
              "plan_insert($self, model, data=None, now=0, new_id=\"\", ctx=None, route_override=None)\n--\n\n"
              "规划一条 insertOne：按 ctx 过滤可写字段，无有效 _id 时使用 new_id（schema 须配置 idPrefix），"
              "creator 规则下写入 createdBy，timestamps 开启时写入 createdAt/updatedAt = now；"
              "返回 {\"command\": ..., \"returns\": 补全默认值与同步计算列后的文档}。"),
    QV_METHOD("plan_insert_many", plan_insert_many,
              "plan_insert_many($self, model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
              "规划一条 insertMany：每个无有效 _id 的文档按序取用 new_ids 中的一个字符串 id（不足时报错）；"
              "docs 为空时返回 {\"command\": None, \"returns\": []}。"),
    QV_METHOD("plan_update", plan_update,
              "plan_update($self, model, condition=None, data=None, options=None, now=0, ctx=None, "
              "probe_found=None, probe_doc=None, route_override=None)\n--\n\n"
              "规划一条 findOneAndUpdate。写权限取决于文档归属（creator 规则）时先返回 {\"needsProbe\": findOne}，"
              "Host 执行后带 probe_found/probe_doc 再次调用；按 owner 放行的更新只作用于调用者自己的文档。"
              "返回 {\"command\": ...}。"),
    QV_METHOD("plan_update_many", plan_update_many,
              "plan_update_many($self, model, condition=None, data=None, now=0, ctx=None, route_override=None)\n--\n\n"
              "规划一条 updateMany；拒绝不限定任何文档的条件，以及只能按 owner 写入的上下文（无探测）。"
              "返回 {\"command\": ...}。"),
    QV_METHOD("plan_remove", plan_remove,
              "plan_remove($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, "
              "route_override=None)\n--\n\n"
              "规划删除：有归档 schema 时先 findCommand 取出待删文档交给 plan_archive_docs，再执行 deleteCommand；"
              "与 plan_update 相同的探测协议。返回 {\"archiveCollection\", \"deleteCommand\", \"findCommand\"} "
              "或 {\"needsProbe\": ...}。"),
    QV_METHOD("plan_archive_docs", plan_archive_docs,
              "plan_archive_docs($self, model, docs=None, now=0, route_override=None)\n--\n\n"
              "把被删除的文档写入 <model>Deleted 归档集合：每个文档的 deletedAt = now，"
              "返回 {\"command\": insertMany（\"upsertById\": True）}。"),
    QV_METHOD("plan_upsert", plan_upsert,
              "plan_upsert($self, model, condition=None, data=None, options=None, now=0, new_id=\"\", ctx=None, "
              "route_override=None)\n--\n\n"
              "规划一条带 upsert 的 findOneAndUpdate：_id、createdAt 与 owner 只在插入时写入（$setOnInsert），"
              "其余非 null 字段写入 $set；new_id 仅在需生成 _id 时使用；options.returnNew 为假时返回更新前文档。"
              "只能按 owner 写入的上下文只会匹配自己的文档。返回 {\"command\": ...}。"),
    QV_METHOD("plan_mutation", plan_mutation,
              "plan_mutation($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
              "把带内联关系数据的嵌套写入展开为有序步骤：每步一条 insertOne 或 upsert，子步骤以 "
              "\"{{step.N._id}}\" 引用父步骤写入的 _id，由 Host 依次执行并回填；不可读关系的数据被跳过并记入 "
              "degraded。返回 {\"degraded\": [...], \"steps\": [{\"command\", \"model\"}, ...]}。"),
};

}  // namespace

MethodArea write_methods() { return kMethods; }

}  // namespace quorvel::py
