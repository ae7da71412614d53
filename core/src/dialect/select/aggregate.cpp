#include "dialect/select/aggregate.h"

#include <algorithm>
#include <utility>

#include "dialect/presence.h"
#include "dialect/select/compute_agg.h"
#include "dialect/select/group_agg.h"
#include "dialect/select/lookup_join.h"
#include "dialect/select/relation_agg.h"
#include "dialect/select/refusals.h"
#include "dialect/translate.h"
#include "schema/registry.h"
#include "types.h"

namespace quorvel {

// Literal pieces appended by their known length: no strlen per piece.
using namespace std::string_view_literals;

namespace {

// The capacity a statement's text starts with: most statements fit, where
// growing by doubling from empty would copy the text half a dozen times.
constexpr size_t kStatementReserve = 960;

constexpr std::string_view kSortUnmappedReason = "$sort 字段无法映射到有效列，需 Host 侧兜底排序";

std::string_view stage_name(const Value& stage) {
  const Object* o = stage.if_object();
  return o && !o->empty() ? std::string_view(o->begin()->first) : std::string_view("?");
}

bool is_compute(const Schema& schema, std::string_view name) {
  return std::any_of(schema.computes.begin(), schema.computes.end(),
                     [&](const auto& c) { return c.first == name; });
}

// What the stages of an ungrouped pipeline ask for.
struct Stages {
  std::vector<const Value*> matches;
  const Value* sort = nullptr;
  int64_t skip = 0;
  std::optional<int64_t> limit;
  const Value* project = nullptr;
  Joins joins;
  std::vector<relation_agg::SqlRelPredicate> preds;
};

Status read_unwind(const Value& value, const Joins& joins) {
  const std::string* path = value.if_string();
  if (!path)
    if (const Value* p = value.get("path")) path = p->if_string();
  std::string_view p = path ? std::string_view(*path) : std::string_view();
  if (p.starts_with('$')) p.remove_prefix(1);
  bool joined_one = std::any_of(joins.joins.begin(), joins.joins.end(), [&](const LookupJoin& j) {
    return !j.parent && j.join.as == p && j.join.one;
  });
  if (!joined_one) return Err(unsupported_unwind(p));
  return ok();
}

Status read_lookup(Backend backend, const Schema& schema, const Registry& registry, const Value& lookup, Stages& out,
                   std::vector<std::string>& warnings) {
  const Value* as = lookup.get("as");
  if (as && as->is_string() && relation_agg::is_predicate_as(as->as_string())) {
    Result<relation_agg::SqlRelPredicate> pred = relation_agg::parse(lookup, schema, registry, backend);
    if (!pred) return pred.err();
    out.preds.push_back(std::move(pred).value());
    return ok();
  }
  if (std::optional<ComputeAgg> agg = resolve_compute_agg(schema, lookup, std::nullopt)) {
    out.joins.aggs.push_back(std::move(*agg));
    return ok();
  }
  return collect_lookup(schema, registry, lookup, std::nullopt, out.joins, warnings);
}

Status read_stage(Backend backend, const Schema& schema, const Registry& registry, const Value& stage, Stages& out,
                  std::vector<std::string>& warnings) {
  std::string_view name = stage_name(stage);
  const Value* value = stage.get(name);
  if (name == "$match") {
    out.matches.push_back(value);
  } else if (name == "$lookup") {
    return read_lookup(backend, schema, registry, *value, out, warnings);
  } else if (name == "$sort") {
    if (Status s = check_sort_key_order(*value); !s) return s;
    out.sort = value;
  } else if (name == "$skip") {
    int64_t n = 0;
    out.skip = value->get_int64(n) ? n : 0;
  } else if (name == "$limit") {
    int64_t n = 0;
    out.limit = value->get_int64(n) ? std::optional<int64_t>(n) : std::nullopt;
  } else if (name == "$project") {
    if (Status s = check_projection_supported(schema, *value); !s) return s;
    out.project = value;
  } else if (name == "$facet" || name == "$replaceRoot") {
    return Err(std::string(kUnsupportedStage) + std::string(name));
  } else if (name == "$unwind") {
    return read_unwind(*value, out.joins);
  } else if (name == "$addFields") {
    const Object* fields = value->if_object();
    bool computed = fields && std::all_of(fields->begin(), fields->end(), [&](const Object::Member& m) {
                      return out.joins.has_compute(std::nullopt, m.first);
                    });
    if (!computed) return Err(unsupported_stage("$addFields"));
  } else {
    return Err(unsupported_stage(name));
  }
  return ok();
}

// How many root stages look up a relation's documents: computed fields
// ("_<name>") and relation predicates ("__rp...") are read otherwise. A
// capacity hint only; nested lookups add joins of their own.
size_t relation_lookups(const Array& stages) {
  return std::count_if(stages.begin(), stages.end(), [](const Value& stage) {
    if (stage_name(stage) != "$lookup") return false;
    const Value* lookup = stage.get("$lookup");
    const Value* as = lookup ? lookup->get("as") : nullptr;
    return as && as->is_string() && !as->as_string().starts_with('_');
  });
}

// ORDER BY items, with the joins they read and the keys left to the host.
struct Order {
  std::string items;
  std::vector<size_t> joins;
};

class OrderBuilder {
 public:
  OrderBuilder(Backend backend, const Schema& schema, const Joins& joins, std::vector<std::string>& warnings,
               Array& unsupported)
      : backend_(backend), schema_(schema), joins_(joins), warnings_(warnings), unsupported_(unsupported) {}

  // The root $sort: main-table columns, and columns of to-one relations
  // joined at the top level ("author.name").
  Status root(const Value* sort, Order& out) {
    const Object* keys = sort ? sort->if_object() : nullptr;
    if (!keys) return ok();
    for (const auto& [key, dir] : *keys) {
      bool desc = sort_is_descending(dir);
      std::string_view root = std::string_view(key).substr(0, key.find('.'));
      if (std::optional<size_t> j = top_join(root); j && root.size() < key.size()) {
        if (Status s = relation_item(*j, std::string_view(key).substr(root.size() + 1), desc, out); !s) return s;
        continue;
      }
      std::optional<std::string> column =
          schema_.relation(root) || top_join(root) ? std::nullopt : scalar_column(schema_, key);
      if (!column) {
        leave_to_host(key, nullptr);
        continue;
      }
      if (Status s = item(std::string(kMainAlias), *column, desc, out); !s) return s;
    }
    return ok();
  }

  // A relation's own order: its sort (windowed joins keep their window's
  // numbering), so that each array comes back in the relation's order.
  Status relations(Order& out) {
    for (size_t i = 0; i < joins_.joins.size(); ++i) {
      const LookupJoin& j = joins_.joins[i];
      if (j.windowed()) {
        if (Status s = item(join_alias(i), std::string(kRowNumberColumn), false, out); !s) return s;
        continue;
      }
      const Object* keys = j.sub_sort ? j.sub_sort->if_object() : nullptr;
      if (!keys) continue;
      for (const auto& [key, dir] : *keys)
        if (Status s = sub_item(i, key, sort_is_descending(dir), out); !s) return s;
    }
    return ok();
  }

 private:
  std::optional<size_t> top_join(std::string_view as) const {
    for (size_t i = 0; i < joins_.joins.size(); ++i)
      if (!joins_.joins[i].parent && joins_.joins[i].join.as == as) return i;
    return std::nullopt;
  }

  std::optional<size_t> child_join(size_t parent, std::string_view as) const {
    for (size_t i = 0; i < joins_.joins.size(); ++i)
      if (joins_.joins[i].parent == parent && joins_.joins[i].join.as == as) return i;
    return std::nullopt;
  }

  Status item(const std::string& alias, const std::string& column, bool desc, Order& out) {
    if (!out.items.empty()) out.items += ", "sv;
    (out.items += alias) += '.';
    if (Status s = backend_.append_ident(out.items, column); !s) return s;
    (out.items += desc ? " DESC" : " ASC") += backend_.order_suffix(desc);
    return ok();
  }

  // A to-many relation's field has several values per document: the
  // document engine orders by their least or greatest, a join by each row.
  Status relation_item(size_t index, std::string_view rest, bool desc, Order& out) {
    const LookupJoin& j = joins_.joins[index];
    std::string_view rest_root = rest.substr(0, rest.find('.'));
    std::optional<std::string> column =
        j.join.one && !j.schema->relation(rest_root) ? scalar_column(*j.schema, rest) : std::nullopt;
    if (!column) {
      leave_to_host(j.join.as + "." + std::string(rest), nullptr);
      return ok();
    }
    if (std::find(out.joins.begin(), out.joins.end(), index) == out.joins.end()) out.joins.push_back(index);
    return item(join_alias(index), *column, desc, out);
  }

  Status sub_item(size_t index, const std::string& key, bool desc, Order& out) {
    const LookupJoin& j = joins_.joins[index];
    std::string_view root = std::string_view(key).substr(0, key.find('.'));
    if (j.schema->relation(root)) {
      std::optional<size_t> child = child_join(index, root);
      const LookupJoin* c = child ? &joins_.joins[*child] : nullptr;
      std::string_view rest = root.size() < key.size() ? std::string_view(key).substr(root.size() + 1) : "";
      std::optional<std::string> column =
          c && c->join.one && !rest.empty() ? scalar_column(*c->schema, rest) : std::nullopt;
      if (!column) {
        leave_to_host(key, &j);
        return ok();
      }
      return item(join_alias(*child), *column, desc, out);
    }
    std::optional<std::string> column = scalar_column(*j.schema, key);
    if (!column) {
      leave_to_host(key, &j);
      return ok();
    }
    return item(join_alias(index), *column, desc, out);
  }

  void leave_to_host(const std::string& key, const LookupJoin* within) {
    warnings_.push_back("$sort 字段 " + key + " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序");
    Object entry;
    entry.set("code", Value("sortField"));
    entry.set("field", Value(key));
    entry.set("reason", Value(kSortUnmappedReason));
    if (within) {
      std::string path;
      for (const std::string& p : within->join.path) (path += path.empty() ? "" : ".") += p;
      entry.set("relation", Value(std::move(path)));
    }
    unsupported_.push_back(Value(std::move(entry)));
  }

  Backend backend_;
  const Schema& schema_;
  const Joins& joins_;
  std::vector<std::string>& warnings_;
  Array& unsupported_;
};

// A plain column of the main document, built where it stays: a column
// made aside and moved in costs a move and a destruction per column.
void add_main_column(std::vector<RowCol>& columns, std::string_view name, bool boolean) {
  RowCol& c = columns.emplace_back();
  c.alias = name;
  c.path.reserve(1);
  c.path.emplace_back(name);
  c.boolean = boolean;
}

Status append_main_columns(Backend backend, const Schema& schema, const Value* project, std::string& items,
                           std::vector<RowCol>& columns) {
  items += "t."sv;
  if (Status s = backend.append_ident(items, "_id"); !s) return s;
  add_main_column(columns, "_id", field_is_bool(schema, "_id"));
  // The fields besides _id: the $project's, else every declared one;
  // relations and computed fields come from joins and subqueries instead.
  Status status = ok();
  visit_projection_fields(schema, project, [&](std::string_view name) {
    if (!status || name == "_id" || schema.relation(name) || is_compute(schema, name)) return;
    MemberColumn column = member_column(schema, name);
    if (!column.exists) return;
    items += ", t."sv;
    status = backend.append_ident(items, name);
    if (status) add_main_column(columns, name, column.boolean);
  });
  return status;
}

Result<WhereClause> main_where(Backend backend, const Schema& schema, const Registry& registry, Stages& st,
                               size_t& counter, std::vector<std::string>& warnings) {
  WhereClause out;
  relation_agg::PredResolver preds(backend, schema, registry, std::move(st.preds));
  for (const Value* match : st.matches) {
    Ctx ctx{backend, std::string(kMainAlias), col_fn(schema), &preds, counter, &warnings};
    Result<WhereClause> clause = ctx.root(*match);
    if (!clause) return clause.err();
    if (clause->empty()) continue;
    if (out.empty()) {
      // The usual single $match: its clause is the condition, taken whole.
      out = std::move(clause).value();
      continue;
    }
    out.text += " AND "sv;
    out.text += clause->text;
    for (Value& p : clause->params) out.params.push_back(std::move(p));
  }
  return out;
}

// About how many result columns the statement has (a capacity hint: every
// declared field, each join's presence list, each computed field), so that
// the columns are placed once instead of moved as they grow.
size_t expected_columns(const Schema& schema, const Stages& st) {
  size_t n = schema.fields.size() + 1 + st.joins.aggs.size();
  for (const LookupJoin& j : st.joins.joins) n += j.schema->fields.size() + 2;
  return n;
}

void append_params(Array& to, Array&& from) {
  // The first values bound (the usual case: no join binds any) are taken
  // with their list instead of copied into a new one.
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.reserve(to.size() + from.size());
  for (Value& p : from) to.push_back(std::move(p));
}

// Paging counts documents, but a to-many join yields a row per related
// document: the page is then taken from the main table first.
bool pages_inside(const Stages& st) {
  if (st.skip <= 0 && !st.limit) return false;
  return std::any_of(st.joins.joins.begin(), st.joins.joins.end(),
                     [](const LookupJoin& j) { return !j.to_one_chain(); });
}

}  // namespace

Result<SqlStmt> translate_aggregate(Backend backend, const Target& target, const Array& stages,
                                    const Registry& registry, std::vector<std::string>& warnings,
                                    Array& unsupported) {
  // A grouped pipeline holds only the grouping stages: its rows are groups.
  if (pipeline_has_group(stages)) return translate_grouped_pipeline(backend, target, stages, warnings);
  const Schema& schema = target.schema;
  Stages st;
  st.joins.joins.reserve(relation_lookups(stages));
  for (const Value& stage : stages)
    if (Status s = read_stage(backend, schema, registry, stage, st, warnings); !s) return s.err();

  SqlStmt stmt;
  RowShape shape;
  shape.columns.reserve(expected_columns(schema, st));
  // The statement is written in place, select items first: one block for
  // the whole text instead of a string per part copied into the next.
  std::string& text = stmt.text;
  text.reserve(kStatementReserve);
  text += "SELECT "sv;
  if (Status s = append_main_columns(backend, schema, st.project, text, shape.columns); !s) return s.err();
  for (size_t i = 0; i < st.joins.joins.size(); ++i)
    if (Status s = append_join_columns(backend, st.joins.joins[i], i, text, shape.columns); !s) return s.err();
  for (size_t i = 0; i < st.joins.aggs.size(); ++i)
    if (Status s = append_compute_agg_column(backend, st.joins, i, text, shape.columns); !s) return s.err();
  (text += ", "sv) += kMainPresenceItem;
  shape.present = std::string(kPresentColumn);

  OrderBuilder order_builder(backend, schema, st.joins, warnings, unsupported);
  Order root_order;
  if (Status s = order_builder.root(st.sort, root_order); !s) return s.err();
  Order relation_order;
  if (Status s = order_builder.relations(relation_order); !s) return s.err();

  size_t counter = 0;
  const bool inside = pages_inside(st);
  text += " FROM "sv;
  if (inside) {
    // Text order is binding order: the paged main table comes first.
    std::string inner = "SELECT t.* FROM " + target.table + " t";
    for (size_t j : root_order.joins)
      if (Status s = append_join_sql(backend, st.joins, j, inner, stmt.params, counter, warnings); !s)
        return s.err();
    Result<WhereClause> where = main_where(backend, schema, registry, st, counter, warnings);
    if (!where) return where.err();
    if (!where->empty()) (inner += " WHERE "sv) += where->text;
    append_params(stmt.params, std::move(where->params));
    if (!root_order.items.empty()) (inner += " ORDER BY "sv) += root_order.items;
    LimitOffset page = limit_offset_sql(backend, st.limit, st.skip, counter);
    inner += page.text;
    append_params(stmt.params, std::move(page.params));
    ((text += '(') += inner) += ") t"sv;
  } else {
    (text += target.table) += " t"sv;
  }
  for (size_t i = 0; i < st.joins.joins.size(); ++i)
    if (Status s = append_join_sql(backend, st.joins, i, text, stmt.params, counter, warnings); !s) return s.err();
  for (size_t i = 0; i < st.joins.aggs.size(); ++i)
    if (Status s = append_compute_agg_sql(backend, schema, registry, st.joins, i, text, stmt.params, counter,
                                          warnings);
        !s)
      return s.err();

  if (!inside) {
    Result<WhereClause> where = main_where(backend, schema, registry, st, counter, warnings);
    if (!where) return where.err();
    if (!where->empty()) (text += " WHERE "sv) += where->text;
    append_params(stmt.params, std::move(where->params));
  }
  if (!root_order.items.empty() || !relation_order.items.empty()) {
    (text += " ORDER BY "sv) += root_order.items;
    if (!root_order.items.empty() && !relation_order.items.empty()) text += ", "sv;
    text += relation_order.items;
  }
  if (!inside) {
    LimitOffset page = limit_offset_sql(backend, st.limit, st.skip, counter);
    text += page.text;
    append_params(stmt.params, std::move(page.params));
  }
  stmt.row_shape = std::move(shape);
  return stmt;
}

}  // namespace quorvel
