/*
 * Translates a plain read into a single-table SELECT over alias t, and a filter alone into a
 * COUNT(*). It also supplies helpers that other translators call: the column resolver for
 * conditions, the projection checks, LIMIT/OFFSET binding, a count-expression matcher and relation
 * lookup. translate_find builds the WHERE first, so its placeholders are numbered from 0. It then
 * lists the projected columns together with their RowShape entries, and appends the presence item
 * and FROM/WHERE. The WHERE clause's bound values become the statement's parameters.
 */
#include "dialect/select/find.h"

#include <algorithm>
#include <utility>

#include "dialect/presence.h"
#include "dialect/translate.h"
#include "json/write.h"
#include "permission.h"
#include "schema/registry.h"

namespace quorvel {

namespace {

// Only false or an unsigned 0 drops _id; a null projection, a non-object or any other value keeps
// it.
bool is_excluded_id(const Value* projection) {
  const Value* id = projection && projection->is_object() ? projection->get("_id") : nullptr;
  return id && ((id->is_bool() && !id->as_bool()) || (id->is_uint() && id->as_uint() == 0));
}

bool is_compute(const Schema& schema, std::string_view name) {
  return std::any_of(schema.computes.begin(), schema.computes.end(),
                     [&](const auto& c) { return c.first == name; });
}

// The shared counter is passed by reference, so any value bound after this clause continues its
// placeholder numbering.
Result<WhereClause> where_of(Backend backend, const Schema& schema, const Value& filter, size_t& counter,
                             std::vector<std::string>& warnings) {
  Ctx ctx{backend, std::string(kMainAlias), col_fn(schema), nullptr, counter, &warnings};
  return ctx.root(filter);
}

// WHERE is written only for a non-empty clause, so an empty filter reads the whole table.
void append_from(std::string& text, const Target& target, const WhereClause& where) {
  ((text += " FROM ") += target.table) += " t";
  if (!where.empty()) (text += " WHERE ") += where.text;
}

}  // namespace

// For example, {a: 1} and {a: -1} include a, while {a: 0}, {a: false} and a string value do not.
bool is_included(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_uint()) return v.as_uint() != 0;
  return v.is_int();  // negatives only
}

ColumnResolver col_fn(const Schema& schema) {
  // A condition on an undeclared field would address a column of that name,
  // which some backends find regardless of letter case: refused instead.
  return [&schema](std::string_view field) -> std::optional<std::string> {
    // "author.name" gives root "author"; without a dot, find returns npos and substr keeps the
    // whole field.
    std::string_view root = field.substr(0, field.find('.'));
    // One lookup of the root field serves both checks (scalar_column's own).
    const FieldDef* def = schema.field(root);
    // _id and the owner field pass even when undeclared; every other undeclared root is refused.
    if (!def && root != "_id" && root != kOwnerField) return std::nullopt;
    if (!has_scalar_column(def)) return std::nullopt;
    // The column is the field path exactly as given, dots included, not just its root.
    return std::string(field);
  };
}

Status check_projection_supported(const Schema& schema, const Value& projection) {
  const Object* members = projection.if_object();
  if (!members) return ok();
  for (const auto& [name, v] : *members) {
    // A column settles the member with one lookup; relations and computed
    // fields, read otherwise, are looked for only where there is none.
    if (!is_included(v) || name == "_id" || has_scalar_column(schema, name)) continue;
    if (!schema.relation(name) && !is_compute(schema, name))
      return Err("SQL 后端不支持投影 object/array 字段 " + quoted(name) + "（无对应列；D2：绝不静默返回残缺结果）");
  }
  return ok();
}

std::vector<std::string_view> projection_fields(const Schema& schema, const Value* projection) {
  std::vector<std::string_view> names;
  const Object* members = projection ? projection->if_object() : nullptr;
  // The capacity is the projection's member count when it has members; otherwise it is the
  // declared field count, since an absent or empty projection lists every field.
  names.reserve(members && !members->empty() ? members->size() : schema.fields.size());
  visit_projection_fields(schema, projection, [&](std::string_view name) { names.push_back(name); });
  return names;
}

Result<SqlStmt> translate_find(Backend backend, const Target& target, const Value& filter, const Value* projection,
                               std::vector<std::string>& warnings) {
  const Schema& schema = target.schema;
  SqlStmt stmt;
  size_t counter = 0;
  Result<WhereClause> where = where_of(backend, schema, filter, counter, warnings);
  if (!where) return where.err();
  if (projection) {
    if (Status s = check_projection_supported(schema, *projection); !s) return s.err();
  }
  std::vector<std::string_view> names = projection_fields(schema, projection);
  // _id goes first unless the projection excludes it or already names it.
  if (!is_excluded_id(projection) && std::find(names.begin(), names.end(), "_id") == names.end())
    names.insert(names.begin(), "_id");

  RowShape shape;
  shape.columns.reserve(names.size());
  stmt.text = "SELECT ";
  for (std::string_view name : names) {
    // Computed fields are filled after the read, and a relation cannot come
    // from a single-table read: neither has a column to select. A relation
    // named like a declared field (the stored key it joins on) keeps the
    // field's column.
    if (is_compute(schema, name) || (schema.relation(name) && !schema.field(name))) continue;
    // A field without a scalar column is skipped silently here; explicitly projected ones were
    // already refused by check_projection_supported.
    std::optional<std::string> column = scalar_column(schema, name);
    if (!column) continue;
    stmt.text += "t.";
    if (Status s = backend.append_ident(stmt.text, *column); !s) return s.err();
    // Every column ends with ", " because the presence item appended after the loop always follows
    // it, so no trailing comma is left.
    stmt.text += ", ";
    bool boolean = field_is_bool(schema, name);
    shape.columns.push_back(RowCol::scalar(std::move(*column), {std::string(name)}, boolean));
  }
  stmt.text += kMainPresenceItem;
  append_from(stmt.text, target, *where);
  shape.present = std::string(kPresentColumn);
  stmt.params = std::move(where->params);
  stmt.row_shape = std::move(shape);
  return stmt;
}

// The row shape is empty: the result is the single COUNT(*) value.
Result<SqlStmt> translate_count(Backend backend, const Target& target, const Value& filter,
                                std::vector<std::string>& warnings) {
  SqlStmt stmt;
  size_t counter = 0;
  Result<WhereClause> where = where_of(backend, target.schema, filter, counter, warnings);
  if (!where) return where.err();
  stmt.text = "SELECT COUNT(*)";
  append_from(stmt.text, target, *where);
  stmt.params = std::move(where->params);
  stmt.row_shape = RowShape{};
  return stmt;
}

// Pre-increment gives each bound value the next number. With counter 2, limit 10 and skip 5, LIMIT
// takes placeholder 3 and OFFSET takes 4, and params are [10, 5]. A skip of 0 or below adds
// nothing.
LimitOffset limit_offset_sql(Backend backend, std::optional<int64_t> limit, int64_t skip, size_t& counter) {
  LimitOffset out;
  auto bind = [&](std::string_view keyword, int64_t v) {
    (out.text += keyword) += ' ';
    backend.append_placeholder(out.text, ++counter);
    out.params.emplace_back(static_cast<long long>(v));
  };
  bool has_skip = skip > 0;
  if (limit) {
    bind(" LIMIT", *limit);
  } else if (has_skip) {
    out.text += backend.offset_without_limit();
  }
  if (has_skip) bind(" OFFSET", skip);
  return out;
}

// Matches {$cond: [{$eq: [{$ifNull: ["$f", ...]}, null]}, 0, 1]} and returns "f". Any other shape
// or constants gives nullopt.
std::optional<std::string> count_field_pattern(const Value& expr) {
  const Array* cond = expr.get("$cond") ? expr.get("$cond")->if_array() : nullptr;
  if (!cond || cond->size() != 3) return std::nullopt;
  const Value* eq = (*cond)[0].get("$eq");
  const Array* eq_args = eq ? eq->if_array() : nullptr;
  if (!eq_args || eq_args->size() < 2 || !(*eq_args)[1].is_null()) return std::nullopt;
  const Value* if_null = (*eq_args)[0].get("$ifNull");
  const Array* if_null_args = if_null ? if_null->if_array() : nullptr;
  if (!if_null_args || if_null_args->empty()) return std::nullopt;
  const std::string* field = (*if_null_args)[0].if_string();
  if (!field || field->empty() || (*field)[0] != '$') return std::nullopt;
  const Value& when_null = (*cond)[1];
  const Value& otherwise = (*cond)[2];
  if (!when_null.is_uint() || when_null.as_uint() != 0 || !otherwise.is_uint() || otherwise.as_uint() != 1)
    return std::nullopt;
  return field->substr(1);
}

// A relation named like `as` wins. Otherwise the first relation found whose model equals `from`,
// or whose registered target's collection equals `from`, is used.
std::optional<Join> resolve_join(const Schema& schema, const Registry& registry, std::string_view as,
                                 std::string_view from) {
  auto make = [&](const std::string& name, const RelationDef& rel) {
    Join j;
    j.relation = name;
    j.as = std::string(as);
    j.target = rel.model;
    j.local_field = rel.local_field;
    j.foreign_field = rel.foreign_field;
    // Any relation type other than "one" is treated as to-many.
    j.one = rel.type == "one";
    j.path = {name};
    j.ones = {j.one};
    return j;
  };
  if (auto it = schema.relations.find(as); it != schema.relations.end()) return make(it->first, it->second);
  for (const auto& [name, rel] : schema.relations) {
    if (rel.model == from) return make(name, rel);
    const Schema* target = registry.find(rel.model);
    if (target && target->collection == from) return make(name, rel);
  }
  return std::nullopt;
}

}  // namespace quorvel
