/*
 * Shared checks and helpers for the write planners. writable_target runs the context gate, the
 * schema lookup, the condition validators and the read rules on the condition before any write is
 * planned. check_write_perm decides single updates and removes, possibly in two passes: with an
 * unprobed Probe it can answer NeedsProbe, the host runs probe_command, and a second call with
 * Probe::of's result decides on that document. A grant's owner is then folded into the condition
 * by narrow_to_owner. The rest are payload helpers: blank-condition detection, null-member
 * removal, raw-operator detection and truthiness with blank strings false.
 */
#include "command/write/checks.h"

#include <algorithm>

#include "command/cmd.h"
#include "pipeline/read_rules.h"
#include "types.h"

namespace quorvel {

Result<SchemaPtr> writable_target(const Registry& registry, std::string_view model, const Context* ctx,
                                  const Value& condition, bool narrowed_to_owner) {
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  Result<SchemaPtr> schema = registry.get(model);
  // A failed lookup is passed on unchanged, with the registry's own error.
  if (!schema) return schema;
  if (Status s = validate_condition(condition); !s) return s.err();
  if (Status s = validate_condition_shape(**schema, condition); !s) return s.err();
  // A write's condition discloses as a read's does: the matched count of a
  // $regex on a hidden field, narrowed step by step, recovers its value.
  bool own_only = narrowed_to_owner && can_write_schema(**schema, ctx) && upsert_owner(**schema, ctx);
  if (Status s = check_condition_readable(**schema, ctx, condition, own_only); !s) return s.err();
  return schema;
}

Probe Probe::of(std::optional<bool> found, std::optional<Value> doc) {
  // An absent `found` means no probe ran, so the default NotProbed is kept.
  if (!found) return {};
  // found=false and found=true without a document both become NotFound with a null doc; for
  // example, of(true, nullopt) is NotFound.
  if (!*found || !doc) return {State::NotFound, Value()};
  return {State::Found, std::move(*doc)};
}

namespace {

bool contains(const std::optional<RuleList>& rules, std::string_view name) {
  // A missing rule list counts as not holding the name.
  return rules && std::find(rules->begin(), rules->end(), name) != rules->end();
}

WriteGrant grant(WriteGrant::Kind kind) { return {kind, std::nullopt}; }

}  // namespace

WriteGrant check_write_perm(const Schema& schema, const Context* ctx, const Value& condition, const Probe& probe) {
  using K = WriteGrant::Kind;
  // A null context is allowed without evaluating any rule.
  if (!ctx) return grant(K::Allowed);
  if (ctx->has_role("guest")) return grant(K::Refused);
  // Only a context that may write every document skips the probe: the
  // "creator" rule alone must be decided on the target document.
  if (can_write_schema_outright(schema, ctx)) return grant(K::Allowed);
  // Without the creator rule, or with a falsy condition, no single owned document can stand behind
  // the write, so it is refused before any probe.
  if (!contains(schema.write, kCreatorRule) || !is_truthy(condition)) return grant(K::Refused);
  switch (probe.state) {
    // The host must run probe_command and call again with the result.
    case Probe::State::NotProbed: return grant(K::NeedsProbe);
    case Probe::State::NotFound: return grant(K::Refused);
    case Probe::State::Found: break;
  }
  // The write rules are evaluated with the probed document as the owner source, so a document
  // owned by someone else is refused.
  if (!evaluate(ctx, schema.write, OwnerCheck::of_document(probe.doc))) return grant(K::Refused);
  // The probe saw one document; the write itself must not reach another
  // user's documents that the same condition matches.
  return {K::Allowed, ctx->user_id};
}

Value probe_command(const Schema& schema, Value condition) {
  // Only "_id" and the owner field are projected, which is all that the owner check reads.
  return cmd_find_one(schema, std::move(condition),
                      Value(Object{{"_id", Value(1)}, {std::string(kOwnerField), Value(1)}}));
}

Value narrow_to_owner(Value condition, const std::optional<std::string>& owner) {
  // With no owner the condition is returned untouched; otherwise and_owner_condition adds the
  // owner match.
  if (!owner) return condition;
  return and_owner_condition(std::move(condition), *owner);
}

std::optional<std::string> upsert_owner(const Schema& schema, const Context* ctx) {
  // A null context or an outright writer needs no narrowing.
  if (!ctx || can_write_schema_outright(schema, ctx)) return std::nullopt;
  // Callers have checked can_write_schema, so the creator rule granted it,
  // which takes a non-empty user id.
  return ctx->user_id;
}

namespace {

bool is_empty_array(const Value& v) { return v.is_array() && v.as_array().empty(); }

bool all_blank(const Value& branches) {
  const Array* a = branches.if_array();
  return a && std::all_of(a->begin(), a->end(), [](const Value& b) { return is_blank_condition(b); });
}

bool any_blank(const Value& branches) {
  const Array* a = branches.if_array();
  return a && std::any_of(a->begin(), a->end(), [](const Value& b) { return is_blank_condition(b); });
}

// A member that leaves the documents it is tested on unrestricted.
bool restricts_nothing(std::string_view key, const Value& value) {
  // An empty array as a member's value, such as {"tags": []}, is treated as selecting everything.
  if (is_empty_array(value)) return true;
  // "$and" is blank only when every branch is blank; "$or" is blank when any branch is, since that
  // branch alone matches every document, e.g. {"$or": [{}, {"a": 1}]}. A non-array operand is not
  // blank.
  if (key == "$and") return all_blank(value);
  if (key == "$or") return any_blank(value);
  return key == "$comment";
}

}  // namespace

bool is_blank_condition(const Value& condition) {
  // An empty object also passes, because all_of over no members is true; scalars other than null
  // are not blank.
  if (condition.is_null() || is_empty_array(condition)) return true;
  const Object* o = condition.if_object();
  if (!o) return false;
  return std::all_of(o->begin(), o->end(), [](const auto& m) { return restricts_nothing(m.first, m.second); });
}

Value remove_undefined(Value value) {
  Object* o = value.if_object();
  if (!o) return value;
  Object kept;
  kept.reserve(o->size());
  // Only top-level members are checked, and push_back_sorted keeps the rebuilt object ordered.
  for (auto& [key, member] : *o)
    if (!member.is_null()) kept.push_back_sorted(std::move(key), std::move(member));
  return Value(std::move(kept));
}

bool has_raw_operators(const Value& data) {
  const Object* o = data.if_object();
  return o && std::any_of(o->begin(), o->end(), [](const auto& m) { return m.first.starts_with('$'); });
}

Object object_of(Value value) {
  // Any non-object yields the empty object, so callers can always treat the result as members.
  if (Object* o = value.if_object()) return std::move(*o);
  return {};
}

namespace {

// Covers space plus '\t' through '\r': tab, newline, vertical tab, form feed and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool has_trim_str(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return value.as_bool();
    case Kind::UInt:
    case Kind::Int:
    // Numbers compare as doubles, so 0, 0u and -0.0 are all false.
    case Kind::Double: return value.to_double() != 0.0;
    case Kind::String: {
      const std::string& s = value.as_string();
      // all_of over an empty string is true, so "" is false, as is "  \n".
      return !std::all_of(s.begin(), s.end(), is_ascii_space);
    }
    case Kind::Array:
    case Kind::Object: return true;
  }
  // Reached only for a kind outside the cases above.
  return false;
}

bool has_creator_permission(const Schema& schema) {
  return contains(schema.read, kCreatorRule) || contains(schema.write, kCreatorRule);
}

Value writable_payload(const Schema& schema, const Context* ctx, Value data) {
  // Without a context the data passes through unfiltered.
  return ctx ? filter_writable_data(schema, ctx, std::move(data)) : data;
}

}  // namespace quorvel
