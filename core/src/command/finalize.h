// The host-driven finalize protocol around fetched documents: post-process
// them and name the asynchronous computes the host must run (prepare), then
// remove what was fetched only to feed those computes (strip).
#pragma once

#include <optional>

#include "computes/registry.h"
#include "computes/run/sync.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/registry.h"

namespace quorvel {

// A "postprocess" member digested once for every document of a call: the
// read plan of its root level (none for a null postprocess, which leaves the
// items as they are) and the asynchronous computes left to the host.
struct FinalizePlan {
  SchemaPtr schema;  // keeps what the read plan points into
  std::optional<ReadPlan> read;
  Array fn_refs;
};

// `postprocess` is a query plan's "postprocess" member. The registry and the
// context must outlive the result.
Result<FinalizePlan> plan_finalize(const Value& postprocess, const Registry& registry, const Context* ctx);

// Returns {"fnRefs": [...], "items": [...]} from the processed items.
Value prepared(Array items, Array fn_refs);

// `items` not an array counts as no items.
Result<Value> prepare_query(const Value& postprocess, Value items, const Registry& registry, const Context* ctx,
                            FnRegistry* fns);

// Never fails: without an injection record the items come back unchanged.
Array strip_query(const Value& postprocess, Value items);

}  // namespace quorvel
