// Hand-written overlays (rules, computed fields, corrected relations) laid
// over base schema definitions, such as those derived from a catalogue.
#pragma once

#include "json/value.h"

namespace quorvel {

// Base definitions in base order, each merged with the first overlay
// definition of its name, then the overlay definitions whose name no base
// definition has. A value that is not an array counts as empty. Never fails.
Value merge_schema(Value base, const Value& overlay);

// One base definition with one overlay definition laid over it.
Value merge_one(Value base, const Value& overlay);

}  // namespace quorvel
