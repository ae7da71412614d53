/*
 * Builds database commands as JSON objects. Most builders start from a head with the kind and
 * collection, set their own members, and end by adding the location members "source" and
 * "namespace" from the schema. The aggregate builder alone skips the head and the finish step: it
 * appends all five of its members directly, in key order. None of the builders validates its input
 * or can fail.
 */
#include "command/cmd.h"

namespace quorvel {

namespace {

// Seven slots cover the largest command: findOneAndUpdate has kind and collection (2), then
// filter, update and options (3), then source and namespace (2), which makes 7.
Object command_head(const Schema& schema, const char* kind) {
  Object cmd;
  cmd.reserve(7);
  cmd.set("kind", Value(kind));
  cmd.set("collection", Value(schema.collection));
  return cmd;
}

// The location members are added after the command's own members.
Value finish(Object&& cmd, const Schema& schema) {
  with_loc(cmd, schema);
  return Value(std::move(cmd));
}

// An absent projection becomes null, so find and findOne always carry a "projection" key.
Value projection_value(std::optional<Value>&& projection) {
  return projection ? std::move(*projection) : Value();
}

// Where a command runs: its data source and namespace members.
Value source_of(const Schema& schema) { return schema.datasource ? Value(*schema.datasource) : Value("default"); }

// An empty namespace counts as none, so an empty namespace and a missing one both give null.
Value namespace_of(const Schema& schema) {
  const bool has_ns = schema.namespace_ && !schema.namespace_->empty();
  return has_ns ? Value(*schema.namespace_) : Value();
}

}  // namespace

void with_loc(Object& command, const Schema& schema) {
  command.set("source", source_of(schema));
  command.set("namespace", namespace_of(schema));
}

Value cmd_find(const Schema& schema, Value filter, std::optional<Value> projection) {
  Object cmd = command_head(schema, "find");
  cmd.set("filter", std::move(filter));
  cmd.set("projection", projection_value(std::move(projection)));
  return finish(std::move(cmd), schema);
}

Value cmd_find_one(const Schema& schema, Value filter, std::optional<Value> projection) {
  Object cmd = command_head(schema, "findOne");
  cmd.set("filter", std::move(filter));
  cmd.set("projection", projection_value(std::move(projection)));
  return finish(std::move(cmd), schema);
}

Value cmd_aggregate(const Schema& schema, Array pipeline) {
  // Every planned read with a relation is one: its members are appended in
  // key order instead of inserted one by one.
  Object cmd;
  // The five calls below must stay in this alphabetical key order for push_back_sorted; the
  // members are the same as the other builders' head and location members, plus "pipeline".
  cmd.reserve(5);
  cmd.push_back_sorted("collection", schema.collection);
  cmd.push_back_sorted("kind", "aggregate");
  cmd.push_back_sorted("namespace", namespace_of(schema));
  cmd.push_back_sorted("pipeline", std::move(pipeline));
  cmd.push_back_sorted("source", source_of(schema));
  return Value(std::move(cmd));
}

Value cmd_count_documents(const Schema& schema, Value filter) {
  Object cmd = command_head(schema, "countDocuments");
  cmd.set("filter", std::move(filter));
  return finish(std::move(cmd), schema);
}

Value cmd_insert_one(const Schema& schema, Value doc) {
  Object cmd = command_head(schema, "insertOne");
  cmd.set("doc", std::move(doc));
  return finish(std::move(cmd), schema);
}

Value cmd_insert_many(const Schema& schema, Array docs) {
  Object cmd = command_head(schema, "insertMany");
  // The documents are wrapped as one array value; insertOne instead stores its single document
  // under "doc".
  cmd.set("docs", Value(std::move(docs)));
  return finish(std::move(cmd), schema);
}

Value cmd_update_many(const Schema& schema, Value filter, Value update) {
  Object cmd = command_head(schema, "updateMany");
  cmd.set("filter", std::move(filter));
  cmd.set("update", std::move(update));
  return finish(std::move(cmd), schema);
}

// This command fills all seven slots reserved by command_head.
Value cmd_find_one_and_update(const Schema& schema, Value filter, Value update, Value options) {
  Object cmd = command_head(schema, "findOneAndUpdate");
  cmd.set("filter", std::move(filter));
  cmd.set("update", std::move(update));
  cmd.set("options", std::move(options));
  return finish(std::move(cmd), schema);
}

Value cmd_delete_many(const Schema& schema, Value filter) {
  Object cmd = command_head(schema, "deleteMany");
  cmd.set("filter", std::move(filter));
  return finish(std::move(cmd), schema);
}

}  // namespace quorvel
