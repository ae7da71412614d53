#include "pipeline/projection.h"

#include "permission.h"
#include "pipeline/paths.h"

#include <algorithm>

namespace quorvel {

namespace {

// The key a dependency contributes: "author{name}" needs the member author.
std::string_view dependency_key(std::string_view dep) {
  size_t brace = dep.find('{');
  if (brace == std::string_view::npos) return dep;
  std::string_view key = dep.substr(0, brace);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t first = key.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return key.substr(first, key.find_last_not_of(kSpace) - first + 1);
}

bool has_creator_rule(const std::optional<RuleList>& rules) {
  return rules && std::find(rules->begin(), rules->end(), kCreatorRule) != rules->end();
}

}  // namespace

void drop_unreadable_paths(PathSet& paths, const Schema& schema, const Context* ctx) {
  std::optional<NameSet> readable = get_readable_fields(schema, ctx);
  if (!readable) return;
  paths.erase_if([&](std::string_view path) {
    // A dotted path reads its root field: "secret.pin" fetches part of "secret".
    std::string_view root = path.substr(0, path.find('.'));
    return path != "_id" && schema.field(root) && !readable->contains(root);
  });
}

bool reads_decided_by_owner(const Schema& schema, const Context* ctx, const std::vector<std::string>& fields,
                            const RelationList& relations) {
  if (!ctx || ctx->internal) return false;
  for (const std::string& f : fields) {
    std::string_view root = std::string_view(f).substr(0, f.find('.'));
    if (const FieldDef* def = schema.field(root); def && has_creator_rule(def->read)) return true;
    if (const ComputeDef* c = find_compute(schema, f)) {
      if (has_creator_rule(c->read)) return true;
      if (const RelationDef* r = agg_relation(schema, *c); r && has_creator_rule(r->read)) return true;
    }
  }
  for (const auto& [name, _] : relations)
    if (const RelationDef* r = schema.relation(name); r && has_creator_rule(r->read)) return true;
  return false;
}

void append_compute_deps(PathSet& out, const Schema& schema, const PathSet& dotted_roots) {
  for (const auto& [_, compute] : schema.computes) {
    if (!compute.fn && !compute.async_fn) continue;
    for (const std::string& dep : compute.depends) {
      // A whole member beside a selected sub-path of it is a path collision;
      // the dotted selection wins, also for "meta{a}"-style dependencies.
      std::string_view key = dependency_key(dep);
      if (!key.empty() && !dotted_roots.contains(key)) out.insert(key);
    }
  }
}

std::optional<Object> build_projection(const Ast& tree, const Schema& schema, const Context* ctx) {
  if (tree.fields.empty()) return std::nullopt;
  // The undotted members of paths are the fields selected whole. Members
  // are views into the tree and the schema, which outlive the projection's
  // building.
  PathSet paths, dotted_roots;
  paths.reserve(tree.fields.size() + tree.relations.size() + 2);
  bool any = false;
  for (const std::string& f : tree.fields) {
    if (find_compute(schema, f)) continue;
    size_t dot = f.find('.');
    if (dot == std::string::npos) {
      if (!schema.field(f)) continue;
      paths.insert(f);
      any = true;
      continue;
    }
    std::string_view root = std::string_view(f).substr(0, dot);
    if (!schema.field(root)) continue;
    dotted_roots.insert(root);
    any = true;
    paths.insert(f);  // dropped below when its root is selected whole too
  }
  if (!any) return std::nullopt;
  PathSet out = std::move(paths);
  out.insert("_id");
  append_compute_deps(out, schema, dotted_roots);
  for (const std::string& f : tree.fields)
    if (const ComputeDef* c = find_compute(schema, f); c && c->agg && !c->fn && !c->async_fn) out.insert(f);
  for (const auto& [name, _] : tree.relations) out.insert(name);
  drop_unreadable_paths(out, schema, ctx);
  if (reads_decided_by_owner(schema, ctx, tree.fields, tree.relations)) out.insert(kOwnerField);
  drop_covered_paths(out);
  Object projection;
  projection.reserve(out.size());
  for (std::string_view key : out) projection.push_back_sorted(key, Value(1));
  return projection;
}

}  // namespace quorvel
