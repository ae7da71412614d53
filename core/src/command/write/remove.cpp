/*
 * Plans removes behind the owner probe. plan_remove validates the target, refuses blank conditions
 * and runs check_write_perm, answering {"needsProbe"} until the host supplies a probe. Once
 * allowed it returns the delete over the narrowed condition, plus a find over that same condition
 * when an archive schema named by archive_name exists. plan_archive_docs turns documents into an
 * insert into that archive.
 */
#include "command/write/remove.h"

#include "command/cmd.h"

namespace quorvel {

namespace {

Value archive_member(const Registry& registry, std::string_view model) {
  const Schema* archive = registry.find(archive_name(model));
  // Null when no archive schema exists, which also leaves findCommand null.
  return archive ? Value(archive->collection) : Value();
}

}  // namespace

std::string archive_name(std::string_view model) { return std::string(model) + "Deleted"; }

Result<Value> plan_remove(std::string_view model, Value condition, const Probe& probe, const Registry& registry,
                          const Context* ctx) {
  Result<SchemaPtr> found = writable_target(registry, model, ctx, condition);
  if (!found) return found.err();
  const Schema& schema = **found;
  // Checked after validation but before permissions, so even an outright writer cannot remove
  // every document.
  if (is_blank_condition(condition)) return Err(std::string(kBatchWriteRefused));
  const WriteGrant grant = check_write_perm(schema, ctx, condition, probe);
  if (grant.kind == WriteGrant::Kind::Refused) return Err(std::string(kRemoveRefused));
  if (grant.kind == WriteGrant::Kind::NeedsProbe)
    return Value(Object{{"needsProbe", probe_command(schema, std::move(condition))}});

  // The find and the delete share this narrowed condition, so the archive read covers the
  // documents the delete removes.
  Value target = narrow_to_owner(std::move(condition), grant.owner);
  Value archive = archive_member(registry, model);
  Value find = archive.is_null() ? Value() : cmd_find(schema, target, std::nullopt);
  return Value(Object{{"archiveCollection", std::move(archive)},
                      {"deleteCommand", cmd_delete_many(schema, std::move(target))},
                      {"findCommand", std::move(find)}});
}

Result<Value> plan_archive_docs(std::string_view model, Array docs, int64_t now, const Registry& registry) {
  // Fails when the model has no archive schema.
  Result<SchemaPtr> archive = registry.get(archive_name(model));
  if (!archive) return archive.err();
  for (Value& doc : docs) {
    Object kept = object_of(std::move(doc));
    // deletedAt overwrites any value already present; a non-object document becomes just
    // {"deletedAt": now}.
    kept.set("deletedAt", Value(now));
    doc = Value(std::move(kept));
  }
  Value command = cmd_insert_many(**archive, std::move(docs));
  command.as_object().set("upsertById", Value(true));
  return Value(Object{{"command", std::move(command)}});
}

}  // namespace quorvel
