// Numbers read leniently from caller values (page arguments).
#pragma once

#include "json/value.h"

namespace quorvel {

// Lenient number coercion for page arguments; never NaN.
double to_number(const Value* value);

}  // namespace quorvel
