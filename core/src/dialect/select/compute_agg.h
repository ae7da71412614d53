// Aggregate computed fields as grouped subqueries: one row per parent key,
// LEFT JOINed to the documents that carry the field.
#pragma once

#include <string>
#include <vector>

#include "dialect/backend.h"
#include "dialect/ir.h"
#include "dialect/select/lookup_join.h"
#include "error.h"

namespace quorvel {

// " LEFT JOIN ({grouped subquery}) a{i} ON a{i}.fk = {parent}.{local}".
Status append_compute_agg_sql(Backend backend, const Schema& root, const Registry& registry, const Joins& all,
                              size_t index, std::string& sql, Array& params, size_t& counter,
                              std::vector<std::string>& warnings);

// The select item and row column of the field's value: 0 for a count over
// no children, null for the other aggregates.
Status append_compute_agg_column(Backend backend, const Joins& all, size_t index, std::string& items,
                                 std::vector<RowCol>& columns);

}  // namespace quorvel
