/*
 * Builds the $lookup stages that join relations, and the stages of aggregate computed fields.
 * build_lookup gives each relation a sub-pipeline in this order: a $match (join predicate, the
 * relation's condition, the owner condition), the ordering, nested lookups built by calling
 * build_lookup again one level deeper, aggregate computes and a projection. The ordering moves
 * after the nested lookups when the sort goes through one of them. Past the depth or paging limits
 * only the join and owner match remain. build_agg_stages adds one lookup per selected aggregate
 * compute and a single $addFields that reduces each joined array to its value.
 */
#include "pipeline/lookup.h"

#include "json/write.h"
#include "permission.h"
#include "pipeline/directive.h"
#include "pipeline/paths.h"
#include "pipeline/projection.h"
#include "pipeline/read_rules.h"
#include "reserved.h"
#include "types.h"

namespace quorvel {

namespace {

// The $lookup of a relation: the join variable holds the relation's local
// field of the source document.
Value relation_lookup(std::string_view as, const Schema& target, std::string_view var, const RelationDef& rel,
                      const Schema& source, Array pipeline) {
  // The let value comes from the source document's local field; the sub-pipeline reads it through
  // `var`.
  return lookup_stage(as, target.collection, var,
                      rel_let_expr(rel.local_field, is_array_local_field(source, rel.local_field)),
                      std::move(pipeline));
}

// An array local field matches when the foreign value is among its elements ($in); otherwise the
// values must be equal ($eq).
Value join_predicate(const RelationDef& rel, std::string_view var, const Schema& source) {
  return rel_match_expr(rel.foreign_field, var, is_array_local_field(source, rel.local_field));
}

// One condition is matched directly; several are wrapped in $and.
Value match_all(Array conditions) {
  if (conditions.size() == 1) return one_member("$match", std::move(conditions[0]));
  return one_member("$match", one_member("$and", Value(std::move(conditions))));
}

// The $match of a relation's sub-pipeline: the join predicate, then the
// relation's own condition and the owner condition where there are any. The
// lone predicate, the usual case, needs no list.
Value lookup_match(Value join, const Value* condition, std::optional<Value> owner) {
  // For example, with a condition and no owner rule the result is {$match: {$and: [join,
  // condition]}}.
  if (!condition && !owner) return one_member("$match", std::move(join));
  Array conditions;
  conditions.reserve(3);
  conditions.push_back(std::move(join));
  if (condition) conditions.push_back(*condition);
  if (owner) conditions.push_back(std::move(*owner));
  return match_all(std::move(conditions));
}

// Any dotted key is taken as passing through a relation.
bool sorts_through_relation(const Value& sort) {
  const Object* o = sort.if_object();
  if (!o) return false;
  for (const auto& [key, _] : *o)
    if (key.find('.') != std::string::npos) return true;
  return false;
}

// Keeps "_id", each selected field, and the dependencies of selected function computes so they can
// be evaluated later. Relation names are kept too, so the nested lookups' outputs survive.
// Unreadable paths are removed before the owner field is added, so the owner field stays even when
// not readable as a field.
Value projection_stage(const RelAst& sub, const Schema& target, const Context* ctx) {
  // Views into the sub-query and the schema, which outlive the stage's building.
  PathSet paths{"_id"};
  paths.reserve(sub.fields.size() + sub.relations.size() + 2);
  for (const std::string& f : sub.fields) {
    paths.insert(f);
    if (const ComputeDef* c = find_compute(target, f); c && c->fn)
      for (const std::string& dep : c->depends) paths.insert(dep);
  }
  for (const auto& [name, _] : sub.relations) paths.insert(name);
  drop_unreadable_paths(paths, target, ctx);
  if (reads_decided_by_owner(target, ctx, sub.fields, sub.relations)) paths.insert(kOwnerField);
  drop_covered_paths(paths);
  Object projection;
  projection.reserve(paths.size());
  for (std::string_view path : paths) projection.push_back_sorted(path, Value(1));
  return one_member("$project", Value(std::move(projection)));
}

// A relation predicate belongs to the root $condition, where it becomes a
// join of its own; inside a relation's condition it would be read as a
// field of the target and match nothing, so it is refused.
Status refuse_relation_keys(const Value& condition, const Schema& target, std::string_view as) {
  // Recurses through $and/$or/$nor arrays and $not. Any other key whose first segment names a
  // relation of the target is refused; for example, "author.name" when "author" is a relation.
  const Object* o = condition.if_object();
  if (!o) return ok();
  for (const auto& [key, value] : *o) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (const Array* items = value.if_array())
        for (const Value& item : *items)
          if (Status s = refuse_relation_keys(item, target, as); !s) return s;
    } else if (key == "$not") {
      if (Status s = refuse_relation_keys(value, target, as); !s) return s;
    } else if (target.relation(std::string_view(key).substr(0, key.find('.')))) {
      return Err(relation_predicate_in_lookup(as, key));
    }
  }
  return ok();
}

// The aggregate computed fields selected inside a relation are computed
// there, as at the root.
Status append_selected_aggs(Array& stages, const RelAst& sub, const Schema& target, const Registry& registry,
                            const Context* ctx) {
  // Only fields naming an "agg" compute count. When none are selected, no stages are added.
  PathSet selected;
  for (const std::string& f : sub.fields)
    if (const ComputeDef* c = find_compute(target, f); c && c->agg) selected.insert(f);
  if (selected.empty()) return ok();
  Result<Array> aggs = build_agg_stages(target, registry, ctx, selected);
  if (!aggs) return aggs.err();
  for (Value& stage : *aggs) stages.push_back(std::move(stage));
  return ok();
}

Status append_nested_lookups(Array& stages, const RelAst& sub, const Object& params, const Schema& target,
                             int depth, int paged_levels, const Registry& registry, const Context* ctx) {
  // Each nested relation is resolved against the target schema, one level deeper, and carries the
  // paged-level count on. A "one" relation is unwound as at the root.
  for (const auto& [name, nested] : sub.relations) {
    const RelationDef* rel = target.relation(name);
    if (!rel) return Err(undefined_relation(name, target.name));
    Result<SchemaPtr> next = registry.get(rel->model);
    if (!next) return next.err();
    Result<Value> stage =
        build_lookup(name, nested, params, *rel, **next, target, depth + 1, paged_levels, registry, ctx);
    if (!stage) return stage.err();
    stages.push_back(std::move(stage).value());
    if (rel->type == "one") stages.push_back(unwind_stage(name));
  }
  return ok();
}

// The aggregate of an "agg" compute over the joined array "_<name>".
Result<Value> agg_value_expr(std::string_view compute, std::string_view op, std::string_view field) {
  // A missing joined array counts as empty. $count is its size; $sum is null for an empty array
  // and the sum of the field otherwise; $avg/$min/$max apply to the field's values; any other
  // operator is refused. The name must match the lookup output compute_as gives the same compute.
  std::string joined = "$_" + std::string(compute);
  Value all = one_member("$ifNull", Value(array_of(Value(joined), Value(Array{}))));
  Value path(joined + "." + std::string(field));
  if (op == "$count") return one_member("$size", std::move(all));
  if (op == "$sum") {
    // An empty relation sums to null, not 0.
    Value empty = one_member("$eq", Value(array_of(one_member("$size", std::move(all)), Value(0))));
    return one_member("$cond", Value(array_of(std::move(empty), Value(), one_member("$sum", std::move(path)))));
  }
  if (op == "$avg" || op == "$min" || op == "$max") return one_member(std::string(op), std::move(path));
  return Err(agg_operator_refused(compute, op));
}

// An agg definition split at its first dot: the relation to join, and the field of the related
// documents, if any.
struct AggPath {
  std::string op;
  std::string relation;
  std::optional<std::string> field;
};

// Only the first member is read. For example, {"$sum": "orders.amount"} gives op $sum, relation
// "orders", field "amount", and {"$count": "orders"} gives no field. A non-string value leaves the
// relation name empty.
Result<AggPath> read_agg_path(std::string_view compute, const Value& agg) {
  const Object* o = agg.if_object();
  if (!o || o->empty())
    return Err("计算列 " + quoted(compute) + " 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）");
  const auto& [op, value] = *o->begin();
  std::string_view path = value.is_string() ? std::string_view(value.as_string()) : std::string_view();
  AggPath out{op, std::string(path.substr(0, path.find('.'))), std::nullopt};
  if (size_t dot = path.find('.'); dot != std::string_view::npos) out.field = std::string(path.substr(dot + 1));
  return out;
}

}  // namespace

bool is_array_local_field(const Schema& source, std::string_view field) {
  const FieldDef* f = source.field(field);
  return f && f->type == "array";
}

Value rel_let_expr(std::string_view local_field, bool is_array) {
  // A missing local field becomes null rather than leaving the variable undefined.
  if (!is_array) return one_member("$ifNull", array_of(field_ref(local_field), nullptr));
  Value ref(field_ref(local_field));
  // A value that is not an array becomes [], so the $in of rel_match_expr always gets an array.
  Value test = one_member("$isArray", ref);
  return one_member("$cond", array_of(std::move(test), std::move(ref), Array{}));
}

Value rel_match_expr(std::string_view foreign_field, std::string_view var, bool is_array) {
  // "$$" refers to the lookup's let variable, not to a field.
  std::string variable = "$$";
  variable += var;
  return one_member("$expr", one_member(is_array ? "$in" : "$eq", array_of(field_ref(foreign_field), std::move(variable))));
}

Value unwind_stage(std::string_view relation) {
  Object body;
  body.reserve(2);
  body.push_back_sorted("path", field_ref(relation));
  // A parent with no match keeps its place instead of being dropped by the unwind.
  body.push_back_sorted("preserveNullAndEmptyArrays", true);
  return one_member("$unwind", std::move(body));
}

Value lookup_stage(std::string_view as, std::string_view from, std::string_view var, Value let_value,
                   Array pipeline) {
  // Members are appended in ascending key order: as, from, let, pipeline.
  Object body;
  body.reserve(4);
  body.push_back_sorted("as", as);
  body.push_back_sorted("from", from);
  body.push_back_sorted("let", one_member(var, std::move(let_value)));
  body.push_back_sorted("pipeline", std::move(pipeline));
  return one_member("$lookup", std::move(body));
}

Value build_empty_lookup(std::string_view as, const RelationDef& rel, const Schema& target, const Schema& source,
                         const Context* ctx) {
  // Only the join and the owner condition remain, so the relation still yields only documents the
  // caller may see.
  std::string var = rel_var(rel.local_field);
  // Past the nesting limits the sub-selection is dropped, never the owner
  // condition: a self-referencing relation reaches any depth.
  return relation_lookup(as, target, var, rel, source,
                         array_of(lookup_match(join_predicate(rel, var, source), nullptr, owner_condition(target, ctx))));
}

std::string undefined_relation(std::string_view relation, std::string_view schema) {
  return "关系 " + quoted(relation) + " 未在 schema " + quoted(schema) + " 中定义";
}

std::string relation_predicate_in_lookup(std::string_view as, std::string_view key) {
  return "关系 " + quoted(as) + " 的 $condition 不支持关系聚合谓词 " + quoted(key) + "（关系聚合谓词仅可用于根 $condition）";
}

// A level is paged when it has a skip or a limit, and each paged level raises the count passed to
// its nested relations. Reaching kMaxLookupDepth, or a paged level once kMaxPagedLevels are
// already paged above it, gives the empty lookup. All condition checks run before any stage is
// built.
Result<Value> build_lookup(std::string_view as, const RelAst& sub, const Object& params, const RelationDef& rel,
                           const Schema& target, const Schema& source, int depth, int paged_levels,
                           const Registry& registry, const Context* ctx) {
  std::string var = rel_var(rel.local_field);
  const Value* condition = directive_value(sub.params, "condition", params);
  const Value* sort = directive_value(sub.params, "sort", params);
  const Value* skip = directive_value(sub.params, "skip", params);
  const Value* limit = directive_value(sub.params, "limit", params);

  bool paged = skip || limit;
  if (depth >= kMaxLookupDepth || (paged && paged_levels >= kMaxPagedLevels))
    return build_empty_lookup(as, rel, target, source, ctx);
  if (paged) ++paged_levels;

  if (condition) {
    if (Status s = validate_condition(*condition); !s) return s.err();
    if (Status s = validate_condition_shape(target, *condition); !s) return s.err();
    if (Status s = refuse_relation_keys(*condition, target, as); !s) return s.err();
    if (Status s = check_condition_readable(target, ctx, *condition); !s) return s.err();
  }

  // Room for every stage a level can add (match, ordering, a lookup and an
  // unwind per relation, aggregates, projection): appended without moving.
  Array stages;
  // Five covers the match, the ordering and the projection. Each relation may add a lookup and an
  // unwind, and the aggregate stages are bounded by the number of fields.
  stages.reserve(5 + 2 * sub.relations.size() + sub.fields.size());
  stages.push_back(lookup_match(join_predicate(rel, var, source), condition, owner_condition(target, ctx)));
  bool deferred = false;
  if (sort) {
    if (Status s = validate_sort_shape(target, *sort); !s) return s.err();
    if (Status s = check_sort_readable(target, registry, ctx, *sort); !s) return s.err();
    // A sort on a nested relation's path must wait for that relation's join.
    deferred = sorts_through_relation(*sort);
  }
  // Sort, skip and limit come before the joins unless the sort needs a joined path. In that case
  // all three move after the nested lookups, so skip and limit still follow the sort.
  if (!deferred) append_order(stages, sort, skip, limit);
  if (Status s = append_nested_lookups(stages, sub, params, target, depth, paged_levels, registry, ctx); !s)
    return s.err();
  if (deferred) append_order(stages, sort, skip, limit);
  if (Status s = append_selected_aggs(stages, sub, target, registry, ctx); !s) return s.err();
  // With no fields selected no projection is added, and the related documents keep every field.
  if (!sub.fields.empty()) stages.push_back(projection_stage(sub, target, ctx));
  return relation_lookup(as, target, var, rel, source, std::move(stages));
}

// Walks the schema's computes in schema order. It silently skips those not selected, not readable
// by the context, or not "agg". Each remaining compute gets a lookup into its own output field,
// and one $addFields at the end reduces them all. That is why the capacity is one stage per
// selection plus one.
Result<Array> build_agg_stages(const Schema& schema, const Registry& registry, const Context* ctx,
                               const PathSet& selected) {
  std::optional<NameSet> readable = get_readable_computes(schema, ctx);
  Array stages;
  stages.reserve(selected.size() + 1);
  std::vector<Object::Member> values;
  values.reserve(selected.size());
  for (const auto& [name, compute] : schema.computes) {
    if (!selected.contains(name) || (readable && !readable->contains(name)) || !compute.agg) continue;
    Result<AggPath> path = read_agg_path(name, *compute.agg);
    if (!path) return path.err();
    const RelationDef* rel = schema.relation(path->relation);
    if (!rel)
      return Err(agg_relation_undefined(name, path->relation));
    Result<SchemaPtr> target = registry.get(rel->model);
    if (!target) return target.err();
    // With a context, the query is refused when the aggregated field or the relation is not
    // readable, or when the target's read rule fails even assuming ownership. Per-document
    // ownership is left to the owner condition added to the join.
    if (ctx && ((path->field && !is_field_readable(**target, ctx, *path->field)) ||
                !is_relation_readable(schema, ctx, path->relation) ||
                !evaluate(ctx, (*target)->read, OwnerCheck::assume_owner())))
      return Err(std::string(kReadDenied));

    // Each of these lookups has its own let, so every one of them can use the same variable
    // kAggVar.
    Value match = join_predicate(*rel, kAggVar, schema);
    if (std::optional<Value> owner = owner_condition(**target, ctx))
      match = one_member("$and", Value(array_of(std::move(match), std::move(*owner))));
    stages.push_back(
        relation_lookup(compute_as(name), **target, kAggVar, *rel, schema, array_of(one_member("$match", std::move(match)))));

    Result<Value> expr = agg_value_expr(name, path->op, path->field ? *path->field : std::string());
    if (!expr) return expr.err();
    values.emplace_back(name, std::move(expr).value());
  }
  if (!values.empty()) stages.push_back(one_member("$addFields", Value(Object::from_entries(std::move(values)))));
  return stages;
}

}  // namespace quorvel
