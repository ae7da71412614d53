#include "command/write/upsert.h"

#include "command/cmd.h"
#include "command/write/checks.h"
#include "types.h"

namespace quorvel {

namespace {

// "before" only when "returnNew" is present and falsy.
bool returns_new(const Value& options) {
  const Value* v = options.get("returnNew");
  return !v || is_truthy(*v);
}

}  // namespace

UpsertSplit split_upsert(const Schema& schema, Value payload, UpsertId id, int64_t now, bool with_owner,
                         const Value* owner_fallback) {
  UpsertSplit out;
  const Object members = object_of(std::move(payload));
  out.set = object_of(remove_undefined(Value(members)));
  if (Value* given = out.set.find("_id")) {
    // A blank id is discarded, and none is generated in its place.
    if (has_trim_str(*given)) out.on_insert.set("_id", std::move(*given));
  } else if (!schema.id_prefix.empty() && id.may_generate) {
    out.on_insert.set("_id", Value(id.new_id));
  }
  out.set.erase("_id");
  if (schema.timestamps) {
    out.set.set(std::string(kUpdatedAt), Value(now));
    const Value* created = members.find(kCreatedAt);
    out.on_insert.set(std::string(kCreatedAt), created ? *created : Value(now));
  }
  // The creation time is never overwritten by an upsert.
  out.set.erase(kCreatedAt);
  if (with_owner && has_creator_permission(schema)) {
    // The owner recorded for a created document is its own id.
    const Value* own_id = out.on_insert.find("_id");
    const Value* owner = own_id && is_truthy(*own_id) ? own_id : owner_fallback;
    if (owner) out.on_insert.set(std::string(kOwnerField), *owner);
  }
  // An engine refuses a path that both operators write.
  if (out.on_insert.contains(kOwnerField)) out.set.erase(kOwnerField);
  return out;
}

Value upsert_update_doc(UpsertSplit split) {
  Object update{{"$set", Value(std::move(split.set))}};
  if (!split.on_insert.empty()) update.set("$setOnInsert", Value(std::move(split.on_insert)));
  return Value(std::move(update));
}

Value upsert_options(bool return_new) {
  return Value(Object{{"returnDocument", Value(return_new ? "after" : "before")}, {"upsert", Value(true)}});
}

Result<Value> plan_upsert(std::string_view model, Value condition, Value data, const Value& options, int64_t now,
                          std::string_view new_id, const Registry& registry, const Context* ctx) {
  Result<SchemaPtr> found = writable_target(registry, model, ctx, condition, true);
  if (!found) return found.err();
  const Schema& schema = **found;
  if (!can_write_schema(schema, ctx)) return Err(std::string(kWriteRefused));

  const Value* condition_id = condition.get("_id");
  const bool condition_names_id = condition_id && is_truthy(*condition_id);
  UpsertSplit split = split_upsert(schema, writable_payload(schema, ctx, std::move(data)),
                                   UpsertId{new_id, !condition_names_id}, now, true, condition_id);
  // Without a probe, an owner-only writer may update only its own documents;
  // another user's match makes the upsert insert instead.
  Value filter = narrow_to_owner(std::move(condition), upsert_owner(schema, ctx));
  return Value(Object{{"command", cmd_find_one_and_update(schema, std::move(filter), upsert_update_doc(std::move(split)),
                                                          upsert_options(returns_new(options)))}});
}

}  // namespace quorvel
