/*
 * Turns one nested payload into ordered write steps. plan_mutation runs the context gate and hands
 * the payload to a MutationPlanner, whose plan_node splits members into scalar fields and
 * relations, adds the node's own step (an insert or a keyed upsert), then recurses into each
 * relation. A child's foreign field carries the parent step's placeholder from
 * step_id_placeholder, which the host fills in. Relations the context may not read are skipped and
 * reported under "degraded" rather than failing the plan. Steps and degraded notes accumulate in
 * the planner and are read out once by to_value.
 */
#include "command/write/mutation.h"

#include <utility>
#include <vector>

#include "command/cmd.h"
#include "command/write/checks.h"
#include "command/write/insert.h"
#include "command/write/upsert.h"
#include "json/write.h"
#include "reserved.h"
#include "types.h"

namespace quorvel {

namespace {

constexpr std::string_view kDataNotObject = "mutation 数据必须是对象";

std::string unsupported_rel_type(std::string_view relation, std::string_view type) {
  return "关系 " + quoted(relation) + " 的 rel_type " + quoted(type) + " 不被支持（仅支持 one / many；D2：绝不静默跳过）";
}

// A child is linked by writing its parent's "_id" into the child; a relation
// joined on another parent field cannot be written that way.
std::string unsupported_local_field(std::string_view relation, std::string_view local_field) {
  return "关系 " + quoted(relation) + " 的 localField " + quoted(local_field) + " 不是 _id：mutation 只能把父文档的 _id 写入子文档的外键，拒绝写出错误的关联";
}

// The entry added to "degraded" for a relation dropped by relation_denied.
Value relation_skipped(std::string_view model, std::string_view relation) {
  return Value(Object{
      {"code", Value("relationSkipped")},
      {"hint", Value("授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限")},
      {"layer", Value("mutation")},
      {"message", Value("模型 " + std::string(model) + " 的关系 " + quoted(relation) + " 不可读（read 权限不通过），其写入数据已跳过")},
  });
}

// Only strings count: "  " is blank, while 0 or null are not.
bool is_blank_string(const Value& v) { return v.is_string() && !has_trim_str(v); }

// The child's link to its parent: set after permission filtering, because the
// planner writes it, not the caller.
struct Link {
  std::string_view field;
  // Null for the root node (Link{}), which makes apply a no-op.
  const std::string* placeholder = nullptr;

  void apply(Object& data) const {
    if (placeholder) data.set(std::string(field), Value(*placeholder));
  }
};

// Holds one plan's state: the id cursor is consumed across all nodes in depth-first order, and
// steps are appended so each parent precedes its children.
class MutationPlanner {
 public:
  MutationPlanner(const Registry& registry, const Context* ctx, int64_t now, IdCursor ids)
      : registry_(registry), ctx_(ctx), now_(now), ids_(std::move(ids)) {}

  Status plan_node(std::string_view model, Value data, Link link);
  Value to_value() &&;

 private:
  using RelationEntry = std::pair<const std::string*, Value>;

  Result<SchemaPtr> writable_schema(std::string_view model) const;
  bool relation_denied(const RelationDef& relation) const;
  Result<std::string> id_for(const Schema& schema, const Object& data);
  Result<Value> node_command(const Schema& schema, Object data, Link link);
  Status plan_relation(std::string_view relation_name, const RelationDef& relation, Value value,
                       const std::string& placeholder);
  Status plan_to_one(std::string_view foreign_field, const Schema& target, Value value, Link link);
  Value upsert_filter(const Schema& schema, Value condition) const;
  void add_step(std::string_view model, Value command);

  const Registry& registry_;
  const Context* ctx_;
  int64_t now_;
  IdCursor ids_;
  // A step's index is what its placeholder is derived from, so steps are only ever appended.
  Array steps_;
  Array degraded_;
};

Result<SchemaPtr> MutationPlanner::writable_schema(std::string_view model) const {
  Result<SchemaPtr> schema = registry_.get(model);
  if (!schema) return schema;
  // can_write_schema, so creator-rule writers pass here; their upserts are narrowed in
  // upsert_filter.
  if (!can_write_schema(**schema, ctx_)) return Err(std::string(kWriteRefused));
  return schema;
}

bool MutationPlanner::relation_denied(const RelationDef& relation) const {
  // No context or no read rule means the relation is written; the rule is evaluated as though the
  // context owned the document.
  return ctx_ && relation.read && !evaluate(ctx_, relation.read, OwnerCheck::assume_owner());
}

// The host's next id for a document that has none of its own; "" otherwise.
Result<std::string> MutationPlanner::id_for(const Schema& schema, const Object& data) {
  const Value* id = data.find("_id");
  // A truthy own "_id" or a schema without idPrefix draws nothing from the cursor.
  if ((id && is_truthy(*id)) || schema.id_prefix.empty()) return std::string();
  return ids_.next();
}

// Upserts have no probe: an owner-only writer's upsert reaches only its own
// documents, and inserts instead of taking over another user's.
Value MutationPlanner::upsert_filter(const Schema& schema, Value condition) const {
  return narrow_to_owner(std::move(condition), upsert_owner(schema, ctx_));
}

Result<Value> MutationPlanner::node_command(const Schema& schema, Object data, Link link) {
  // The id is drawn before choosing insert or upsert, so cursor use does not depend on which
  // branch is taken.
  Result<std::string> id = id_for(schema, data);
  if (!id) return id.err();
  // The linked copy feeds the key conditions, so the foreign field can match a unique index;
  // `data` stays unlinked for build_insert_doc's permission filtering.
  Object linked = data;
  link.apply(linked);
  Array conditions = build_upsert_conditions(schema, Value(linked));
  if (conditions.empty()) {
    Result<Value> doc = build_insert_doc(schema, ctx_, Value(std::move(data)), now_, *id);
    if (!doc) return doc;
    // Applied after build_insert_doc so permission filtering cannot drop the planner's link.
    link.apply(doc->as_object());
    return cmd_insert_one(schema, std::move(doc).value());
  }
  UpsertSplit split = split_upsert(schema, Value(std::move(linked)), UpsertId{*id, true}, now_, true, nullptr);
  // An existing document is matched by any of its unique keys through "$or", narrowed to the
  // caller's own documents when needed.
  Value filter = upsert_filter(schema, Value(Object{{"$or", Value(std::move(conditions))}}));
  return cmd_find_one_and_update(schema, std::move(filter), upsert_update_doc(std::move(split)), upsert_options(true));
}

void MutationPlanner::add_step(std::string_view model, Value command) {
  steps_.push_back(Value(Object{{"command", std::move(command)}, {"model", Value(model)}}));
}

Status MutationPlanner::plan_node(std::string_view model, Value data, Link link) {
  Result<SchemaPtr> found = writable_schema(model);
  if (!found) return found.err();
  const Schema& schema = **found;
  Object* members = data.if_object();
  if (!members) return Err(std::string(kDataNotObject));

  Object scalars;
  std::vector<RelationEntry> relations;
  // Members are moved out of `data`; the payload is not read again.
  for (auto& [key, value] : *members) {
    const auto rel = schema.relations.find(key);
    if (rel == schema.relations.end()) {
      scalars.push_back_sorted(std::move(key), std::move(value));
    } else if (relation_denied(rel->second)) {
      degraded_.push_back(relation_skipped(model, key));
    } else {
      // The key pointer refers to the schema's relation map, not to the moved-from payload.
      relations.emplace_back(&rel->first, std::move(value));
    }
  }
  // Only scalar members go through writable_payload; relation members are planned separately.
  Object fields = object_of(writable_payload(schema, ctx_, Value(std::move(scalars))));

  // Taken before add_step, so it names this node's step: with two steps already planned, it stands
  // for step 2.
  const std::string placeholder = step_id_placeholder(steps_.size());
  Result<Value> command = node_command(schema, std::move(fields), link);
  if (!command) return command.err();
  add_step(model, std::move(command).value());

  for (auto& [name, value] : relations) {
    // A null relation value writes nothing.
    if (value.is_null()) continue;
    // The name came from schema.relations, so the lookup finds it.
    if (Status s = plan_relation(*name, *schema.relation(*name), std::move(value), placeholder); !s) return s;
  }
  return ok();
}

Status MutationPlanner::plan_relation(std::string_view relation_name, const RelationDef& relation, Value value,
                                      const std::string& placeholder) {
  Result<SchemaPtr> target = registry_.get(relation.model);
  if (!target) return target.err();
  // Any type other than "one" or "many" is refused rather than skipped.
  if (relation.type != "many" && relation.type != "one")
    return Err(unsupported_rel_type(relation_name, relation.type));
  if (relation.local_field != "_id") return Err(unsupported_local_field(relation_name, relation.local_field));
  const Link link{relation.foreign_field, &placeholder};
  // A to-one relation becomes a single upsert and is not recursed into.
  if (relation.type == "one") return plan_to_one(relation.foreign_field, **target, std::move(value), link);

  Array elements;
  // A single non-array value is treated as a one-element list.
  if (Array* a = value.if_array()) elements = std::move(*a);
  else elements.push_back(std::move(value));
  for (Value& element : elements) {
    if (element.is_null()) continue;
    // Each element is planned as a full node; a non-object element becomes the empty object.
    if (Status s = plan_node(relation.model, Value(object_of(std::move(element))), link); !s) return s;
  }
  return ok();
}

// A to-one child is one upsert keyed by its link; relations inside its data
// are not expanded.
Status MutationPlanner::plan_to_one(std::string_view foreign_field, const Schema& target, Value value, Link link) {
  if (!can_write_schema(target, ctx_)) return Err(std::string(kWriteRefused));
  Object child = object_of(writable_payload(target, ctx_, Value(object_of(std::move(value)))));
  // The link is applied after filtering so the foreign field survives it.
  link.apply(child);
  Result<std::string> id = id_for(target, child);
  if (!id) return id.err();
  // Keyed only by the foreign field holding the parent's placeholder, so the parent's existing
  // child is updated instead of a second being added.
  Value filter = upsert_filter(target, Value(Object{{std::string(foreign_field), Value(*link.placeholder)}}));
  UpsertSplit split = split_upsert(target, Value(std::move(child)), UpsertId{*id, true}, now_, false, nullptr);
  add_step(target.name, cmd_find_one_and_update(target, std::move(filter), upsert_update_doc(std::move(split)),
                                                upsert_options(true)));
  return ok();
}

Value MutationPlanner::to_value() && {
  // Moves the accumulated arrays out; the planner is spent afterwards.
  return Value(Object{{"degraded", Value(std::move(degraded_))}, {"steps", Value(std::move(steps_))}});
}

}  // namespace

Array build_upsert_conditions(const Schema& schema, const Value& data) {
  Array out;
  // has_trim_str skips ids like "", "  " or 0.
  if (const Value* id = data.get("_id"); id && has_trim_str(*id)) out.push_back(Value(Object{{"_id", *id}}));
  for (const Value& index : schema.indexes) {
    const Value* unique = index.get("options") ? index.get("options")->get("unique") : nullptr;
    const Object* keys = index.get("keys") ? index.get("keys")->if_object() : nullptr;
    // Indexes that are not unique, or have no keys, give no condition.
    if (!unique || !is_truthy(*unique) || !keys || keys->empty()) continue;
    Object condition;
    for (const auto& [field, _] : *keys) {
      const Value* v = data.get(field);
      // The first missing, null or blank key field stops the loop, and the size check below then
      // drops the partial condition.
      if (!v || v->is_null() || is_blank_string(*v)) break;
      condition.push_back_sorted(field, *v);
    }
    // For a unique index on {email, org} with only email given, the condition has 1 of 2 keys and
    // is dropped.
    if (condition.size() == keys->size()) out.push_back(Value(std::move(condition)));
  }
  return out;
}

Result<Value> plan_mutation(std::string_view model, Value data, int64_t now, IdCursor new_ids,
                            const Registry& registry, const Context* ctx) {
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  MutationPlanner planner(registry, ctx, now, std::move(new_ids));
  // The root node has no parent, so its Link carries no placeholder.
  if (Status s = planner.plan_node(model, std::move(data), Link{}); !s) return s.err();
  return std::move(planner).to_value();
}

}  // namespace quorvel
