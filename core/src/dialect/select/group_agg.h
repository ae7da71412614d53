// Grouped queries as one SELECT with GROUP BY, HAVING, ORDER BY and paging,
// whose rows are the groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.h"
#include "dialect/ir.h"
#include "dialect/select/find.h"
#include "error.h"
#include "json/value.h"

namespace quorvel {

// One group key: where it goes in the output (dotted when nested in the
// group "_id") and the document field the rows are grouped by.
struct GroupKey {
  std::string alias;
  std::string field;
};

enum class AggKind { CountRows, CountField, Sum, Avg, Min, Max };

// One output aggregate of a $group stage, named like its member.
struct GroupAggCol {
  std::string name;
  std::optional<std::string> field;
  AggKind kind;
};

// The translator's reading of a $group stage (not the planner's
// group::GroupPlan, which reads the query argument).
struct GroupPlan {
  std::vector<GroupKey> keys;
  std::vector<GroupAggCol> aggs;
};

// The SQL aggregate of `kind` over the column expression `expr` (unused for a
// count of rows); shared with relation aggregates. `integral`: the summed
// field holds integers, and the sum is returned as one.
std::string sql_aggregate(Backend backend, AggKind kind, std::string_view expr, bool integral = false);
// The field is declared to hold integers ("int" or "long").
bool is_integral(const Schema& schema, std::string_view field);

Result<GroupPlan> parse_group(const Value& stage);
// Appends the keys of a group "_id" value (a field reference or an object of
// them) below `prefix`.
Status flatten_id(const Value& value, std::string_view prefix, std::vector<GroupKey>& keys);

// What a grouped pipeline holds besides its $group.
struct GroupInputs {
  std::vector<const Value*> matches;  // $match conditions before the group
  const Value* having = nullptr;      // after the group; absent or null: none
  std::vector<std::pair<std::string, int>> sort;
  int64_t skip = 0;
  std::optional<int64_t> limit;
  const Value* project = nullptr;  // the $project after the group
};

Result<SqlStmt> translate_group(Backend backend, const Target& target, const GroupPlan& grouping,
                                const GroupInputs& in, std::vector<std::string>& warnings, size_t& counter);

bool pipeline_has_group(const Array& stages);
// A whole grouped pipeline (the stages the grouping planner builds) as one
// statement. Stages that would change the groups if dropped are refused.
Result<SqlStmt> translate_grouped_pipeline(Backend backend, const Target& target, const Array& stages,
                                           std::vector<std::string>& warnings);

}  // namespace quorvel
