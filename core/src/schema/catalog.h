// Schema definitions derived from the rows of a SQL catalogue (tables,
// columns, single-column foreign keys) that the host has read.
#pragma once

#include <string_view>

#include "dialect/backend.h"
#include "error.h"
#include "json/value.h"

namespace quorvel {

// The definitions in ascending order of their names. Malformed rows never
// fail: a missing or mistyped member falls back to its default.
Value schema_def_from_rows(const Value& rows, Backend backend);

// Checks the backend name first; it does not shape the result.
Result<Value> schemas_from_catalog(const Value& rows, std::string_view backend);

}  // namespace quorvel
