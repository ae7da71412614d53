#include "dialect/select/lookup_join.h"

#include <algorithm>
#include <utility>

#include "dialect/select/refusals.h"
#include "dialect/translate.h"
#include "pipeline/lookup.h"
#include "types.h"

namespace quorvel {

// Literal pieces appended by their known length: no strlen per piece.
using namespace std::string_view_literals;

namespace {

const std::string* string_of(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m ? m->if_string() : nullptr;
}

std::string_view stage_name(const Value& stage) {
  const Object* o = stage.if_object();
  return o && !o->empty() ? std::string_view(o->begin()->first) : std::string_view("?");
}

std::optional<int64_t> integer_of(const Value& v) {
  int64_t n;
  return v.get_int64(n) ? std::optional<int64_t>(n) : std::nullopt;
}

// Whether a key or a string anywhere in `v` holds "$$". Walked rather than
// searched in the value's JSON text: the answer is the same (escaping never
// writes a "$", and texts are quoted, so no "$$" spans two of them) without
// writing the text.
bool mentions_variable(const Value& v) {
  if (const std::string* s = v.if_string()) return s->find("$$") != std::string::npos;
  if (const Array* items = v.if_array())
    return std::any_of(items->begin(), items->end(), mentions_variable);
  if (const Object* members = v.if_object())
    return std::any_of(members->begin(), members->end(), [](const Object::Member& m) {
      return m.first.find("$$") != std::string::npos || mentions_variable(m.second);
    });
  return false;
}

bool uses_lookup_variables(const Value& condition) {
  return condition.get("$expr") && mentions_variable(condition);
}

bool is_compute(const Schema& schema, std::string_view name) {
  return std::any_of(schema.computes.begin(), schema.computes.end(),
                     [&](const auto& c) { return c.first == name; });
}

// The join columns must exist on both sides: an array local field (joined
// by membership in the document engine) or an object field has no column.
Status check_join_columns(const Schema& source, const Schema& target, const Join& join) {
  if (!has_scalar_column(source, join.local_field))
    return Err("$lookup 关系 " + join.as + " 的本地字段 " + join.local_field +
               " " + std::string(kNoScalarColumn));
  if (!has_scalar_column(target, join.foreign_field))
    return Err("$lookup 关系 " + join.as + " 的外键字段 " + join.foreign_field +
               " " + std::string(kNoScalarColumn));
  return ok();
}

// A relation's own $condition reaches SQL as plain field conditions of the
// target, where a relation name would silently read a column that does not
// exist: refuse it instead.
class RelationKeyRefusal : public RelPredResolver {
 public:
  RelationKeyRefusal(const Schema& target, std::string_view as) : target_(target), as_(as) {}
  std::optional<Result<WhereClause>> resolve(std::string_view field, const Value&, size_t&,
                                             std::vector<std::string>*) override {
    std::string_view root = field.substr(0, field.find('.'));
    if (!target_.relation(root)) return std::nullopt;
    return Result<WhereClause>(Err(relation_predicate_in_lookup(as_, field)));
  }

 private:
  const Schema& target_;
  std::string_view as_;
};

// The sub-pipeline stages a relation's lookup may hold besides its own
// $match, ordering and $project.
Status read_sub_stage(const Schema& target, const Registry& registry, const Value& stage, size_t self,
                      Joins& out, std::vector<std::string>& warnings) {
  std::string_view name = stage_name(stage);
  if (name == "$sort") return check_sort_key_order(*stage.get("$sort"));
  if (name == "$match" || name == "$skip" || name == "$limit" || name == "$project") return ok();
  if (name == "$lookup") {
    const Value& lookup = *stage.get("$lookup");
    if (std::optional<ComputeAgg> agg = resolve_compute_agg(target, lookup, self)) {
      out.aggs.push_back(std::move(*agg));
      return ok();
    }
    return collect_lookup(target, registry, lookup, self, out, warnings);
  }
  if (name == "$unwind") return ok();  // checked once the nested joins are known
  if (name == "$addFields") {
    const Object* fields = stage.get("$addFields")->if_object();
    bool computed = fields && std::all_of(fields->begin(), fields->end(), [&](const Object::Member& m) {
                      return out.has_compute(self, m.first);
                    });
    if (computed) return ok();
    return Err(unsupported_stage("$addFields"));
  }
  return Err(unsupported_stage(name));
}

// A nested $unwind must name a to-one relation joined at that level.
Status check_sub_unwinds(const Array& stages, const Joins& out, size_t self) {
  for (const Value& stage : stages) {
    const Value* unwind = stage.get("$unwind");
    if (!unwind) continue;
    const std::string* path = unwind->if_string() ? unwind->if_string() : string_of(*unwind, "path");
    std::string_view p = path ? std::string_view(*path) : std::string_view();
    if (p.starts_with('$')) p.remove_prefix(1);
    bool found = std::any_of(out.joins.begin(), out.joins.end(), [&](const LookupJoin& j) {
      return j.parent == self && j.join.as == p && j.join.one;
    });
    if (!found) return Err(unsupported_unwind(p));
  }
  return ok();
}

Result<std::string> column_of(Backend backend, std::string_view alias, std::string_view column) {
  std::string out(alias);
  out += '.';
  if (Status s = backend.append_ident(out, column); !s) return s.err();
  return out;
}

std::string sql_number(int64_t n) { return std::to_string(n); }

// The sub-sort of a windowed join as ORDER BY items on the child table.
Result<std::string> window_order(Backend backend, const LookupJoin& j) {
  std::string order;
  const Object* keys = j.sub_sort ? j.sub_sort->if_object() : nullptr;
  if (keys) {
    for (const auto& [key, dir] : *keys) {
      std::string_view root = std::string_view(key).substr(0, key.find('.'));
      std::optional<std::string> column = j.schema->relation(root) ? std::nullopt : scalar_column(*j.schema, key);
      if (!column)
        return Err("$lookup 关系 " + j.join.as + " 的子 $sort 字段 " + key + " 无法映射到本层标量列，窗口函数下推不支持");
      if (!order.empty()) order += ", "sv;
      Result<std::string> col = column_of(backend, "c", *column);
      if (!col) return col.err();
      bool desc = sort_is_descending(dir);
      ((order += *col) += desc ? " DESC" : " ASC") += backend.order_suffix(desc);
    }
  }
  if (order.empty()) {
    Result<std::string> col = column_of(backend, "c", "_id");
    if (!col) return col.err();
    order = *col + " ASC";
  }
  return order;
}

Result<WhereClause> extra_where(Backend backend, const LookupJoin& j, std::string alias, size_t& counter,
                                std::vector<std::string>& warnings) {
  if (!j.extra) return WhereClause{};
  RelationKeyRefusal refusal(*j.schema, j.join.as);
  Ctx ctx{backend, std::move(alias), col_fn(*j.schema), &refusal, counter, &warnings};
  return ctx.root(*j.extra);
}

// The windowed source of a paged join: each parent's children numbered in
// the sub-sort's order, the page kept by number.
Result<std::string> window_source(Backend backend, const LookupJoin& j, const std::string& table,
                                  const std::string& foreign, Array& params, size_t& counter,
                                  std::vector<std::string>& warnings) {
  Result<std::string> order = window_order(backend, j);
  if (!order) return order.err();
  Result<WhereClause> where = extra_where(backend, j, "c", counter, warnings);
  if (!where) return where.err();
  Result<std::string> rn_name = backend.quote_ident(kRowNumberColumn);
  if (!rn_name) return rn_name.err();
  std::string inner = "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c." + foreign + " ORDER BY " + *order +
                      ") AS " + *rn_name + " FROM " + table + " c";
  if (!where->empty()) (inner += " WHERE "sv) += where->text;
  for (Value& p : where->params) params.push_back(std::move(p));
  std::string bounds;
  std::string rn = "w." + *rn_name;
  if (j.skip >= 1) bounds = rn + " > " + sql_number(j.skip);
  if (j.limit) {
    if (!bounds.empty()) bounds += " AND "sv;
    bounds += rn + " <= " + sql_number(j.skip + *j.limit);
  }
  if (bounds.empty()) return "(" + inner + ")";
  return "(SELECT * FROM (" + inner + ") w WHERE " + bounds + ")";
}

// Calls `visit` with each member a join's documents are read with: _id
// first (a document's identity, also when the target does not declare it),
// then its $project's members (else every declared field) without
// relations and computed fields; with no $project, every declared field
// that is no object or array. Visited rather than listed: the names are
// written out once, and a list per join costs an allocation or two.
template <class Visit>
Status visit_join_fields(const LookupJoin& j, Visit&& visit) {
  const Schema& target = *j.schema;
  if (Status s = visit(std::string_view("_id")); !s) return s;
  if (j.project) {
    Status status = ok();
    visit_projection_fields(target, j.project, [&](std::string_view name) {
      if (status && name != "_id" && !target.relation(name) && !is_compute(target, name)) status = visit(name);
    });
    return status;
  }
  for (const auto& [name, def] : target.fields)
    if (name != "_id" && def.type != "object" && def.type != "array")
      if (Status s = visit(std::string_view(name)); !s) return s;
  return ok();
}

// Fills the column of a join's member `member`, aliased `prefix` + member,
// in place in the statement's column list.
RowCol& add_join_column(std::vector<RowCol>& columns, const LookupJoin& j, std::string_view prefix,
                        std::string_view member, bool boolean) {
  RowCol& c = columns.emplace_back();
  c.alias.reserve(prefix.size() + member.size());
  (c.alias += prefix) += member;
  c.path.reserve(j.join.path.size() + 1);
  c.path.assign(j.join.path.begin(), j.join.path.end());
  c.path.emplace_back(member);
  c.ones = j.join.ones;
  c.is_array = true;
  c.one = j.join.ones.front();
  c.boolean = boolean;
  return c;
}

}  // namespace

bool sort_is_descending(const Value& direction) {
  int64_t n;
  return direction.get_int64(n) && n < 0;
}

bool LookupJoin::to_one_chain() const {
  return std::all_of(join.ones.begin(), join.ones.end(), [](bool b) { return b; });
}

bool Joins::has_compute(std::optional<size_t> parent, std::string_view name) const {
  return std::any_of(aggs.begin(), aggs.end(),
                     [&](const ComputeAgg& a) { return a.parent == parent && a.name == name; });
}

namespace {

std::string numbered_alias(char letter, size_t index) {
  std::string alias(1, letter);
  alias += std::to_string(index);
  return alias;
}

}  // namespace

std::string join_alias(size_t index) { return numbered_alias('r', index); }
std::string agg_alias(size_t index) { return numbered_alias('a', index); }

std::optional<Value> lookup_extra_condition(std::span<const Value> stages) {
  Array kept;
  for (const Value& stage : stages) {
    // Stages have one member as a rule: a look at its key passes over the
    // others without a search.
    const Object* members = stage.if_object();
    if (!members || members->empty() || (members->size() == 1 && members->begin()->first != "$match")) continue;
    const Value* match = stage.get("$match");
    if (!match) continue;
    const Value* all = match->get("$and");
    auto keep = [&](const Value& c) {
      if (!uses_lookup_variables(c)) kept.push_back(c);
    };
    if (all && all->is_array()) {
      for (const Value& c : all->as_array()) keep(c);
    } else {
      keep(*match);
    }
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept[0]);
  return Value(Object{{"$and", Value(std::move(kept))}});
}

std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, const Value& lookup,
                                              std::optional<size_t> parent) {
  const std::string* as = string_of(lookup, "as");
  if (!as || !as->starts_with('_')) return std::nullopt;
  std::string_view name = std::string_view(*as).substr(1);
  auto it = std::find_if(schema.computes.begin(), schema.computes.end(),
                         [&](const auto& c) { return c.first == name; });
  if (it == schema.computes.end() || !it->second.agg) return std::nullopt;
  const Object* agg = it->second.agg->if_object();
  if (!agg || agg->empty()) return std::nullopt;
  const auto& [op, path_value] = *agg->begin();
  std::string_view path = path_value.is_string() ? std::string_view(path_value.as_string()) : std::string_view();
  std::string relation(path.substr(0, path.find('.')));
  const RelationDef* rel = schema.relation(relation);
  if (!rel) return std::nullopt;
  ComputeAgg out;
  out.name = std::string(name);
  out.op = op;
  if (size_t dot = path.find('.'); dot != std::string_view::npos) out.field = std::string(path.substr(dot + 1));
  out.relation = std::move(relation);
  out.target = rel->model;
  out.local_field = rel->local_field;
  out.foreign_field = rel->foreign_field;
  if (const Value* stages = lookup.get("pipeline"); stages && stages->is_array())
    out.extra = lookup_extra_condition(stages->as_array());
  out.parent = parent;
  return out;
}

Status collect_lookup(const Schema& schema, const Registry& registry, const Value& lookup,
                      std::optional<size_t> parent, Joins& out, std::vector<std::string>& warnings) {
  const std::string* as_p = string_of(lookup, "as");
  const std::string* from_p = string_of(lookup, "from");
  std::string as = as_p ? *as_p : std::string();
  std::optional<Join> join = resolve_join(schema, registry, as, from_p ? std::string_view(*from_p) : "");
  if (!join) {
    warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
    return ok();
  }
  Result<SchemaPtr> target = registry.get(join->target);
  if (!target) {
    warnings.push_back("$lookup 关系 " + as + " 目标不可定位，跳过 JOIN: " + target.error().message());
    return ok();
  }
  static const Array kNoStages;
  const Value* stages_v = lookup.get("pipeline");
  const Array& stages = stages_v && stages_v->is_array() ? stages_v->as_array() : kNoStages;

  if (Status s = check_join_columns(schema, **target, *join); !s) return s;
  // Built where it stays: a join is a large record, and reading on may grow
  // out.joins, so from there on it is addressed by index.
  const size_t self = out.joins.size();
  LookupJoin& j = out.joins.emplace_back();
  j.parent = parent;
  j.schema = std::move(target).value();
  if (parent) {
    const Join& up = out.joins[*parent].join;
    std::vector<std::string> path = up.path;
    path.push_back(join->relation);
    std::vector<bool> ones = up.ones;
    ones.push_back(join->one);
    join->path = std::move(path);
    join->ones = std::move(ones);
  }
  j.join = std::move(*join);
  for (const Value& stage : stages) {
    const Object* members = stage.if_object();
    if (!members) continue;
    // Each member read once by its key, rather than the stage searched for
    // each key it may hold (keys are unique, so the outcome is the same).
    for (const auto& [name, value] : *members) {
      if (name == "$sort") {
        if (value.is_object() && !j.sub_sort) j.sub_sort = &value;
      } else if (name == "$skip") {
        if (value.is_number()) j.skip = integer_of(value).value_or(0);
      } else if (name == "$limit") {
        if (value.is_number()) j.limit = integer_of(value);
      } else if (name == "$project") {
        if (value.is_object()) j.project = &value;
      }
    }
  }
  if (j.project)
    if (Status s = check_projection_supported(*j.schema, *j.project); !s) return s;
  j.extra = lookup_extra_condition(stages);
  const Schema& target_schema = *j.schema;
  for (const Value& stage : stages)
    if (Status s = read_sub_stage(target_schema, registry, stage, self, out, warnings); !s) return s;
  return check_sub_unwinds(stages, out, self);
}

Status append_join_columns(Backend backend, const LookupJoin& j, size_t index, std::string& items,
                           std::vector<RowCol>& columns) {
  const Schema& target = *j.schema;
  const std::string alias = join_alias(index);
  std::string prefix = j.join.as;
  ((prefix += '_') += std::to_string(index)) += '_';
  // A member's column is named as the member itself.
  Status fields = visit_join_fields(j, [&](std::string_view name) -> Status {
    MemberColumn column = member_column(target, name);
    if (!column.exists) return ok();
    if (!items.empty()) items += ", "sv;
    (items += alias) += '.';
    if (Status s = backend.append_ident(items, name); !s) return s;
    items += " AS "sv;
    return backend.append_ident(items, add_join_column(columns, j, prefix, name, column.boolean).alias);
  });
  if (!fields) return fields;
  ((((items += ", "sv) += alias) += '.') += kPresentColumn) += " AS "sv;
  return backend.append_ident(items, add_join_column(columns, j, prefix, kPresentColumn, false).alias);
}

Status append_join_sql(Backend backend, const Joins& all, size_t index, std::string& sql, Array& params,
                       size_t& counter, std::vector<std::string>& warnings) {
  const LookupJoin& j = all.joins[index];
  Result<std::string> table = backend.qualified_table(j.schema->namespace_, j.schema->collection);
  if (!table) return table.err();
  Result<std::string> foreign = backend.quote_ident(j.join.foreign_field);
  if (!foreign) return foreign.err();
  Result<std::string> local = backend.quote_ident(j.join.local_field);
  if (!local) return local.err();
  const std::string alias = join_alias(index);

  sql += " LEFT JOIN "sv;
  if (j.windowed()) {
    Result<std::string> w = window_source(backend, j, *table, *foreign, params, counter, warnings);
    if (!w) return w.err();
    sql += *w;
  } else {
    sql += *table;
  }
  ((((((sql += ' ') += alias) += " ON "sv) += alias) += '.') += *foreign) += " = "sv;
  if (j.parent) sql += join_alias(*j.parent);
  else sql += kMainAlias;
  (sql += '.') += *local;
  if (!j.windowed()) {
    Result<WhereClause> where = extra_where(backend, j, alias, counter, warnings);
    if (!where) return where.err();
    if (!where->empty()) (sql += " AND "sv) += where->text;
    for (Value& p : where->params) params.push_back(std::move(p));
  }
  return ok();
}

}  // namespace quorvel
