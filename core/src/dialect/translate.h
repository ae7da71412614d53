// Entry of the SQL translation: resolves the command's schema and dispatches
// on its kind. Also the two schema helpers every translator shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dialect/backend.h"
#include "error.h"
#include "json/value.h"
#include "schema/definition.h"

namespace quorvel {

class Registry;
struct Target;
struct Translation;

// What the translator of one command kind is called with: the command, and
// its schema already resolved.
struct KindCall {
  Backend backend;
  std::string_view kind;
  const Value& command;
  const Target& target;
  const Registry& registry;
};
// translate.cpp maps each kind to one translator.
using KindTranslator = Status (*)(const KindCall& call, Translation& out);

// The translation result {"backend", "stmt", "unsupported", "warnings"}.
Result<Value> translate(Backend backend, const Value& command, const Registry& registry);
// The same translation before it takes its value form, for callers that
// build their own form of it.
Result<Translation> translate_statements(Backend backend, const Value& command, const Registry& registry);

// The field is declared with type "boolean" or "bool" (any ASCII case).
bool field_is_bool(const Schema& schema, std::string_view field);
// The column holding a document path (the path itself), or none for paths
// into object and array fields, which have no column.
std::optional<std::string> scalar_column(const Schema& schema, std::string_view path);
// Whether scalar_column gives a column for the path, without making its text.
bool has_scalar_column(const Schema& schema, std::string_view path);
// has_scalar_column for a path whose root field's definition (null when
// undeclared) the caller has already looked up.
bool has_scalar_column(const FieldDef* root_def);

// What a selected member reads: whether it has a column (scalar_column) and
// whether that column holds a boolean (field_is_bool), from one lookup of its
// field where the member is a plain field name.
struct MemberColumn {
  bool exists = false;
  bool boolean = false;
};
MemberColumn member_column(const Schema& schema, std::string_view member);

}  // namespace quorvel
