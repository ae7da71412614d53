/*
 * Plans read queries: GQL is parsed into an Ast, then the context gate, the schema and relation
 * read checks, the owner condition and dependency injection all run before build_pipeline.
 * plan_commands then picks a find for a lone $match, two aggregates when a paged, ungrouped
 * pipeline joins relations, or otherwise one aggregate. The first of the two phases pages on root
 * _ids. The second matches _id against the kPhase1Ids reference, and restore_sort_order later puts
 * its items back in the first phase's id order. Ungrouped plans carry a "postprocess" member (the
 * flattened Ast and the inject record) that finalize reads.
 */
#include "command/query.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bson.h"
#include "command/cmd.h"
#include "permission.h"
#include "pipeline/build.h"
#include "pipeline/directive.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "pipeline/util.h"
#include "reserved.h"

namespace quorvel {

namespace {

// Aggregate, and any value outside the enum, fall through to "aggregate".
const char* mode_name(PlanMode mode) {
  switch (mode) {
    case PlanMode::Find: return "find";
    case PlanMode::TwoPhase: return "two_phase";
    case PlanMode::Aggregate: break;
  }
  return "aggregate";
}

bool has_key(const Value& stage, std::string_view key) {
  const Object* o = stage.if_object();
  return o && o->contains(key);
}

// Index of the first stage holding `key`, or stages.size().
size_t first_with(const Array& stages, std::string_view key) {
  // A stage counts when it holds the key among any of its members, not only as the first one.
  for (size_t i = 0; i < stages.size(); ++i)
    if (has_key(stages[i], key)) return i;
  return stages.size();
}

// The name of a stage: its first member's key.
std::string_view stage_name(const Value& stage) {
  const Object* o = stage.if_object();
  // A non-object or empty stage has an empty name.
  return o && !o->empty() ? std::string_view(o->begin()->first) : std::string_view();
}

// Lookups named "__rp..." join for relation filters; only the others fetch
// related documents for the result.
bool is_relation_lookup(const Value& stage) {
  const Value* lookup = stage.get("$lookup");
  if (!lookup) return false;
  const Value* as = lookup->get("as");
  // A lookup whose "as" is missing or not a string counts as a relation lookup.
  return !(as && as->is_string() && is_proxy_as(as->as_string()));
}

bool is_ordering(const Value& stage) {
  return has_key(stage, "$sort") || has_key(stage, "$skip") || has_key(stage, "$limit");
}

Value project_stage(Value projection) { return one_member("$project", std::move(projection)); }

struct TwoPhaseShape {
  // Starts at n, meaning no relation lookup has been found yet.
  size_t first_lookup;
  size_t sort, skip, limit;  // first stage holding each key, or stages.size()
};

// The two-phase shape when a paged, ungrouped pipeline joins relations and
// does not order by a joined field: paging then runs on root ids alone.
std::optional<TwoPhaseShape> two_phase_shape(const Array& stages) {
  const size_t n = stages.size();
  // Most pipelines are not paged: settled by one look at each stage's name
  // (every stage built by planning has one member) before any search.
  if (std::none_of(stages.begin(), stages.end(), [](const Value& stage) {
        // The shortcut applies only when every stage is a one-member object whose name is not
        // $skip or $limit. A stage with several members could hold $skip further in, so it forces
        // the full search below.
        std::string_view name = stage_name(stage);
        return name == "$skip" || name == "$limit" || !stage.if_object() || stage.as_object().size() != 1;
      }))
    return std::nullopt;
  TwoPhaseShape shape{n, first_with(stages, "$sort"), first_with(stages, "$skip"), first_with(stages, "$limit")};
  // Neither $skip nor $limit: there is nothing to page.
  if (shape.skip == n && shape.limit == n) return std::nullopt;
  // Any $group stage rules out the two-phase form.
  if (first_with(stages, "$group") != n) return std::nullopt;
  // Stops at the first lookup that fetches related documents; "__rp" filter lookups before it stay
  // in the phase-1 prefix.
  for (size_t i = 0; i < n && shape.first_lookup == n; ++i)
    if (is_relation_lookup(stages[i])) shape.first_lookup = i;
  if (shape.first_lookup == n) return std::nullopt;
  // A dotted sort key needs joined fields that phase 1 never fetches, so the query stays a single
  // aggregate.
  if (shape.sort != n && sorts_by_relation(&stages[shape.sort])) return std::nullopt;
  return shape;
}

void plan_two_phase(QueryPlan& plan, const Schema& schema, Array stages, std::optional<Value>&& projection,
                    const TwoPhaseShape& shape) {
  const size_t n = stages.size();
  // Kept on the plan for restore_sort_order, since the second phase does not preserve the first
  // phase's order.
  if (shape.sort != n) plan.sort = stages[shape.sort];

  // Ordering stages are copied before the prefix is moved: they may sit in it.
  Array ordering;
  // Only the first stage of each kind is taken, and they are appended as sort, skip, limit
  // whatever their order in the pipeline.
  for (size_t i : {shape.sort, shape.skip, shape.limit})
    if (i != n) ordering.push_back(stages[i]);
  Array phase1;
  phase1.reserve(shape.first_lookup + ordering.size() + 1);
  for (size_t i = 0; i < shape.first_lookup; ++i) phase1.push_back(std::move(stages[i]));
  for (Value& stage : ordering) phase1.push_back(std::move(stage));
  // Phase 1 returns only the paged root ids.
  phase1.push_back(project_stage(Value(Object{{"_id", Value(1)}})));

  Array phase2;
  phase2.reserve(n - shape.first_lookup + 2);
  // For example n = 5 and first_lookup = 2 reserve 5 slots: the $match, three stages at most, and
  // a projection.
  phase2.push_back(
      one_member("$match", one_member("_id", one_member("$in", Value(std::string(kPhase1Ids))))));
  for (size_t i = shape.first_lookup; i < n; ++i)
    if (!is_ordering(stages[i])) phase2.push_back(std::move(stages[i]));
  // The projection shapes only the final documents of phase 2.
  if (projection) phase2.push_back(project_stage(std::move(*projection)));

  plan.mode = PlanMode::TwoPhase;
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase1)));
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase2)));
}

bool any_stage_has(const Array& stages, std::string_view key) {
  return std::any_of(stages.begin(), stages.end(), [key](const Value& s) { return has_key(s, key); });
}

Value postprocess_value(const Ast& flat, const InjectInfo& record) {
  Object out;
  out.push_back_sorted("ast", flat.to_value());
  // An empty record is written as null, which strip_query reads as nothing to strip.
  out.push_back_sorted("inject", record.empty() ? Value() : record.to_value());
  return Value(std::move(out));
}

}  // namespace

void apply_owner_condition(Ast& tree, Object& params, const Schema& schema, const Context* ctx) {
  if (auto it = tree.params.find("condition"); it != tree.params.end()) {
    // The tree holds a reference such as "@cond"; the condition's value lives in params under
    // "cond".
    const std::string name(param_name(it->second));
    Value* current = params.find(name);
    Value merged = merge_owner_condition(schema, ctx, current ? std::move(*current) : Value());
    // When nothing remains after the merge, the parameter is removed rather than set to null.
    if (merged.is_null()) params.erase(name);
    else params.set(name, std::move(merged));
    return;
  }
  // With no condition in the query, only a non-null owner condition adds one, under the reserved
  // kOwnerParam name.
  Value owner = merge_owner_condition(schema, ctx, Value());
  if (owner.is_null()) return;
  tree.params.insert_or_assign("condition", param_reference(kOwnerParam));
  params.set(std::string(kOwnerParam), std::move(owner));
}

Result<QueryPlan> plan_query(std::string_view gql, Object params, const Registry& registry, const Context* ctx) {
  Result<Ast> tree = parse_gql(gql);
  if (!tree) return tree.err();
  return plan_query_ast_mut(*tree, params, registry, ctx);
}

Result<QueryPlan> plan_query_one(std::string_view gql, Object params, const Registry& registry,
                                 const Context* ctx) {
  Result<Ast> tree = parse_gql(gql);
  if (!tree) return tree.err();
  // An explicit limit is kept. Otherwise a limit of 1 is added through a reserved parameter in the
  // planner's own copy, which replaces any host value of that name.
  if (!tree->params.contains("limit")) {
    tree->params.emplace("limit", param_reference(kOneLimitParam));
    params.set(std::string(kOneLimitParam), Value(1));
  }
  return plan_query_ast_mut(*tree, params, registry, ctx);
}

Status require_context_gate(const Registry& registry, const Context* ctx) {
  // Without a context, and with a registry that does not require one, planning goes on and skips
  // every permission step.
  if (!ctx && registry.require_context()) return Err(std::string(kNoContextMessage));
  return ok();
}

namespace {

// prepare_read without the flattened copy.
Result<InjectInfo> prepare_read_tree(Ast& tree, Object& params, const Schema& schema, const Context* ctx) {
  // A null context skips the read check and the owner condition; dependency injection always runs.
  if (ctx) {
    if (!can_read_schema(schema, ctx)) return Err(std::string(kReadDenied));
    apply_owner_condition(tree, params, schema, ctx);
  }
  Result<InjectInfo> record = merge_depends_into_ast(tree.relations, schema);
  if (!record) return record.err();
  // Field dependencies are recorded after the relation merge, on the same record.
  record->fields = collect_field_deps(tree.fields, schema);
  return record;
}

// build_plan, with `flat` null when nothing changes the tree between its
// preparation and the plan: pipeline assembly then flattens the tree itself,
// and post-processing reads it instead of a copy made up front.
Result<QueryPlan> build_plan_from(Ast& tree, const Ast* flat, const InjectInfo& record, const Object& params,
                                  const Registry& registry, const Context* ctx) {
  // Checked here as well because build_plan enters without passing through plan_query_ast_mut.
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  Result<SchemaPtr> found = registry.get(tree.model);
  if (!found) return found.err();
  const Schema& schema = **found;
  if (Status s = check_readable_relations(tree.relations, schema, registry, ctx); !s) return s.err();
  Result<Array> stages = build_pipeline(tree, params, registry, ctx);
  if (!stages) return stages.err();

  // A grouped result has no per-document shape, so it gets no projection and no postprocess.
  const bool grouped = any_stage_has(*stages, "$group");
  std::optional<Value> projection;
  if (!grouped)
    if (std::optional<Object> p = build_projection(tree, schema, ctx)) projection = Value(std::move(*p));
  QueryPlan plan = plan_commands(schema, std::move(*stages), std::move(projection));
  if (grouped) return plan;
  if (!flat) {
    // Already done by pipeline assembly; done again (a no-op then) so that
    // post-processing never depends on which path assembly took.
    flatten_object_fields_impl(tree.fields, tree.relations, schema);
    flat = &tree;
  }
  plan.postprocess = postprocess_value(*flat, record);
  return plan;
}

}  // namespace

Result<InjectInfo> prepare_read(Ast& tree, Object& params, const Schema& schema, const Context* ctx, Ast& flat) {
  Result<InjectInfo> record = prepare_read_tree(tree, params, schema, ctx);
  if (!record) return record.err();
  // The copy is taken after injection, so it holds the injected dependencies. Only the copy is
  // flattened here; the tree is flattened later during pipeline assembly.
  flat = tree;
  flatten_object_fields_impl(flat.fields, flat.relations, schema);
  return record;
}

Result<QueryPlan> plan_query_ast_mut(Ast& tree, Object& params, const Registry& registry, const Context* ctx) {
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  Result<SchemaPtr> found = registry.get(tree.model);
  if (!found) return found.err();
  const Schema& schema = **found;
  Result<InjectInfo> record = prepare_read_tree(tree, params, schema, ctx);
  if (!record) return record.err();
  // A null flat makes build_plan_from flatten the tree itself and read it directly.
  return build_plan_from(tree, nullptr, *record, params, registry, ctx);
}

Result<QueryPlan> build_plan(Ast& tree, Ast flat, const InjectInfo& record, const Object& params,
                             const Registry& registry, const Context* ctx) {
  return build_plan_from(tree, &flat, record, params, registry, ctx);
}

Status check_readable_relations(const RelationList& relations, const Schema& schema, const Registry& registry,
                                const Context* ctx) {
  // No context, no relations selected, or a schema without relations: there is nothing to check.
  if (!ctx || relations.empty() || schema.relations.empty()) return ok();
  for (const auto& [name, sub] : relations) {
    const RelationDef* def = schema.relation(name);
    // Selected names that are not relations with a target model are skipped, not refused.
    if (!def || def->model.empty()) continue;
    if (!is_relation_readable(schema, ctx, name)) return Err(std::string(kReadDenied));
    Result<SchemaPtr> target = registry.get(def->model);
    if (!target) return target.err();
    if (!can_read_schema(**target, ctx)) return Err(std::string(kReadDenied));
    // Nested selections are checked against the target schema, so the recursion depth follows the
    // selection tree.
    if (Status s = check_readable_relations(sub.relations, **target, registry, ctx); !s) return s;
  }
  return ok();
}

Page resolve_page(const Ast& tree, const Object& params) {
  // Either parameter alone switches both values to params; the one that is missing takes its
  // default, and the directives are ignored.
  if (params.contains("page") || params.contains("pageSize")) return page_from_params(params);
  // Without directives the result is a default-constructed Page.
  if (tree.params.empty()) return Page{};
  return page_from_directives(directive_value(tree.params, "skip", params),
                              directive_value(tree.params, "limit", params));
}

QueryPlan plan_commands(const Schema& schema, Array stages, std::optional<Value> projection) {
  QueryPlan plan;
  plan.collection = schema.collection;
  plan.commands.reserve(2);
  // A pipeline that is only one $match becomes a find command, with that match as the filter.
  if (stages.size() == 1 && has_key(stages[0], "$match")) {
    plan.mode = PlanMode::Find;
    Value filter = std::move(*stages[0].get("$match"));
    plan.commands.push_back(cmd_find(schema, std::move(filter), std::move(projection)));
    return plan;
  }
  if (auto shape = two_phase_shape(stages)) {
    plan_two_phase(plan, schema, std::move(stages), std::move(projection), *shape);
    return plan;
  }
  plan.mode = PlanMode::Aggregate;
  // The projection is always the last stage.
  if (projection) stages.push_back(project_stage(std::move(*projection)));
  plan.commands.push_back(cmd_aggregate(schema, std::move(stages)));
  return plan;
}

Value QueryPlan::to_value() && {
  // Appended in key order: every plan goes through here.
  Object out;
  // Exactly five members are pushed below, in sorted key order.
  out.reserve(5);
  out.push_back_sorted("collection", std::move(collection));
  out.push_back_sorted("commands", std::move(commands));
  out.push_back_sorted("mode", mode_name(mode));
  // An empty optional serialises as null, keeping every key present.
  out.push_back_sorted("postprocess", postprocess ? std::move(*postprocess) : Value());
  out.push_back_sorted("sort", sort ? std::move(*sort) : Value());
  return Value(std::move(out));
}

bool sorts_by_relation(const Value* stage) {
  if (!stage) return false;
  const Value* sort = stage->get("$sort");
  const Object* keys = sort ? sort->if_object() : nullptr;
  if (!keys) return false;
  // Any key containing a dot counts: {"author.name": 1} is true, {"createdAt": -1} is false.
  return std::any_of(keys->begin(), keys->end(),
                     [](const Object::Member& m) { return m.first.find('.') != std::string::npos; });
}

Array restore_sort_order(Array items, const Array& ids, const Value* sort) {
  // With no sort, or fewer than two ids, the order cannot differ, so the items are returned as
  // they are.
  if (!sort || sort->is_null() || ids.size() < 2) return items;
  std::unordered_map<std::string, size_t> position;
  position.reserve(ids.size());
  // For a duplicate id, only its first position is kept.
  for (size_t i = 0; i < ids.size(); ++i) position.try_emplace(id_key(ids[i]), i);

  // Items without _id are keyed through a null value.
  static const Value kNoId;
  std::vector<std::pair<size_t, size_t>> order;  // (position, input index)
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* id = items[i].get("_id");
    auto it = position.find(id_key(id ? *id : kNoId));
    // Unmatched items get position ids.size(), past every real one. For ids [b, a] and items [a,
    // x, b], the stable sort gives b, a, x.
    order.emplace_back(it == position.end() ? ids.size() : it->second, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Array out;
  out.reserve(items.size());
  for (const auto& [pos, index] : order) out.push_back(std::move(items[index]));
  return out;
}

}  // namespace quorvel
