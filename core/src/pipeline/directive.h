// Directives: the arguments of a query ("limit: @n"), each a reference to a
// parameter the host supplies with the call.
#pragma once

#include <string_view>

#include "json/value.h"
#include "pipeline/ast.h"

namespace quorvel {

// The parameter a directive refers to: the directive text without its first
// character (none when that character is not ASCII). Null for a directive
// that is missing, empty, names a missing parameter or holds null — all of
// which mean "not given".
const Value* directive_value(const DirectiveMap& directives, std::string_view key, const Object& params);

}  // namespace quorvel
