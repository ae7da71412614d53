/*
 * Walks a query tree and moves each relation whose target sits on another datasource into a fetch
 * unit of its own, with a join edge linking it back to its parent level, all gathered in the
 * Cutter's CutResult. Nesting is also cut when the target is on another namespace, unless both
 * schemas are SQL. Each relation's sub-query is walked before that relation is judged, so deeper
 * cuts are created first. After a level's relations are handled, its condition is checked for
 * predicates on cut relations. Sorts and paging that can no longer apply per parent are kept and
 * recorded as notices rather than refused.
 */
#include "federation/cut.h"

#include <algorithm>
#include <array>
#include <utility>

#include "command/page.h"
#include "json/write.h"
#include "pipeline/directive.h"
#include "pipeline/lookup.h"

namespace quorvel::federation {

namespace {

constexpr std::string_view kLayer = "federation";
constexpr std::string_view kChildPagingCode = "crossSourceChildPaging";
constexpr std::string_view kChildPagingHint = "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页";
constexpr std::string_view kSortCode = "crossSourceSort";
constexpr std::string_view kSortHint = "排序改用本源字段，或由 Host 在内存 join 后自行排序";
constexpr std::string_view kSortMessage = "跨源排序无法下推: ";
constexpr std::string_view kRelationHead = "跨源关系 ";
constexpr std::string_view kBadCardinality = " 的 cardinality 非法（须为 one/many，实际 ";
constexpr std::string_view kChildPaging = " 无法按父下推";
constexpr std::string_view kArrayLocal = " 的本地字段是数组字段，内存 join 无法按元素匹配: ";
constexpr std::string_view kCutPredicate = "关系聚合谓词引用了切分到其他数据源的关系 ";
constexpr std::string_view kCutPredicateTail = "，无法在本数据源求值";
// The directives whose presence on a cut sub-query yields a child-paging notice.
constexpr std::array<std::string_view, 3> kPagingArgs = {"sort", "skip", "limit"};

// For schema "order" and relation "items" this yields the fixed head followed by "order.items".
std::string relation_label(const Schema& s, std::string_view relation) {
  std::string out(kRelationHead);
  ((out += s.name) += '.') += relation;
  return out;
}

// Operators whose values are lists of nested conditions, scanned recursively.
bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

bool names_cut(const std::vector<std::string>& cut_names, std::string_view key) {
  return std::find(cut_names.begin(), cut_names.end(), key) != cut_names.end();
}

Status cut_predicate_error(const Schema& schema, std::string_view relation) {
  return Err(std::string(kCutPredicate) + schema.name + "." + std::string(relation) + std::string(kCutPredicateTail));
}

// The predicate positions of the relation-filter grammar: keys of the
// condition, of $and/$or/$nor items, and the one key under $not.
Status scan_predicates(const Value& v, const Schema& schema, const std::vector<std::string>& cut_names, int depth) {
  if (depth > 256) return ok();  // the condition's own validation reports such nesting
  // Item lists, as under $and/$or/$nor, are scanned item by item, one level deeper.
  if (const Array* a = v.if_array()) {
    for (const Value& item : *a)
      if (Status s = scan_predicates(item, schema, cut_names, depth + 1); !s) return s;
    return ok();
  }
  const Object* o = v.if_object();
  if (!o) return ok();
  for (const auto& [key, value] : *o) {
    if (is_logical(key)) {
      if (Status s = scan_predicates(value, schema, cut_names, depth + 1); !s) return s;
    } else if (key == "$not") {
      // Under $not only the direct keys are checked; values below them are not descended into.
      if (const Object* inner = value.if_object())
        for (const auto& [rel, _] : *inner)
          if (names_cut(cut_names, rel)) return cut_predicate_error(schema, rel);
    } else if (names_cut(cut_names, key)) {
      return cut_predicate_error(schema, key);
    }
  }
  return ok();
}

}  // namespace

Value notice(std::string_view code, std::string message) {
  // The hint follows the code: the sort code gets the sort hint, and every other code gets the
  // child-paging hint.
  const std::string_view hint = code == kSortCode ? kSortHint : kChildPagingHint;
  return Value(Object{{"code", Value(std::string(code))},
                      {"hint", Value(std::string(hint))},
                      {"layer", Value(std::string(kLayer))},
                      {"message", Value(std::move(message))}});
}

Status check_cut_predicates(const Value& condition, const Schema& schema, const std::vector<std::string>& cut_names) {
  // A level with nothing cut cannot hold such a predicate, so the scan is skipped.
  if (cut_names.empty()) return ok();
  return scan_predicates(condition, schema, cut_names, 0);
}

bool Cutter::is_sql(const Schema& s) const {
  // A schema without a datasource resolves from nullptr; a failed resolution counts as not SQL.
  Result<DataSource> kind = config_.resolve(s.datasource ? &*s.datasource : nullptr);
  return kind && kind->is_sql();
}

// One SQL server joins across its namespaces; a document store joins only
// within one database.
bool Cutter::stays(const Schema& parent, const Loc& parent_loc, const Schema& target, const Loc& target_loc) const {
  // For two document-store schemas on the same datasource, namespaces "a" and "b" force a cut, and
  // two absent namespaces keep the relation.
  if (parent_loc.datasource != target_loc.datasource) return false;
  if (is_sql(parent) && is_sql(target)) return true;
  return parent_loc.namespace_ == target_loc.namespace_;
}

Status Cutter::walk(const Schema& schema, const Loc& loc, Level q, const std::vector<std::string>& path) {
  std::vector<std::string> cut_names;
  // The index advances by hand: erasing element i shifts the next relation into slot i, so i stays
  // put after a cut.
  for (size_t i = 0; i < q.relations.size();) {
    auto& [name, sub] = q.relations[i];
    const RelationDef* def = schema.relation(name);
    // Relations without a definition or model are left in place and not walked.
    if (!def || def->model.empty()) {
      ++i;
      continue;
    }
    Result<SchemaPtr> found = registry_.get(def->model);
    if (!found) return found.err();
    const Schema& target = **found;
    const Loc target_loc = loc_of(target);
    std::vector<std::string> sub_path = path;
    sub_path.push_back(name);
    // Level binds references, so this recursive walk edits sub's params, fields and relations in
    // place before this relation is judged.
    if (Status s = walk(target, target_loc, Level{sub.params, sub.fields, sub.relations}, sub_path); !s) return s;
    if (stays(schema, loc, target, target_loc)) {
      ++i;
      continue;
    }
    // Name and sub are moved out before the erase, because the structured bindings refer to the
    // element being erased.
    std::string cut_name = std::move(name);
    RelAst cut_sub = std::move(sub);
    q.relations.erase(q.relations.begin() + static_cast<std::ptrdiff_t>(i));
    // Level holds references, so cut adds the local join field to this level's real field list.
    if (Status s = cut(schema, *def, cut_name, std::move(cut_sub), target_loc, q, path); !s) return s;
    cut_names.push_back(std::move(cut_name));
  }
  // The condition is looked up indirectly through the parameter it names; only this level's cut
  // names are checked.
  if (auto c = q.params.find("condition"); c != q.params.end())
    if (const Value* condition = params_.find(param_name(c->second)))
      if (Status s = check_cut_predicates(*condition, schema, cut_names); !s) return s;
  // Only nested levels are checked here; the root's sort is checked against every edge by
  // detect_cross_source_sort.
  if (!path.empty()) note_nested_sort(q, cut_names);
  return ok();
}

Status Cutter::cut(const Schema& parent, const RelationDef& def, const std::string& name, RelAst sub,
                   const Loc& loc, Level q, const std::vector<std::string>& path) {
  if (def.type != "one" && def.type != "many")
    return Err(relation_label(parent, name) + std::string(kBadCardinality) + quoted(def.type) + "）");
  // A single source matches an array local field element by element; the
  // in-memory join keys whole values and would find nothing.
  if (is_array_local_field(parent, def.local_field))
    return Err(relation_label(parent, name) + std::string(kArrayLocal) + quoted(def.local_field));
  // Both join fields must be fetched for the in-memory join to find its keys.
  ensure_field(q.fields, def.local_field);
  ensure_field(sub.fields, def.foreign_field);
  note_child_paging(parent, name, sub);

  // Keys are 1-based creation counts: the first unit gets "1", the second "2"; the unit records
  // its depth as path.size().
  std::string key = std::to_string(out_.units.size() + 1);
  // The edge copies the key before it is moved into the unit.
  JoinEdge edge{parent.name, name, def.local_field, def.foreign_field, def.type, path, key};
  out_.units.push_back(FetchUnit{std::move(key), def.model, loc, std::move(sub), path.size()});
  out_.edges.push_back(std::move(edge));
  return ok();
}

// The sub-query keeps its paging: it then acts on the unit's whole result,
// not per parent document.
void Cutter::note_child_paging(const Schema& parent, const std::string& name, const RelAst& sub) {
  for (std::string_view arg : kPagingArgs) {
    // Each of sort, skip and limit that is set and non-null adds one notice; the sub-query keeps
    // it.
    const Value* v = directive_value(sub.params, arg, params_);
    if (!v || v->is_null()) continue;
    std::string message = relation_label(parent, name) + " 的 $" + std::string(arg) + std::string(kChildPaging);
    out_.notices.push_back(notice(kChildPagingCode, std::move(message)));
  }
}

// A relation's own sort through a relation cut out of it cannot be honoured
// by the relation's source either.
void Cutter::note_nested_sort(const Level& q, const std::vector<std::string>& cut_names) {
  if (cut_names.empty()) return;
  const Value* sort = directive_value(q.params, "sort", params_);
  const Object* keys = sort ? sort->if_object() : nullptr;
  if (!keys) return;
  // Only the first segment counts: "items.price" tests "items", and a key without '.' is tested
  // whole, since substr with npos takes the full string.
  for (const auto& [key, _] : *keys)
    if (names_cut(cut_names, std::string_view(key).substr(0, key.find('.'))))
      out_.notices.push_back(notice(kSortCode, std::string(kSortMessage) + key));
}

}  // namespace quorvel::federation

namespace quorvel {

Loc loc_of(const Schema& schema) {
  // A missing datasource becomes "default", and an empty namespace is treated as absent, so the
  // two compare equal in stays.
  Loc loc{schema.datasource.value_or("default"), std::nullopt};
  if (schema.namespace_ && !schema.namespace_->empty()) loc.namespace_ = schema.namespace_;
  return loc;
}

void ensure_field(std::vector<std::string>& fields, std::string_view name) {
  // Empty names and "_id" are never added, and a name already listed is not added again.
  if (name.empty() || name == "_id") return;
  if (std::find(fields.begin(), fields.end(), name) != fields.end()) return;
  fields.emplace_back(name);
}

// A key runs through a cut relation when its leading segments are the
// edge's path followed by the edge's relation.
static bool crosses(std::string_view key, const JoinEdge& e) {
  // With path {"a"} and rel "b": "a.b.c" strips "a." and then matches "b" followed by '.', while
  // "a.bc" fails because 'c' follows "b".
  for (const std::string& step : e.path) {
    if (!key.starts_with(step) || key.size() == step.size() || key[step.size()] != '.') return false;
    key.remove_prefix(step.size() + 1);
  }
  return key.starts_with(e.rel) && (key.size() == e.rel.size() || key[e.rel.size()] == '.');
}

void detect_cross_source_sort(const Ast& root, const Object& params, const std::vector<JoinEdge>& edges,
                              Array& notices) {
  // With no edges nothing was cut, so no sort can cross a cut.
  if (edges.empty()) return;
  const Value* sort = directive_value(root.params, "sort", params);
  const Object* keys = sort ? sort->if_object() : nullptr;
  if (!keys) return;
  for (const auto& [key, _] : *keys)
    if (std::any_of(edges.begin(), edges.end(), [&](const JoinEdge& e) { return crosses(key, e); }))
      notices.push_back(federation::notice(federation::kSortCode, std::string(federation::kSortMessage) + key));
}

// Renders the edge as the object read back by read_edge, with members in ascending name order and
// the path as an array of strings.
Value JoinEdge::to_value() const {
  Array p;
  p.reserve(path.size());
  for (const std::string& s : path) p.push_back(Value(s));
  return Value(Object{{"cardinality", Value(cardinality)},
                      {"foreign", Value(foreign)},
                      {"key", Value(key)},
                      {"local", Value(local)},
                      {"parent", Value(parent)},
                      {"path", Value(std::move(p))},
                      {"rel", Value(rel)}});
}

}  // namespace quorvel
