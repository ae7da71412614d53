// Federated planning: one query whose relations reach schemas of other data
// sources becomes one query plan per source (fetch units) plus the join edges
// that merge_federated follows to nest the units' results in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "pipeline/ast.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel {

// Where a schema's documents live.
struct Loc {
  std::string datasource;                 // "default" when the schema declares none
  std::optional<std::string> namespace_;  // an empty declared namespace counts as none

  bool operator==(const Loc&) const = default;
};

Loc loc_of(const Schema& schema);

// A fetch unit other than the root: a relation's sub-query run as a query of
// its own on the target's source.
struct FetchUnit {
  std::string key;
  std::string model;
  Loc loc;
  RelAst query;
  size_t depth = 0;  // relations between the root and the unit's parent
};

// One in-memory join, as merge_federated reads it.
struct JoinEdge {
  std::string parent;
  std::string rel;
  std::string local;
  std::string foreign;
  std::string cardinality;
  std::vector<std::string> path;  // relations from a root document down to the parents
  std::string key;

  Value to_value() const;
};

// Appends `name` to a selection unless it is empty, "_id" or already listed.
void ensure_field(std::vector<std::string>& fields, std::string_view name);

// Appends a "crossSourceSort" notice for every key of the root query's sort
// whose path runs through a cut relation, at any depth.
void detect_cross_source_sort(const Ast& root, const Object& params, const std::vector<JoinEdge>& edges,
                              Array& notices);

// The plan document: {"v": 2, "kind": "federated", "root", "sources", "join",
// "postprocess", "degraded"}. `ds_config` has the shape {"sources": {name: kind}}.
Result<Value> plan_federated(std::string_view gql, const Value& params, const Context* ctx, const Value& ds_config,
                             const Registry& registry);

}  // namespace quorvel
