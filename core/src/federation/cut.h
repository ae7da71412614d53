// The walk that cuts cross-source relations out of a query tree.
#pragma once

#include <string>
#include <vector>

#include "datasource.h"
#include "error.h"
#include "federation/plan.h"
#include "json/value.h"
#include "pipeline/ast.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace quorvel::federation {

// One level of a query tree: the root query or a relation's sub-query.
struct Level {
  DirectiveMap& params;
  std::vector<std::string>& fields;
  RelationList& relations;
};

struct CutResult {
  std::vector<FetchUnit> units;  // in creation order: deeper cuts first
  std::vector<JoinEdge> edges;  // in creation order
  Array notices;
};

class Cutter {
 public:
  Cutter(const Registry& registry, const DataSourceConfig& config, const Object& params)
      : registry_(registry), config_(config), params_(params) {}

  // Walks `q` (of `schema`, at `loc`, reached through `path`), moving every
  // cross-source relation into a unit of its own.
  Status walk(const Schema& schema, const Loc& loc, Level q, const std::vector<std::string>& path);

  CutResult& result() { return out_; }

 private:
  bool stays(const Schema& parent, const Loc& parent_loc, const Schema& target, const Loc& target_loc) const;
  bool is_sql(const Schema& s) const;
  Status cut(const Schema& parent, const RelationDef& def, const std::string& name, RelAst sub, const Loc& loc,
             Level q, const std::vector<std::string>& path);
  void note_child_paging(const Schema& parent, const std::string& name, const RelAst& sub);
  void note_nested_sort(const Level& q, const std::vector<std::string>& cut_names);

  const Registry& registry_;
  const DataSourceConfig& config_;
  const Object& params_;
  CutResult out_;
};

// Refuses a relation predicate of `condition` on a relation cut out of its
// level: on the level's own source it would look into a collection that
// source does not hold.
Status check_cut_predicates(const Value& condition, const Schema& schema, const std::vector<std::string>& cut_names);

// A degradation notice of the federation layer.
Value notice(std::string_view code, std::string message);

}  // namespace quorvel::federation
