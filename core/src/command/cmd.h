// Command documents: the database commands every planner returns and the
// location keys that tie them to a data source.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"
#include "schema/definition.h"

namespace quorvel {

// Builders. Each takes its values by value so that planners can move them in;
// none validates or fails.
Value cmd_find(const Schema& schema, Value filter, std::optional<Value> projection);
Value cmd_find_one(const Schema& schema, Value filter, std::optional<Value> projection);
Value cmd_aggregate(const Schema& schema, Array pipeline);
Value cmd_count_documents(const Schema& schema, Value filter);
Value cmd_insert_one(const Schema& schema, Value doc);
Value cmd_insert_many(const Schema& schema, Array docs);
Value cmd_update_many(const Schema& schema, Value filter, Value update);
Value cmd_find_one_and_update(const Schema& schema, Value filter, Value update, Value options);
Value cmd_delete_many(const Schema& schema, Value filter);

// Adds "source" ("default" when the schema declares none) and "namespace"
// (null when absent or empty).
void with_loc(Object& command, const Schema& schema);

}  // namespace quorvel
