#include "dialect/select/compute_agg.h"

#include <array>
#include <utility>

#include "dialect/select/group_agg.h"
#include "dialect/select/refusals.h"
#include "dialect/translate.h"
#include "json/write.h"

namespace quorvel {

// Literal pieces appended by their known length: no strlen per piece.
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kKeyColumn = "fk";
constexpr std::string_view kValueColumn = "v";

struct AggOp {
  std::string_view op;
  AggKind kind;
};

constexpr std::array<AggOp, 5> kAggOps = {{
    {"$count", AggKind::CountRows},
    {"$sum", AggKind::Sum},
    {"$avg", AggKind::Avg},
    {"$min", AggKind::Min},
    {"$max", AggKind::Max},
}};

std::string prefix(const ComputeAgg& a) { return "计算列 " + quoted(a.name) + " 的"; }

// The subquery has a row only for parents with children: there a sum is 0
// even when every value is null, as in the document engine.
Result<std::string> aggregate_sql(Backend backend, const ComputeAgg& a, const Schema& target) {
  const AggOp* found = nullptr;
  for (const AggOp& o : kAggOps)
    if (o.op == a.op) found = &o;
  if (!found) return Err(agg_operator_refused(a.name, a.op));
  if (found->kind == AggKind::CountRows) return sql_aggregate(backend, AggKind::CountRows, "");
  if (!a.field) return Err(prefix(a) + " " + a.op + " 必须引用关系字段");
  std::optional<std::string> column = scalar_column(target, *a.field);
  if (!column) return Err(prefix(a) + "聚合字段 " + *a.field + " 无法映射到关系 " + a.relation + " 的标量列");
  std::string expr = "c.";
  if (Status s = backend.append_ident(expr, *column); !s) return s.err();
  return sql_aggregate(backend, found->kind, expr, is_integral(target, *a.field));
}

// The schema whose documents carry the field: the main one, or the target
// of the join it is selected in.
const Schema& carrier(const Schema& root, const Joins& all, const ComputeAgg& a) {
  return a.parent ? *all.joins[*a.parent].schema : root;
}

std::string carrier_alias(const ComputeAgg& a) {
  return a.parent ? join_alias(*a.parent) : std::string(kMainAlias);
}

}  // namespace

Status append_compute_agg_sql(Backend backend, const Schema& root, const Registry& registry, const Joins& all,
                              size_t index, std::string& sql, Array& params, size_t& counter,
                              std::vector<std::string>& warnings) {
  const ComputeAgg& a = all.aggs[index];
  Result<SchemaPtr> target = registry.get(a.target);
  if (!target) return Err(prefix(a) + "聚合关系 " + quoted(a.relation) + " 目标不可定位: " + target.error().message());
  const Schema& t = **target;
  Result<std::string> aggregate = aggregate_sql(backend, a, t);
  if (!aggregate) return aggregate.err();
  std::optional<std::string> foreign_col = scalar_column(t, a.foreign_field);
  std::optional<std::string> local_col = scalar_column(carrier(root, all, a), a.local_field);
  if (!foreign_col || !local_col)
    return Err(prefix(a) + "聚合关系 " + quoted(a.relation) + " 的连接字段" + std::string(kNoScalarColumn));
  Result<std::string> table = backend.qualified_table(t.namespace_, t.collection);
  if (!table) return table.err();
  Result<std::string> foreign = backend.quote_ident(*foreign_col);
  Result<std::string> local = backend.quote_ident(*local_col);
  Result<std::string> fk = backend.quote_ident(kKeyColumn);
  Result<std::string> v = backend.quote_ident(kValueColumn);
  for (const Result<std::string>* r : {&foreign, &local, &fk, &v})
    if (!*r) return r->error();

  // Written straight into the statement: the subquery's parts are short, and
  // a string per part would be built only to be copied.
  (((((((sql += " LEFT JOIN (SELECT c."sv) += *foreign) += " AS "sv) += *fk) += ", "sv) += *aggregate) += " AS "sv) += *v;
  ((sql += " FROM "sv) += *table) += " c"sv;
  if (a.extra) {
    Ctx ctx{backend, "c", col_fn(t), nullptr, counter, &warnings};
    Result<WhereClause> where = ctx.root(*a.extra);
    if (!where) return where.err();
    if (!where->empty()) (sql += " WHERE "sv) += where->text;
    for (Value& p : where->params) params.push_back(std::move(p));
  }
  (sql += " GROUP BY c."sv) += *foreign;
  const std::string alias = agg_alias(index);
  ((((((sql += ") "sv) += alias) += " ON "sv) += alias) += '.') += *fk) += " = "sv;
  ((sql += carrier_alias(a)) += '.') += *local;
  return ok();
}

Status append_compute_agg_column(Backend backend, const Joins& all, size_t index, std::string& items,
                                 std::vector<RowCol>& columns) {
  const ComputeAgg& a = all.aggs[index];
  const bool count = a.op == "$count";
  const LookupJoin* j = a.parent ? &all.joins[*a.parent] : nullptr;
  // The select item is written straight into the list: its parts are short.
  if (!items.empty()) items += ", "sv;
  if (j && count) {
    // A parent without this child: no count either, or the missing child
    // would look like a joined one holding 0.
    ((items += "CASE WHEN "sv) += join_alias(*a.parent)) += '.';
    if (Status s = backend.append_ident(items, "_id"); !s) return s;
    items += " IS NULL THEN NULL ELSE "sv;
  }
  if (count) items += "COALESCE("sv;
  (items += agg_alias(index)) += '.';
  if (Status s = backend.append_ident(items, kValueColumn); !s) return s;
  if (count) items += ", 0)"sv;
  if (j && count) items += " END"sv;
  items += " AS "sv;

  RowCol& c = columns.emplace_back();
  if (!j) {
    c.alias = a.name;
    c.path.reserve(1);
    c.path.push_back(a.name);
  } else {
    (((c.alias = j->join.as) += '_') += std::to_string(*a.parent)) += '_';
    c.alias += a.name;
    c.path.reserve(j->join.path.size() + 1);
    c.path.assign(j->join.path.begin(), j->join.path.end());
    c.path.push_back(a.name);
    c.is_array = true;
    c.ones = j->join.ones;
    c.one = j->join.ones.front();
  }
  c.always = true;
  return backend.append_ident(items, c.alias);
}

}  // namespace quorvel
