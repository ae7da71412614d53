// The route override: re-targets the commands of a planning result at
// another data source or namespace after planning.
#pragma once

#include <string>

#include "json/value.h"

namespace quorvel {

// Rewrites "source" and/or "namespace" of every command nested anywhere in
// `result`. An override that is not a non-empty object changes nothing.
void apply_route_override(Value& result, const Value& route_override);
// `source` null: leave "source" alone; `ns` null: leave "namespace" alone.
// Does not descend into a command it rewrites, nor into the members that
// carry the caller's data ("postprocess", "returns", "sort").
void override_walk(Value& value, const std::string* source, const Value* ns);

}  // namespace quorvel
