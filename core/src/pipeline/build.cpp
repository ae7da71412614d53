/*
 * Turns a parsed query tree and the host's parameters into an aggregation pipeline. build_pipeline
 * resolves the directives against the parameters and checks the condition, then plans any relation
 * filter. A query with $group goes to grouped_pipeline. Otherwise it emits, in this order, the
 * filter's stages and a $match, a lookup (plus an unwind for "one" relations) per root relation,
 * the ordering, and the aggregate compute stages. build_pipeline_view runs tokenizing, parsing,
 * pipeline building and projection in turn and returns all four results in one object.
 */
#include "pipeline/build.h"

#include <algorithm>

#include "pipeline/directive.h"
#include "pipeline/group.h"
#include "pipeline/lookup.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "pipeline/read_rules.h"
#include "pipeline/relation_filter.h"
#include "pipeline/util.h"
#include "types.h"

namespace quorvel {

namespace {

// True only for an "object" field that declares sub-fields. A relation entry with such a name is a
// path prefix into the document, not a join.
bool is_structured_object(const Schema& schema, std::string_view name) {
  const FieldDef* f = schema.field(name);
  return f && f->type == "object" && f->fields.has_value();
}

// Each pointer is null when directive_value finds the directive not given, so a null parameter
// counts the same as an absent one.
struct Directives {
  const Value* condition;
  const Value* group;
  const Value* having;
  const Value* sort;
  const Value* skip;
  const Value* limit;
};

Directives resolve(const DirectiveMap& d, const Object& params) {
  return {directive_value(d, "condition", params), directive_value(d, "group", params),
          directive_value(d, "having", params),    directive_value(d, "sort", params),
          directive_value(d, "skip", params),      directive_value(d, "limit", params)};
}

// Computes selected at the root: a field names the compute or a path below
// it. Views into the tree's fields, which outlive the stages' building.
PathSet selected_computes(const Schema& schema, const std::vector<std::string>& fields) {
  // For "a.b.c" this tests "a", then "a.b", then the whole path. Each one naming a compute is
  // added, so selecting "total.x" under a compute "total" selects "total".
  PathSet out;
  for (const std::string& f : fields) {
    std::string_view path(f);
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1))
      if (find_compute(schema, path.substr(0, dot))) out.insert(path.substr(0, dot));
    if (find_compute(schema, path)) out.insert(path);
  }
  return out;
}

// Checks the $group argument and read permission before building any stage. The root relations
// only set a flag here, and build_stages refuses the query when it is false. Sort checks are left
// to build_stages, which checks against by keys and aliases instead of the schema.
Result<Array> grouped_pipeline(const Schema& schema, const Ast& tree, const Directives& d, const Context* ctx) {
  Result<group::GroupPlan> grouping = group::parse(schema, *d.group);
  if (!grouping) return grouping.err();
  if (Status s = group::validate_read_permission(schema, ctx, *grouping); !s) return s.err();
  group::StageInputs in{tree.fields, tree.relations.empty(), d.condition, d.having, d.sort, d.skip, d.limit};
  return group::build_stages(*grouping, in);
}

}  // namespace

// Each relation entry naming a structured object field becomes dotted field paths. For example,
// "address" with sub-fields [city, zip] appends "address.city" and "address.zip" to `fields` and
// drops the entry. The remaining relations keep their order, and an empty relation list or
// field-less schema changes nothing.
void flatten_object_fields_impl(std::vector<std::string>& fields, RelationList& relations, const Schema& schema) {
  if (relations.empty() || schema.fields.empty()) return;
  // Selections rarely name an object field as a relation: keep the list
  // untouched then, instead of moving every relation into a new one.
  if (std::none_of(relations.begin(), relations.end(),
                   [&](const auto& r) { return is_structured_object(schema, r.first); }))
    return;
  RelationList kept;
  kept.reserve(relations.size());
  for (auto& [name, sub] : relations) {
    if (!is_structured_object(schema, name)) {
      kept.emplace_back(std::move(name), std::move(sub));
      continue;
    }
    for (const std::string& f : sub.fields) fields.push_back(name + "." + f);
  }
  relations = std::move(kept);
}

// Root relations start at depth 0 with no paged levels. A "one" relation gets an unwind so the
// joined array becomes a single document. On the first error it returns with stages possibly half
// appended; the caller then discards them.
Status root_lookup_stages(const RelationList& relations, const Schema& schema, const Object& params, Array& stages,
                          const Registry& registry, const Context* ctx) {
  for (const auto& [name, sub] : relations) {
    const RelationDef* rel = schema.relation(name);
    if (!rel) return Err(undefined_relation(name, schema.name));
    Result<SchemaPtr> target = registry.get(rel->model);
    if (!target) return target.err();
    Result<Value> lookup = build_lookup(name, sub, params, *rel, **target, schema, 0, 0, registry, ctx);
    if (!lookup) return lookup.err();
    stages.push_back(std::move(lookup).value());
    if (rel->type == "one") stages.push_back(unwind_stage(name));
  }
  return ok();
}

// The condition is checked for shape, operators and readability before the relation filter is
// planned. The plan may be empty when the condition needs no filter stages; then the condition is
// matched as given.
Result<Array> build_pipeline(Ast& tree, const Object& params, const Registry& registry, const Context* ctx) {
  Result<SchemaPtr> found = registry.get(tree.model);
  if (!found) return found.err();
  const Schema& schema = **found;
  Directives d = resolve(tree.params, params);

  std::optional<relation_filter::RelationFilterPlan> filter;
  if (d.condition) {
    if (Status s = validate_condition_shape(schema, *d.condition); !s) return s.err();
    if (Status s = validate_condition(*d.condition); !s) return s.err();
    if (Status s = check_condition_readable(schema, ctx, *d.condition); !s) return s.err();
    auto planned = relation_filter::plan(schema, registry, ctx, *d.condition);
    if (!planned) return planned.err();
    filter = std::move(planned).value();
    if (d.group && filter)
      return Err("$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）");
  }
  // Returns before flatten_object_fields_impl, so the grouped path never rewrites the tree's
  // selection.
  if (d.group) return grouped_pipeline(schema, tree, d, ctx);

  // Without $group there are no grouped rows for $having to filter, so it is refused rather than
  // ignored.
  if (d.having) return Err("$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）");
  if (d.sort) {
    if (Status s = validate_sort_shape(schema, *d.sort); !s) return s.err();
    if (Status s = check_sort_readable(schema, registry, ctx, *d.sort); !s) return s.err();
  }
  // Must run before selected_computes. That set holds views into tree.fields, and a later
  // push_back could move the strings those views point into.
  flatten_object_fields_impl(tree.fields, tree.relations, schema);

  const PathSet computes = selected_computes(schema, tree.fields);
  // Room for every stage the query can get (the filter's, the match, a
  // lookup and an unwind per relation, ordering, a lookup per aggregate
  // compute and their $addFields, and the projection planning appends):
  // appended without moving.
  Array stages;
  // For example, with two filter stages, three relations and one selected compute, the capacity is
  // 2 + 6 + 1 + 6 = 15.
  stages.reserve((filter ? filter->stages.size() : 0) + 2 * tree.relations.size() + computes.size() + 6);
  if (filter) {
    // The filter's own stages come first, and then a $match on the condition the plan produced in
    // place of the original.
    for (Value& stage : filter->stages) stages.push_back(std::move(stage));
    stages.push_back(one_member("$match", std::move(filter->condition)));
  } else if (d.condition) {
    stages.push_back(one_member("$match", *d.condition));
  }
  // The joins follow the match, so they run only for documents that passed the condition.
  if (Status s = root_lookup_stages(tree.relations, schema, params, stages, registry, ctx); !s) return s.err();
  // Ordering follows the joins, so sort keys on joined relations find their values. Skip and limit
  // then apply to the sorted documents.
  append_order(stages, d.sort, d.skip, d.limit);
  // The aggregate lookups come after skip and limit, so they run only for the documents returned.
  Result<Array> aggs = build_agg_stages(schema, registry, ctx, computes);
  if (!aggs) return aggs.err();
  for (Value& stage : *aggs) stages.push_back(std::move(stage));
  return stages;
}

// The tokens are serialized before parse takes them. The AST is serialized before build_pipeline
// can flatten its selection, so "ast" shows the query as parsed while the projection sees the
// flattened tree. Members are appended in ascending key order, and "projection" is null when
// build_projection gives none.
Result<Value> build_pipeline_view(std::string_view gql, const Object& params, const Registry& registry,
                                  const Context* ctx) {
  std::vector<Token> tokens = tokenize(gql);
  Value tokens_json = tokens_to_value(tokens);
  Result<Ast> parsed = parse(std::move(tokens));
  if (!parsed) return parsed.err();
  Ast& tree = *parsed;
  Value ast_json = tree.to_value();
  Result<SchemaPtr> schema = registry.get(tree.model);
  if (!schema) return schema.err();
  Result<Array> pipeline = build_pipeline(tree, params, registry, ctx);
  if (!pipeline) return pipeline.err();
  std::optional<Object> projection = build_projection(tree, **schema, ctx);

  Object out;
  out.reserve(4);
  out.push_back_sorted("ast", std::move(ast_json));
  out.push_back_sorted("pipeline", Value(std::move(pipeline).value()));
  out.push_back_sorted("projection", projection ? Value(std::move(*projection)) : Value());
  out.push_back_sorted("tokens", std::move(tokens_json));
  return Value(std::move(out));
}

}  // namespace quorvel
