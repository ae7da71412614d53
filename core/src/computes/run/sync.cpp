/*
 * Post-processes fetched documents for one level of a selection. ReadPlan's constructor does the
 * per-call work: it flattens object fields, adds compute dependencies, groups dotted names, and
 * plans defaults, relation sub-plans and the kept names. apply() then repeats the per-document
 * steps in a fixed order: fill defaults, run synchronous computes, descend into relations, and
 * project. Projection comes last, so dependencies fetched only for the computes are dropped once
 * the computes have used them, and the read rules are judged per document from its owner member.
 */
#include "computes/run/sync.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

#include "computes/defaults.h"
#include "native_stack.h"
#include "pipeline/build.h"

namespace quorvel {

namespace {

constexpr std::string_view kId = "_id";

// A linear search, used for a relation's unsorted sub-selection.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Requires `names` to be sorted; plan_projection sorts each group's sub-names before project
// relies on this.
bool sorted_contains(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name, std::less<>());
}

// The selected fields, then every dependency of a synchronous compute that
// the selection lacks.
std::vector<std::string> needed_names(const std::vector<std::string>& fields, const Cache& cache) {
  // For example, fields {"total"} with a compute depending on "price" and "qty" gives {"total",
  // "price", "qty"}; a dependency already selected or listed twice is added once.
  std::vector<std::string> needed = fields;
  std::unordered_set<std::string_view> seen(fields.begin(), fields.end());
  for (const ComputeEntry& entry : cache.sync_entries)
    for (const std::string& dep : entry.depends)
      if (seen.insert(dep).second) needed.push_back(dep);
  return needed;
}

// Dotted names grouped by their first part, groups in order of first appearance.
std::vector<std::pair<std::string, std::vector<std::string>>> group_dotted(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const std::string& name : names) {
    // Only the first dot splits the name, so "a.b.c" joins group "a" with sub-name "b.c".
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    std::string_view prefix(name.data(), dot);
    // A linear find keeps the groups in order of first appearance.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == prefix; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::string(prefix), {}});
    it->second.push_back(name.substr(dot + 1));
  }
  return groups;
}

}  // namespace

Status run_computes(Value& document, const Cache& cache, FnRegistry* fns) {
  // With no synchronous computes, the call succeeds even without a function registry.
  if (cache.sync_entries.empty()) return ok();
  if (!fns) return Err(no_sync_implementation(cache.sync_entries.front().name));
  for (const ComputeEntry& entry : cache.sync_entries) {
    Result<Value> computed = fns->call_sync(entry.fn_ref, document);
    if (!computed) return std::move(computed).error();
    // When the document is not an object, the result is dropped, but later callbacks still run.
    if (Object* o = document.if_object()) o->set(entry.name, std::move(computed).value());
  }
  Object* o = document.if_object();
  if (!o) return ok();
  // A typed computed field never comes back empty: null takes the type default.
  for (const ComputeEntry& entry : cache.sync_entries) {
    // Only computes that have a cached type default are checked.
    const Value* d = cache.compute_defaults.find(entry.name);
    if (!d) continue;
    Value& member = (*o)[entry.name];
    if (member.is_null()) member = *d;
  }
  return ok();
}

// ---- ReadPlan ------------------------------------------------------------

ReadPlan::ReadPlan(ReadPlan&&) noexcept = default;
ReadPlan::~ReadPlan() = default;

ReadPlan::ReadPlan(std::vector<std::string> fields, RelationList relations, const Schema& schema,
                   const Registry& registry, const Context* ctx)
    : ctx_(ctx), cache_(ensure_cache(schema)) {
  // Flattening comes first, so the dependency list and the dotted groups see the flattened names.
  flatten_object_fields_impl(fields, relations, schema);
  std::vector<std::string> needed = needed_names(fields, cache_);
  groups_ = group_dotted(needed);
  plan_defaults(needed, schema);

  // The kept names are the selected fields, each group prefix, each relation name and "_id".
  // Dependencies added only by needed_names are not among them.
  std::vector<std::string> kept = std::move(fields);
  for (const auto& [prefix, subs] : groups_) kept.push_back(prefix);
  for (const auto& [name, sub] : relations) kept.push_back(name);
  kept.emplace_back(kId);
  // plan_relations moves the sub-selections out, so it runs after the relation names have been
  // copied into `kept`.
  plan_relations(relations, schema, registry);
  plan_projection(std::move(kept), schema);
}

// Only explicit defaults at the top level; nested members take their
// definition's default, one level below a needed dotted name.
void ReadPlan::plan_defaults(const std::vector<std::string>& needed, const Schema& schema) {
  auto add_top_default = [&](const std::string& name) {
    // At the top level, only the cache's explicit field defaults are used.
    if (const Value* d = cache_.field_defaults.find(name)) top_defaults_.push_back({name, *d});
  };
  for (const std::string& name : needed) add_top_default(name);
  for (const auto& [prefix, subs] : groups_) add_top_default(prefix);
  for (const std::string& name : needed) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    // For example, "address.city" gives prefix "address" and sub "city".
    std::string_view prefix(name.data(), dot), sub = std::string_view(name).substr(dot + 1);
    const FieldDef* field = schema.field(prefix);
    if (!field || field->type != "object" || !field->fields) continue;
    const Value* def = field->fields->get(sub);
    if (!def) continue;
    if (std::optional<Value> d = raw_field_default(*def))
      nested_defaults_.push_back({std::string(prefix), std::string(sub), std::move(*d)});
  }
  // The stable sort puts equal prefixes next to each other and keeps their order from `needed`, so
  // fill_defaults can take each run at once.
  std::stable_sort(nested_defaults_.begin(), nested_defaults_.end(),
                   [](const NestedDefault& a, const NestedDefault& b) { return a.prefix < b.prefix; });
}

// The relations this context may follow, each with the plan of its
// sub-selection (moved out of `relations`).
void ReadPlan::plan_relations(RelationList& relations, const Schema& schema, const Registry& registry) {
  // No set means no restriction, so every relation is followed.
  std::optional<NameSet> readable = get_readable_relations(schema, ctx_);
  for (auto& [name, sub] : relations) {
    if (readable && !readable->contains(name)) continue;
    const RelationDef* def = schema.relation(name);
    if (!def) continue;
    // keep_id records whether the sub-selection named "_id"; if not, descend erases the "_id" that
    // the sub-plan always keeps.
    RelationStep step{name, registry.get(def->model), contains(sub.fields, kId), nullptr};
    // A failed lookup still records the step without a sub-plan, so the error surfaces only in
    // apply.
    if (step.target)
      step.sub = std::make_unique<ReadPlan>(std::move(sub.fields), std::move(sub.relations), **step.target,
                                            registry, ctx_);
    relations_.push_back(std::move(step));
  }
}

// The names to keep, each with the read rules that may still remove it from
// one document; "_id" always stays.
void ReadPlan::plan_projection(std::vector<std::string> kept, const Schema& schema) {
  // The names are sorted and made unique so that project can pair them with the object's
  // name-ordered members in one walk.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  keep_.reserve(kept.size());
  for (std::string& name : kept) {
    Keep k{std::move(name), {}};
    // Without a context no rules are collected, and every kept name survives.
    if (ctx_ && k.name != kId) {
      // A dotted name belongs to its root field.
      std::string_view root = std::string_view(k.name).substr(0, k.name.find('.'));
      if (const FieldDef* f = schema.field(root); f && f->read) k.rules.push_back(&f->read);
      if (const ComputeDef* c = find_compute(schema, k.name)) {
        if (c->read) k.rules.push_back(&c->read);
        // An aggregate tells of the related documents it counts.
        if (const RelationDef* r = agg_relation(schema, *c); r && r->read) k.rules.push_back(&r->read);
      }
      if (const RelationDef* r = schema.relation(k.name); r && r->read) k.rules.push_back(&r->read);
    }
    keep_.push_back(std::move(k));
  }
  for (auto& [prefix, subs] : groups_) {
    std::sort(subs.begin(), subs.end());
    subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
  }
}

namespace {

// Replaces null members in place and inserts the missing ones in one merge.
template <class Defaults, class Key>
void fill_members(Object& target, const Defaults& defaults, Key key) {
  std::vector<Object::Member> absent;
  for (const auto& d : defaults) {
    Value* member = target.find(key(d));
    if (!member) absent.emplace_back(key(d), d.value);
    else if (member->is_null()) *member = d.value;
  }
  target.insert_absent(std::move(absent));
}

}  // namespace

void ReadPlan::fill_defaults(Object& doc) const {
  // Top-level defaults come first, so an object inserted as a default can still receive its nested
  // defaults.
  fill_members(doc, top_defaults_, [](const TopDefault& d) -> const std::string& { return d.name; });
  // Nested defaults come grouped by prefix: each member object is filled once.
  for (auto group = nested_defaults_.begin(); group != nested_defaults_.end();) {
    auto end = std::find_if(group, nested_defaults_.end(),
                            [&](const NestedDefault& d) { return d.prefix != group->prefix; });
    Value* member = doc.find(group->prefix);
    // A member that is missing, or that is null, an array or a scalar, gets no nested defaults.
    if (member && member->is_object())
      fill_members(member->as_object(), std::span(group, end),
                   [](const NestedDefault& d) -> const std::string& { return d.sub; });
    group = end;
  }
}

Status ReadPlan::descend(Value& document, const RelationStep& step, FnRegistry* fns) const {
  Value* member = document.get(step.name);
  // A missing relation member is left alone.
  if (!member) return ok();
  auto process = [&](Value& related) -> Status {
    if (Status s = step.sub->apply(related, fns); !s) return s;
    if (!step.keep_id)
      if (Object* o = related.if_object()) o->erase(kId);
    return ok();
  };
  // An array of related documents is processed element by element and stops at the first error; a
  // scalar member is left as is.
  if (Array* elements = member->if_array()) {
    for (Value& e : *elements)
      if (Status s = process(e); !s) return s;
    return ok();
  }
  if (member->is_object()) return process(*member);
  return ok();
}

std::vector<bool> ReadPlan::allowed_keeps(const Value& document) const {
  std::vector<bool> allowed;
  if (!ctx_) return allowed;
  // A name stays only if every one of its rules passes for this document's owner.
  OwnerCheck owner = OwnerCheck::of_document(document);
  allowed.assign(keep_.size(), true);
  for (size_t i = 0; i < keep_.size(); ++i)
    for (const std::optional<RuleList>* rules : keep_[i].rules)
      if (!evaluate(ctx_, *rules, owner)) allowed[i] = false;
  return allowed;
}

void ReadPlan::project(Value& document) const {
  // Decide every name against the untouched document: the owner check reads
  // its "createdBy" member.
  std::vector<bool> allowed = allowed_keeps(document);

  Object& doc = document.as_object();
  Object kept;
  kept.reserve(std::min(doc.size(), keep_.size()));
  // Members and kept names are both in name order: one walk pairs them.
  auto keep = keep_.begin();
  // For example, with kept names {"_id", "name"} and members {"_id", "age", "name", "x"}, "age"
  // matches nothing, and "x" ends the walk.
  for (auto& [key, value] : doc) {
    while (keep != keep_.end() && keep->name < key) ++keep;
    // Every remaining member sorts after the last kept name, so none of them is kept.
    if (keep == keep_.end()) break;
    if (keep->name == key && (allowed.empty() || allowed[static_cast<size_t>(keep - keep_.begin())]))
      kept.push_back_sorted(std::move(key), std::move(value));
  }
  for (const auto& [prefix, subs] : groups_) {
    // A prefix that the read rules removed, or one that is not an object, is skipped.
    Value* member = kept.find(prefix);
    if (!member || !member->is_object()) continue;
    Object inner;
    for (auto& [key, value] : member->as_object())
      if (sorted_contains(subs, key)) inner.push_back_sorted(std::move(key), std::move(value));
    *member = Value(std::move(inner));
  }
  doc = std::move(kept);
}

Status ReadPlan::apply(Value& document, FnRegistry* fns) const {
  // A null document, such as an empty related member, passes through untouched.
  if (document.is_null()) return ok();
  // Each relation level recurses here, and a compute callback below may run
  // a whole nested call on what is left.
  if (native_stack_short()) return Err(std::string(kNativeStackMessage));
  if (Object* o = document.if_object()) fill_defaults(*o);
  if (Status s = run_computes(document, cache_, fns); !s) return s;
  for (const RelationStep& step : relations_) {
    if (!step.target) return step.target.err();
    if (Status s = descend(document, step, fns); !s) return s;
  }
  // Defaults and projection touch only object documents; other values come back after the computes
  // have run.
  if (document.is_object()) project(document);
  return ok();
}

Status process_node(Value& document, const std::vector<std::string>& fields, const RelationList& relations,
                    const Schema& schema, const Context* ctx, const Registry& registry, FnRegistry* fns) {
  if (document.is_null()) return ok();
  // Builds a plan for a single document; for many documents, building one ReadPlan and calling
  // apply on each avoids repeating the planning.
  return ReadPlan(fields, relations, schema, registry, ctx).apply(document, fns);
}

}  // namespace quorvel
