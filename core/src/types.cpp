/*
 * Implements the value helpers and condition checks declared in types.h. validate_condition
 * recurses through every array element and object value. validate_condition_shape recurses only
 * into logical groups, and has_relation_predicate also into $not. Each validator returns the first
 * error it meets, in the object's key order. The sort validators reject key orders the stored
 * object cannot keep and dotted paths into object fields.
 */
#include "types.h"

#include <array>

#include "json/write.h"
#include "schema/definition.h"

namespace quorvel {

std::string needs_array(std::string_view subject) { return std::string(subject) + " 需要数组"; }

// Numbers are compared as doubles, so 0 and -0.0 are false. Every array and object is true, even
// an empty one.
bool is_truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v.as_bool();
    case Kind::UInt:
    case Kind::Int:
    case Kind::Double: return v.to_double() != 0.0;
    case Kind::String: return !v.as_string().empty();
    case Kind::Array:
    case Kind::Object: return true;
  }
  return false;
}

// All four numeric type names default to unsigned 0. An unknown name such as "any" gives null.
Value get_default(std::string_view type_name) {
  if (type_name == "int" || type_name == "long" || type_name == "float" || type_name == "double")
    return Value(0u);
  if (type_name == "string") return Value(std::string());
  if (type_name == "boolean") return Value(false);
  if (type_name == "array") return Value(Array{});
  if (type_name == "object") return Value(Object{});
  return Value();
}

namespace {

constexpr std::array<std::string_view, 3> kDeniedOperators = {"$accumulator", "$function", "$where"};
constexpr std::array<std::string_view, 3> kLogicalGroups = {"$and", "$nor", "$or"};

bool is_one_of(std::string_view key, const auto& names) {
  for (std::string_view n : names)
    if (key == n) return true;
  return false;
}

}  // namespace

// Denied operator keys are found at any depth, including inside a field's value, as in {"a":
// {"$where": …}}.
Status validate_condition(const Value& condition) {
  if (const Array* a = condition.if_array()) {
    for (const Value& e : *a)
      if (Status s = validate_condition(e); !s) return s;
    return ok();
  }
  const Object* o = condition.if_object();
  if (!o) return ok();
  for (const auto& [key, value] : *o) {
    if (is_one_of(key, kDeniedOperators))
      return Err("条件包含被拒绝的操作符 " + key + "（服务端执行类，命中拒绝名单）：请改用结构化条件");
    // A group is refused only when its value is an empty array; a non-array group value passes
    // this check.
    if (is_one_of(key, kLogicalGroups) && value.is_array() && value.as_array().empty())
      return Err(key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
    if (Status s = validate_condition(value); !s) return s;
  }
  return ok();
}

// For "profile.city" the field looked up is "profile". An undeclared root gives nullopt.
std::optional<std::string_view> root_field_type(const Schema& schema, std::string_view path) {
  const FieldDef* f = schema.field(path.substr(0, path.find('.')));
  return f ? std::optional<std::string_view>(f->type) : std::nullopt;
}

Status validate_condition_shape(const Schema& schema, const Value& condition) {
  const Object* o = condition.if_object();
  if (!o) return ok();
  for (const auto& [key, value] : *o) {
    if (is_one_of(key, kLogicalGroups)) {
      if (const Array* branches = value.if_array())
        for (const Value& branch : *branches)
          if (Status s = validate_condition_shape(schema, branch); !s) return s;
      continue;
    }
    // Operator keys and relation names are skipped, and an undeclared field has no type, so none
    // of the refusals below match it.
    if (key.starts_with('$') || schema.relation(key)) continue;
    const std::optional<std::string_view> type = root_field_type(schema, key);
    const bool dotted = key.find('.') != std::string::npos;
    // The dotted test comes first, so "profile.city" gets the path message and "profile" the field
    // message. Both "tags" and "tags.x" on an array field get the array message.
    if (type == "object" && dotted)
      return Err("对象点号路径 " + quoted(key) + " 不支持过滤条件（U3/D2：所有后端含 Mongo 统一显式拒绝）");
    if (type == "object") return Err("对象字段 " + quoted(key) + " 不支持过滤条件（U2/D2：所有后端含 Mongo 统一显式拒绝）");
    if (type == "array") return Err("数组字段 " + quoted(key) + " 不支持过滤条件（U1/D2：所有后端含 Mongo 统一显式拒绝）");
  }
  return ok();
}

Status check_sort_key_order(const Value& sort) {
  const Object* o = sort.if_object();
  // Only a sort with two or more keys can lose its priority.
  if (!o || o->size() < 2 || !o->keys_were_reordered()) return ok();
  std::string keys;
  // Lists the keys in their stored order, quoted and separated by ", ".
  for (const auto& [key, value] : *o) (keys += keys.empty() ? "" : ", ") += json_quoted(key);
  return Err("$sort 的多个键未按键名升序给出：排序对象按键名保存，会改按 " + keys +
             " 的先后排序而非所给先后（拒绝静默换序）；排序优先级与键名顺序一致时请按键名升序给出各键，"
             "否则只按首要键排序，其余先后由 Host 在结果上排定");
}

Status validate_sort_shape(const Schema& schema, const Value& sort) {
  const Object* o = sort.if_object();
  if (!o) return ok();
  if (Status s = check_sort_key_order(sort); !s) return s;
  for (const auto& [key, value] : *o) {
    // Only dotted keys are checked, and a key naming a relation is skipped.
    if (key.find('.') == std::string::npos || schema.relation(key)) continue;
    if (root_field_type(schema, key) == "object")
      return Err("对象点号路径 " + quoted(key) + " 不支持排序（U4/D2：所有后端含 Mongo 统一显式拒绝）");
  }
  return ok();
}

// Stops at the first relation key found. Relation keys nested inside field values are not
// searched.
bool has_relation_predicate(const Schema& schema, const Value& condition) {
  const Object* o = condition.if_object();
  if (!o) return false;
  for (const auto& [key, value] : *o) {
    if (is_one_of(key, kLogicalGroups)) {
      if (const Array* branches = value.if_array())
        for (const Value& branch : *branches)
          if (has_relation_predicate(schema, branch)) return true;
    } else if (key == "$not") {
      if (has_relation_predicate(schema, value)) return true;
    } else if (schema.relation(key)) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvel
