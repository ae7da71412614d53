// What the write statements share: the parameter list of one statement, the
// WHERE of a write, the columns a changed row is handed back with, and the two
// ways of handing it back (RETURNING, or a SELECT after the write).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.h"
#include "dialect/filter.h"
#include "dialect/ir.h"
#include "dialect/select/find.h"
#include "error.h"
#include "json/value.h"
#include "schema/definition.h"

namespace quorvel {

// The values bound so far in one statement, and their backend.
class Binder {
 public:
  explicit Binder(Backend backend) : backend_(backend) {}

  Backend backend() const { return backend_; }
  // Binds `value` as the next parameter and appends its placeholder. Written
  // values are never cast: the column's type decides.
  void bind(Value value, std::string& out);
  // The condition `filter` on the main table "t" (empty text for none); its
  // values continue this statement's numbering.
  Result<std::string> condition(const Schema& schema, const Value& filter);
  // " WHERE {condition}", or nothing.
  Result<std::string> where_of(const Schema& schema, const Value& filter);

  Array take_params() { return std::move(params_); }

 private:
  Backend backend_;
  Array params_;
  size_t counter_ = 0;
};

inline constexpr std::string_view kUpdateNotObject = "update 必须是对象";

// The C-11-1 refusal: a write to a field without a column would be lost.
Err no_column_refusal(std::string_view field, std::string_view op);

// Refuses a document field named like the presence column: writing it would
// overwrite the list that tells null fields from absent ones.
Status check_not_presence_column(std::string_view field);

// `names` quoted and joined by ", ".
Status append_quoted_join(std::string& out, Backend backend, const std::vector<std::string>& names);

// "_id", the declared scalar fields by name, then "__present": what a changed
// row is handed back with.
std::vector<std::string> returning_cols(const Schema& schema);
RowShape returning_shape(const Schema& schema, const std::vector<std::string>& cols);

// `stmt` (a write) with " RETURNING {cols}" and the shape to restore its row.
Status write_with_returning(SqlStmt& stmt, Backend backend, const Schema& schema);
// "SELECT t.{col}, … FROM {table} t{where}": the changed row read back, with
// the values `binder` bound for `where`.
Result<SqlStmt> read_back(const Target& target, std::string_view where, Binder& binder);

// An update or delete without WHERE writes every row: only a filter given as
// the empty object asks for that, never one that merely translated to nothing.
Status refuse_blank_write(std::string_view kind, const Value* filter, std::string_view where);

// A statement that changes data and returns no rows.
SqlStmt write_stmt(std::string text, Binder& binder);

}  // namespace quorvel
