// Nested mutation planning: one payload with related documents inline becomes
// ordered write steps, children pointing at their parent's step through an id
// placeholder that the host fills in.
#pragma once

#include <string_view>

#include "command/write/id_cursor.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

// The unique-key conditions that identify an existing document from its data:
// a non-blank "_id", then every unique index whose key fields are all given.
Array build_upsert_conditions(const Schema& schema, const Value& data);

// {"degraded": [...], "steps": [{"command", "model"}, ...]}.
Result<Value> plan_mutation(std::string_view model, Value data, int64_t now, IdCursor new_ids,
                            const Registry& registry, const Context* ctx);

}  // namespace quorvel
