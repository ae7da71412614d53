/*
 * Decides reads and writes for one call's context against a schema's rule lists. evaluate is the
 * core check. An absent or internal context passes. An empty list bars only guests. Administrators
 * pass, then any matching role, then the creator rule, which the OwnerCheck decides. Checks at the
 * schema, field, relation and compute level call evaluate with different owner checks.
 * should_inject_owner_condition and merge_owner_condition work as a pair, so a read allowed only
 * through the creator rule is narrowed to the documents whose owner field equals the user id.
 */
#include "permission.h"

#include <algorithm>

#include "types.h"

namespace quorvel {

namespace {

constexpr std::string_view kGuestRole = "guest";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The roles list when it holds any role, else the single role ("" when none).
bool is_effective_role(const Context& ctx, std::string_view rule) {
  // A non-empty roles list hides the single role entirely; with neither, only an empty rule string
  // matches.
  if (ctx.roles && !ctx.roles->empty()) return contains(*ctx.roles, rule);
  return rule == (ctx.role ? std::string_view(*ctx.role) : std::string_view());
}

bool has_user_id(const Context& ctx) { return ctx.user_id && !ctx.user_id->empty(); }

// Without a user id ownership never holds; the owner member must be a string equal to that id, so
// a missing or non-string owner never matches.
bool owns(const Context& ctx, const Value& document) {
  if (!has_user_id(ctx)) return false;
  const Value* owner = document.get(kOwnerField);
  return owner && owner->is_string() && owner->as_string() == *ctx.user_id;
}

// Members without their own read list are open; with one, a creator rule counts as met for any
// context that has a user id.
bool allows(const Context* ctx, const std::optional<RuleList>& rules) {
  return !rules || evaluate(ctx, rules, OwnerCheck::assume_owner());
}

// Root of a dotted path: "address.city" gives "address"; a path with no dot is returned whole.
std::string_view path_root(std::string_view path) { return path.substr(0, path.find('.')); }

}  // namespace

bool Context::is_admin() const { return roles && (contains(*roles, "admin") || contains(*roles, "super_admin")); }

bool Context::has_role(std::string_view name) const { return roles && contains(*roles, name); }

std::optional<Context> context_from_value(const Value& v) {
  const Object* o = v.if_object();
  if (!o) return std::nullopt;
  Context ctx;
  // Wrong-typed members are left unset rather than failing; internal follows truthiness, so any
  // truthy value marks the context internal.
  if (const Value* id = o->find("userId"); id && id->is_string()) ctx.user_id = id->as_string();
  ctx.roles = read_rule_list(o->find("roles"));
  if (const Value* role = o->find("role"); role && role->is_string()) ctx.role = role->as_string();
  const Value* internal = o->find("internal");
  ctx.internal = internal && is_truthy(*internal);
  return ctx;
}

bool evaluate(const Context* ctx, const std::optional<RuleList>& rules, OwnerCheck owner) {
  // The internal flag passes before the guest test, so an internal guest may read; write_allowed
  // refuses guests before reaching this point.
  if (!ctx || ctx->internal) return true;
  if (!rules || rules->empty()) return !ctx->has_role(kGuestRole);
  if (ctx->is_admin()) return true;
  for (const std::string& rule : *rules)
    if (is_effective_role(*ctx, rule)) return true;
  // Example: rules ["editor", "creator"] for a user with role "viewer" fail every role, then fall
  // to the creator rule.
  if (!contains(*rules, kCreatorRule)) return false;
  if (owner.document) return owns(*ctx, *owner.document);
  // Ownership is assumed only where the caller can enforce it, which takes a
  // user id: without one no owner condition narrows the read, and granting
  // the rule would hand out every document.
  return has_user_id(*ctx);
}

bool can_read_schema(const Schema& schema, const Context* ctx) {
  return evaluate(ctx, schema.read, OwnerCheck::assume_owner());
}

OwnerCheck OwnerCheck::no_owner() {
  // A function-local static keeps the pointed-to document alive for every OwnerCheck returned.
  static const Value kNoDocument;
  return of_document(kNoDocument);
}

namespace {

bool write_allowed(const Schema& schema, const Context* ctx, OwnerCheck owner) {
  // A guest never writes, not even when marked internal.
  if (ctx && ctx->has_role(kGuestRole)) return false;
  // A present but empty write list reserves writing to administrators.
  if (ctx && !ctx->internal && schema.write && schema.write->empty()) return ctx->is_admin();
  return evaluate(ctx, schema.write, owner);
}

}  // namespace

bool can_write_schema(const Schema& schema, const Context* ctx) {
  return write_allowed(schema, ctx, OwnerCheck::assume_owner());
}

bool can_write_schema_outright(const Schema& schema, const Context* ctx) {
  return write_allowed(schema, ctx, OwnerCheck::no_owner());
}

std::optional<NameSet> get_readable_fields(const Schema& schema, const Context* ctx) {
  if (!ctx) return std::nullopt;
  NameSet out;
  for (const auto& [name, field] : schema.fields)
    if (allows(ctx, field.read)) out.insert(name);
  return out;
}

std::optional<NameSet> get_writable_fields(const Schema& schema, const Context* ctx) {
  if (!ctx) return std::nullopt;
  // A field without its own write list inherits the schema's answer.
  const bool schema_writable = can_write_schema(schema, ctx);
  NameSet out;
  for (const auto& [name, field] : schema.fields) {
    const bool writable =
        field.write ? evaluate(ctx, field.write, OwnerCheck::assume_owner()) : schema_writable;
    if (writable) out.insert(name);
  }
  return out;
}

std::optional<NameSet> get_readable_relations(const Schema& schema, const Context* ctx) {
  if (!ctx) return std::nullopt;
  NameSet out;
  for (const auto& [name, relation] : schema.relations)
    if (allows(ctx, relation.read)) out.insert(name);
  return out;
}

std::optional<NameSet> get_readable_computes(const Schema& schema, const Context* ctx) {
  if (!ctx) return std::nullopt;
  NameSet out;
  for (const auto& [name, compute] : schema.computes)
    if (allows(ctx, compute.read)) out.insert(name);
  return out;
}

bool is_field_readable(const Schema& schema, const Context* ctx, std::string_view path) {
  if (!ctx) return true;
  const FieldDef* field = schema.field(path_root(path));
  // Undeclared fields count as readable, whereas is_relation_readable refuses an undeclared
  // relation.
  return !field || allows(ctx, field->read);
}

bool is_relation_readable(const Schema& schema, const Context* ctx, std::string_view name) {
  if (!ctx) return true;
  const RelationDef* relation = schema.relation(name);
  return relation && allows(ctx, relation->read);
}

namespace {

bool readable_on_every_reached_document(const Schema& schema, const Context* ctx,
                                        const std::optional<RuleList>& rules) {
  // First asks whether the rule holds without ownership. If it does not, the rule still qualifies
  // when the read is narrowed to the caller's documents and the creator rule would then hold.
  if (!rules || evaluate(ctx, rules, OwnerCheck::no_owner())) return true;
  return should_inject_owner_condition(schema, ctx) && evaluate(ctx, rules, OwnerCheck::assume_owner());
}

}  // namespace

bool is_field_filterable(const Schema& schema, const Context* ctx, std::string_view path) {
  if (!ctx) return true;
  const FieldDef* field = schema.field(path_root(path));
  return !field || readable_on_every_reached_document(schema, ctx, field->read);
}

bool is_relation_filterable(const Schema& schema, const Context* ctx, std::string_view name) {
  if (!ctx) return true;
  const RelationDef* relation = schema.relation(name);
  return relation && readable_on_every_reached_document(schema, ctx, relation->read);
}

bool should_inject_owner_condition(const Schema& schema, const Context* ctx) {
  // Narrowing applies only to a non-internal, non-admin context with a user id, and only against a
  // present read list.
  if (!ctx || !has_user_id(*ctx) || ctx->internal || ctx->is_admin() || !schema.read) return false;
  bool creator_rule = false;
  for (const std::string& rule : *schema.read) {
    if (rule == kCreatorRule) creator_rule = true;
    // A user who reads by role sees every document.
    else if (is_effective_role(*ctx, rule)) return false;
  }
  return creator_rule;
}

Value merge_owner_condition(const Schema& schema, const Context* ctx, Value condition) {
  if (!should_inject_owner_condition(schema, ctx)) return condition;
  // A falsy condition, null included, is replaced outright by the bare owner condition.
  if (!is_truthy(condition)) return Value(Object{{std::string(kOwnerField), Value(*ctx->user_id)}});
  return and_owner_condition(std::move(condition), *ctx->user_id);
}

std::optional<Value> owner_condition(const Schema& target, const Context* ctx) {
  // Starting from null, the merge returns either null (no narrowing) or the bare owner condition.
  Value merged = merge_owner_condition(target, ctx, Value());
  if (merged.is_null()) return std::nullopt;
  return merged;
}

Value and_owner_condition(Value condition, std::string_view user_id) {
  Value owner(Object{{std::string(kOwnerField), Value(user_id)}});
  Array both;
  both.reserve(2);
  both.push_back(std::move(condition));
  both.push_back(std::move(owner));
  Object merged;
  merged.set("$and", Value(std::move(both)));
  return Value(std::move(merged));
}

Value filter_writable_data(const Schema& schema, const Context* ctx, Value data) {
  std::optional<NameSet> writable = get_writable_fields(schema, ctx);
  // No context yields no writable set, so the data passes through untouched.
  return writable ? keep_writable_members(std::move(data), *writable) : data;
}

Value keep_writable_members(Value data, const NameSet& writable) {
  Object* members = data.if_object();
  if (!members) return data;
  Object kept;
  kept.reserve(members->size());
  for (auto& [key, value] : *members)
    if (key == "_id" || is_writable_path(writable, key)) kept.push_back_sorted(std::move(key), std::move(value));
  return Value(std::move(kept));
}

bool is_writable_path(const NameSet& writable, std::string_view path) { return writable.contains(path_root(path)); }

}  // namespace quorvel
