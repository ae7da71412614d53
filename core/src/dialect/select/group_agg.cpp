/*
 * Translates a grouped aggregation pipeline into one SQL SELECT whose rows are the groups.
 * translate_grouped_pipeline walks the stages. It collects each $match before the single $group as
 * a WHERE input, parses the $group through parse_group into keys and accumulators, and reads the
 * later $match, $sort, $skip, $limit and $project into GroupInputs, checking them against a fixed
 * phase order. translate_group then maps keys and aggregate fields to main-table columns and
 * builds the select list with its RowShape. It joins WHERE, GROUP BY, HAVING, ORDER BY and paging,
 * and threads one counter through each clause builder in the order their parameters are appended.
 */
#include "dialect/select/group_agg.h"

#include <algorithm>
#include <array>

#include "bson.h"
#include "dialect/filter.h"
#include "dialect/select/refusals.h"
#include "dialect/translate.h"
#include "json/write.h"
#include "pipeline/group.h"
#include "types.h"

namespace quorvel {

namespace {

// Message prefix shared by every accumulator refusal where the argument is a string that does not
// start with '$'.
constexpr std::string_view kFieldRefOnly = "$group 累积器仅支持字段引用，收到 ";

// Only an integer 1 turns $sum into a row count; {"$sum": 2} is not read as twice the count but
// falls through to count_field_pattern.
bool is_integer_one(const Value& v) {
  int64_t n = 0;
  return v.is_integer() && v.get_int64(n) && n == 1;
}

// $sum accepts three forms: integer 1 gives COUNT(*), "$price" gives Sum over field "price" with
// the '$' stripped, and the non-null counting pattern gives CountField over the counted field.
Result<GroupAggCol> read_sum(std::string name, const Value& arg) {
  if (is_integer_one(arg)) return GroupAggCol{std::move(name), std::nullopt, AggKind::CountRows};
  if (const std::string* s = arg.if_string()) {
    if (!s->starts_with('$')) return Err(std::string(kFieldRefOnly) + *s);
    return GroupAggCol{std::move(name), s->substr(1), AggKind::Sum};
  }
  std::optional<std::string> counted = count_field_pattern(arg);
  if (!counted) return Err("SQL 后端无法翻译 $group 的 $sum 累积器 " + dump(arg));
  return GroupAggCol{std::move(name), std::move(counted), AggKind::CountField};
}

struct FieldAcc {
  std::string_view op;
  AggKind kind;
};
// Accumulators whose only accepted argument is a "$field" reference; the search is linear over
// these three entries.
constexpr std::array<FieldAcc, 3> kFieldAccs = {{{"$avg", AggKind::Avg}, {"$min", AggKind::Min}, {"$max", AggKind::Max}}};

Result<GroupAggCol> read_accumulator(const std::string& name, const Value& acc) {
  const Object* o = acc.if_object();
  // An object such as {"$avg": "$x", "$max": "$y"} is refused rather than having one operator
  // picked.
  if (!o || o->size() != 1) return Err("$group 累积器必须恰有一个算子键");
  const auto& [op, arg] = *o->begin();
  if (op == "$sum") return read_sum(name, arg);
  for (const FieldAcc& f : kFieldAccs) {
    if (f.op != op) continue;
    const std::string* s = arg.if_string();
    if (!s) return Err("$group 的 " + op + " 累积器必须带字段引用");
    if (!s->starts_with('$')) return Err(std::string(kFieldRefOnly) + *s);
    return GroupAggCol{name, s->substr(1), f.kind};
  }
  // "$count" is named as accepted but never produced by the planners, which
  // write counts as {"$sum": 1}; it is refused like any other operator.
  return Err("SQL 后端不支持的 $group 累积器 " + op + std::string(kWhitelistNote));
}

// "t.{column}" of a field, or the message `missing` when it has no column.
Result<std::string> main_column(Backend backend, const Schema& schema, std::string_view field, std::string missing) {
  // An empty field, as from a bare "$", takes the same missing-column message without reaching
  // scalar_column.
  std::optional<std::string> column = field.empty() ? std::nullopt : scalar_column(schema, field);
  if (!column) return Err(std::move(missing));
  std::string out(kMainAlias);
  out += '.';
  if (Status s = backend.append_ident(out, *column); !s) return s.err();
  return out;
}

// Keys must be plain scalar columns of the main table; a dotted path into an object or array field
// has no column and is refused.
Result<std::string> key_expr(Backend backend, const Schema& schema, const GroupKey& key) {
  return main_column(backend, schema, key.field,
                     "SQL 后端无法把 $group 的 by 键 " + json_quoted(key.field) +
                         " 映射到本表标量列（object/array 点号路径未映射为列）");
}

// The column expression of a group aggregate's field.
Result<std::string> agg_expr(Backend backend, const Schema& schema, const GroupAggCol& agg) {
  // read_accumulator gives a field to every kind except CountRows, and translate_group skips
  // CountRows, so this refusal only meets a GroupPlan assembled without parse_group.
  if (!agg.field) return Err("$group 聚合列 " + json_quoted(agg.name) + " 缺少字段");
  return main_column(backend, schema, *agg.field,
                     "$group 聚合字段 " + json_quoted(*agg.field) + " 无法映射到本表标量列（" + json_quoted(agg.name) + "）");
}

using Named = std::vector<std::pair<std::string, std::string>>;

// The names a $project after the group outputs, or none: everything.
std::optional<std::vector<std::string>> projected_names(const Value* project) {
  // A missing or non-object $project selects every output. Only "_id" can be dropped, by false or
  // 0; any other member is kept whatever its value, so {"total": 0} still lists total.
  const Object* o = project ? project->if_object() : nullptr;
  if (!o) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, v] : *o) {
    bool excluded = (v.is_bool() && !v.as_bool()) || (v.is_uint() && v.as_uint() == 0);
    if (name == "_id" && excluded) continue;
    names.push_back(name);
  }
  return names;
}

// nullopt means no projection, so every name is selected.
bool is_selected(const std::optional<std::vector<std::string>>& names, std::string_view name) {
  return !names || std::find(names->begin(), names->end(), name) != names->end();
}

// "a.b.c" gives ["a","b","c"]; an empty path gives one empty part, and "a..b" keeps an empty
// middle part.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(path.substr(start));
  return parts;
}

Status append_item(Backend backend, std::string& text, const std::string& expr, const std::string& alias) {
  if (!text.empty()) text += ", ";
  (text += expr) += " AS ";
  return backend.append_ident(text, alias);
}

// Names in HAVING and ORDER BY: the group output's references to keys and
// the aggregate names.
std::optional<std::string> output_expr(const Named& keys, const Named& aggs, std::string_view name) {
  // The lookup order is: "_id" alone, but only when there is exactly one key; "_id.<alias>"; a
  // bare key alias; then an aggregate name. With keys city and year, "_id" resolves to nothing, so
  // a sort on it is refused.
  if (name == "_id" && keys.size() == 1) return keys[0].second;
  for (const auto& [alias, expr] : keys)
    if (name.starts_with("_id.") && name.substr(4) == alias) return expr;
  for (const auto& [alias, expr] : keys)
    if (name == alias) return expr;
  for (const auto& [alias, expr] : aggs)
    if (name == alias) return expr;
  return std::nullopt;
}

void join_into(std::string& text, const std::string& head, const std::vector<std::string>& parts,
               std::string_view sep) {
  // Empty parts write nothing, not even the head, so absent clauses leave no keyword behind.
  if (parts.empty()) return;
  text += head;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += sep;
    text += parts[i];
  }
}

void take_params(Array& into, Array& from) {
  for (Value& p : from) into.push_back(std::move(p));
}

}  // namespace

// Only the declared types "int" and "long" count; an undeclared field is not integral.
bool is_integral(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return def && (def->type == "int" || def->type == "long");
}

// integral matters only for Sum. It wraps the whole COALESCE, so an int column gives
// "CAST(COALESCE(SUM(t.qty), 0) AS <int_sum_cast_type>)".
std::string sql_aggregate(Backend backend, AggKind kind, std::string_view expr, bool integral) {
  std::string e(expr);
  if (kind == AggKind::Sum && integral)
    return "CAST(" + sql_aggregate(backend, kind, expr, false) + " AS " + std::string(backend.int_sum_cast_type()) + ")";
  switch (kind) {
    case AggKind::CountRows: return "COUNT(*)";
    case AggKind::CountField: return "COUNT(" + e + ")";
    // A sum over no values is 0 in the document engine, also for a group
    // whose values are all null; SQL's SUM gives NULL there.
    case AggKind::Sum: return "COALESCE(SUM(" + e + "), 0)";
    case AggKind::Avg: return "AVG(CAST(" + e + " AS " + std::string(backend.avg_cast_type()) + "))";
    case AggKind::Min: return "MIN(" + e + ")";
    case AggKind::Max: return "MAX(" + e + ")";
  }
  // Reached only for a value outside the enumerators; it keeps every path returning a string.
  return "COUNT(*)";
}

// "$city" at top level adds the key (city, city). An object recurses with a dotted prefix, so
// {"c": "$city", "d": {"y": "$year"}} adds (c, city) and (d.y, year). An empty object adds no
// keys, and a nested null is refused.
Status flatten_id(const Value& value, std::string_view prefix, std::vector<GroupKey>& keys) {
  if (const std::string* s = value.if_string()) {
    if (!s->starts_with('$')) return Err("$group._id 仅支持字段引用，收到 " + *s);
    std::string field = s->substr(1);
    keys.push_back(GroupKey{prefix.empty() ? field : std::string(prefix), field});
    return ok();
  }
  if (const Object* o = value.if_object()) {
    for (const auto& [k, w] : *o) {
      std::string inner = prefix.empty() ? k : std::string(prefix) + "." + k;
      if (Status s = flatten_id(w, inner, keys); !s) return s;
    }
    return ok();
  }
  return Err("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 " + dump(value));
}

Result<GroupPlan> parse_group(const Value& stage) {
  const Object* o = stage.if_object();
  if (!o) return Err("$group 阶段必须是对象");
  GroupPlan grouping;
  // A missing or null _id leaves no keys, so the whole input becomes one group and GROUP BY is
  // omitted.
  if (const Value* id = o->find("_id"); id && !id->is_null())
    if (Status s = flatten_id(*id, "", grouping.keys); !s) return s.err();
  // Accumulators keep the stage's member order, which fixes the a0, a1… aliases used later.
  for (const auto& [name, acc] : *o) {
    if (name == "_id") continue;
    Result<GroupAggCol> col = read_accumulator(name, acc);
    if (!col) return col.err();
    grouping.aggs.push_back(std::move(col).value());
  }
  return grouping;
}

Result<SqlStmt> translate_group(Backend backend, const Target& target, const GroupPlan& grouping,
                                const GroupInputs& in, std::vector<std::string>& warnings, size_t& counter) {
  const Schema& schema = target.schema;
  Named keys, aggs;
  for (const GroupKey& key : grouping.keys) {
    Result<std::string> e = key_expr(backend, schema, key);
    if (!e) return e.err();
    keys.emplace_back(key.alias, std::move(e).value());
  }
  for (const GroupAggCol& agg : grouping.aggs) {
    std::string e;
    // COUNT(*) needs no column, so row counts keep an empty expression and skip the column lookup.
    if (agg.kind != AggKind::CountRows) {
      Result<std::string> col = agg_expr(backend, schema, agg);
      if (!col) return col.err();
      e = std::move(col).value();
    }
    // For CountField the flag is computed but unused, since sql_aggregate applies it only to Sum.
    aggs.emplace_back(agg.name, sql_aggregate(backend, agg.kind, e, agg.field && is_integral(schema, *agg.field)));
  }

  std::optional<std::vector<std::string>> names = projected_names(in.project);
  std::string items;
  RowShape shape;
  // Aliases number keys by their index in the plan, not by their place in the select list, so a
  // projection that drops key 0 still names the next column b1. The row path is the key alias
  // split at dots.
  for (size_t i = 0; i < grouping.keys.size(); ++i) {
    if (!is_selected(names, keys[i].first)) continue;
    std::string alias = "b" + std::to_string(i);
    if (Status s = append_item(backend, items, keys[i].second, alias); !s) return s.err();
    RowCol col = RowCol::scalar(std::move(alias), split_path(keys[i].first), field_is_bool(schema, grouping.keys[i].field));
    col.always = true;
    shape.columns.push_back(std::move(col));
  }
  for (size_t j = 0; j < aggs.size(); ++j) {
    if (!is_selected(names, aggs[j].first)) continue;
    std::string alias = "a" + std::to_string(j);
    if (Status s = append_item(backend, items, aggs[j].second, alias); !s) return s.err();
    RowCol col = RowCol::scalar(std::move(alias), {aggs[j].first}, false);
    col.always = true;
    shape.columns.push_back(std::move(col));
  }
  // A projection naming no key or aggregate leaves nothing to select.
  if (items.empty()) return Err("$group 查询没有可输出的分组键 / 聚合列");

  SqlStmt stmt;
  std::vector<std::string> where;
  // Each pre-group $match is translated on alias t with the shared counter, and the non-empty ones
  // are later joined with AND.
  for (const Value* match : in.matches) {
    Ctx ctx{backend, std::string(kMainAlias), col_fn(schema), nullptr, counter, &warnings};
    Result<WhereClause> c = ctx.root(*match);
    if (!c) return c.err();
    if (c->empty()) continue;
    where.push_back(std::move(c->text));
    take_params(stmt.params, c->params);
  }

  // HAVING and ORDER BY name group outputs, not columns, so {"total": {"$gt": 5}} becomes a
  // condition on total's aggregate expression itself.
  auto resolve = [&](std::string_view name) { return output_expr(keys, aggs, name); };
  std::string having;
  if (in.having && !in.having->is_null()) {
    // The alias is empty because resolved expressions already carry the "t." prefix.
    Ctx ctx{backend, std::string(), resolve, nullptr, counter, &warnings};
    Result<WhereClause> c = ctx.root(*in.having);
    if (!c) return c.err();
    having = std::move(c->text);
    take_params(stmt.params, c->params);
  }

  std::vector<std::string> order;
  for (const auto& [key, direction] : in.sort) {
    std::optional<std::string> e = resolve(key);
    // A sort key that is neither a group key nor an aggregate cannot be ordered in SQL and is
    // refused.
    if (!e) return Err(group::sort_key_outside(json_quoted(key)));
    order.push_back(*e + (direction < 0 ? " DESC" : " ASC") + std::string(backend.order_suffix(direction < 0)));
  }
  // Paging parameters follow the WHERE and HAVING ones, matching where LIMIT and OFFSET sit in the
  // text.
  LimitOffset paging = limit_offset_sql(backend, in.limit, in.skip, counter);
  take_params(stmt.params, paging.params);

  // Every key is grouped, also those the projection leaves out of the select list, so hiding a key
  // never merges groups.
  std::vector<std::string> group_by;
  for (const auto& [_, e] : keys) group_by.push_back(e);

  std::string& text = stmt.text;
  ((((text += "SELECT ") += items) += " FROM ") += target.table) += " t";
  join_into(text, " WHERE ", where, " AND ");
  join_into(text, " GROUP BY ", group_by, ", ");
  if (!having.empty()) (text += " HAVING ") += having;
  join_into(text, " ORDER BY ", order, ", ");
  text += paging.text;
  stmt.row_shape = std::move(shape);
  return stmt;
}

bool pipeline_has_group(const Array& stages) {
  return std::any_of(stages.begin(), stages.end(), [](const Value& s) {
    // A stage has one member as a rule: its key answers without a search.
    const Object* members = s.if_object();
    // A one-member stage is answered by its key alone; any other object is searched for a "$group"
    // member.
    if (members && members->size() == 1) return members->begin()->first == "$group";
    return s.get("$group") != nullptr;
  });
}

namespace {

// After the group, the stages must come in the order the planner writes
// them: SQL applies HAVING, ORDER BY, OFFSET and LIMIT in this fixed order, so
// any other order would page or filter different rows.
struct AfterStage {
  std::string_view name;
  // The stage's place in the required order; later stages must have an equal or higher phase.
  int phase;
  // Whether the stage may appear again at its own phase: several $match stages are allowed, but
  // not two $sort stages.
  bool repeatable;
};
constexpr std::array<AfterStage, 7> kAfterGroup = {{
    {"$facet", 0, true},
    {"$replaceRoot", 0, true},
    {"$match", 1, true},
    {"$sort", 2, false},
    {"$skip", 3, false},
    {"$limit", 4, false},
    {"$project", 5, false},
}};

std::string_view stage_name(const Value& stage) {
  const Object* o = stage.if_object();
  // "?" stands in for the stage name in refusals of non-object or empty stages.
  return o && !o->empty() ? std::string_view(o->begin()->first) : std::string_view("?");
}

Status refuse_stage(std::string_view name) {
  return Err(unsupported_stage(name));
}

// $facet and $replaceRoot pass the order check but add nothing here. Only a negative integer
// direction sorts descending; a non-integer $skip becomes 0, and a non-integer $limit leaves the
// limit unset.
Status read_after_group(std::string_view name, const Value& v, GroupInputs& in, std::vector<const Value*>& havings) {
  if (name == "$match") {
    havings.push_back(&v);
  } else if (name == "$sort") {
    const Object* o = v.if_object();
    if (!o) return Err(std::string(group::kSortNotObject));
    if (Status s = check_sort_key_order(v); !s) return s;
    for (const auto& [key, dir] : *o) {
      int64_t n = 0;
      in.sort.emplace_back(key, dir.is_integer() && dir.get_int64(n) && n < 0 ? -1 : 1);
    }
  } else if (name == "$skip") {
    int64_t n = 0;
    in.skip = v.is_integer() && v.get_int64(n) ? n : 0;
  } else if (name == "$limit") {
    int64_t n = 0;
    if (v.is_integer() && v.get_int64(n)) in.limit = n;
  } else if (name == "$project") {
    in.project = &v;
  }
  return ok();
}

}  // namespace

Result<SqlStmt> translate_grouped_pipeline(Backend backend, const Target& target, const Array& stages,
                                           std::vector<std::string>& warnings) {
  std::optional<GroupPlan> grouping;
  GroupInputs in;
  std::vector<const Value*> havings;
  // Starting below every phase lets any after-group stage come first.
  int phase = -1;
  for (const Value& stage : stages) {
    std::string_view name = stage_name(stage);
    const Object* o = stage.if_object();
    // Each stage must be an object with exactly one member.
    if (!o || o->size() != 1) return refuse_stage(name).err();
    const Value& v = o->begin()->second;
    if (name == "$group") {
      if (grouping) return Err("SQL 后端不支持多个 $group 阶段（再次分组无法在一条 SELECT 中表达，拒绝静默替换）");
      Result<GroupPlan> parsed = parse_group(v);
      if (!parsed) return parsed.err();
      grouping = std::move(parsed).value();
      continue;
    }
    // Before the group only $match is allowed, since other stages would change which documents are
    // grouped.
    if (!grouping) {
      if (name == "$match") {
        in.matches.push_back(&v);
        continue;
      }
      if (name == "$sort" || name == "$skip" || name == "$limit")
        return Err("SQL 后端不支持 $group 之前的 " + std::string(name) + " 阶段：它会改变参与分组的文档，拒绝静默丢弃");
      return refuse_stage(name).err();
    }
    auto after = std::find_if(kAfterGroup.begin(), kAfterGroup.end(), [&](const AfterStage& s) { return s.name == name; });
    if (after == kAfterGroup.end()) return refuse_stage(name).err();
    // For example, $match, $sort, $match fails because phase 1 comes after phase 2, and two $limit
    // stages fail because $limit is not repeatable.
    if (after->phase < phase || (after->phase == phase && !after->repeatable))
      return Err("SQL 后端无法按此顺序翻译 $group 之后的 " + std::string(name) +
                 " 阶段（仅支持 $match → $sort → $skip → $limit → $project，各阶段至多一次）");
    phase = after->phase;
    if (Status s = read_after_group(name, v, in, havings); !s) return s.err();
  }
  if (!grouping) return Err("聚合管道中没有 $group 阶段");
  // Several filters on the groups all apply.
  Value combined;
  // One $match is used as is, while several become one {"$and": [...]}. combined lives in this
  // frame because in.having points at it until translate_group returns.
  if (havings.size() == 1) {
    in.having = havings[0];
  } else if (havings.size() > 1) {
    Array all;
    for (const Value* h : havings) all.push_back(*h);
    combined = Value(Object{{"$and", Value(std::move(all))}});
    in.having = &combined;
  }
  // Each grouped statement numbers its parameters from zero.
  size_t counter = 0;
  return translate_group(backend, target, *grouping, in, warnings, counter);
}

}  // namespace quorvel
