/*
 * Checks, under a context, that a query's condition and sort only filter or order by names the
 * context may read, returning the read-denied error at the first that fails. Logical operators and
 * $not recurse, other operator keys need every declared field, plain keys are judged by their root
 * field, and sort keys are followed through relations. With own_documents_only, field rules are
 * judged as though the context owns the document.
 */
#include "pipeline/read_rules.h"

#include "permission.h"

namespace quorvel {

namespace {

Status denied() { return Err(std::string(kReadDenied)); }

bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Only the root segment names a field; an undeclared root or a field without a read rule passes.
bool filterable(const Schema& schema, const Context* ctx, std::string_view path, bool own_documents_only) {
  if (!own_documents_only) return is_field_filterable(schema, ctx, path);
  const FieldDef* field = schema.field(path.substr(0, path.find('.')));
  return !field || !field->read || evaluate(ctx, field->read, OwnerCheck::assume_owner());
}

bool every_field_filterable(const Schema& schema, const Context* ctx, bool own_documents_only) {
  for (const auto& [name, _] : schema.fields)
    if (!filterable(schema, ctx, name, own_documents_only)) return false;
  return true;
}

Status check_member(const Schema& schema, const Context* ctx, const std::string& key, const Value& value,
                    bool own_documents_only) {
  if (is_logical(key) || key == "$not") return check_condition_readable(schema, ctx, value, own_documents_only);
  if (key == "$comment") return ok();
  // An operator key such as $expr can reach any field, so it needs every declared field
  // filterable.
  if (key.starts_with('$')) return every_field_filterable(schema, ctx, own_documents_only) ? ok() : denied();
  // A key naming a relation and no field is accepted here without a field check.
  if (!schema.field(std::string_view(key).substr(0, key.find('.'))) && schema.relation(key)) return ok();
  return filterable(schema, ctx, key, own_documents_only) ? ok() : denied();
}

}  // namespace

Status check_condition_readable(const Schema& schema, const Context* ctx, const Value& condition,
                                bool own_documents_only) {
  // Without a context nothing is restricted.
  if (!ctx) return ok();
  // An array, such as the branches of $and, passes only if every element does.
  if (const Array* branches = condition.if_array()) {
    for (const Value& branch : *branches)
      if (Status s = check_condition_readable(schema, ctx, branch, own_documents_only); !s) return s;
    return ok();
  }
  const Object* o = condition.if_object();
  if (!o) return ok();
  for (const auto& [key, value] : *o)
    if (Status s = check_member(schema, ctx, key, value, own_documents_only); !s) return s;
  return ok();
}

Status check_sort_readable(const Schema& schema, const Registry& registry, const Context* ctx, const Value& sort) {
  const Object* keys = sort.if_object();
  if (!ctx || !keys) return ok();
  for (const auto& [key, _] : *keys) {
    const Schema* at = &schema;
    SchemaPtr held;
    std::string_view path(key);
    // Through relations while the path's root names one; the rest is a field.
    for (;;) {
      size_t dot = path.find('.');
      std::string_view root = path.substr(0, dot);
      // A field of the same name wins over a relation.
      const RelationDef* rel = at->field(root) ? nullptr : at->relation(root);
      // For "author.profile.name", author is checked as a relation, the walk moves to its target
      // schema, and there "profile" is judged as a field, ending the walk.
      if (!rel || dot == std::string_view::npos) {
        if (rel ? !is_relation_filterable(*at, ctx, root) : !is_field_filterable(*at, ctx, root)) return denied();
        break;
      }
      if (!is_relation_filterable(*at, ctx, root)) return denied();
      Result<SchemaPtr> target = registry.get(rel->model);
      if (!target) break;  // nothing joins, so nothing is revealed
      // held owns the target schema so that at stays valid for the next step.
      held = std::move(target).value();
      at = held.get();
      path = path.substr(dot + 1);
    }
  }
  return ok();
}

}  // namespace quorvel
