// Upsert planning: one "findOneAndUpdate" with "upsert", whose payload is
// split into what is always written and what only a created document gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

// The payload split: "$set" members and "$setOnInsert" members.
struct UpsertSplit {
  Object set;
  Object on_insert;
};

// Where the id of a created document comes from.
struct UpsertId {
  std::string_view new_id;
  // An id is generated only when this holds (and the schema has a prefix).
  bool may_generate = true;
};

// Splits a (filtered) payload: "_id", "createdAt" and the owner go to
// "$setOnInsert", the rest to "$set". `owner_fallback`, when given, is the
// owner when the created document gets no id of its own; `with_owner` off
// leaves the owner out altogether.
UpsertSplit split_upsert(const Schema& schema, Value payload, UpsertId id, int64_t now, bool with_owner,
                         const Value* owner_fallback);
// {"$set": S}, plus "$setOnInsert" when it has members.
Value upsert_update_doc(UpsertSplit split);
// {"returnDocument": "after" or "before", "upsert": true}.
Value upsert_options(bool return_new);

// {"command": findOneAndUpdate with upsert}.
Result<Value> plan_upsert(std::string_view model, Value condition, Value data, const Value& options, int64_t now,
                          std::string_view new_id, const Registry& registry, const Context* ctx);

}  // namespace quorvel
