// Relations of an aggregate pipeline as LEFT JOINs: reading the $lookup
// stages (nested ones included) into joins, and writing each join's source,
// condition and selected columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/filter.h"
#include "dialect/ir.h"
#include "dialect/select/find.h"
#include "error.h"
#include "json/value.h"
#include "schema/registry.h"

namespace quorvel {

// An aggregate computed field read through a "_<name>" $lookup: one grouped
// subquery per field, joined to the main table or to the join of the
// relation it is selected in.
struct ComputeAgg {
  std::string name;
  std::string op;
  std::optional<std::string> field;
  std::string relation;
  std::string target;
  std::string local_field;
  std::string foreign_field;
  std::optional<Value> extra;
  // The join whose documents carry the field; none for the main document.
  std::optional<size_t> parent;
};

// A relation joined into the statement; its SQL alias is "r" + its index.
struct LookupJoin {
  Join join;
  std::optional<size_t> parent;
  SchemaPtr schema;  // the target's
  std::optional<Value> extra;
  const Value* sub_sort = nullptr;
  int64_t skip = 0;
  std::optional<int64_t> limit;
  // The sub-pipeline's $project, when it has one: the members fetched.
  const Value* project = nullptr;

  bool windowed() const { return skip > 0 || limit.has_value(); }
  // Whether every level down to this join yields one document.
  bool to_one_chain() const;
};

// Everything the $lookup stages of one pipeline add to the statement.
struct Joins {
  std::vector<LookupJoin> joins;
  std::vector<ComputeAgg> aggs;
  // The collected computed-field names per join (main document: none).
  bool has_compute(std::optional<size_t> parent, std::string_view name) const;
};

// The conditions of a sub-pipeline's $match stages, without the join
// predicate (an "$expr" written with "$$" lookup variables): none, the one
// condition, or {"$and": [conditions in order]}.
std::optional<Value> lookup_extra_condition(std::span<const Value> stages);

// Adds the join of one $lookup and the joins and computed fields of its
// sub-pipeline, against `schema` (the source of the lookup).
Status collect_lookup(const Schema& schema, const Registry& registry, const Value& lookup,
                      std::optional<size_t> parent, Joins& out, std::vector<std::string>& warnings);

// A "_<name>" $lookup of a computed field of `schema` that declares an
// aggregate over one of its relations; none for any other lookup.
std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, const Value& lookup,
                                              std::optional<size_t> parent);

// The row-number column of a per-parent window.
inline constexpr std::string_view kRowNumberColumn = "__rn";

// A $sort direction: a negative integer sorts descending.
bool sort_is_descending(const Value& direction);

// The SQL alias of a join or of a computed-field subquery.
std::string join_alias(size_t index);
std::string agg_alias(size_t index);

// The select items and row columns of a join's documents: its _id first (a
// document's identity, also when the target does not declare it), then the
// fetched fields, then the presence list that tells a stored null from an
// absent field.
Status append_join_columns(Backend backend, const LookupJoin& j, size_t index, std::string& items,
                           std::vector<RowCol>& columns);

// " LEFT JOIN {source} r{i} ON ..." for a join, per-parent paging as a
// window over the target table.
Status append_join_sql(Backend backend, const Joins& all, size_t index, std::string& sql, Array& params,
                       size_t& counter, std::vector<std::string>& warnings);

}  // namespace quorvel
