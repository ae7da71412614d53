// Parsed query trees kept by their text. A host sends the same few query
// texts again and again with new parameter values; the tree depends on the
// text alone, so each text is tokenized and parsed once.
#pragma once

#include <optional>
#include <string_view>

#include "pipeline/ast.h"

namespace quorvel::parse_cache {

// A copy of the tree kept for `text`; none when there is none, or when this
// thread's stack may not hold the walks a tree that deep needs (parsing it
// again then decides, and refuses as it always would).
std::optional<Ast> find(std::string_view text);

// Keeps a copy of the tree parsed from `text`, unless the text is long or
// the tree deep: such queries are rare and their trees large.
void store(std::string_view text, const Ast& tree);

}  // namespace quorvel::parse_cache
