// Read rules over what a read tests rather than returns. A condition or a
// sort may only name what the context may read on every document it reaches:
// trimming hides a value from the result, but repeated filters (a $regex
// narrowed character by character, an ordering) would recover it.
#pragma once

#include "error.h"
#include "json/value.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

struct Context;

// Walks "$and"/"$or"/"$nor" and "$not"; fields are judged by the root of
// their path, relation predicates are left to the relation filters. Any
// other top-level operator ($expr, $jsonSchema, ...) can reach every member,
// so it is allowed only where the context may filter on every field.
// `own_documents_only`: the condition is narrowed to the caller's own
// documents, so what the caller may read on those is all it may test.
Status check_condition_readable(const Schema& schema, const Context* ctx, const Value& condition,
                                bool own_documents_only = false);
// Sort keys, following a path through relations ("author.name") into the
// related schema.
Status check_sort_readable(const Schema& schema, const Registry& registry, const Context* ctx, const Value& sort);

}  // namespace quorvel
