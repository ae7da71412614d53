/*
 * Turns one query into a federated plan document. The root query is parsed, gated by the context,
 * prepared as a read and checked for readable relations. A Cutter then walks its relations and
 * splits those that reach other sources into fetch units and join edges. The root plan and each
 * unit's plan are reduced by unit_value to the same seven-member object, with the root first under
 * key "0", while the root's postprocess moves to the plan's top level.
 */
#include "federation/plan.h"

#include <algorithm>
#include <utility>

#include "command/query.h"
#include "computes/inject.h"
#include "datasource.h"
#include "federation/cut.h"
#include "permission.h"
#include "pipeline/build.h"
#include "pipeline/parse.h"

namespace quorvel {

namespace {

constexpr int kPlanVersion = 2;
constexpr std::string_view kKind = "federated";
constexpr std::string_view kRootKey = "0";
constexpr std::string_view kJoinType = "hash";

// Moves "commands", "mode" and "sort" out of the planned value and drops the rest. Keys are set in
// sorted order, so each set appends rather than shifting members. A Loc without a namespace gives
// a null "namespace".
Value unit_value(std::string_view key, const Loc& loc, const std::string& model, QueryPlan plan) {
  Value planned = std::move(plan).to_value();
  Object& p = planned.as_object();
  Object unit;
  unit.reserve(7);
  unit.set("commands", std::move(*p.find("commands")));
  unit.set("key", Value(std::string(key)));
  unit.set("mode", std::move(*p.find("mode")));
  unit.set("model", Value(model));
  unit.set("namespace", loc.namespace_ ? Value(*loc.namespace_) : Value());
  unit.set("sort", std::move(*p.find("sort")));
  unit.set("source", Value(loc.datasource));
  return Value(std::move(unit));
}

// The root query made ready as query planning makes it, and its selection
// refused where it follows a relation the context may not read; `flat` is
// taken before the cut, so read post-processing covers the joined relations.
Result<InjectInfo> prepare_root(Ast& tree, Object& params, const Schema& schema, const Registry& registry,
                                const Context* ctx, Ast& flat) {
  Result<InjectInfo> record = prepare_read(tree, params, schema, ctx, flat);
  if (!record) return record.err();
  if (Status s = check_readable_relations(tree.relations, schema, registry, ctx); !s) return s.err();
  return record;
}

// Edges keep the order they are given in, which plan_federated has already sorted by path length.
Value join_value(const std::vector<JoinEdge>& edges) {
  Array out;
  out.reserve(edges.size());
  for (const JoinEdge& e : edges) out.push_back(e.to_value());
  Object join;
  join.set("edges", Value(std::move(out)));
  join.set("type", Value(std::string(kJoinType)));
  return Value(std::move(join));
}

}  // namespace

Result<Value> plan_federated(std::string_view gql, const Value& params_arg, const Context* ctx,
                             const Value& ds_config, const Registry& registry) {
  Result<DataSourceConfig> config = DataSourceConfig::from_json(ds_config);
  if (!config) return config.err();
  // Params that are not an object are treated as an empty object.
  Object params = params_arg.is_object() ? params_arg.as_object() : Object{};
  Result<Ast> parsed = parse_gql(gql);
  if (!parsed) return parsed.err();
  Ast& tree = *parsed;
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  Result<SchemaPtr> found = registry.get(tree.model);
  if (!found) return found.err();
  const Schema& schema = **found;

  // Filled by prepare_root before the cut, so it still holds the relations the cutter moves into
  // fetch units.
  Ast flat;
  Result<InjectInfo> record = prepare_root(tree, params, schema, registry, ctx, flat);
  if (!record) return record.err();

  federation::Cutter cutter(registry, *config, params);
  if (Status s = cutter.walk(schema, loc_of(schema), federation::Level{tree.params, tree.fields, tree.relations}, {});
      !s)
    return s.err();
  federation::CutResult& cut = cutter.result();
  // Runs on the cutter's edges before they are reordered; it only appends notices.
  detect_cross_source_sort(tree, params, cut.edges, cut.notices);
  // Both sorts are stable, so shallower edges and units come first while equal ones keep the
  // walk's order.
  std::stable_sort(cut.edges.begin(), cut.edges.end(),
                   [](const JoinEdge& a, const JoinEdge& b) { return a.path.size() < b.path.size(); });
  std::stable_sort(cut.units.begin(), cut.units.end(),
                   [](const FetchUnit& a, const FetchUnit& b) { return a.depth < b.depth; });

  Result<QueryPlan> root = build_plan(tree, std::move(flat), *record, params, registry, ctx);
  if (!root) return root.err();
  // Taken out of the root plan so it appears once, at the top level, and not with the root unit.
  Value postprocess = root->postprocess ? std::move(*root->postprocess) : Value();
  root->postprocess.reset();
  Array sources;
  sources.reserve(cut.units.size() + 1);
  sources.push_back(unit_value(kRootKey, loc_of(schema), schema.name, std::move(root).value()));
  for (FetchUnit& u : cut.units) {
    Ast unit_tree{u.model, std::move(u.query.params), std::move(u.query.fields), std::move(u.query.relations)};
    // Each unit plans against its own copy of the request params, so changes one unit's planning
    // makes to them cannot reach the next unit.
    Object unit_params = params;
    Result<QueryPlan> planned = plan_query_ast_mut(unit_tree, unit_params, registry, ctx);
    if (!planned) return planned.err();
    sources.push_back(unit_value(u.key, u.loc, u.model, std::move(planned).value()));
  }

  // Set one by one: an initializer list would copy every unit's commands.
  Object plan;
  plan.reserve(7);
  // Keys are set in sorted order, so each set appends.
  plan.set("degraded", Value(std::move(cut.notices)));
  plan.set("join", join_value(cut.edges));
  plan.set("kind", Value(std::string(kKind)));
  plan.set("postprocess", std::move(postprocess));
  plan.set("root", Value(schema.name));
  plan.set("sources", Value(std::move(sources)));
  plan.set("v", Value(kPlanVersion));
  return Value(std::move(plan));
}

}  // namespace quorvel
