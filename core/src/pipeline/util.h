// Small helpers shared by the pipeline builders: one-member documents, field
// references and the ordering stages of a level.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quorvel {

using StringSet = std::set<std::string, std::less<>>;

// {key: value}, the shape of every stage and of many operator documents.
Value one_member(std::string key, Value value);

// "$" + name: a field reference inside an aggregation expression.
std::string field_ref(std::string_view name);

// Appends {"$sort"}, {"$skip"}, {"$limit"} in that order, each only when its
// value is present and not null; values are copied unchanged.
void append_order(Array& stages, const Value* sort, const Value* skip, const Value* limit);

}  // namespace quorvel
