/*
 * Turns relation predicates in a query condition into lookup stages plus a plain condition; a
 * predicate is a relation key, or "$not" wrapping one, that tests an aggregate over the related
 * documents. plan runs Rewriter::collect to validate each predicate and record it with its target
 * schema, checks permissions, and builds one lookup per predicate, joined under its proxy name. It
 * then runs Rewriter::rewrite, which puts an existence test on each lookup's first element where
 * the predicate stood. Both walks visit predicates in the same order, so the i-th predicate
 * rewrite meets is predicates[i]. A negated predicate tests for absence instead.
 */
#include "pipeline/relation_filter.h"

#include <algorithm>
#include <array>

#include "json/write.h"
#include "permission.h"
#include "pipeline/lookup.h"
#include "pipeline/util.h"
#include "reserved.h"
#include "types.h"

namespace quorvel::relation_filter {

namespace {

using group::AggDef;
using group::AggList;

// The shorthand form takes "$filter" plus exactly one of these keys; "$exists" takes a boolean,
// the others an object read as a PredValue.
constexpr std::array<std::string_view, 6> kShorthandOps = {"$exists", "$count", "$sum", "$avg", "$min", "$max"};
// Comparisons a shorthand value may hold; only one may appear in each value.
constexpr std::array<std::string_view, 6> kComparisons = {"$gt", "$gte", "$lt", "$lte", "$eq", "$ne"};

bool one_of(std::string_view s, const auto& names) { return std::find(names.begin(), names.end(), s) != names.end(); }
bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }
// Any of these keys selects the main form; the shorthand names its filter "$filter", so an object
// with only "filter" is read as main form and fails for lack of "having".
bool is_main_form(const Object& o) { return o.contains("filter") || o.contains("agg") || o.contains("having"); }

// Message prefix naming the predicate's relation.
std::string pred_head(std::string_view relation) { return "关系聚合谓词 " + quoted(relation); }

// A key such as "author.name" whose prefix before some "." is a relation.
bool has_relation_prefix(const Schema& schema, std::string_view key) {
  // Tries each prefix that ends at a dot: for "a.b.c" it checks "a", then "a.b". The whole key is
  // never checked, because collect_object handles a plain relation key before calling this.
  for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1))
    if (schema.relation(key.substr(0, dot))) return true;
  return false;
}

// Accepts only a direct scalar field of the target. Relation names, dotted paths, unknown fields
// and fields typed "array" or "object" are each rejected with their own message. The relation test
// comes first, so a relation name gets the relation message.
Status validate_scalar_field(const Schema& target, std::string_view relation, std::string_view field) {
  std::string head = pred_head(relation);
  if (target.relation(field))
    return Err(head + " 引用了关系字段 " + quoted(field) + "（仅支持一级关系的标量字段；二级路径首批不支持）");
  if (field.find('.') != std::string_view::npos)
    return Err(head + " " + group::dotted_field(field));
  const FieldDef* f = target.field(field);
  if (!f) return Err(head + " " + group::outside_schema_field(field));
  if (f->type == "array") return Err(head + " 字段 " + quoted(field) + " 是数组字段（U1/D2：仅支持标量域）");
  if (f->type == "object") return Err(head + " 字段 " + quoted(field) + " 是对象字段（U2/D2：仅支持标量域）");
  return ok();
}

// Recurses through "$and"/"$or"/"$nor" arrays, each element again required to be an object. Any
// other "$" key is rejected, so the filter holds only field conditions joined logically. Only
// field names are checked; the values under them are not inspected.
Status validate_scalar_filter(const Schema& target, std::string_view relation, const Value& filter) {
  const Object* o = filter.if_object();
  if (!o) return Err(pred_head(relation) + " 的 filter 必须是对象（仅标量域）");
  for (const auto& [key, value] : *o) {
    if (is_logical(key)) {
      const Array* a = value.if_array();
      if (!a) return Err(needs_array(pred_head(relation) + " 的 filter 中 " + key));
      for (const Value& e : *a)
        if (Status s = validate_scalar_filter(target, relation, e); !s) return s;
    } else if (key.starts_with('$')) {
      return Err(pred_head(relation) + " 的 filter 不支持操作符 " + quoted(key) + "（仅标量字段条件）");
    } else if (Status s = validate_scalar_field(target, relation, key); !s) {
      return s;
    }
  }
  return ok();
}

// The field names of a filter already checked by validate_scalar_filter.
bool filter_readable(const Schema& target, const Context* ctx, const Value& filter) {
  // The unchecked as_array relies on that validation. Anything that is not an object returns true,
  // since validation has already rejected it. Returns false at the first field the context may not
  // filter on.
  const Object* o = filter.if_object();
  if (!o) return true;
  for (const auto& [key, value] : *o) {
    if (is_logical(key)) {
      for (const Value& e : value.as_array())
        if (!filter_readable(target, ctx, e)) return false;
    } else if (!is_field_filterable(target, ctx, key)) {
      return false;
    }
  }
  return true;
}

// One shorthand operator value: {"$of": field, <one comparison>: value}.
struct PredValue {
  std::optional<std::string> of;
  std::string cmp;
  Value operand;
};

// `of_required` is false only for "$count", which counts documents and needs no field. A second
// comparison is rejected rather than replacing the first. Example: {"$of": "amount", "$lt": 10}
// gives of "amount", cmp "$lt", operand 10.
Result<PredValue> parse_pred_value(std::string_view relation, const std::string& op, const Value& value,
                                   bool of_required) {
  std::string head = pred_head(relation);
  const Object* o = value.if_object();
  if (!o) return Err(head + " 的 " + op + " 值必须是对象");
  PredValue out;
  bool has_cmp = false;
  for (const auto& [key, v] : *o) {
    if (key == "$of") {
      if (!v.is_string()) return Err(head + " 的 $of 必须是字段名");
      out.of = v.as_string();
    } else if (one_of(key, kComparisons)) {
      if (has_cmp) return Err(head + " 的 " + op + " 仅允许一个比较算子（多谓词请用主形式 having）");
      has_cmp = true;
      out.cmp = key;
      out.operand = v;
    } else {
      return Err(head + " 的 " + op + " 不支持的键 " + quoted(key) + "（仅 $of ＋ 一个比较算子）");
    }
  }
  if (of_required && !out.of) return Err(head + " 的 " + op + " 必须带 $of 字段");
  if (!has_cmp) return Err(head + " 的 " + op + " 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）");
  return out;
}

// {alias: {cmp: operand}}
Value cond_obj(std::string alias, std::string cmp, Value operand) {
  return one_member(std::move(alias), one_member(std::move(cmp), std::move(operand)));
}

// The test that replaces a predicate in the condition: the proxy must be present for a plain
// predicate and absent for a negated one, which makes negation an anti-join.
Value proxy_cond(bool negated) { return one_member("$exists", Value(!negated)); }

// Holds both walks over one condition; `rewritten_` counts the proxies handed out by rewrite, so
// each predicate is used once, in the order collect recorded it.
class Rewriter {
 public:
  Rewriter(const Schema& schema, const Registry& registry) : schema_(schema), registry_(registry) {}

  // First walk: checks the condition and collects its predicates.
  Status collect(const Value& v);
  // Second walk, in the same order: the condition with proxies in place.
  Result<Value> rewrite(const Value& v);

  // Filled by collect in order of appearance; index i also numbers the proxy name.
  std::vector<RelPredicate> predicates;
  std::vector<SchemaPtr> targets;  // the target schema of each predicate

 private:
  Status collect_object(const Object& o);
  Status build_pred(const std::string& relation, const Value& value, bool negated);
  Status read_main(RelPredicate& p, const Schema& target, const Object& o);
  Status read_shorthand(RelPredicate& p, const Schema& target, const Object& o);
  Result<Object::Member> next_proxy();

  const Schema& schema_;
  const Registry& registry_;
  size_t rewritten_ = 0;
};

// Arrays are walked element by element; scalars hold no predicate and pass.
Status Rewriter::collect(const Value& v) {
  if (const Object* o = v.if_object()) return collect_object(*o);
  if (const Array* a = v.if_array())
    for (const Value& e : *a)
      if (Status s = collect(e); !s) return s;
  return ok();
}

Status Rewriter::collect_object(const Object& o) {
  for (const auto& [key, value] : o) {
    if (is_logical(key)) {
      if (!value.is_array()) return Err(needs_array(key));
      if (Status s = collect(value); !s) return s;
    } else if (key == "$not") {
      // "$not" must wrap an object with a single relation key, read as a negated predicate:
      // {"$not": {"comments": {"$exists": true}}} keeps the documents without comments.
      const Object* inner = value.if_object();
      if (!inner) return Err("$not 需要对象（仅支持包裹单个关系聚合谓词）");
      if (inner->size() != 1) return Err("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
      const auto& [rel, pred] = *inner->begin();
      if (!schema_.relation(rel)) return Err("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 " + quoted(rel));
      if (Status s = build_pred(rel, pred, true); !s) return s;
    } else if (schema_.relation(key)) {
      if (Status s = build_pred(key, value, false); !s) return s;
    } else if (has_relation_prefix(schema_, key)) {
      // A dotted key through a relation would be a nested predicate, so it is rejected rather than
      // passed on as a plain field. Other keys, operators and ordinary fields alike, are left for
      // rewrite to copy.
      return Err("二级关系路径 " + quoted(key) + " 首批不支持（关系聚合谓词仅支持一级关系）");
    }
  }
  return ok();
}

Status Rewriter::build_pred(const std::string& relation, const Value& value, bool negated) {
  const RelationDef* rel = schema_.relation(relation);
  if (!rel) return Err(undefined_relation(relation, schema_.name));
  // The target schema is fetched here, so validation and the later lookup use the same one; a
  // missing model fails the whole plan.
  Result<SchemaPtr> target = registry_.get(rel->model);
  if (!target) return target.err();
  const Object* o = value.if_object();
  if (!o) return Err(pred_head(relation) + " 必须是对象（主形式 filter/agg/having 或简写形式）");

  RelPredicate p;
  p.relation = relation;
  p.model = rel->model;
  p.local_field = rel->local_field;
  p.foreign_field = rel->foreign_field;
  p.negated = negated;
  Status read = is_main_form(*o) ? read_main(p, **target, *o) : read_shorthand(p, **target, *o);
  if (!read) return read;
  // The proxy name takes the predicate's index before push_back, so the first predicate on
  // "author" joins as "__rp0__author".
  p.proxy = proxy_as(predicates.size(), relation);
  predicates.push_back(std::move(p));
  targets.push_back(std::move(target).value());
  return ok();
}

Status Rewriter::read_main(RelPredicate& p, const Schema& target, const Object& o) {
  std::string head = pred_head(p.relation);
  for (const auto& [key, _] : o)
    if (key != "filter" && key != "agg" && key != "having")
      return Err(head + " 主形式仅支持 filter/agg/having，收到 " + quoted(key));
  const Value* having = o.find("having");
  if (!having) return Err(head + " 主形式必须提供 having");
  if (!having->is_object()) return Err(head + " 的 having 必须是条件对象");
  if (const Value* filter = o.find("filter")) {
    if (Status s = validate_scalar_filter(target, p.relation, *filter); !s) return s;
    p.filter = *filter;
  }
  const Value* agg = o.find("agg");
  // An absent or null agg is rejected, since having names aggregates by alias and they cannot be
  // inferred.
  if (!agg || agg->is_null()) return Err(head + " 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）");
  Result<AggList> aggs = group::parse_aggs(target, *agg, {});
  if (!aggs) return Err(head + " 的 agg 非法: " + aggs.error().message());
  group::GroupPlan grouping;
  grouping.aggs = std::move(aggs).value();
  if (Status s = group::validate_having(*having, grouping); !s) return Err(head + " 的 having 非法: " + s.error().message());
  // Only the aggregates the having references are kept. With agg {"n": ..., "s": ...} and having
  // {"n": {"$gt": 2}}, "s" is dropped and never computed; a having that names no alias is an
  // error.
  StringSet refs;
  collect_having_agg_refs(*having, [&](std::string_view k) { return grouping.is_alias(k); }, refs);
  for (auto& entry : grouping.aggs)
    if (refs.contains(entry.first)) p.aggregates.push_back(std::move(entry));
  if (p.aggregates.empty()) return Err(head + " 的 having 未引用任何 agg 别名");
  p.having = *having;
  return ok();
}

Status Rewriter::read_shorthand(RelPredicate& p, const Schema& target, const Object& o) {
  std::string head = pred_head(p.relation);
  const Object::Member* op_entry = nullptr;
  size_t ops = 0;
  // Counts the keys other than "$filter" and remembers the last one. An unknown key fails at once,
  // and the count must come to exactly one.
  for (const auto& entry : o) {
    if (entry.first == "$filter") continue;
    if (!one_of(entry.first, kShorthandOps))
      return Err(head + " 简写形式不支持的键 " + quoted(entry.first) + "（仅 $filter ＋ 恰好一个聚合谓词）");
    op_entry = &entry;
    ++ops;
  }
  if (ops != 1)
    return Err(head + " 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）");
  if (const Value* filter = o.find("$filter")) {
    if (Status s = validate_scalar_filter(target, p.relation, *filter); !s) return s;
    p.filter = *filter;
  }
  const auto& [op, value] = *op_entry;
  if (op == "$exists") {
    if (!value.is_bool()) return Err(head + " 的 $exists 必须是布尔");
    // {"$exists": false} flips the negation, so it cancels a "$not": {"$not": {rel: {"$exists":
    // false}}} becomes a plain existence test. Both values count related documents as "n" and keep
    // those with n > 0.
    if (!value.as_bool()) p.negated = !p.negated;
    p.aggregates.emplace_back("n", AggDef{"$count", std::nullopt});
    p.having = cond_obj("n", "$gt", Value(0));
    return ok();
  }
  if (!one_of(op, kShorthandOps)) return Err(head + " 简写形式不支持的聚合算子 " + quoted(op));
  // "$count" needs no "$of". Its alias is "n", and every other aggregate's alias is "v". Example:
  // {"$sum": {"$of": "amount", "$lt": 10}} yields v as the $sum of amount and having {"v": {"$lt":
  // 10}}.
  bool is_count = op == "$count";
  Result<PredValue> pv = parse_pred_value(p.relation, op, value, !is_count);
  if (!pv) return pv.err();
  if (pv->of)
    if (Status s = validate_scalar_field(target, p.relation, *pv->of); !s) return s;
  std::string alias = is_count ? "n" : "v";
  p.aggregates.emplace_back(alias, AggDef{op, std::move(pv->of)});
  p.having = cond_obj(alias, std::move(pv->cmp), std::move(pv->operand));
  return ok();
}

// Hands out predicates in order. If rewrite meets more predicates than collect recorded, this
// returns an error instead of reading past the vector.
Result<Object::Member> Rewriter::next_proxy() {
  if (rewritten_ >= predicates.size()) return Err("关系聚合谓词未产生条件（内部不变量破裂）");
  const RelPredicate& p = predicates[rewritten_++];
  // "<proxy>.0" addresses the first element of the lookup's result array, which exists only when
  // the lookup's final having match kept its row.
  return Object::Member(p.proxy + ".0", proxy_cond(p.negated));
}

// Uses the same dispatch as collect_object, so each "$not" or relation key takes the next
// predicate. Logical values are rewritten recursively, and every other member is copied as it is.
Result<Value> Rewriter::rewrite(const Value& v) {
  if (const Array* a = v.if_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      Result<Value> r = rewrite(e);
      if (!r) return r;
      out.push_back(std::move(r).value());
    }
    return Value(std::move(out));
  }
  const Object* o = v.if_object();
  if (!o) return v;
  std::vector<Object::Member> entries;
  entries.reserve(o->size());
  for (const auto& [key, value] : *o) {
    if (is_logical(key)) {
      Result<Value> r = rewrite(value);
      if (!r) return r;
      entries.emplace_back(key, std::move(r).value());
    } else if (key == "$not" || schema_.relation(key)) {
      Result<Object::Member> proxy = next_proxy();
      if (!proxy) return proxy.err();
      entries.push_back(std::move(proxy).value());
    } else {
      entries.emplace_back(key, value);
    }
  }
  return Value(Object::from_entries(std::move(entries)));
}

Status check_permissions(const Rewriter& rw, const Schema& schema, const Context* ctx) {
  // Without a context nothing is checked. Each denial returns the same kReadDenied message and
  // does not say which part was refused.
  if (!ctx) return ok();
  // A predicate reveals what it counts as surely as a selection: the relation
  // must be readable on every document tested, and its target readable.
  for (const RelPredicate& p : rw.predicates)
    if (!is_relation_filterable(schema, ctx, p.relation)) return Err(std::string(kReadDenied));
  // For each predicate, the target schema must be readable and every field it filters on or
  // aggregates over must be filterable; "$count" without "$of" names no field and adds no check.
  for (size_t i = 0; i < rw.predicates.size(); ++i) {
    const RelPredicate& p = rw.predicates[i];
    const Schema& target = *rw.targets[i];
    if (!can_read_schema(target, ctx)) return Err(std::string(kReadDenied));
    if (p.filter && !filter_readable(target, ctx, *p.filter)) return Err(std::string(kReadDenied));
    for (const auto& [_, def] : p.aggregates)
      if (def.of && !is_field_filterable(target, ctx, *def.of)) return Err(std::string(kReadDenied));
  }
  return ok();
}

// Takes the predicate's filter and having: they are copied into the stage once.
Value proxy_lookup(RelPredicate& p, const Schema& schema, const Schema& target, const Context* ctx) {
  // The join matches the foreign field against a variable bound to the local field; whether the
  // local field is an array shapes both the match expression and the let.
  std::string var = rel_var(p.local_field);
  bool is_array = is_array_local_field(schema, p.local_field);
  Array match{rel_match_expr(p.foreign_field, var, is_array)};
  if (p.filter) match.push_back(std::move(*p.filter));
  // When owner_condition returns a condition, it narrows the related documents like the filter
  // does. The parts are wrapped in "$and" only when there is more than one.
  if (std::optional<Value> owner = owner_condition(target, ctx)) match.push_back(std::move(*owner));
  Value m = match.size() == 1 ? std::move(match[0]) : one_member("$and", Value(std::move(match)));

  // Joined through a scalar, every related document shares the foreign value,
  // so grouping by it makes one group. Joined through an array, each document
  // would form its own group and the aggregates would cover one document at a
  // time; one group over all of them keeps them over the whole relation.
  Value key = is_array ? Value() : Value(field_ref(p.foreign_field));
  std::vector<Object::Member> group{{"_id", std::move(key)}};
  for (const auto& [alias, def] : p.aggregates) group.emplace_back(alias, group::acc_expr(def));
  Array pipeline{one_member("$match", std::move(m)),
                 one_member("$group", Value(Object::from_entries(std::move(group))))};
  // Without related documents the group yields no row, and the having would
  // never be tested: a predicate that holds for the empty relation (a count
  // of 0, a sum below 10) would not match. The empty relation's row takes
  // its place: counts and sums 0, the other aggregates null.
  group::append_default_row(pipeline, group::empty_input_row(p.aggregates));
  // The having runs last, over the group row or the default row, so the lookup's array is empty
  // exactly when the predicate fails. Example: {"$count": {"$lt": 1}} with no related documents
  // gets the default row with n 0, which the match keeps, so the proxy exists.
  pipeline.push_back(one_member("$match", std::move(p.having)));
  return lookup_stage(p.proxy, target.collection, var, rel_let_expr(p.local_field, is_array), std::move(pipeline));
}

}  // namespace

// The order of steps matters. check_permissions reads each predicate's filter before proxy_lookup
// moves it out, and rewrite then uses only the proxy name and negation, which are not moved. A
// condition without predicates gives an empty optional, not an error.
Result<std::optional<RelationFilterPlan>> plan(const Schema& schema, const Registry& registry, const Context* ctx,
                                               const Value& condition) {
  if (Status s = validate_condition(condition); !s) return s.err();
  Rewriter rw(schema, registry);
  if (Status s = rw.collect(condition); !s) return s.err();
  if (rw.predicates.empty()) return std::optional<RelationFilterPlan>();
  if (Status s = check_permissions(rw, schema, ctx); !s) return s.err();

  RelationFilterPlan out;
  out.stages.reserve(rw.predicates.size());
  for (size_t i = 0; i < rw.predicates.size(); ++i)
    out.stages.push_back(proxy_lookup(rw.predicates[i], schema, *rw.targets[i], ctx));
  Result<Value> rewritten = rw.rewrite(condition);
  if (!rewritten) return rewritten.err();
  out.condition = std::move(rewritten).value();
  return std::optional<RelationFilterPlan>(std::move(out));
}

// Recovers the relation from a proxy name: for "__rp3__author" the search for "__" starts after
// the prefix, so the prefix's own underscores are skipped, and "author" is returned. A name
// without the prefix or the separator gives nothing.
std::optional<std::string> rel_name_from_as(std::string_view as) {
  if (!is_proxy_as(as)) return std::nullopt;
  size_t sep = as.find("__", kProxyPrefix.size());
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(as.substr(sep + 2));
}

}  // namespace quorvel::relation_filter
