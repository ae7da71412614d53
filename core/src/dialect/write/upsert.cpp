// The upsert form of "findOneAndUpdate": an INSERT keyed by the condition's
// equalities whose conflict clause applies the update to the stored row.
#include <algorithm>
#include <utility>

#include "dialect/presence.h"
#include "dialect/translate.h"
#include "dialect/write/common.h"
#include "dialect/write/write.h"

namespace quorvel {

namespace {

constexpr std::string_view kConditionNotObject = "upsert 需要条件对象";
constexpr std::string_view kNoKeyCondition = "upsert 需要唯一键条件（_id 或 unique 索引字段）";
constexpr std::string_view kNoKeyColumn = "upsert 无可写标量字段";
constexpr std::string_view kNoConflictSet = "upsert 无冲突更新字段";

// The members an inserted row takes from the update, in this order of
// precedence after the key equalities.
constexpr std::string_view kInsertSources[] = {"$setOnInsert", "$set", "$inc"};

// A written column, the member it comes from (its name outlives the column
// list) and the member's value.
struct Column {
  std::string name;
  std::string_view field;
  const Value* value;
};

// The equalities that identify the row: the first member of an "$or", else
// the condition itself.
const Object& equality_source(const Object& condition) {
  static const Object kNone;
  const Value* any = condition.find("$or");
  if (!any) return condition;
  const Array* members = any->if_array();
  if (!members || members->empty() || !(*members)[0].is_object()) return kNone;
  return (*members)[0].as_object();
}

Result<std::vector<Column>> key_columns(const Schema& schema, const Object& source) {
  std::vector<Column> keys;
  for (const auto& [field, value] : source) {
    if (!field.empty() && field[0] == '$') continue;
    std::optional<std::string> col = scalar_column(schema, field);
    if (!col) continue;
    if (value.is_object()) return Err("upsert 条件 " + field + " 需为等值（唯一键）条件");
    bool listed = std::any_of(keys.begin(), keys.end(), [&](const Column& k) { return k.name == *col; });
    if (!listed) keys.push_back({std::move(*col), field, &value});
  }
  if (keys.empty()) return Err(std::string(kNoKeyColumn));
  return keys;
}

// The inserted row: the keys, then each source's members with a value, a
// column listed once; and the presence list of the document so created,
// null members included.
struct InsertRow {
  std::vector<Column> cols;
  std::vector<std::string_view> present;
};

Result<InsertRow> insert_row(const Schema& schema, const std::vector<Column>& keys, const Object& update) {
  InsertRow row;
  for (const Column& k : keys) row.present.push_back(k.field);
  row.cols = keys;
  for (std::string_view source : kInsertSources) {
    const Value* members = update.find(source);
    if (!members || !members->is_object()) continue;
    for (const auto& [field, value] : members->as_object()) {
      if (Status s = check_not_presence_column(field); !s) return s.err();
      std::optional<std::string> col = scalar_column(schema, field);
      if (!col) return no_column_refusal(field, source);
      row.present.push_back(field);
      if (value.is_null()) continue;
      bool listed = std::any_of(row.cols.begin(), row.cols.end(), [&](const Column& c) { return c.name == *col; });
      if (!listed) row.cols.push_back({std::move(*col), field, &value});
    }
  }
  std::sort(row.present.begin(), row.present.end());
  row.present.erase(std::unique(row.present.begin(), row.present.end()), row.present.end());
  return row;
}

Result<std::string> present_list(Backend backend, const std::vector<std::string_view>& names) {
  std::string out = ",";
  for (std::string_view name : names) {
    if (Status s = check_presence_name(backend, name); !s) return s.err();
    (out += name) += ',';
  }
  if (names.empty()) out += ',';
  return out;
}

Status append_insert(std::string& text, Binder& binder, const Target& target, const InsertRow& row) {
  Backend backend = binder.backend();
  ((text += "INSERT INTO ") += target.table) += " (";
  for (const Column& c : row.cols) {
    if (Status s = backend.append_ident(text, c.name); !s) return s;
    text += ", ";
  }
  if (Status s = backend.append_ident(text, kPresentColumn); !s) return s;
  text += ") VALUES (";
  for (const Column& c : row.cols) {
    binder.bind(*c.value, text);
    text += ", ";
  }
  Result<std::string> present = present_list(backend, row.present);
  if (!present) return present.err();
  binder.bind(std::move(present).value(), text);
  text += ')';
  return ok();
}

// The stored row under its key values: where MySQL reads the row back. The
// keys identify one row, which the upsert's full condition (an "$or", say)
// need not.
Result<SqlStmt> read_back_by_keys(Backend backend, const Target& target, const std::vector<Column>& keys) {
  std::vector<Object::Member> members;
  members.reserve(keys.size());
  for (const Column& k : keys) members.emplace_back(std::string(k.field), *k.value);
  Binder binder(backend);
  Result<std::string> where = binder.where_of(target.schema, Value(Object::from_entries(std::move(members))));
  if (!where) return where.err();
  return read_back(target, *where, binder);
}

}  // namespace

Status translate_upsert(Backend backend, const Value& condition, const Value& update, const Target& target,
                        Translation& out) {
  const Object* cond = condition.if_object();
  if (!cond) return Err(std::string(kConditionNotObject));
  if (cond->empty()) return Err(std::string(kNoKeyCondition));
  Result<std::vector<Column>> keys = key_columns(target.schema, equality_source(*cond));
  if (!keys) return keys.err();
  const Object* changes = update.if_object();
  if (!changes) return Err(std::string(kUpdateNotObject));
  Result<InsertRow> row = insert_row(target.schema, *keys, *changes);
  if (!row) return row.err();

  Binder binder(backend);
  std::string text;
  if (Status s = append_insert(text, binder, target, *row); !s) return s;
  // PostgreSQL sees the stored row and EXCLUDED in the conflict clause, so an
  // unqualified column would be ambiguous.
  std::optional<std::string_view> qualifier;
  if (backend.upsert_names_stored_row()) qualifier = target.table;
  Result<std::string> set = build_assignments(binder, target.schema, *changes, qualifier);
  if (!set) return set.err();
  if (set->empty()) return Err(std::string(kNoConflictSet));
  if (backend.conflict_clause() == ConflictClause::OnDuplicateKey) {
    text += " ON DUPLICATE KEY UPDATE ";
  } else {
    text += " ON CONFLICT (";
    for (size_t i = 0; i < keys->size(); ++i) {
      if (i) text += ", ";
      if (Status s = backend.append_ident(text, (*keys)[i].name); !s) return s;
    }
    text += ") DO UPDATE SET ";
  }
  text += *set;
  SqlStmt stmt = write_stmt(std::move(text), binder);
  if (backend.changed_row() == ChangedRow::Returning) {
    if (Status s = write_with_returning(stmt, backend, target.schema); !s) return s;
    out.stmts.push_back(std::move(stmt));
    return ok();
  }
  Result<SqlStmt> row_back = read_back_by_keys(backend, target, *keys);
  if (!row_back) return row_back.err();
  out.stmts.push_back(std::move(stmt));
  out.stmts.push_back(std::move(row_back).value());
  return ok();
}

}  // namespace quorvel
