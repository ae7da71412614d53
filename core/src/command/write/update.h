// Update planning: single updates behind the owner probe, and batch updates.
#pragma once

#include <string_view>

#include "command/write/checks.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

// The writable, non-null members of the payload, without "_id".
Object build_set_data(const Schema& schema, const Context* ctx, Value data);
// The caller's operator document with every operator's fields, and its plain
// keys, filtered by the context's write rules; "updatedAt" joins "$set" on a
// timestamped schema.
Value build_raw_update(const Schema& schema, const Context* ctx, Value data, int64_t now);
// {"returnDocument": "after"} overlaid with the members of an object `options`.
Value find_one_and_update_options(Value options);

// {"command": findOneAndUpdate}, or {"needsProbe": findOne} when the write
// right depends on who owns the target document.
Result<Value> plan_update(std::string_view model, Value condition, Value data, Value options, int64_t now,
                          const Probe& probe, const Registry& registry, const Context* ctx);
// {"command": updateMany}; never for a blank condition or an owner-only writer.
Result<Value> plan_update_many(std::string_view model, Value condition, Value data, int64_t now,
                               const Registry& registry, const Context* ctx);

}  // namespace quorvel
