/*
 * Translates a relation aggregate predicate's $lookup into a correlated [NOT] EXISTS subquery.
 * parse reads the lookup's "as" to find the relation and its target schema, takes the
 * sub-pipeline's stages before the first $group as an extra filter and the first $match after it
 * as the having, and turns each non-"_id" accumulator into SQL over alias "c". exists_clause then
 * renders one parsed predicate against an outer alias and shares the caller's placeholder counter,
 * so its parameters join the surrounding WHERE. PredResolver plugs this into filter translation by
 * replacing each proxy field condition, which must be {"$exists": bool}.
 */
#include "dialect/select/relation_agg.h"

#include <algorithm>

#include "bson.h"
#include "dialect/select/find.h"
#include "dialect/select/group_agg.h"
#include "dialect/select/lookup_join.h"
#include "dialect/translate.h"
#include "json/write.h"
#include "pipeline/relation_filter.h"
#include "reserved.h"
#include "schema/registry.h"

namespace quorvel {

namespace relation_agg {

namespace {

// "c.{column}" of an aggregated field of the related schema.
Result<std::string> acc_to_sql(Backend backend, const Schema& target, std::string_view ref) {
  // Strips leading '$' signs, so "$amount" gives "amount"; the min guards npos, so a ref made only
  // of '$' gives an empty field, which is refused below.
  std::string_view field = ref.substr(std::min(ref.find_first_not_of('$'), ref.size()));
  std::optional<std::string> column = field.empty() ? std::nullopt : scalar_column(target, field);
  if (!column) return Err("关系聚合谓词聚合字段 " + json_quoted(field) + " 无法映射到标量列");
  std::string out = "c.";
  if (Status s = backend.append_ident(out, *column); !s) return s.err();
  return out;
}

// Only an integer-typed value equal to 1 qualifies; any other number falls through to the other
// $sum forms.
bool is_integer_one(const Value& v) {
  int64_t n = 0;
  return v.is_integer() && v.get_int64(n) && n == 1;
}

Result<std::string> field_aggregate(Backend backend, const Schema& target, AggKind kind, const std::string& ref) {
  Result<std::string> e = acc_to_sql(backend, target, ref);
  if (!e) return e;
  return sql_aggregate(backend, kind, *e);
}

Result<std::string> sum_sql(Backend backend, const Schema& target, const Value& arg) {
  // {"$sum": 1} counts the related rows and needs no column.
  if (is_integer_one(arg)) return sql_aggregate(backend, AggKind::CountRows, "");
  if (const std::string* s = arg.if_string()) return field_aggregate(backend, target, AggKind::Sum, *s);
  // Any other $sum argument must match count_field_pattern; the field it yields is aggregated as a
  // per-field count.
  std::optional<std::string> counted = count_field_pattern(arg);
  if (!counted) return Err("关系聚合谓词无法翻译 $sum 累积器 " + dump(arg));
  return field_aggregate(backend, target, AggKind::CountField, *counted);
}

Result<std::string> accumulator_sql(Backend backend, const Schema& target, const Value& acc) {
  const Object* o = acc.if_object();
  if (!o) return Err("关系聚合谓词累积器必须恰有一个算子键");
  // The single-key rule is checked after the object check, so a non-object and a multi-key
  // accumulator get different errors.
  if (o->size() != 1) return Err("关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）");
  // For {"$avg": "$price"}, op is "$avg" and arg is "$price".
  const auto& [op, arg] = *o->begin();
  if (op == "$sum") return sum_sql(backend, target, arg);
  AggKind kind;
  if (op == "$avg") kind = AggKind::Avg;
  else if (op == "$min") kind = AggKind::Min;
  else if (op == "$max") kind = AggKind::Max;
  else return Err("关系聚合谓词不支持的累积器 " + op + std::string(kWhitelistNote));
  // $avg, $min and $max take only a string field reference; a constant or expression argument is
  // refused.
  const std::string* s = arg.if_string();
  if (!s) return Err("关系聚合谓词 " + op + " 累积器必须带字段引用");
  return field_aggregate(backend, target, kind, *s);
}

struct SubPipeline {
  size_t group = 0;
  const Value* having = nullptr;
};

// For stages [$match, $group, $sort, $match], group is 1 and having is the stage at 3; stages
// after the group other than that first $match are not read here.
Result<SubPipeline> locate_group(const Array& stages) {
  auto group = std::find_if(stages.begin(), stages.end(), [](const Value& s) { return s.get("$group") != nullptr; });
  if (group == stages.end()) return Err("关系聚合谓词 $lookup 子 pipeline 缺少 $group");
  SubPipeline out{static_cast<size_t>(group - stages.begin()), nullptr};
  for (auto it = group + 1; it != stages.end() && !out.having; ++it) out.having = it->get("$match");
  if (!out.having) return Err("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");
  return out;
}

// `missing` is the whole error text returned when the path has no scalar column.
Result<std::string> column_of(Backend backend, std::string_view alias, const Schema& schema, std::string_view field,
                              std::string missing) {
  std::optional<std::string> column = scalar_column(schema, field);
  if (!column) return Err(std::move(missing));
  std::string out(alias);
  out += '.';
  if (Status s = backend.append_ident(out, *column); !s) return s.err();
  return out;
}

// Appends in order, so placeholders stay in the order their SQL text appears; `from` is left
// holding moved-from values.
void take_params(Array& into, Array& from) {
  for (Value& p : from) into.push_back(std::move(p));
}

}  // namespace

// The length check makes the bare proxy prefix, with no relation after it, not a predicate name.
bool is_predicate_as(std::string_view as) { return as.size() > kProxyPrefix.size() && is_proxy_as(as); }

Result<SqlRelPredicate> parse(const Value& lookup, const Schema& schema, const Registry& registry, Backend backend) {
  const Value* as = lookup.get("as");
  if (!as || !as->is_string()) return Err("关系聚合谓词 $lookup 缺少 as");
  std::optional<std::string> relation = relation_filter::rel_name_from_as(as->as_string());
  if (!relation) return Err("关系聚合谓词 $lookup.as " + json_quoted(as->as_string()) + " 形态非法");
  const RelationDef* rel = schema.relation(*relation);
  if (!rel)
    return Err("关系聚合谓词引用的关系 " + json_quoted(*relation) + " 未在 schema " + json_quoted(schema.name) +
               " 中定义");
  Result<SchemaPtr> target = registry.get(rel->model);
  if (!target) return target.err();

  // A lookup without a pipeline, or with a non-array one, yields no stages, which locate_group
  // then refuses.
  static const Array kNoStages;
  const Value* pipeline = lookup.get("pipeline");
  const Array& stages = pipeline && pipeline->is_array() ? pipeline->as_array() : kNoStages;
  Result<SubPipeline> sub = locate_group(stages);
  if (!sub) return sub.err();

  SqlRelPredicate out{as->as_string(), *relation, rel->model, rel->local_field, rel->foreign_field, {}, {}, {}};
  // Only the stages before the $group feed the extra condition; with the group at index 2, stages
  // 0 and 1 are read.
  out.extra = lookup_extra_condition(std::span<const Value>(stages.data(), sub->group));
  out.having = *sub->having;
  // The $group member exists here, since locate_group picked this stage for having it.
  const Object* group = stages[sub->group].get("$group")->if_object();
  if (!group) return Err("关系聚合谓词 $group 阶段必须是对象");
  // The group "_id" is not read: the subquery is correlated on the foreign field.
  for (const auto& [alias, acc] : *group) {
    if (alias == "_id") continue;
    Result<std::string> sql = accumulator_sql(backend, **target, acc);
    if (!sql) return sql.err();
    // Aggregates keep the $group's key order, and each alias is later resolved by name in the
    // having.
    out.aggs.emplace_back(alias, std::move(sql).value());
  }
  // A $group with only "_id" would leave the having nothing to test, so it is refused.
  if (out.aggs.empty()) return Err("关系聚合谓词 $group 没有聚合列");
  return out;
}

Result<WhereClause> exists_clause(Backend backend, std::string_view outer_alias, const Schema& schema,
                                  const Registry& registry, const SqlRelPredicate& pred, bool negate, size_t& counter,
                                  std::vector<std::string>* warnings) {
  Result<SchemaPtr> target_ptr = registry.get(pred.model);
  if (!target_ptr) return target_ptr.err();
  const Schema& target = **target_ptr;
  std::string head = "关系聚合谓词 " + json_quoted(pred.relation);
  // The local key is a column of the outer schema under outer_alias, while the foreign key belongs
  // to the target under "c".
  Result<std::string> local = column_of(backend, outer_alias, schema, pred.local_field,
                                        head + " 的本地键 " + json_quoted(pred.local_field) + " 无法映射到根表标量列");
  if (!local) return local.err();
  Result<std::string> foreign = column_of(backend, "c", target, pred.foreign_field,
                                          head + " 的外键 " + json_quoted(pred.foreign_field) + " 无法映射到子表标量列");
  if (!foreign) return foreign.err();
  Result<std::string> table = backend.qualified_table(target.namespace_, target.collection);
  if (!table) return table.err();

  WhereClause out;
  std::string extra;
  // The extra filter is translated with the target's columns under "c"; an empty result adds no
  // text.
  if (pred.extra) {
    Ctx ctx{backend, "c", col_fn(target), nullptr, counter, warnings};
    Result<WhereClause> c = ctx.root(*pred.extra);
    if (!c) return c.err();
    if (!c->empty()) extra = " AND " + c->text;
    take_params(out.params, c->params);
  }
  // Maps a having field name to the SQL of the accumulator with the same alias, so {"total":
  // {"$gt": 5}} compares the aggregate registered as "total"; any other name stays unresolved.
  auto alias_expr = [&pred](std::string_view name) -> std::optional<std::string> {
    for (const auto& [alias, sql] : pred.aggs)
      if (alias == name) return sql;
    return std::nullopt;
  };
  // With no table alias, having fields are reached only through alias_expr.
  Ctx having_ctx{backend, std::string(), alias_expr, nullptr, counter, warnings};
  Result<WhereClause> having = having_ctx.root(pred.having);
  if (!having) return having.err();
  // Refused rather than emitting a HAVING with no condition.
  if (having->empty()) return Err(head + " 的 having 未翻译出任何条件（规划与翻译口径不一致）");
  take_params(out.params, having->params);

  std::string& text = out.text;
  // With negate the whole subquery becomes NOT EXISTS, as a proxy tested with {"$exists": false}
  // asks.
  if (negate) text += "NOT ";
  // The aggregate in the select list makes this an aggregate query, one row
  // even over no related rows; SQLite would take HAVING over "SELECT 1"
  // for a filter on a plain query and refuse it.
  ((((text += "EXISTS (SELECT COUNT(*) FROM ") += *table) += " c WHERE ") += *foreign) += " = ";
  ((text += *local) += extra) += " HAVING ";
  (text += having->text) += ')';
  return out;
}

std::optional<Result<WhereClause>> PredResolver::resolve(std::string_view field, const Value& condition,
                                                         size_t& counter, std::vector<std::string>* warnings) {
  // Fields that are not proxy-shaped are left to the normal filter translation.
  if (field.size() <= kProxyPrefix.size() || !is_proxy_as(field)) return std::nullopt;
  // Drops the last dotted segment, so "__rp0__orders.0" gives "__rp0__orders", compared with each
  // predicate's "as".
  std::string_view name = field.substr(0, field.rfind('.'));
  auto pred = std::find_if(preds_.begin(), preds_.end(), [&](const SqlRelPredicate& p) { return p.as == name; });
  if (pred == preds_.end()) return Result<WhereClause>(Err("关系聚合谓词代理字段 " + json_quoted(field) + " 没有对应的 $lookup"));
  const Value* exists = condition.get("$exists");
  if (!condition.is_object() || !exists || !exists->is_bool())
    return Result<WhereClause>(
        Err("关系聚合谓词代理字段 " + json_quoted(field) + " 的条件非法（须为 {\"$exists\": bool}）"));
  // {"$exists": true} gives EXISTS and false gives NOT EXISTS, correlated on the main table alias
  // "t".
  return exists_clause(backend_, "t", schema_, registry_, *pred, !exists->as_bool(), counter, warnings);
}

}  // namespace relation_agg
}  // namespace quorvel
