/*
 * Completes a document on the write path by filling defaults for missing or null fields, then
 * running the synchronous computed fields. Top-level fields take the FieldDef's explicit default
 * or a type default. Object-typed fields recurse through their raw JSON nested definitions via
 * fill_nested_defaults. At each level, null members are replaced in place, and missing keys are
 * collected and inserted in one merge. Computed fields run afterwards in cache order, and each one
 * overwrites its member with the callback's result.
 */
#include "computes/defaults.h"

#include <string>

#include "types.h"

namespace quorvel {

std::string no_sync_implementation(std::string_view compute) {
  return "计算列 " + std::string(compute) + " 未注册同步实现";
}

namespace {

// A null from get_default counts as no default, so such a type adds nothing to the document.
std::optional<Value> type_default(std::string_view type_name) {
  Value d = get_default(type_name);
  if (d.is_null()) return std::nullopt;
  return d;
}

// A null member takes the default in place; a missing one is collected, and
// the caller inserts all of them in one merge.
void fill_member(Value* present, std::vector<Object::Member>& absent, const std::string& key, Value d) {
  // `present` points into the target object, so a null member is overwritten where it stands; a
  // missing key waits for the caller's single insert_absent call.
  if (present) *present = std::move(d);
  else absent.emplace_back(key, std::move(d));
}

// The nested definitions of an object-typed nested definition, if any.
const Value* nested_object_fields(const Value& definition) {
  // Only a definition whose "type" is the string "object" is descended into; a bare type-name
  // string has no nested fields.
  const Value* type = definition.get("type");
  if (!type || !type->is_string() || type->as_string() != "object") return nullptr;
  return definition.get("fields");
}

}  // namespace

std::optional<Value> field_default(const FieldDef& field) {
  if (field.default_value) return *field.default_value;
  return type_default(field.type);
}

// For example, "int" gives the int type default, {"default": 5} gives 5, and {"default": null,
// "type": "string"} falls through to the string type default; an array or number definition gives
// none.
std::optional<Value> raw_field_default(const Value& definition) {
  if (const std::string* type = definition.if_string()) return type_default(*type);
  if (!definition.is_object()) return std::nullopt;
  if (const Value* d = definition.get("default"); d && !d->is_null()) return *d;
  const Value* type = definition.get("type");
  return type_default(type && type->is_string() ? std::string_view(type->as_string()) : std::string_view());
}

// Recursion follows the schema's own nested definitions, which entered the
// core through the depth-capped conversion.
void fill_nested_defaults(Object& member, const Value& definitions) {
  const Object* defs = definitions.if_object();
  if (!defs) return;
  std::vector<Object::Member> absent;
  for (const auto& [sub, def] : *defs)
    if (Value* present = member.find(sub); !present || present->is_null())
      if (std::optional<Value> d = raw_field_default(def)) fill_member(present, absent, sub, std::move(*d));
  member.insert_absent(std::move(absent));
  // Defaults are inserted before this pass, so an object member that came from a default is itself
  // completed at the next depth.
  for (const auto& [sub, def] : *defs) {
    const Value* nested = nested_object_fields(def);
    if (!nested) continue;
    if (Value* child = member.find(sub); child && child->is_object())
      fill_nested_defaults(child->as_object(), *nested);
  }
}

Result<Value> apply_defaults_and_computes(const Value& document, const Schema& schema, FnRegistry* fns) {
  // A non-object document returns before the cache is built.
  if (!document.is_object()) return document;
  return apply_defaults_and_computes(document, schema, ensure_cache(schema), fns);
}

Result<Value> apply_defaults_and_computes(Value document, const Schema& schema, const Cache& cache,
                                          FnRegistry* fns) {
  Object* doc = document.if_object();
  if (!doc) return document;
  std::vector<Object::Member> absent;
  for (const auto& [name, field] : schema.fields)
    if (Value* present = doc->find(name); !present || present->is_null())
      if (std::optional<Value> d = field_default(field)) fill_member(present, absent, name, std::move(*d));
  doc->insert_absent(std::move(absent));
  for (const auto& [name, field] : schema.fields) {
    // Only object fields that carry nested definitions are descended into; a null "fields" is
    // skipped.
    if (field.type != "object" || !field.fields || field.fields->is_null()) continue;
    if (Value* member = doc->find(name); member && member->is_object())
      fill_nested_defaults(member->as_object(), *field.fields);
  }
  // This fails before any callback runs, naming the first synchronous entry, although the defaults
  // have already been filled.
  if (!cache.sync_entries.empty() && !fns)
    return Err(no_sync_implementation(cache.sync_entries.front().name));
  for (const ComputeEntry& entry : cache.sync_entries) {
    Result<Value> computed = fns->call_sync(entry.fn_ref, document);
    if (!computed) return computed;
    // The document is re-checked after each callback; if it is no longer an object, the whole call
    // fails.
    Object* current = document.if_object();
    if (!current) return Err("apply_defaults_and_computes：结果不是对象");
    current->set(entry.name, std::move(computed).value());
  }
  return document;
}

}  // namespace quorvel
