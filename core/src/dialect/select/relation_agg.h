// Conditions on an aggregate over a document's related documents (relation
// aggregate predicates) as correlated EXISTS subqueries. The planner writes
// each as a $lookup named "__rp<i>__<relation>" and tests it in the main
// filter through the proxy field "__rp<i>__<relation>.0".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.h"
#include "dialect/filter.h"
#include "error.h"
#include "json/value.h"
#include "schema/definition.h"

namespace quorvel {

class Registry;

namespace relation_agg {

struct SqlRelPredicate {
  std::string as;
  std::string relation;
  std::string model;
  std::string local_field;
  std::string foreign_field;
  // (alias, SQL aggregate over the related table "c") in key order.
  std::vector<std::pair<std::string, std::string>> aggs;
  Value having;
  std::optional<Value> extra;
};

// A lookup output name of a relation aggregate predicate.
bool is_predicate_as(std::string_view as);

Result<SqlRelPredicate> parse(const Value& lookup, const Schema& schema, const Registry& registry, Backend backend);

// [NOT] EXISTS over the aggregate of the related rows of `outer_alias`. The
// subquery aggregates without GROUP BY, so it yields one row also for a
// document without related rows: a having that holds on the empty relation
// (a count of 0, a sum of 0) matches such a document.
Result<WhereClause> exists_clause(Backend backend, std::string_view outer_alias, const Schema& schema,
                                  const Registry& registry, const SqlRelPredicate& pred, bool negate, size_t& counter,
                                  std::vector<std::string>* warnings);

// Replaces the proxy conditions of a WHERE by their EXISTS clauses.
class PredResolver final : public RelPredResolver {
 public:
  PredResolver(Backend backend, const Schema& schema, const Registry& registry, std::vector<SqlRelPredicate> preds)
      : backend_(backend), schema_(schema), registry_(registry), preds_(std::move(preds)) {}

  std::optional<Result<WhereClause>> resolve(std::string_view field, const Value& condition, size_t& counter,
                                             std::vector<std::string>* warnings) override;

 private:
  Backend backend_;
  const Schema& schema_;
  const Registry& registry_;
  std::vector<SqlRelPredicate> preds_;
};

}  // namespace relation_agg
}  // namespace quorvel
