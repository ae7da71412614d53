/*
 * Checks a grouped query and builds its pipeline. parse reads the $group argument into a GroupPlan
 * (by keys in the given order, and aliases with their operator and field) and checks both against
 * the schema. build_stages then checks the selection, having and sort against that plan. It emits,
 * in this order: the condition's $match, the $group, a default row when there are no by keys, the
 * having's $match, the ordering, and a $project. Having, sort and project refer to by keys under
 * their output names inside "_id", so they share output_ref's naming.
 */
#include "pipeline/group.h"

#include <algorithm>
#include <array>

#include "depth_limit.h"
#include "json/write.h"
#include "permission.h"
#include "pipeline/paths.h"
#include "pipeline/util.h"
#include "reserved.h"
#include "types.h"

namespace quorvel::group {

std::string outside_schema_field(std::string_view field) { return "引用了 schema 外字段 " + quoted(field); }

std::string dotted_field(std::string_view field) { return "字段 " + quoted(field) + " 不可为点号路径（仅支持标量字段）"; }

namespace {

// The only operators read_agg accepts. acc_expr relies on this list and emits $max for anything
// outside its explicit cases.
constexpr std::array<std::string_view, 5> kOperators = {"$count", "$sum", "$avg", "$min", "$max"};

bool is_operator(std::string_view op) { return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end(); }
bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// The part before the first dot; a path with no dot is returned whole, since find gives npos.
std::string_view root_of(std::string_view path) { return path.substr(0, path.find('.')); }

// A missing or null "by" gives no keys, which means one group over all documents. Any non-string
// element or repeated key refuses the list; for example, ["a", "a"] is refused on the second "a".
Result<std::vector<std::string>> read_by_list(const Value* by) {
  std::vector<std::string> keys;
  if (!by || by->is_null()) return keys;
  const Array* a = by->if_array();
  if (!a) return Err("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
  StringSet seen;
  keys.reserve(a->size());
  for (const Value& e : *a) {
    if (!e.is_string()) return Err("$group.by 的元素必须是字段名字符串");
    if (!seen.insert(e.as_string()).second) return Err("$group.by 存在重复键 " + quoted(e.as_string()));
    keys.push_back(e.as_string());
  }
  return keys;
}

// Only the key's first segment is looked up. A relation, an unknown field or an array field is
// refused. A bare object field is refused too, so "addr" needs a path like "addr.city".
Status check_by_key(const Schema& schema, const std::string& key) {
  std::string_view root = root_of(key);
  std::string head = "$group 的 by 键 " + quoted(key);
  if (schema.relation(root)) return Err(head + " 是关系名（分组键仅支持标量域，不支持关系字段）");
  const FieldDef* field = schema.field(root);
  if (!field) return Err(head + " " + outside_schema_field(root));
  if (field->type == "array") return Err(head + " 是数组字段（分组键仅支持标量域）");
  if (field->type == "object" && root.size() == key.size())
    return Err(head + " 是对象字段（须用点号路径指明子字段，如 \"" + key + ".<子字段>\")");
  return ok();
}

// An aggregated field must be a top-level scalar. Dotted paths are refused before the schema
// lookup, so "a.b" never reaches schema.field.
Status check_agg_field(const Schema& schema, const std::string& alias, const std::string& op, const std::string& f) {
  std::string head = "$group 的 agg " + quoted(alias) + "（" + op + "）";
  if (schema.relation(f)) return Err(head + "引用了关系 " + quoted(f) + "（仅支持标量字段）");
  if (f.find('.') != std::string::npos) return Err(head + dotted_field(f));
  const FieldDef* field = schema.field(f);
  if (!field) return Err(head + outside_schema_field(f));
  if (field->type == "array" || field->type == "object") return Err(head + "字段 " + quoted(f) + " 必须是标量字段");
  return ok();
}

// The definition must hold exactly one operator key. {"$count": "*"} leaves `of` empty and counts
// documents; every other form names a field that check_agg_field accepts.
Result<AggDef> read_agg(const Schema& schema, const std::string& alias, const Value& def) {
  std::string head = "$group.agg " + quoted(alias);
  const Object* o = def.if_object();
  if (!o) return Err(head + " 的定义必须是对象");
  if (o->size() != 1) return Err(head + " 必须恰有一个算子键");
  const auto& [op, field] = *o->begin();
  if (!is_operator(op)) return Err(head + " 的算子 " + op + std::string(kNotWhitelisted));
  if (!field.is_string()) return Err(head + "（" + op + "）必须带标量字段名（$count 可用 \"*\"）");
  AggDef out{op, std::nullopt};
  if (op == "$count" && field.as_string() == "*") return out;
  if (Status s = check_agg_field(schema, alias, op, field.as_string()); !s) return s.err();
  out.of = field.as_string();
  return out;
}

// Walks $and/$or/$nor recursively; each must hold an array whose elements are checked the same
// way. Any other "$" key is refused. A plain key must be a by key or an alias, and the values
// below it are left to validate_condition.
Status validate_having_level(const Value& having, const GroupPlan& grouping) {
  const Object* o = having.if_object();
  if (!o) return Err("$having 必须是条件对象");
  for (const auto& [key, value] : *o) {
    if (is_logical(key)) {
      const Array* a = value.if_array();
      if (!a) return Err(needs_array("$having 的 " + key));
      for (const Value& e : *a)
        if (Status s = validate_having_level(e, grouping); !s) return s;
    } else if (key.starts_with('$')) {
      return Err("$having 不支持操作符 " + key + "（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）");
    } else if (!grouping.is_by_key(key) && !grouping.is_alias(key)) {
      return Err("$having 引用了未声明的字段 " + quoted(key) + "（仅可引用 by 键 / agg 别名）");
    }
  }
  return ok();
}

// Where the group output holds by key `key`.
std::string output_ref(const GroupPlan& grouping, std::string_view key) {
  // With one by key the group id is the key's value itself. With several keys it is an object, so
  // by ["city", "year"] places "city" at "_id.city".
  return grouping.by.size() == 1 ? std::string("_id") : "_id." + std::string(key);
}

// With no keys the id is null, giving one group. With one key it is "$key". With several it is a
// nested object; for example, ["addr.city", "year"] gives {addr: {city: "$addr.city"}, year:
// "$year"}.
Result<Value> key_placement(const GroupPlan& grouping) {
  if (grouping.by.empty()) return Value();
  if (grouping.by.size() == 1) return Value(field_ref(grouping.by[0]));
  // Each "." nests the group id one level deeper; past the depth any value may
  // have, the document could be neither returned nor safely destroyed.
  for (const std::string& k : grouping.by)
    if (std::count(k.begin(), k.end(), '.') >= kMaxDepth)
      return Err("$group 的 by 键 " + quoted(k) + " 嵌套超过 " + std::to_string(kMaxDepth) + " 层");
  // The placement does not depend on the order of the keys (a key and a key
  // below it give the outer key either way), so they can be inserted sorted.
  std::vector<std::string_view> keys(grouping.by.begin(), grouping.by.end());
  // insert_nested keeps a non-object value it meets on the way. So "a" with "a.b" leaves "a": "$a"
  // whichever is inserted first.
  std::sort(keys.begin(), keys.end(), path_less);
  Object id;
  for (std::string_view k : keys) insert_nested(id, k, Value(field_ref(k)));
  return Value(std::move(id));
}

// By keys get their output names and aliases keep theirs. from_entries may change the order of the
// keys, which check_renamed_sort_order then detects.
Value rename_keys(const GroupPlan& grouping, const Object& o) {
  std::vector<Object::Member> entries;
  entries.reserve(o.size());
  for (const auto& [key, value] : o)
    entries.emplace_back(grouping.is_by_key(key) ? output_ref(grouping, key) : key, value);
  return Value(Object::from_entries(std::move(entries)));
}

// Rows of a grouped query hold only by keys and aliases. So the selection must be non-empty, must
// have no relations, and may name nothing else.
Status check_selection(const GroupPlan& grouping, const StageInputs& in) {
  if (!in.no_relations) return Err("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
  if (in.fields.empty()) return Err("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
  for (const std::string& f : in.fields)
    if (!grouping.is_by_key(f) && !grouping.is_alias(f))
      return Err("选择集字段 " + quoted(f) + " 未在 $group 的 by 键 / agg 别名中声明");
  return ok();
}

// Keys are checked for membership only after check_sort_key_order has accepted the sort as a
// whole.
Status check_sort(const GroupPlan& grouping, const Value& sort) {
  const Object* o = sort.if_object();
  if (!o) return Err(std::string(kSortNotObject));
  if (Status s = check_sort_key_order(sort); !s) return s;
  for (const auto& [key, _] : *o)
    if (!grouping.is_by_key(key) && !grouping.is_alias(key))
      return Err(sort_key_outside(quoted(key)));
  return ok();
}

// By keys are sorted under their output names ("_id", "_id.k"); where that
// renaming moves a key before another, the sort's priority would change.
Status check_renamed_sort_order(const Value& renamed) {
  const Object& o = renamed.as_object();
  // With fewer than two keys no priority can change. The refusal lists the keys in their new
  // order.
  if (o.size() < 2 || !o.keys_were_reordered()) return ok();
  std::string keys;
  for (const auto& [key, value] : o) (keys += keys.empty() ? "" : ", ") += quoted(key);
  return Err("$group 查询的 $sort 中 by 键改名为输出键后键序改变，会改按 " + keys +
             " 的先后排序而非所给先后（拒绝静默换序）；请只按一个键排序，其余先后由 Host 在结果上排定");
}

// The same "not given" rule directive_value applies: null counts as absent.
bool given(const Value* v) { return v && !v->is_null(); }

// Aliases that get an accumulator: selected, named by the having, or sorted
// on (a sort on a value nobody computes would order the rows arbitrarily).
StringSet accumulated_aliases(const GroupPlan& grouping, const StageInputs& in, const StringSet& selected) {
  // For example, selecting [city, n] with having {avg: {$gt: 5}} and sort {top: -1} gives {city,
  // n, avg, top}. By keys may be in the set as well, but group_stage only looks up aliases.
  StringSet used = selected;
  auto is_alias = [&](std::string_view k) { return grouping.is_alias(k); };
  if (given(in.having)) collect_having_agg_refs(*in.having, is_alias, used);
  if (given(in.sort))
    for (const auto& [key, _] : in.sort->as_object())
      if (is_alias(key)) used.insert(key);
  return used;
}

// "_id" comes first, then one accumulator per used alias in the plan's alias order. Unused aliases
// get no accumulator.
Result<Value> group_stage(const GroupPlan& grouping, const StringSet& used) {
  Result<Value> id = key_placement(grouping);
  if (!id) return id;
  std::vector<Object::Member> body{{"_id", std::move(id).value()}};
  for (const auto& [alias, def] : grouping.aggs)
    if (used.contains(alias)) body.emplace_back(alias, acc_expr(def));
  return one_member("$group", Value(Object::from_entries(std::move(body))));
}

// The row an empty input would give: counts and sums 0 (a sum over no
// values is 0, as within a group), the other aggregates null.
Object default_row(const AggList& aggs, const StringSet* used) {
  // `_id` is null, as for the single group. A null `used` keeps every alias, as empty_input_row
  // needs.
  std::vector<Object::Member> row{{"_id", Value()}};
  for (const auto& [alias, def] : aggs)
    if (!used || used->contains(alias))
      row.emplace_back(alias, def.op == "$count" || def.op == "$sum" ? Value(0) : Value());
  return Object::from_entries(std::move(row));
}

// "_id" is hidden unless selected. A selected by key is read from "$_id" (one key) or "$_id.<key>"
// (several), and a by key literally named "_id" is kept as is when it is the only key. For
// example, by [city, year] with selection [city, n] gives {_id: 0, city: "$_id.city", n: 1}.
Value project_stage(const GroupPlan& grouping, const StringSet& selected) {
  std::vector<Object::Member> entries;
  entries.reserve(selected.size() + 1);
  if (!selected.contains("_id")) entries.emplace_back("_id", Value(0));
  bool one_key = grouping.by.size() == 1;
  for (const std::string& k : grouping.by) {
    if (!selected.contains(k)) continue;
    if (k == "_id") entries.emplace_back(k, one_key ? Value(1) : Value("$_id._id"));
    else entries.emplace_back(k, Value(one_key ? std::string("$_id") : "$_id." + k));
  }
  for (const auto& [alias, _] : grouping.aggs)
    if (selected.contains(alias)) entries.emplace_back(alias, Value(1));
  return one_member("$project", Value(Object::from_entries(std::move(entries))));
}

}  // namespace

// Assigning `by` directly would leave is_by_key answering for the old keys; this keeps both in
// step.
void GroupPlan::set_by(std::vector<std::string> keys) {
  by = std::move(keys);
  by_set = StringSet(by.begin(), by.end());
}

bool GroupPlan::is_by_key(std::string_view name) const { return by_set.contains(name); }

// A binary search, so it gives correct answers only while aggs is sorted by alias.
bool GroupPlan::is_alias(std::string_view name) const {
  // Aliases are kept in key order.
  auto it = std::lower_bound(aggs.begin(), aggs.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != aggs.end() && it->first == name;
}

// A null "agg" gives no aliases. Each alias must be non-empty, must differ from every by key and
// must not be "_id", and its definition is checked by read_agg. The first failure refuses the
// whole map.
Result<AggList> parse_aggs(const Schema& schema, const Value& agg, const std::vector<std::string>& by) {
  AggList out;
  if (agg.is_null()) return out;
  const Object* o = agg.if_object();
  if (!o) return Err("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
  StringSet by_keys(by.begin(), by.end());
  out.reserve(o->size());
  for (const auto& [alias, def] : *o) {
    if (alias.empty()) return Err("$group.agg 的别名不能为空");
    if (by_keys.contains(alias)) return Err("$group.agg 别名 " + quoted(alias) + " 与 by 键冲突");
    // The group output keeps its key under "_id": an alias there would
    // replace the key and regroup every document into one group.
    if (alias == "_id") return Err("$group.agg 别名 \"_id\" 与分组键 _id 冲突（_id 是分组输出的键，请换一个别名）");
    Result<AggDef> d = read_agg(schema, alias, def);
    if (!d) return d.err();
    out.emplace_back(alias, std::move(d).value());
  }
  return out;
}

// By keys are read and each checked before the aggregates, so parse_aggs can refuse aliases that
// repeat a key. A plan with neither keys nor aliases is refused.
Result<GroupPlan> parse(const Schema& schema, const Value& argument) {
  if (!argument.is_object()) return Err("$group 参数必须是对象 { by, agg }");
  GroupPlan grouping;
  Result<std::vector<std::string>> by = read_by_list(argument.get("by"));
  if (!by) return by.err();
  grouping.set_by(std::move(by).value());
  for (const std::string& key : grouping.by)
    if (Status s = check_by_key(schema, key); !s) return s.err();
  if (const Value* agg = argument.get("agg")) {
    Result<AggList> aggs = parse_aggs(schema, *agg, grouping.by);
    if (!aggs) return aggs.err();
    grouping.aggs = std::move(aggs).value();
  }
  if (grouping.by.empty() && grouping.aggs.empty()) return Err("$group 至少需要 by 键或 agg 别名之一");
  return grouping;
}

Status validate_having(const Value& having, const GroupPlan& grouping) { return validate_having_level(having, grouping); }

// Without a context nothing is checked. A $count over "*" names no field and needs no permission.
Status validate_read_permission(const Schema& schema, const Context* ctx, const GroupPlan& grouping) {
  if (!ctx) return ok();
  for (const std::string& key : grouping.by)
    if (!is_field_filterable(schema, ctx, key)) return Err(std::string(kReadDenied));
  for (const auto& [_, def] : grouping.aggs)
    if (def.of && !is_field_filterable(schema, ctx, *def.of)) return Err(std::string(kReadDenied));
  return ok();
}

Object empty_input_row(const AggList& aggs) { return default_row(aggs, nullptr); }

// Only used with no by keys, so the $group emits at most one row. The $facet collects it into an
// array under kRowsFacet, and $replaceRoot takes element 0, or `row` when the array is empty. For
// example, no matching documents give [], so $arrayElemAt yields nothing and $ifNull yields the
// row with count 0.
void append_default_row(Array& stages, Object row) {
  stages.push_back(one_member("$facet", one_member(std::string(kRowsFacet), Value(Array{}))));
  Value first = one_member("$arrayElemAt", Value(array_of(Value("$" + std::string(kRowsFacet)), Value(0))));
  Value root = one_member("$ifNull", Value(array_of(std::move(first), Value(std::move(row)))));
  stages.push_back(one_member("$replaceRoot", one_member("newRoot", std::move(root))));
}

// $count over "*" sums 1 per document. $count over a field sums 1 only where $ifNull of the field
// is not null, so missing and null values both count 0. The other operators apply directly to
// "$field".
Value acc_expr(const AggDef& def) {
  std::string ref = field_ref(def.of ? *def.of : std::string());
  if (def.op == "$count") {
    if (!def.of) return one_member("$sum", Value(1));
    // Counts the values that are present and not null.
    Value is_null = one_member("$eq", Value(array_of(one_member("$ifNull", Value(array_of(Value(ref), Value()))), Value())));
    return one_member("$sum", one_member("$cond", Value(array_of(std::move(is_null), Value(0), Value(1)))));
  }
  if (def.op == "$sum" || def.op == "$avg" || def.op == "$min") return one_member(def.op, Value(ref));
  return one_member("$max", Value(ref));
}

// A non-object is returned unchanged. Arrays under logical keys are rewritten item by item, and
// other keys are renamed when they are by keys with their values kept. For example, by [city] with
// having {city: "x", n: {$gt: 2}} becomes {_id: "x", n: {$gt: 2}}.
Value rewrite_having(const GroupPlan& grouping, const Value& having) {
  const Object* o = having.if_object();
  if (!o) return having;
  std::vector<Object::Member> entries;
  entries.reserve(o->size());
  for (const auto& [key, value] : *o) {
    if (is_logical(key) && value.is_array()) {
      Array items;
      items.reserve(value.as_array().size());
      for (const Value& e : value.as_array()) items.push_back(rewrite_having(grouping, e));
      entries.emplace_back(key, Value(std::move(items)));
    } else {
      entries.emplace_back(grouping.is_by_key(key) ? output_ref(grouping, key) : key, value);
    }
  }
  return Value(Object::from_entries(std::move(entries)));
}

// For example, "a.b.c" on {} gives {a: {b: {c: value}}}. A segment holding null is replaced by an
// empty object; one holding any other non-object stops the walk without storing. The last segment
// is set, replacing what was there.
void insert_nested(Object& object, std::string_view path, Value value) {
  Object* level = &object;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    Value& next = (*level)[path.substr(start, dot - start)];
    if (next.is_null()) next = Value(Object{});
    if (!next.is_object()) return;
    level = &next.as_object();
    start = dot + 1;
  }
  level->set(std::string(path.substr(start)), std::move(value));
}

// All checks run before any stage is built, so a refused query yields no partial pipeline. The
// condition's $match precedes the $group and filters documents; the having's $match follows it and
// filters groups, including the default row. The $project comes last because having and sort refer
// to by keys by their names inside "_id".
Result<Array> build_stages(const GroupPlan& grouping, const StageInputs& in) {
  if (Status s = check_selection(grouping, in); !s) return s.err();
  if (given(in.having)) {
    if (Status s = validate_condition(*in.having); !s) return s.err();
    if (Status s = validate_having(*in.having, grouping); !s) return s.err();
  }
  if (given(in.sort))
    if (Status s = check_sort(grouping, *in.sort); !s) return s.err();

  Array stages;
  if (given(in.condition)) {
    if (Status s = validate_condition(*in.condition); !s) return s.err();
    stages.push_back(one_member("$match", *in.condition));
  }

  StringSet selected(in.fields.begin(), in.fields.end());
  StringSet used = accumulated_aliases(grouping, in, selected);
  Result<Value> group = group_stage(grouping, used);
  if (!group) return group.err();
  stages.push_back(std::move(group).value());
  if (grouping.by.empty()) {
    // One group over everything must still yield a row when nothing matched.
    append_default_row(stages, default_row(grouping.aggs, &used));
  }
  if (given(in.having)) stages.push_back(one_member("$match", rewrite_having(grouping, *in.having)));
  // Stays null when no sort is given, and is then passed to append_order.
  Value sort;
  if (given(in.sort)) {
    sort = rename_keys(grouping, in.sort->as_object());
    if (Status s = check_renamed_sort_order(sort); !s) return s.err();
  }
  append_order(stages, &sort, in.skip, in.limit);
  stages.push_back(project_stage(grouping, selected));
  return stages;
}

}  // namespace quorvel::group
