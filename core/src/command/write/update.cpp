#include "command/write/update.h"

#include "command/cmd.h"

namespace quorvel {

namespace {

Value one_member(std::string_view key, Value value) { return Value(Object{{std::string(key), std::move(value)}}); }

// Drops the renames whose new name the context may not write: "$rename"
// writes its targets as much as it clears its sources.
void keep_writable_targets(Value& renames, const NameSet& writable) {
  Object* o = renames.if_object();
  if (!o) return;
  Object kept;
  for (auto& [from, to] : *o)
    if (to.is_string() && is_writable_path(writable, to.as_string()))
      kept.push_back_sorted(std::move(from), std::move(to));
  *o = std::move(kept);
}

// Every operator names the fields it writes (or clears), and plain keys are
// fields too: each is held to the same write rules as "$set".
Object filter_raw_update(Object update, const NameSet& writable) {
  Object plain;
  Object out;
  out.reserve(update.size());
  for (auto& [key, value] : update) {
    if (!key.starts_with('$')) {
      plain.push_back_sorted(std::move(key), std::move(value));
      continue;
    }
    if (key == "$set" && value.is_null()) {
      out.push_back_sorted(std::move(key), std::move(value));
      continue;
    }
    Value kept = keep_writable_members(std::move(value), writable);
    if (key == "$set") kept = remove_undefined(std::move(kept));
    if (key == "$rename") keep_writable_targets(kept, writable);
    out.push_back_sorted(std::move(key), std::move(kept));
  }
  for (auto& [key, value] : object_of(keep_writable_members(Value(std::move(plain)), writable)))
    out.set(std::move(key), std::move(value));
  return out;
}

void stamp_updated(Object& update, int64_t now) {
  Value* set = update.find("$set");
  Object fields = set ? object_of(std::move(*set)) : Object{};
  fields.set(std::string(kUpdatedAt), Value(now));
  update.set("$set", Value(std::move(fields)));
}

// The update document of a payload: raw operators as given (filtered), or
// {"$set": fields}. An empty set is refused when `refuse_empty`.
Result<Value> update_document(const Schema& schema, const Context* ctx, Value data, int64_t now,
                              bool refuse_empty) {
  if (has_raw_operators(data)) return build_raw_update(schema, ctx, std::move(data), now);
  Object fields = build_set_data(schema, ctx, std::move(data));
  // Tested before the timestamp, so a payload that filters down to nothing
  // is refused even on a timestamped schema.
  if (refuse_empty && fields.empty()) return Err(std::string(kNothingToUpdate));
  if (schema.timestamps) fields.set(std::string(kUpdatedAt), Value(now));
  return one_member("$set", Value(std::move(fields)));
}

}  // namespace

Object build_set_data(const Schema& schema, const Context* ctx, Value data) {
  Object fields = object_of(remove_undefined(writable_payload(schema, ctx, std::move(data))));
  fields.erase("_id");
  return fields;
}

Value build_raw_update(const Schema& schema, const Context* ctx, Value data, int64_t now) {
  Object update = object_of(std::move(data));
  if (std::optional<NameSet> writable = get_writable_fields(schema, ctx))
    update = filter_raw_update(std::move(update), *writable);
  if (schema.timestamps) stamp_updated(update, now);
  return Value(std::move(update));
}

Value find_one_and_update_options(Value options) {
  Object out{{"returnDocument", Value("after")}};
  for (auto& [key, value] : object_of(std::move(options))) out.set(std::move(key), std::move(value));
  return Value(std::move(out));
}

Result<Value> plan_update(std::string_view model, Value condition, Value data, Value options, int64_t now,
                          const Probe& probe, const Registry& registry, const Context* ctx) {
  Result<SchemaPtr> found = writable_target(registry, model, ctx, condition);
  if (!found) return found.err();
  const Schema& schema = **found;
  const WriteGrant grant = check_write_perm(schema, ctx, condition, probe);
  if (grant.kind == WriteGrant::Kind::Refused) return Err(std::string(kWriteRefused));
  if (grant.kind == WriteGrant::Kind::NeedsProbe)
    return one_member("needsProbe", probe_command(schema, std::move(condition)));
  Result<Value> update = update_document(schema, ctx, std::move(data), now, true);
  if (!update) return update;
  return one_member("command", cmd_find_one_and_update(schema, narrow_to_owner(std::move(condition), grant.owner),
                                                       std::move(update).value(),
                                                       find_one_and_update_options(std::move(options))));
}

Result<Value> plan_update_many(std::string_view model, Value condition, Value data, int64_t now,
                               const Registry& registry, const Context* ctx) {
  Result<SchemaPtr> found = writable_target(registry, model, ctx, condition);
  if (!found) return found.err();
  const Schema& schema = **found;
  if (is_blank_condition(condition)) return Err(std::string(kBatchWriteRefused));
  // There is no probe for a batch: a context that may write only its own
  // documents never updates many at once.
  if (ctx && (ctx->has_role("guest") || !can_write_schema_outright(schema, ctx)))
    return Err(std::string(kBatchWriteRefused));
  Result<Value> update = update_document(schema, ctx, std::move(data), now, false);
  if (!update) return update;
  return one_member("command", cmd_update_many(schema, std::move(condition), std::move(update).value()));
}

}  // namespace quorvel
