// Write planning methods on existing documents: updates and removes behind
// the owner probe, and the archive writes of removes.
#include "args.h"
#include "command/write/remove.h"
#include "command/write/update.h"
#include "context.h"
#include "convert.h"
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

// The probe's outcome as the host reports it: None for "not probed", and a
// None document for "absent".
Probe probe_of(std::optional<bool> found, Value&& doc) {
  // An unset probe_found passes an empty optional. For example, probe_found=True with
  // probe_doc=None becomes Probe::of(true, nullopt).
  return Probe::of(found, doc.is_null() ? std::nullopt : std::optional<Value>(std::move(doc)));
}

// now defaults to 0 and probe_found may be left unset. Both probe arguments come from the host's
// earlier run of a probe.
constexpr Signature kPlanUpdate{"plan_update",          arg::str("model"),      arg::opt_json("condition"),
                                arg::opt_json("data"),  arg::opt_json("options"), arg::integer("now", 0),
                                arg::ctx(),             arg::opt_flag("probe_found"), arg::opt_json("probe_doc"),
                                arg::opt_json("route_override")};

PyObject* plan_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanUpdate.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, condition, data, options, now, ctx, probe_found, probe_doc, route] = *bound;
  // The borrow is shared because planning a write only reads the registry. The command is returned
  // for the host to execute.
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // Both probe arguments are combined by probe_of into one Probe before planning.
  return plan_to_py(quorvel::plan_update(model, std::move(condition), std::move(data), std::move(options), now,
                                         probe_of(probe_found, std::move(probe_doc)), b.core(), ctx_ptr(ctx)),
                    route);
}

// Takes no options and no probe arguments, unlike plan_update.
constexpr Signature kPlanUpdateMany{"plan_update_many", arg::str("model"), arg::opt_json("condition"),
                                    arg::opt_json("data"), arg::integer("now", 0), arg::ctx(),
                                    arg::opt_json("route_override")};

PyObject* plan_update_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanUpdateMany.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, condition, data, now, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(
      quorvel::plan_update_many(model, std::move(condition), std::move(data), now, b.core(), ctx_ptr(ctx)), route);
}

constexpr Signature kPlanRemove{"plan_remove", arg::str("model"), arg::opt_json("condition"), arg::ctx(),
                                arg::opt_flag("probe_found"), arg::opt_json("probe_doc"),
                                arg::opt_json("route_override")};

PyObject* plan_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanRemove.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, condition, ctx, probe_found, probe_doc, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The probe arguments are handled the same way as in plan_update.
  return plan_to_py(quorvel::plan_remove(model, std::move(condition), probe_of(probe_found, std::move(probe_doc)),
                                         b.core(), ctx_ptr(ctx)),
                    route);
}

// Takes no context. The docs are the documents the host fetched before deleting them.
constexpr Signature kPlanArchiveDocs{"plan_archive_docs", arg::str("model"), arg::opt_json("docs"),
                                     arg::integer("now", 0), arg::opt_json("route_override")};

PyObject* plan_archive_docs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanArchiveDocs.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, docs, now, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // A docs value that is not a list plans an archive of no documents.
  return plan_to_py(quorvel::plan_archive_docs(model, array_of(std::move(docs)), now, b.core()), route);
}

}  // namespace

// Built once on the first call and reused after that.
MethodArea update_remove_methods() {
  static const MethodTable table{
      {kPlanUpdate, plan_update,
       "规划一条 findOneAndUpdate。写权限取决于文档归属（creator 规则）时先返回 {\"needsProbe\": findOne}，"
       "Host 执行后带 probe_found/probe_doc 再次调用；按 owner 放行的更新只作用于调用者自己的文档。"
       "返回 {\"command\": ...}。"},
      {kPlanUpdateMany, plan_update_many,
       "规划一条 updateMany；拒绝不限定任何文档的条件，以及只能按 owner 写入的上下文（无探测）。"
       "返回 {\"command\": ...}。"},
      {kPlanRemove, plan_remove,
       "规划删除：有归档 schema 时先 findCommand 取出待删文档交给 plan_archive_docs，再执行 deleteCommand；"
       "与 plan_update 相同的探测协议。返回 {\"archiveCollection\", \"deleteCommand\", \"findCommand\"} "
       "或 {\"needsProbe\": ...}。"},
      {kPlanArchiveDocs, plan_archive_docs,
       "把被删除的文档写入 <model>Deleted 归档集合：每个文档的 deletedAt = now，"
       "返回 {\"command\": insertMany（\"upsertById\": True）}。"},
  };
  return table;
}

}  // namespace quorvel::py
