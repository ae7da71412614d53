/*
 * Plans inserts without touching storage. plan_insert and plan_insert_many run the context gate,
 * look up the schema and require write permission. build_insert_doc then shapes each stored
 * document from the permitted payload fields, an id, the owner field and the timestamps. Each plan
 * pairs the host's insert command with "returns", the documents with defaults and computes
 * applied. Ids come from the host: a single new_id, or an IdCursor consumed in payload order.
 */
#include "command/write/insert.h"

#include "command/cmd.h"
#include "command/write/checks.h"
#include "computes/defaults.h"
#include "json/write.h"
#include "types.h"

namespace quorvel {

namespace {

std::string missing_id_prefix(const Schema& schema) {
  return "schema " + quoted(schema.name) + " 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix";
}

bool has_truthy(const Value& doc, std::string_view key) {
  const Value* v = doc.get(key);
  return v && is_truthy(*v);
}

Status check_insert_allowed(const Schema& schema, const Context* ctx) {
  // Creating a document never needs a probe: the creator becomes its owner.
  if (!can_write_schema(schema, ctx)) return Err(std::string(kWriteRefused));
  return ok();
}

Value planned(Value command, Value returns) {
  return Value(Object{{"command", std::move(command)}, {"returns", std::move(returns)}});
}

}  // namespace

Result<Value> build_insert_doc(const Schema& schema, const Context* ctx, Value data, int64_t now,
                               std::string_view new_id) {
  // Fields the context may not write are dropped before the id, owner and timestamps are added, so
  // those planner-set members survive.
  Object doc = object_of(writable_payload(schema, ctx, std::move(data)));
  const Value* id = doc.find("_id");
  // A missing or falsy id such as "" or 0 is replaced with the host's id.
  if (!id || !is_truthy(*id)) {
    // Without an idPrefix the schema has no host id to fall back on, so the payload must carry
    // one.
    if (schema.id_prefix.empty()) return Err(missing_id_prefix(schema));
    // Composing ids from the prefix is the host's business: used verbatim.
    doc.set("_id", Value(new_id));
  }
  const Value* owner = doc.find(kOwnerField);
  // The owner is set only on a schema using the creator rule, when the payload gave no truthy
  // owner and the context has a user id.
  if (has_creator_permission(schema) && (!owner || !is_truthy(*owner)) && ctx && ctx->user_id)
    doc.set(std::string(kOwnerField), Value(*ctx->user_id));
  if (schema.timestamps) {
    const Value* created = doc.find(kCreatedAt);
    // A truthy createdAt from the payload is kept; updatedAt is always overwritten with `now`.
    if (!created || !is_truthy(*created)) doc.set(std::string(kCreatedAt), Value(now));
    doc.set(std::string(kUpdatedAt), Value(now));
  }
  return Value(std::move(doc));
}

Result<Value> plan_insert(std::string_view model, Value data, int64_t now, std::string_view new_id,
                          const Registry& registry, const Context* ctx, FnRegistry* fns) {
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  Result<SchemaPtr> found = registry.get(model);
  if (!found) return found.err();
  const Schema& schema = **found;
  if (Status s = check_insert_allowed(schema, ctx); !s) return s.err();
  Result<Value> doc = build_insert_doc(schema, ctx, std::move(data), now, new_id);
  if (!doc) return doc;
  Result<Value> returns = apply_defaults_and_computes(*doc, schema, fns);
  if (!returns) return returns;
  return planned(cmd_insert_one(schema, std::move(doc).value()), std::move(returns).value());
}

Result<Value> plan_insert_many(std::string_view model, Array docs, int64_t now, IdCursor new_ids,
                               const Registry& registry, const Context* ctx, FnRegistry* fns) {
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  // An empty batch returns a null command and empty returns before the schema is even looked up.
  if (docs.empty()) return planned(Value(), Value(Array{}));
  Result<SchemaPtr> found = registry.get(model);
  if (!found) return found.err();
  const Schema& schema = **found;
  if (Status s = check_insert_allowed(schema, ctx); !s) return s.err();

  Array built;
  built.reserve(docs.size());
  for (Value& payload : docs) {
    // Looked up before permission filtering: a payload's own id never takes one of the host's.
    std::string id;
    // Ids are drawn only for payloads without a truthy "_id" on a prefixed schema: with three
    // payloads where the second has its own "_id", the cursor gives two ids, to the first and the
    // third.
    if (!has_truthy(payload, "_id") && !schema.id_prefix.empty()) {
      Result<std::string> next = new_ids.next();
      // A short cursor fails the whole batch, so nothing is planned.
      if (!next) return next.err();
      id = std::move(next).value();
    }
    Result<Value> doc = build_insert_doc(schema, ctx, std::move(payload), now, id);
    if (!doc) return doc;
    built.push_back(std::move(doc).value());
  }

  // One cache is built and shared by every document's defaults and computes.
  const Cache cache = ensure_cache(schema);
  Array returns;
  returns.reserve(built.size());
  // Every document is built before any defaults run, so an id or build error stops before the
  // compute work.
  for (const Value& doc : built) {
    Result<Value> done = apply_defaults_and_computes(doc, schema, cache, fns);
    if (!done) return done;
    returns.push_back(std::move(done).value());
  }
  return planned(cmd_insert_many(schema, std::move(built)), Value(std::move(returns)));
}

}  // namespace quorvel
