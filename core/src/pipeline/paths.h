// Dotted field paths: their order, and the paths another path covers.
#pragma once

#include <string_view>

#include "pipeline/util.h"

namespace quorvel {

// Dotted paths compared segment by segment ("." below every other byte): the
// paths below a path directly follow it, and among the paths that land in
// one nested object the keys come in ascending order.
bool path_less(std::string_view a, std::string_view b);

// Removes every path below another path of the set ("a.b" beside "a"): an
// inclusion projection may not name both, and the outer one covers the inner.
void drop_covered_paths(StringSet& paths);

}  // namespace quorvel
