// Grouped queries: parsing and checking the $group argument, and the stages
// of a grouped pipeline (group, default row, having, ordering, projection).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json/value.h"
#include "pipeline/util.h"
#include "schema/definition.h"

namespace quorvel {

struct Context;

// Adds to `out` the keys of a having condition for which `accepts` holds,
// descending only into "$and"/"$or"/"$nor" arrays; other "$" keys are skipped
// and values below a plain key are not walked.
template <class Pred>
void collect_having_agg_refs(const Value& condition, const Pred& accepts, StringSet& out) {
  const Object* o = condition.if_object();
  if (!o) return;
  for (const auto& [key, value] : *o) {
    if (key == "$or" || key == "$and" || key == "$nor") {
      if (const Array* a = value.if_array())
        for (const Value& e : *a) collect_having_agg_refs(e, accepts, out);
    } else if (!key.starts_with('$') && accepts(std::string_view(key))) {
      out.insert(key);
    }
  }
}

namespace group {

// Refusals of a grouped query's ordering, shared with the SQL group translator.
inline constexpr std::string_view kSortNotObject = "$sort 必须是对象";
// `$sort 键 {key} 不在 $group 的 by 键 / agg 别名域内`, the key already quoted.
inline std::string sort_key_outside(std::string_view quoted_key) {
  return "$sort 键 " + std::string(quoted_key) + " 不在 $group 的 by 键 / agg 别名域内";
}
// Tails of the refusals of a field an aggregate names, shared with the
// relation predicates, which check their fields the same way:
// `引用了 schema 外字段 "{field}"` and `字段 "{field}" 不可为点号路径（仅支持标量字段）`.
std::string outside_schema_field(std::string_view field);
std::string dotted_field(std::string_view field);

// One aggregate: an operator among $count/$sum/$avg/$min/$max and its field;
// no field only for "$count" over "*" (the documents themselves).
struct AggDef {
  std::string op;
  std::optional<std::string> of;
};

using AggList = std::vector<std::pair<std::string, AggDef>>;

struct GroupPlan {
  // Group keys in the order given; empty: one group over all documents.
  std::vector<std::string> by;
  // Aliases in key order.
  AggList aggs;
  // The by keys again, for lookups; kept in step with `by` by set_by.
  StringSet by_set;

  void set_by(std::vector<std::string> keys);

  bool is_by_key(std::string_view name) const;
  bool is_alias(std::string_view name) const;
};

// {"by": [keys], "agg": {alias: {op: field}}} checked against the schema.
Result<GroupPlan> parse(const Schema& schema, const Value& argument);
// The "agg" member alone: an alias map checked against the schema, aliases
// not allowed to repeat a by key. Shared with relation filters.
Result<AggList> parse_aggs(const Schema& schema, const Value& agg, const std::vector<std::string>& by);

// The having condition may name only by keys and aliases, combined with
// $and/$or/$nor.
Status validate_having(const Value& having, const GroupPlan& grouping);
// With a context, every by key and aggregated field must be readable.
Status validate_read_permission(const Schema& schema, const Context* ctx, const GroupPlan& grouping);

Value acc_expr(const AggDef& def);
// The aggregates of an empty input: counts and sums 0, the others null.
Object empty_input_row(const AggList& aggs);
// Appends the stages that pass the grouped row on, or `row` when no group
// came out (an empty input): {"$facet"} then {"$replaceRoot"}.
void append_default_row(Array& stages, Object row);
// By keys renamed to their place in the group output ("_id" or "_id.<key>").
Value rewrite_having(const GroupPlan& grouping, const Value& having);
// Stores `value` at the dotted `path` below `object`, creating intermediate
// objects. A prefix that already holds a non-object value is kept: grouping by
// a whole value already covers its sub-paths.
void insert_nested(Object& object, std::string_view path, Value value);

struct StageInputs {
  const std::vector<std::string>& fields;  // selection of the root level
  bool no_relations;                       // the root level selects no relation
  const Value* condition = nullptr;        // each: absent or null = not given
  const Value* having = nullptr;
  const Value* sort = nullptr;
  const Value* skip = nullptr;
  const Value* limit = nullptr;
};

Result<Array> build_stages(const GroupPlan& grouping, const StageInputs& in);

}  // namespace group
}  // namespace quorvel
