// The permission engine: pure decisions over one call's context and one
// schema, and the refusal texts callers return for a denial. Nothing here
// fails. Without a context everything is allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "reserved.h"
#include "schema/definition.h"

namespace quorvel {

inline constexpr std::string_view kCreatorRule = "creator";

// Refusals of a denied read, write, remove or batch write.
inline constexpr std::string_view kReadDenied = "ERR_PERMISSION:无访问权限";
inline constexpr std::string_view kWriteRefused = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kRemoveRefused = "ERR_PERMISSION:无删除权限";
inline constexpr std::string_view kBatchWriteRefused = "ERR_PERMISSION:无批量写入权限";

struct Context {
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> role;
  bool internal = false;

  // Only the roles list can make an administrator; a single role cannot.
  bool is_admin() const;
  bool has_role(std::string_view name) const;
};

// The context a host document describes; none for anything but an object.
std::optional<Context> context_from_value(const Value& v);

// How a "creator" rule is decided: assumed to hold for a context with a user
// id (the caller enforces ownership otherwise), or by the owner field of one
// document.
struct OwnerCheck {
  const Value* document = nullptr;

  static OwnerCheck assume_owner() { return {}; }
  static OwnerCheck of_document(const Value& doc) { return {&doc}; }
  // The rule never holds: what a context may do without owning the document.
  static OwnerCheck no_owner();
};

// Names of a schema's fields, relations or computes. The names view the
// schema, so a set must not outlive it. Absent means nothing is restricted.
using NameSet = std::unordered_set<std::string_view>;

bool evaluate(const Context* ctx, const std::optional<RuleList>& rules, OwnerCheck owner);

bool can_read_schema(const Schema& schema, const Context* ctx);
bool can_write_schema(const Schema& schema, const Context* ctx);
// Whether the context may write any document of the schema, not only its own
// (no context, internal, administrator, a matching role, no write list).
// Writes to existing documents that only the "creator" rule allows must be
// narrowed to the caller's documents.
bool can_write_schema_outright(const Schema& schema, const Context* ctx);

std::optional<NameSet> get_readable_fields(const Schema& schema, const Context* ctx);
std::optional<NameSet> get_writable_fields(const Schema& schema, const Context* ctx);
std::optional<NameSet> get_readable_relations(const Schema& schema, const Context* ctx);
std::optional<NameSet> get_readable_computes(const Schema& schema, const Context* ctx);

// By the path's root; undeclared fields are not restricted.
bool is_field_readable(const Schema& schema, const Context* ctx, std::string_view path);
bool is_relation_readable(const Schema& schema, const Context* ctx, std::string_view name);
// Whether a condition, sort or grouping may test the field (by the path's
// root): it must be readable on every document the read reaches, so a field
// that only a document's owner may read qualifies only where the read is
// narrowed to the caller's own documents. Otherwise repeated filters would
// recover the values that trimming hides.
bool is_field_filterable(const Schema& schema, const Context* ctx, std::string_view path);
// The same for a relation predicate: the relation's rule holds per document
// of `schema`.
bool is_relation_filterable(const Schema& schema, const Context* ctx, std::string_view name);

// Whether a read must be narrowed to the caller's own documents.
bool should_inject_owner_condition(const Schema& schema, const Context* ctx);
// Adds {"createdBy": userId} to the condition where required. Null stands for
// no condition, and a falsy condition is replaced by the owner condition.
Value merge_owner_condition(const Schema& schema, const Context* ctx, Value condition);
// The owner condition alone (without any other condition) that a read of
// `target` must add for the context, if any.
std::optional<Value> owner_condition(const Schema& target, const Context* ctx);

// {"$and": [condition, {"createdBy": userId}]}: the condition narrowed to the
// documents the user owns.
Value and_owner_condition(Value condition, std::string_view user_id);
// Keeps "_id" and the members whose root field the context may write.
Value filter_writable_data(const Schema& schema, const Context* ctx, Value data);
// The same over writable names computed once (get_writable_fields).
Value keep_writable_members(Value data, const NameSet& writable);
// Whether a field path's root is among the writable names.
bool is_writable_path(const NameSet& writable, std::string_view path);

}  // namespace quorvel
