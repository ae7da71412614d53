/*
 * Turns a query plan's "postprocess" member into a FinalizePlan and applies it to the documents
 * the host fetched. prepare_query plans once per call, runs the root read plan over each document
 * in turn, and returns the items beside the asynchronous compute references. strip_query is the
 * later step: it uses the "inject" record to remove what was fetched only as a dependency. Both
 * calls treat an items value that is not an array as no items.
 */
#include "command/finalize.h"

#include "computes/inject.h"
#include "computes/run/async.h"
#include "computes/run/sync.h"
#include "pipeline/ast.h"

namespace quorvel {

namespace {

// Anything but an array, null included, becomes an empty array rather than an error.
Array as_items(Value&& items) {
  if (Array* a = items.if_array()) return std::move(*a);
  return {};
}

Array async_fn_refs(const Schema& schema, const Context* ctx) {
  std::vector<ComputeEntry> entries = select_async_fns(schema, ctx);
  Array refs;
  refs.reserve(entries.size());
  for (ComputeEntry& e : entries) refs.emplace_back(std::move(e.fn_ref));
  return refs;
}

}  // namespace

Value prepared(Array items, Array fn_refs) {
  Object out;
  out.push_back_sorted("fnRefs", Value(std::move(fn_refs)));
  out.push_back_sorted("items", Value(std::move(items)));
  return Value(std::move(out));
}

Result<FinalizePlan> plan_finalize(const Value& postprocess, const Registry& registry, const Context* ctx) {
  // A null postprocess gives a plan with no schema, no read plan and no fnRefs, so prepare_query
  // hands the items back untouched.
  if (postprocess.is_null()) return FinalizePlan{};
  const Value* ast = postprocess.get("ast");
  if (!ast) return Err("postprocess 缺少 ast");
  Result<Ast> tree = Ast::from_value(*ast);
  if (!tree) return tree.err();
  Result<SchemaPtr> schema = registry.get(tree->model);
  if (!schema) return schema.err();
  // The schema pointer is the first member so that it is built before the read plan that points
  // into it.
  FinalizePlan plan{*schema, ReadPlan(std::move(tree->fields), std::move(tree->relations), **schema, registry, ctx),
                    async_fn_refs(**schema, ctx)};
  return plan;
}

Result<Value> prepare_query(const Value& postprocess, Value items, const Registry& registry, const Context* ctx,
                            FnRegistry* fns) {
  Array docs = as_items(std::move(items));
  Result<FinalizePlan> plan = plan_finalize(postprocess, registry, ctx);
  if (!plan) return plan.err();
  // The first document that fails aborts the whole call, and the documents already processed are
  // dropped with it.
  if (plan->read)
    for (Value& doc : docs)
      if (Status s = plan->read->apply(doc, fns); !s) return s.err();
  return prepared(std::move(docs), std::move(plan->fn_refs));
}

Array strip_query(const Value& postprocess, Value items) {
  Array docs = as_items(std::move(items));
  const Value* inject = postprocess.get("inject");
  // A missing or null "inject" member means nothing was added for dependencies.
  if (!inject || inject->is_null()) return docs;
  strip_dep_injected(docs, InjectInfo::from_value(*inject));
  return docs;
}

}  // namespace quorvel
