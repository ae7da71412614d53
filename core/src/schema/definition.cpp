/*
 * Turns a schema definition document into a Schema record. build_schema reads the members in a
 * fixed order: timestamps, then fields (a type string or an object per entry), then the
 * createdAt/updatedAt fields when timestamps are on, then relations, then computes, then the
 * remaining optional members. Computes come after relations because their "agg" check looks up
 * relation names in the record being built. Most malformed optional members fall back to defaults.
 * Only a bad timestamps value, a field entry that is neither string nor object, or a faulty agg
 * declaration make it fail. find_compute and agg_relation are lookups on the finished record.
 */
#include "schema/definition.h"

#include <algorithm>
#include <array>

#include "bson.h"
#include "json/write.h"
#include "types.h"

namespace quorvel {

namespace {

// A non-empty string member, else absent: the reading of every optional
// text key of a definition.
const std::string* nonempty_string(const Value* v) {
  // A null pointer and a non-string value both read as absent, just like an empty string.
  const std::string* s = v ? v->if_string() : nullptr;
  return s && !s->empty() ? s : nullptr;
}

std::string string_or(const Value* v, std::string_view fallback) {
  const std::string* s = nonempty_string(v);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> optional_string(const Value* v) {
  const std::string* s = nonempty_string(v);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

const Object* object_member(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v ? v->if_object() : nullptr;
}

bool truthy_member(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v && is_truthy(*v);
}

// Absent or null means timestamps are on. A bool is taken as given. "ms" and "s" also mean on, but
// the unit itself is not kept. Anything else fails, for example the number 1, shown dumped, or the
// string "yes", shown quoted.
Result<bool> read_timestamps(const Value* v) {
  if (!v || v->is_null()) return true;
  if (const bool* b = v->if_bool()) return *b;
  if (const std::string* s = v->if_string(); s && (*s == "ms" || *s == "s")) return true;
  std::string shown = v->is_string() ? quoted(v->as_string()) : dump(*v);
  return Err("timestamps 仅支持 true/false/'ms'/'s'，实际 " + shown);
}

FieldDef read_field_object(const Object& o) {
  FieldDef f;
  // A non-string type leaves the type empty, and a non-bool required stays false.
  if (const Value* t = o.find("type"); t && t->is_string()) f.type = t->as_string();
  if (const Value* r = o.find("required"); r && r->is_bool()) f.required = r->as_bool();
  // An explicit null is kept: the write path writes it instead of the type
  // default, while every reader of defaults that needs a value skips it.
  if (const Value* d = o.find("default")) f.default_value = *d;
  f.read = read_rule_list(o.find("read"));
  f.write = read_rule_list(o.find("write"));
  // The nested structure is kept only when truthy: null, false, 0 and "" drop it, while an empty
  // object or array is kept because is_truthy counts every array and object as true.
  if (const Value* nested = o.find("fields"); nested && is_truthy(*nested)) f.fields = *nested;
  return f;
}

FieldDef timestamp_field() {
  FieldDef f;
  f.type = "number";
  return f;
}

// A non-object definition reads as one with no members. It gets model "", type "many", localField
// "_id" and foreignField equal to the relation's own name, so relation "author" given {} gets
// foreignField "author".
RelationDef read_relation(const std::string& name, const Value& v) {
  static const Object kNoMembers;
  const Object& o = v.is_object() ? v.as_object() : kNoMembers;
  RelationDef r;
  r.model = string_or(o.find("model"), "");
  r.type = string_or(o.find("type"), "many");
  r.local_field = string_or(o.find("localField"), "_id");
  r.foreign_field = string_or(o.find("foreignField"), name);
  r.read = read_rule_list(o.find("read"));
  return r;
}

// The operator whitelist, scanned linearly by is_agg_operator.
constexpr std::array<std::string_view, 5> kAggOperators = {"$avg", "$count", "$max", "$min", "$sum"};

bool is_agg_operator(std::string_view op) {
  for (std::string_view known : kAggOperators)
    if (op == known) return true;
  return false;
}

}  // namespace

// Shared message builders, so the definition check and later refusals of the same fault give
// identical text.
std::string agg_operator_refused(std::string_view compute, std::string_view op) {
  return "计算列 " + quoted(compute) + " 的 agg 算子 " + std::string(op) + std::string(kNotWhitelisted);
}

std::string agg_relation_undefined(std::string_view compute, std::string_view relation) {
  return "计算列 " + quoted(compute) + " 的 agg 引用的关系 " + quoted(relation) + " 未在 schema 中定义";
}

namespace {

// Checks an "agg" declaration in the order that decides which message a
// definition with several faults gets.
Status validate_agg(const std::string& name, const Object& compute, const Value& agg,
                    const RelationMap& relations) {
  const std::string head = "计算列 " + quoted(name) + " ";
  if (truthy_member(compute, "fn") || truthy_member(compute, "asyncFn"))
    return Err(head + "不能同时声明 agg 与 fn/asyncFn（二选一）");
  const Object* op_object = agg.if_object();
  if (!op_object) return Err(head + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}");
  if (op_object->size() != 1) return Err(head + "的 agg 必须且只能声明一个算子键");
  // The size check just above guarantees exactly one member, so begin() is the operator and its
  // target.
  const auto& [op, target] = *op_object->begin();
  if (!is_agg_operator(op)) return Err(agg_operator_refused(name, op));
  const std::string* path = target.if_string();
  if (!path || path->empty() || *path == "*")
    return Err(head + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）");

  // The relation is the text before the first dot, or the whole path when there is none;
  // "lessons.duration" gives "lessons". The relation is checked before the depth, so an undefined
  // "x" in "x.y.z" is reported as an undefined relation.
  const size_t dot = path->find('.');
  const std::string relation = path->substr(0, dot);
  if (!relations.contains(relation)) return Err(agg_relation_undefined(name, relation));
  // A second dot after the first is refused, as in "lessons.teacher.name".
  if (dot != std::string::npos && path->find('.', dot + 1) != std::string::npos)
    return Err(head + "的 agg 关系路径 " + quoted(*path) + " 非法：仅支持单级「关系.字段」（二级路径首批不支持）");
  // $count takes only a bare relation such as "lessons". Every other operator needs
  // "relation.field" with a non-empty field.
  if (op == "$count") {
    if (dot != std::string::npos)
      return Err(head + "的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5");
  } else if (dot == std::string::npos || dot + 1 == path->size()) {
    // A trailing "." names no field, so it is as bare as no dot at all.
    return Err(head + "的 agg 算子 " + op + " 必须引用关系字段（如 \"lessons.duration\"）");
  }
  return ok();
}

Result<ComputeDef> read_compute(const std::string& name, const Value& v,
                                const RelationMap& relations) {
  ComputeDef c;
  const Object* o = v.if_object();
  // A non-object compute definition gives the defaults (type "any", no flags, no agg) rather than
  // an error.
  if (!o) return c;
  c.type = string_or(o->find("type"), "any");
  // A valid agg excludes fn and asyncFn, so the flags stay false with one.
  c.fn = truthy_member(*o, "fn");
  c.async_fn = truthy_member(*o, "asyncFn");
  if (const Value* agg = o->find("agg"); agg && is_truthy(*agg)) {
    // The agg is validated before it is stored, and the first fault returns without a ComputeDef.
    if (Status s = validate_agg(name, *o, *agg, relations); !s) return s.err();
    c.agg = *agg;
  }
  c.fn_ref = optional_string(o->find("fnRef"));
  // A non-array depends leaves the list empty, and its non-string elements are dropped.
  if (auto depends = read_rule_list(o->find("depends"))) c.depends = std::move(*depends);
  c.read = read_rule_list(o->find("read"));
  return c;
}

}  // namespace

// Non-string elements are skipped, so ["admin", 3, "owner"] gives {"admin", "owner"}. An empty
// array gives an empty list, which differs from absent.
std::optional<RuleList> read_rule_list(const Value* v) {
  const Array* a = v ? v->if_array() : nullptr;
  if (!a) return std::nullopt;
  RuleList out;
  out.reserve(a->size());
  for (const Value& e : *a)
    if (const std::string* s = e.if_string()) out.push_back(*s);
  return out;
}

Result<FieldMap> normalize_fields(const Value& fields) {
  FieldMap out;
  const Object* o = fields.if_object();
  if (!o) return out;
  // Entries arrive in key order, so each insert lands at the end.
  for (const auto& [name, def] : *o) {
    if (const std::string* type = def.if_string()) {
      FieldDef f;
      f.type = *type;
      out.emplace_hint(out.end(), name, std::move(f));
    } else if (const Object* fo = def.if_object()) {
      out.emplace_hint(out.end(), name, read_field_object(*fo));
    } else {
      // The first entry that is neither a string nor an object, for example a number or null,
      // stops the whole normalisation.
      return Err("字段 " + name + " 定义类型非法（须为类型字符串或对象）");
    }
  }
  return out;
}

Result<Schema> build_schema(const Value& defn, std::string name, std::string collection) {
  static const Object kNoMembers;
  const Object& d = defn.is_object() ? defn.as_object() : kNoMembers;
  Schema s;
  s.name = std::move(name);
  s.collection = std::move(collection);

  Result<bool> timestamps = read_timestamps(d.find("timestamps"));
  if (!timestamps) return timestamps.err();
  s.timestamps = *timestamps;

  // An absent "fields" member is passed as null, which normalize_fields reads as no fields.
  static const Value kNull;
  const Value* fields = d.find("fields");
  Result<FieldMap> normalized = normalize_fields(fields ? *fields : kNull);
  if (!normalized) return normalized.err();
  s.fields = std::move(normalized).value();
  // The timestamp fields are added after normalisation, so try_emplace sees any declared ones.
  if (s.timestamps) {
    // A declared timestamp field keeps its declaration.
    s.fields.try_emplace("createdAt", timestamp_field());
    s.fields.try_emplace("updatedAt", timestamp_field());
  }

  if (const Object* relations = object_member(d, "relations"))
    for (const auto& [rel_name, def] : *relations)
      s.relations.emplace_hint(s.relations.end(), rel_name, read_relation(rel_name, def));

  // Computes are appended in the order the object yields its names, and find_compute's binary
  // search relies on that order being ascending.
  if (const Object* computes = object_member(d, "computes")) {
    s.computes.reserve(computes->size());
    for (const auto& [compute_name, def] : *computes) {
      Result<ComputeDef> c = read_compute(compute_name, def, s.relations);
      if (!c) return c.err();
      s.computes.emplace_back(compute_name, std::move(c).value());
    }
  }

  // An empty or non-string idPrefix keeps the default empty prefix.
  if (const std::string* prefix = nonempty_string(d.find("idPrefix"))) s.id_prefix = *prefix;
  s.read = read_rule_list(d.find("read"));
  s.write = read_rule_list(d.find("write"));
  // A non-array indexes member is ignored.
  if (const Value* indexes = d.find("indexes"); indexes && indexes->is_array()) s.indexes = indexes->as_array();
  s.datasource = optional_string(d.find("datasource"));
  s.namespace_ = optional_string(d.find("namespace"));
  return s;
}

// This is a binary search by name over the computes vector. It gives null when no entry has
// exactly that name.
const ComputeDef* find_compute(const Schema& schema, std::string_view name) {
  auto it = std::lower_bound(schema.computes.begin(), schema.computes.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != schema.computes.end() && it->first == name ? &it->second : nullptr;
}

// For {"$sum": "lessons.duration"} the path root is "lessons". The result is null when there is no
// agg, the agg object is empty, its target is not a string, or the schema has no such relation.
const RelationDef* agg_relation(const Schema& schema, const ComputeDef& compute) {
  const Object* agg = compute.agg ? compute.agg->if_object() : nullptr;
  if (!agg || agg->empty() || !agg->begin()->second.is_string()) return nullptr;
  std::string_view path = agg->begin()->second.as_string();
  return schema.relation(path.substr(0, path.find('.')));
}

}  // namespace quorvel
