// The write commands as SQL: inserts, updates, upserts and deletes, each
// keeping the presence list "__present" of the rows it writes. A write that
// cannot be carried out exactly is refused, never narrowed or widened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.h"
#include "dialect/ir.h"
#include "dialect/select/find.h"
#include "error.h"
#include "json/value.h"

namespace quorvel {

class Binder;
struct KindCall;

// The translator of every write kind (translate.cpp routes them here).
Status translate_write(const KindCall& call, Translation& out);

Status translate_insert_one(Backend backend, const Value& command, const Target& target, Translation& out);
Status translate_insert_many(Backend backend, const Value& command, const Target& target, Translation& out);
Status translate_update_many(Backend backend, const Value& command, const Target& target, Translation& out);
Status translate_delete_many(Backend backend, const Value& command, const Target& target, Translation& out);
Status translate_find_one_and_update(Backend backend, const Value& command, const Target& target, Translation& out);
// The upsert form of "findOneAndUpdate": INSERT … ON CONFLICT / ON DUPLICATE KEY.
Status translate_upsert(Backend backend, const Value& condition, const Value& update, const Target& target,
                        Translation& out);

// The SET list of `update` ($set, $inc, $unset; $setOnInsert passed over),
// joined by ", " and ending with the assignment that keeps the presence list;
// empty when the update assigns nothing. `qualifier`, when given, names the
// table whose stored row the right-hand sides read.
Result<std::string> build_assignments(Binder& binder, const Schema& schema, const Object& update,
                                      std::optional<std::string_view> qualifier);

}  // namespace quorvel
