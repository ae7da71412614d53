// The finalize protocol around fetched documents, and the re-ordering of a
// two-phase query's second phase.
#include "args.h"
#include "command/finalize.h"
#include "command/query.h"
#include "context.h"
#include "convert.h"
#include "fns.h"
#include "gc_pause.h"
#include "methods/methods.h"
#include "pipeline/util.h"
#include "plain_read.h"
#include "registry_object.h"

namespace quorvel::py {

// Lets FinalizeItems be a bound parameter: any Python object is accepted and handed to
// FinalizeItems::take, whose boolean result is the conversion's success.
template <>
struct Binding<FinalizeItems> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::Any;
  static bool convert(PyObject* raw, Fallback, FinalizeItems& out) { return out.take(raw); }
};

namespace {

// Null for None or a missing argument, so that "not given" reads as absent.
const Value* present(const Value& v) { return v.is_null() ? nullptr : &v; }

// A value that is not an array becomes an empty array, so restore_sort_order always receives a
// list; an array is moved out, not copied.
Array take_array(Value&& v) {
  if (Array* a = v.if_array()) return std::move(*a);
  return {};
}

// items is required and binds through the FinalizeItems binding above, so it may be held plain or
// as a converted value.
constexpr Signature kPrepareQuery{"prepare_query", arg::json("postprocess"), arg::required<FinalizeItems>("items"),
                                  arg::ctx()};

// Plain items stay Python objects throughout (plain_read.h); the result is
// the one the core's own pass over converted items gives.
PyObject* prepare_plain(const Value& postprocess, PyObject* items, const Registry& registry, const Context* ctx,
                        PyFnBridge& fns) {
  // The plan is built before the collector is paused, so a planning error returns with garbage
  // collection untouched.
  Result<FinalizePlan> plan = plan_finalize(postprocess, registry, ctx);
  if (!plan) return raise_core_error(plan.error());
  std::optional<CoreError> error;
  // A few new containers per document, none of them garbage yet: the
  // collector's passes over them would cost more than the call's own work.
  // Callbacks run under the collector as the host set it.
  GcPause gc_pause;
  // With a read plan the items are processed; without one, an exact list comes back as a new
  // reference to the same object, and any other input gives an empty list.
  PyObject* done = plan->read ? apply_read_plan(*plan->read, items, fns, gc_pause, error)
                   : PyList_CheckExact(items) ? Py_NewRef(items)
                                              : PyList_New(0);
  // A core error recorded by apply_read_plan is raised through fns; with none recorded, the Python
  // error it already set is passed on.
  if (!done) return error ? fns.raise(*error) : nullptr;
  // The fn_refs are moved out of the plan; a conversion failure leaves refs null, which skips
  // building the dict.
  PyObject* refs = to_py(Value(std::move(plan->fn_refs)));
  PyObject* out = refs ? PyDict_New() : nullptr;
  // Any failure creating the dict or setting a member clears out, so null returns with the error
  // set; PyDict_SetItemString does not steal, so refs and done are released on both paths.
  if (!out || PyDict_SetItemString(out, "fnRefs", refs) != 0 || PyDict_SetItemString(out, "items", done) != 0)
    Py_CLEAR(out);
  Py_XDECREF(refs);
  Py_DECREF(done);
  return out;
}

PyObject* prepare_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPrepareQuery.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [postprocess, items, ctx] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  PyFnBridge fns(b.state());
  // Plain items take the in-place path; otherwise the converted value is moved into the core's
  // pass.
  if (items.plain()) return prepare_plain(postprocess, items.plain(), b.core(), ctx_ptr(ctx), fns);
  // Converting document after document for the callbacks, each key once.
  KeyCacheScope keys;
  Result<Value> done = quorvel::prepare_query(postprocess, std::move(items.value()), b.core(), ctx_ptr(ctx), &fns);
  if (!done) return fns.raise(done.error());
  return to_py(std::move(done).value());
}

constexpr Signature kStripQuery{"strip_query", arg::json("postprocess"), arg::json("items")};

PyObject* strip_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kStripQuery.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [postprocess, items] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Array stripped = quorvel::strip_query(postprocess, std::move(items));
  return to_py(one_member("items", Value(std::move(stripped))));
}

constexpr Signature kSortsByRelation{"sorts_by_relation", arg::opt_json("sort")};

PyObject* sorts_by_relation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kSortsByRelation.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [sort] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // present turns a null sort into nullptr, so None or an omitted sort reaches the check as
  // absent.
  return PyBool_FromLong(quorvel::sorts_by_relation(present(sort)));
}

constexpr Signature kRestoreSortOrder{"restore_sort_order", arg::json("items"), arg::json("ids"),
                                      arg::opt_json("sort")};

PyObject* restore_sort_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kRestoreSortOrder.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [items, ids, sort] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // When ids is not an array, the empty no_ids stands in; it outlives the call that reads it.
  const Array no_ids;
  const Array* id_list = ids.if_array();
  // items is moved through take_array, and sort goes through present so a null sort is passed as
  // absent.
  Array ordered = quorvel::restore_sort_order(take_array(std::move(items)), id_list ? *id_list : no_ids,
                                              present(sort));
  return to_py(one_member("items", Value(std::move(ordered))));
}

}  // namespace

// The entries' order here is the order they appear in the method table, not the order the
// functions are defined in.
MethodArea finalize_methods() {
  static const MethodTable table{
      {kSortsByRelation, sorts_by_relation,
       "sort 为 {\"$sort\": {...}} 阶段且其中有含 \".\" 的键（按关联字段排序）时返回 True。"},
      {kRestoreSortOrder, restore_sort_order,
       "两阶段查询后按第一阶段返回的 _id 顺序重排 items（按 id_key 匹配，未知 _id 保持原序排在最后）；"
       "sort 为 None 或 ids 少于两个时原样返回。返回 {\"items\": [...]}。"},
      {kPrepareQuery, prepare_query,
       "finalize 第一阶段：按 postprocess.ast 对每条结果做读后处理（默认值、同步计算列、关系、权限裁剪），"
       "返回 {\"fnRefs\": 需由 Host 计算的异步计算列, \"items\": [...]}。"},
      {kStripQuery, strip_query,
       "finalize 第三阶段：按 postprocess.inject 移除仅为异步计算列注入的依赖数据；返回 {\"items\": [...]}。"},
  };
  return table;
}

}  // namespace quorvel::py
