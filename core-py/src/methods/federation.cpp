// Federated query methods.
#include "args.h"
#include "convert.h"
#include "errors.h"
#include "federation/merge.h"
#include "federation/plan.h"
#include "merged_documents.h"
#include "methods/methods.h"
#include "plain.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

// ctx binds the caller context; params and ds_config are optional JSON that bind as null when
// omitted or None.
constexpr Signature kPlanFederated{"plan_federated", arg::str("gql"), arg::opt_json("params"), arg::ctx(),
                                   arg::opt_json("ds_config")};

PyObject* plan_federated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanFederated.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, params, ctx, ds_config] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // ctx_ptr yields the context or null; planning runs against the registered schemas under the
  // shared borrow, and the plan converts to Python whole.
  Result<Value> planned = quorvel::plan_federated(gql, params, ctx_ptr(ctx), ds_config, b.core());
  if (!planned) return raise_core_error(planned.error());
  return to_py(std::move(planned).value());
}

// Plain results stay Python objects: the merge reads them in place.
constexpr Signature kMergeFederated{"merge_federated", arg::json("plan"), arg::object("results")};

PyObject* merge_federated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kMergeFederated.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [plan, raw_results] = *bound;
#ifdef Py_GIL_DISABLED
  // The join holds borrowed references to the host's objects throughout,
  // which only the GIL keeps safe from other threads.
  bool plain = false;
#else
  // Only results that is_plain accepts are read in place by merge_plain; in free-threaded builds
  // plain stays false, so every input takes the conversion path.
  bool plain = is_plain(raw_results);
#endif
  // Anything else takes the general conversion, with its errors.
  Value results;
  // Non-plain results are converted before the borrow is taken, so their conversion error is
  // raised first; plain results skip conversion entirely.
  if (!plain && !value_arg(raw_results, results)) return nullptr;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // merge_plain walks raw_results while the shared borrow is still held and returns a new list, or
  // null with the Python error set.
  if (plain) return merge_plain(plan, raw_results);
  // The converted results are moved into the general merge; its errors go through raise_core_error
  // like the other methods'.
  Result<Value> merged = quorvel::merge_federated(plan, std::move(results));
  if (!merged) return raise_core_error(merged.error());
  return to_py(std::move(merged).value());
}

}  // namespace

// Function-local static table, built once on the first call.
MethodArea federation_methods() {
  static const MethodTable table{
      {kPlanFederated, plan_federated,
       "把一条 GQL 查询按各 schema 的数据源与命名空间拆成取数单元（每单元一份完整查询计划）与内存 "
       "join 边；跨源的排序与子分页记入 degraded；返回 {v: 2, kind, root, sources, join, postprocess, "
       "degraded}。ds_config 形如 {\"sources\": {name: kind}}。"},
      {kMergeFederated, merge_federated,
       "按联邦计划的 join 边把各取数单元的结果（按 sources 顺序，每单元一个数组）在内存中"
       "拼接为嵌套文档；单元结果上限 100000 行。"},
  };
  return table;
}

}  // namespace quorvel::py
