/*
 * Gathers the pieces that write statements share. A Binder collects one statement's parameters and
 * numbers their placeholders; its condition and where_of translate a filter and add the filter's
 * values after those already bound. returning_cols and returning_shape describe the row handed
 * back after a write, which write_with_returning attaches as RETURNING and read_back fetches with
 * a separate SELECT. read_back and write_stmt move the binder's parameters out, so they come after
 * all binding for that statement.
 */
#include "dialect/write/common.h"

#include <utility>

#include "dialect/translate.h"
#include "json/write.h"

namespace quorvel {

namespace {

bool has_column_type(const FieldDef& def) { return def.type != "object" && def.type != "array"; }

// Each column gets the "t." prefix because read_back selects from the table under the alias t.
Status append_select_items(std::string& out, Backend backend, const std::vector<std::string>& cols) {
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += "t.";
    if (Status s = backend.append_ident(out, cols[i]); !s) return s;
  }
  return ok();
}

}  // namespace

// The counter is incremented before use, so the first value bound gets placeholder number 1.
void Binder::bind(Value value, std::string& out) {
  params_.push_back(std::move(value));
  backend_.append_placeholder(out, ++counter_);
}

Result<std::string> Binder::condition(const Schema& schema, const Value& filter) {
  // No warnings list: a note that a read would pass on is an error on the
  // write path, since a condition with reduced effect widens the write.
  Ctx ctx{backend_, std::string(kMainAlias), col_fn(schema), nullptr, counter_, nullptr};
  Result<WhereClause> where = ctx.root(filter);
  if (!where) return where.err();
  // The filter's values are appended after those bound earlier, in their own order, so the list
  // stays aligned with the placeholder numbers.
  for (Value& p : where->params) params_.push_back(std::move(p));
  return std::move(where->text);
}

Result<std::string> Binder::where_of(const Schema& schema, const Value& filter) {
  Result<std::string> cond = condition(schema, filter);
  // Errors and an empty condition pass through unchanged, so no condition yields "" rather than a
  // bare " WHERE ".
  if (!cond || cond->empty()) return cond;
  return " WHERE " + *cond;
}

Status refuse_blank_write(std::string_view kind, const Value* filter, std::string_view where) {
  if (!where.empty()) return ok();
  // Example: a filter of {} that translates to nothing is accepted as a whole-table write. A
  // missing filter, or {"a": …} that translates to nothing, is refused.
  if (filter && filter->is_object() && filter->as_object().empty()) return ok();
  return Err(std::string(kind) +
             " 的过滤条件翻译后为空，会作用于全表；只有显式的空过滤条件 {} 才表示全表（拒绝静默扩大写入范围）");
}

Err no_column_refusal(std::string_view field, std::string_view op) {
  return Err("SQL 后端不支持对 object/array 字段 " + quoted(field) + " 执行 " + std::string(op) +
             "（无对应列；C-11-1：绝不静默丢失写入）");
}

Status check_not_presence_column(std::string_view field) {
  if (field != kPresentColumn) return ok();
  return Err("字段名 \"__present\" 与 SQL 存在性列同名（保留名），拒绝写入");
}

Status append_quoted_join(std::string& out, Backend backend, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    if (Status s = backend.append_ident(out, names[i]); !s) return s;
  }
  return ok();
}

std::vector<std::string> returning_cols(const Schema& schema) {
  std::vector<std::string> cols;
  // The extra two slots hold "_id" and the presence column.
  cols.reserve(schema.fields.size() + 2);
  cols.emplace_back("_id");
  // The field map is ordered by name, which is the order wanted here.
  for (const auto& [name, def] : schema.fields)
    if (name != "_id" && has_column_type(def)) cols.push_back(name);
  cols.emplace_back(kPresentColumn);
  return cols;
}

RowShape returning_shape(const Schema& schema, const std::vector<std::string>& cols) {
  RowShape shape;
  shape.columns.reserve(cols.size());
  for (const std::string& col : cols)
    if (col != kPresentColumn) shape.columns.push_back(RowCol::scalar(col, {col}, field_is_bool(schema, col)));
  shape.present = std::string(kPresentColumn);
  return shape;
}

Status write_with_returning(SqlStmt& stmt, Backend backend, const Schema& schema) {
  std::vector<std::string> cols = returning_cols(schema);
  stmt.text += " RETURNING ";
  if (Status s = append_quoted_join(stmt.text, backend, cols); !s) return s;
  stmt.row_shape = returning_shape(schema, cols);
  // The columns are moved only after returning_shape has read them.
  stmt.returning = std::move(cols);
  stmt.is_write = true;
  return ok();
}

Result<SqlStmt> read_back(const Target& target, std::string_view where, Binder& binder) {
  std::vector<std::string> cols = returning_cols(target.schema);
  SqlStmt stmt;
  stmt.text = "SELECT ";
  if (Status s = append_select_items(stmt.text, binder.backend(), cols); !s) return s.err();
  ((stmt.text += " FROM ") += target.table) += " t";
  stmt.text += where;
  stmt.params = binder.take_params();
  stmt.row_shape = returning_shape(target.schema, cols);
  return stmt;
}

SqlStmt write_stmt(std::string text, Binder& binder) {
  SqlStmt stmt;
  stmt.text = std::move(text);
  stmt.params = binder.take_params();
  stmt.is_write = true;
  return stmt;
}

}  // namespace quorvel
