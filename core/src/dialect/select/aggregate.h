// An ungrouped aggregate pipeline as one SELECT: the main table with its
// relations joined, aggregate computed fields as grouped subqueries and
// relation predicates as EXISTS subqueries; grouped pipelines go to the
// group translator.
#pragma once

#include <string>
#include <vector>

#include "dialect/backend.h"
#include "dialect/ir.h"
#include "dialect/select/find.h"
#include "error.h"
#include "json/value.h"

namespace quorvel {

class Registry;

Result<SqlStmt> translate_aggregate(Backend backend, const Target& target, const Array& stages,
                                    const Registry& registry, std::vector<std::string>& warnings,
                                    Array& unsupported);

}  // namespace quorvel
