// Insert planning: the document to store, built from the payload, the host's
// id and clock, and the caller's context.
#pragma once

#include <string_view>

#include "command/write/id_cursor.h"
#include "computes/registry.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

// The stored document: the writable payload, its "_id" (the payload's own or
// `new_id`), the owner and the timestamps.
Result<Value> build_insert_doc(const Schema& schema, const Context* ctx, Value data, int64_t now,
                               std::string_view new_id);

// {"command": insertOne, "returns": the document with defaults and computes}.
Result<Value> plan_insert(std::string_view model, Value data, int64_t now, std::string_view new_id,
                          const Registry& registry, const Context* ctx, FnRegistry* fns);
// {"command": insertMany or null, "returns": [...]}; ids are taken from
// `new_ids` in order, only by payloads without a truthy "_id".
Result<Value> plan_insert_many(std::string_view model, Array docs, int64_t now, IdCursor new_ids,
                               const Registry& registry, const Context* ctx, FnRegistry* fns);

}  // namespace quorvel
