// Remove planning: the delete behind the owner probe, with the read of the
// doomed documents that their archive keeps.
#pragma once

#include <string_view>

#include "command/write/checks.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "schema/registry.h"

namespace quorvel {

// The name of a model's archive schema.
std::string archive_name(std::string_view model);

// {"archiveCollection", "deleteCommand", "findCommand"}, or {"needsProbe"}.
Result<Value> plan_remove(std::string_view model, Value condition, const Probe& probe, const Registry& registry,
                          const Context* ctx);
// {"command": insertMany into the archive, marked "upsertById"}: the removed
// documents with "deletedAt" set to `now`.
Result<Value> plan_archive_docs(std::string_view model, Array docs, int64_t now, const Registry& registry);

}  // namespace quorvel
