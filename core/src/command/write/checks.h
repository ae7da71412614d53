// What every write planner shares: the context gate, the owner-probe
// decision and the small payload helpers (permission refusals live with the
// permission engine).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command/query.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {


inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kUpdatedAt = "updatedAt";

// The schema, after the gate, the condition validators and the read rules
// on the condition, in that order. `narrowed_to_owner`: the write adds the
// owner condition (upsert_owner) wherever the context writes only its own
// documents, so the condition is read as on those alone.
Result<SchemaPtr> writable_target(const Registry& registry, std::string_view model, const Context* ctx,
                                  const Value& condition, bool narrowed_to_owner = false);

// What the host learned from running a probe command.
struct Probe {
  enum class State { NotProbed, NotFound, Found };
  State state = State::NotProbed;
  Value doc;  // the probed document when Found

  static Probe of(std::optional<bool> found, std::optional<Value> doc);
};

// How a write to existing documents may go ahead.
struct WriteGrant {
  enum class Kind { Allowed, Refused, NeedsProbe };
  Kind kind = Kind::Refused;
  // Allowed only as the owner of the probed document: the write must be
  // narrowed to the caller's documents (this user id).
  std::optional<std::string> owner;
};

// The owner-probe decision of single updates and removes.
WriteGrant check_write_perm(const Schema& schema, const Context* ctx, const Value& condition, const Probe& probe);
// The "findOne" that tells the host whose document the condition names.
Value probe_command(const Schema& schema, Value condition);
// The condition narrowed to `owner`'s documents when the grant requires it.
Value narrow_to_owner(Value condition, const std::optional<std::string>& owner);
// The owner to narrow an upsert to: set when the context may write the schema
// only through the "creator" rule (upserts have no probe).
std::optional<std::string> upsert_owner(const Schema& schema, const Context* ctx);

// A condition that selects every document, however it is spelled: null, an
// empty object or array, an object of empty arrays, a "$and" of such
// conditions, an "$or" with one such branch, members that only comment.
bool is_blank_condition(const Value& condition);

// An object loses its top-level null members; other values are returned as is.
Value remove_undefined(Value value);
// An object payload with at least one "$" key is a raw update document.
bool has_raw_operators(const Value& data);
// The value's members when it is an object, else the empty object.
Object object_of(Value value);
// Truth with blank strings false: null false, a bool itself, a number unless
// it equals 0, a string with a non-white-space character, arrays and objects.
bool has_trim_str(const Value& value);
// The schema's read or write list holds the "creator" rule.
bool has_creator_permission(const Schema& schema);
// The payload filtered to what the context may write; a copy without one.
Value writable_payload(const Schema& schema, const Context* ctx, Value data);

}  // namespace quorvel
