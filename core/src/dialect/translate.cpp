/*
 * Turns one command value into SQL statements by dispatching on its "kind" through a fixed table
 * of translators. Before the translator runs, the command's schema and qualified table are
 * resolved, and the translator appends statements, warnings and refusals to a shared Translation;
 * translate renders that result as a value. Helpers below decide from a field's declared type
 * whether a schema path maps to a scalar column and whether it is boolean.
 */
#include "dialect/translate.h"

#include <array>
#include <utility>

#include "dialect/ir.h"
#include "dialect/select/aggregate.h"
#include "dialect/select/find.h"
#include "dialect/write/write.h"
#include "schema/registry.h"

namespace quorvel {

namespace {

// A missing or non-string member gives the fallback.
std::string_view string_member(const Value& v, std::string_view name, std::string_view fallback) {
  const Value* m = v.get(name);
  return m && m->is_string() ? std::string_view(m->as_string()) : fallback;
}

// Folds only ASCII A-Z, so any other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The schema the command addresses. A command's own namespace re-targets the
// tables (route overrides), without copying the schema.
struct Resolved {
  SchemaPtr schema;
  Target target;
};

// "source" defaults to "default" and "collection" to empty; "namespace" counts only when it is a
// string.
Result<Resolved> resolve_schema(Backend backend, const Value& command, const Registry& registry) {
  std::string_view collection = string_member(command, "collection", "");
  std::string_view source = string_member(command, "source", "default");
  const Value* ns = command.get("namespace");
  std::optional<std::string_view> namespace_;
  if (ns && ns->is_string()) namespace_ = ns->as_string();
  Result<SchemaPtr> schema = registry.get_for_command(source, namespace_, collection);
  if (!schema) return schema.err();
  const Schema& s = **schema;
  // A command namespace overrides the schema's only in the table name; the schema itself is shared
  // unchanged.
  std::optional<std::string> table_ns = namespace_ ? std::optional<std::string>(*namespace_) : s.namespace_;
  Result<std::string> table = backend.qualified_table(table_ns, s.collection);
  if (!table) return table.err();
  // The Target binds a reference to the schema behind `held`; moving the pointer into Resolved
  // leaves that schema in place, so the reference stays valid while Resolved holds it.
  SchemaPtr held = std::move(schema).value();
  const Schema& ref = *held;
  return Resolved{std::move(held), Target{ref, std::move(table).value()}};
}

const Value& filter_of(const Value& command) {
  // A command without "filter" is translated with an empty filter object.
  static const Value kEmptyFilter{Object{}};
  const Value* filter = command.get("filter");
  return filter ? *filter : kEmptyFilter;
}

// A failed statement is returned as the error and nothing is appended to `out`.
Status add_stmt(Result<SqlStmt>&& stmt, Translation& out) {
  if (!stmt) return stmt.err();
  out.stmts.push_back(std::move(stmt).value());
  return ok();
}

// "find" and "findOne" give the same statement.
Status find(const KindCall& call, Translation& out) {
  return add_stmt(translate_find(call.backend, call.target, filter_of(call.command), call.command.get("projection"),
                                 out.warnings),
                  out);
}

Status count(const KindCall& call, Translation& out) {
  return add_stmt(translate_count(call.backend, call.target, filter_of(call.command), out.warnings), out);
}

Status aggregate(const KindCall& call, Translation& out) {
  static const Array kNoStages;
  const Value* pipeline = call.command.get("pipeline");
  // A missing or non-array pipeline is translated as no stages.
  const Array& stages = pipeline && pipeline->is_array() ? pipeline->as_array() : kNoStages;
  return add_stmt(
      translate_aggregate(call.backend, call.target, stages, call.registry, out.warnings, out.unsupported), out);
}

struct KindEntry {
  std::string_view kind;
  KindTranslator translate;
};

// Kinds are matched exactly and case-sensitively by a linear scan of this table.
constexpr std::array<KindEntry, 9> kKinds = {{
    // Reads.
    {"find", find},
    {"findOne", find},
    {"aggregate", aggregate},
    {"countDocuments", count},
    // Writes.
    {"insertOne", translate_write},
    {"insertMany", translate_write},
    {"updateMany", translate_write},
    {"deleteMany", translate_write},
    {"findOneAndUpdate", translate_write},
}};

const KindEntry* entry_of(std::string_view kind) {
  for (const KindEntry& e : kKinds)
    if (e.kind == kind) return &e;
  return nullptr;
}

}  // namespace

// The kind is checked before any schema lookup, so an unknown kind fails without consulting the
// registry.
Result<Translation> translate_statements(Backend backend, const Value& command, const Registry& registry) {
  std::string_view kind = string_member(command, "kind", "");
  const KindEntry* entry = entry_of(kind);
  if (!entry) return Err("translate: 未支持的命令 kind = " + std::string(kind));
  Result<Resolved> resolved = resolve_schema(backend, command, registry);
  if (!resolved) return resolved.err();
  Translation out;
  KindCall call{backend, kind, command, resolved->target, registry};
  // On a translator error the partly filled Translation and its warnings are dropped.
  if (Status s = entry->translate(call, out); !s) return s.err();
  return out;
}

Result<Value> translate(Backend backend, const Value& command, const Registry& registry) {
  Result<Translation> out = translate_statements(backend, command, registry);
  if (!out) return std::move(out).error();
  return std::move(out).value().to_value(backend);
}

namespace {

// "boolean" and "bool" match in any ASCII case, while the container types below match only in
// lowercase.
bool is_bool_type(const FieldDef* def) {
  return def && (ascii_iequals(def->type, "boolean") || ascii_iequals(def->type, "bool"));
}

bool is_container_type(const FieldDef* def) { return def && (def->type == "array" || def->type == "object"); }

}  // namespace

bool field_is_bool(const Schema& schema, std::string_view field) { return is_bool_type(schema.field(field)); }

// An undeclared field (null definition) counts as having a scalar column.
bool has_scalar_column(const FieldDef* root_def) { return !is_container_type(root_def); }

bool has_scalar_column(const Schema& schema, std::string_view path) {
  // Only the root segment's declaration decides: "tags.0" has no scalar column when "tags" is
  // declared array.
  return has_scalar_column(schema.field(path.substr(0, path.find('.'))));
}

std::optional<std::string> scalar_column(const Schema& schema, std::string_view path) {
  if (!has_scalar_column(schema, path)) return std::nullopt;
  // The column name is the path itself, dotted paths included.
  return std::string(path);
}

MemberColumn member_column(const Schema& schema, std::string_view member) {
  size_t dot = member.find('.');
  // For a dotted member, scalar-ness comes from the root field, but the boolean test looks up the
  // full dotted path.
  if (dot != std::string_view::npos) return {has_scalar_column(schema, member), field_is_bool(schema, member)};
  const FieldDef* def = schema.field(member);
  return {!is_container_type(def), is_bool_type(def)};
}

}  // namespace quorvel
