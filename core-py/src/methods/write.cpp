// Write planning methods that create documents: inserts, upserts and nested
// mutations.
#include "args.h"
#include "command/write/insert.h"
#include "command/write/mutation.h"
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
  // An array moves out. Any other value, null included, yields an empty array.
  if (Array* a = v.if_array()) return std::move(*a);
  return {};
}

// Planners that call compute callbacks raise through the bridge, so that an
// interrupt inside a callback reaches the host as it was.
PyObject* computed_to_py(PyFnBridge& fns, Result<Value>&& planned, const Value& route) {
  // Only the error path differs from the other methods; a successful plan goes through plan_to_py
  // with the route override like everywhere else.
  if (!planned) return fns.raise(planned.error());
  return plan_to_py(std::move(planned), route);
}

// new_id defaults to the empty string when the host gives none.
constexpr Signature kPlanInsert{"plan_insert", arg::str("model"), arg::opt_json("data"), arg::integer("now", 0),
                                arg::str("new_id", ""), arg::ctx(), arg::opt_json("route_override")};

PyObject* plan_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanInsert.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, data, now, new_id, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The bridge is built from the registry state and lives only for this call. It is passed by
  // pointer so the planner can run compute callbacks while planning.
  PyFnBridge fns(b.state());
  return computed_to_py(
      fns, quorvel::plan_insert(model, std::move(data), now, new_id, b.core(), ctx_ptr(ctx), &fns), route);
}

constexpr Signature kPlanInsertMany{"plan_insert_many", arg::str("model"), arg::opt_json("docs"),
                                    arg::integer("now", 0), arg::opt_json("new_ids"), arg::ctx(),
                                    arg::opt_json("route_override")};

PyObject* plan_insert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanInsertMany.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, docs, now, new_ids, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The same bridge setup as plan_insert; the insert planners here are the ones that take the
  // bridge.
  PyFnBridge fns(b.state());
  return computed_to_py(fns,
                        quorvel::plan_insert_many(model, array_of(std::move(docs)), now,
                                                  IdCursor(array_of(std::move(new_ids))), b.core(), ctx_ptr(ctx),
                                                  &fns),
                        route);
}

constexpr Signature kPlanUpsert{"plan_upsert",         arg::str("model"),       arg::opt_json("condition"),
                                arg::opt_json("data"), arg::opt_json("options"), arg::integer("now", 0),
                                arg::str("new_id", ""), arg::ctx(),             arg::opt_json("route_override")};

PyObject* plan_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanUpsert.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, condition, data, options, now, new_id, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // Upsert takes no bridge, so its errors go through plan_to_py rather than fns.raise.
  return plan_to_py(quorvel::plan_upsert(model, std::move(condition), std::move(data), options, now, new_id,
                                         b.core(), ctx_ptr(ctx)),
                    route);
}

constexpr Signature kPlanMutation{"plan_mutation", arg::str("model"), arg::opt_json("data"), arg::integer("now", 0),
                                  arg::opt_json("new_ids"), arg::ctx(), arg::opt_json("route_override")};

PyObject* plan_mutation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanMutation.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, data, now, new_ids, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // New ids are handed out through the same IdCursor as in plan_insert_many. The planner gets no
  // bridge.
  return plan_to_py(quorvel::plan_mutation(model, std::move(data), now, IdCursor(array_of(std::move(new_ids))),
                                           b.core(), ctx_ptr(ctx)),
                    route);
}

}  // namespace

// Built once on the first call and reused after that.
MethodArea write_methods() {
  static const MethodTable table{
      {kPlanInsert, plan_insert,
       "规划一条 insertOne：按 ctx 过滤可写字段，无有效 _id 时使用 new_id（schema 须配置 idPrefix），"
       "creator 规则下写入 createdBy，timestamps 开启时写入 createdAt/updatedAt = now；"
       "返回 {\"command\": ..., \"returns\": 补全默认值与同步计算列后的文档}。"},
      {kPlanInsertMany, plan_insert_many,
       "规划一条 insertMany：每个无有效 _id 的文档按序取用 new_ids 中的一个字符串 id（不足时报错）；"
       "docs 为空时返回 {\"command\": None, \"returns\": []}。"},
      {kPlanUpsert, plan_upsert,
       "规划一条带 upsert 的 findOneAndUpdate：_id、createdAt 与 owner 只在插入时写入（$setOnInsert），"
       "其余非 null 字段写入 $set；new_id 仅在需生成 _id 时使用；options.returnNew 为假时返回更新前文档。"
       "只能按 owner 写入的上下文只会匹配自己的文档。返回 {\"command\": ...}。"},
      {kPlanMutation, plan_mutation,
       "把带内联关系数据的嵌套写入展开为有序步骤：每步一条 insertOne 或 upsert，子步骤以 "
       "\"{{step.N._id}}\" 引用父步骤写入的 _id，由 Host 依次执行并回填；不可读关系的数据被跳过并记入 "
       "degraded。返回 {\"degraded\": [...], \"steps\": [{\"command\", \"model\"}, ...]}。"},
  };
  return table;
}

}  // namespace quorvel::py
