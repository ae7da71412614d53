// "insertOne" and "insertMany" (also the archive write, upserting by id) as
// one INSERT each, with the presence list of every row.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "dialect/presence.h"
#include "dialect/translate.h"
#include "dialect/write/common.h"
#include "dialect/write/write.h"

namespace quorvel {

namespace {

constexpr std::string_view kNoDocs = "insertMany 无文档";
constexpr std::string_view kNoScalarCols = "insertMany 无标量可写字段";

Err not_an_object(std::string_view what) {
  return Err(std::string(what) + " 必须是对象（拒绝把非对象当作空文档写入）");
}

// Every member must have a column: a member without one would be stored
// nowhere while the write reports success.
Status check_columns(const Schema& schema, const Object& doc, std::string_view op) {
  for (const auto& [name, v] : doc) {
    if (Status s = check_not_presence_column(name); !s) return s;
    if (!scalar_column(schema, name)) return no_column_refusal(name, op);
  }
  return ok();
}

// ",a,b,": the members of the document, every one of which has a column (null
// ones included, which is what tells them from absent ones on reading).
Result<std::string> present_value(Backend backend, const Object& doc) {
  std::string out = ",";
  for (const auto& [name, v] : doc) {
    if (Status s = check_presence_name(backend, name); !s) return s.err();
    (out += name) += ',';
  }
  if (doc.empty()) out += ',';
  return out;
}

// The members of `doc` that are written: those with a value.
std::vector<std::string> scalar_cols(const Object& doc) {
  std::vector<std::string> cols;
  cols.reserve(doc.size());
  for (const auto& [name, v] : doc)
    if (!v.is_null()) cols.push_back(name);
  return cols;
}

// Every column a batch writes, by name. When the batch replaces stored rows by
// id, that is every column of the schema, so that a replaced row keeps no
// value the new document lacks.
std::vector<std::string> scalar_cols_union(const Schema& schema, const Array& docs, bool whole_rows) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> names;
  auto take = [&](std::string_view name) {
    if (seen.insert(name).second) names.push_back(name);
  };
  if (whole_rows) {
    for (const auto& [name, def] : schema.fields)
      if (scalar_column(schema, name)) take(name);
  }
  for (const Value& doc : docs)
    for (const auto& [name, v] : doc.as_object())
      if (!v.is_null()) take(name);
  std::sort(names.begin(), names.end());
  return std::vector<std::string>(names.begin(), names.end());
}

// The row of one document: per column its value (null when it lacks it), then
// its presence list. Columns and members are both in name order, so one walk
// pairs them.
Status bind_row(std::string& text, Binder& binder, const std::vector<std::string>& cols, const Object& doc) {
  text += '(';
  auto member = doc.begin();
  for (const std::string& col : cols) {
    while (member != doc.end() && member->first < col) ++member;
    bool has = member != doc.end() && member->first == col;
    binder.bind(has ? member->second : Value(), text);
    text += ", ";
  }
  Result<std::string> present = present_value(binder.backend(), doc);
  if (!present) return present.err();
  binder.bind(std::move(present).value(), text);
  text += ')';
  return ok();
}

// `verb` is "INSERT INTO", or SQLite's "INSERT OR REPLACE INTO".
Status append_insert_head(std::string& text, std::string_view verb, Backend backend, const Target& target,
                          const std::vector<std::string>& cols) {
  (((text += verb) += ' ') += target.table) += " (";
  if (Status s = append_quoted_join(text, backend, cols); !s) return s;
  text += ", ";
  if (Status s = backend.append_ident(text, kPresentColumn); !s) return s;
  text += ") VALUES ";
  return ok();
}

// The new row replaces the stored one with the same id, column by column.
Status append_id_conflict(std::string& text, Backend backend, std::vector<std::string> cols) {
  cols.erase(std::remove(cols.begin(), cols.end(), "_id"), cols.end());
  cols.emplace_back(kPresentColumn);
  bool on_duplicate = backend.conflict_clause() == ConflictClause::OnDuplicateKey;
  if (on_duplicate) {
    text += " ON DUPLICATE KEY UPDATE ";
  } else {
    text += " ON CONFLICT (";
    if (Status s = backend.append_ident(text, "_id"); !s) return s;
    text += ") DO UPDATE SET ";
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    Result<std::string> col = backend.quote_ident(cols[i]);
    if (!col) return col.err();
    if (i) text += ", ";
    (text += *col) += " = ";
    if (on_duplicate) ((text += "VALUES(") += *col) += ')';
    else (text += "EXCLUDED.") += *col;
  }
  return ok();
}

Result<SqlStmt> build_insert(Backend backend, const Target& target, const Object& doc) {
  if (Status s = check_columns(target.schema, doc, "insertOne"); !s) return s.err();
  Binder binder(backend);
  std::vector<std::string> cols = scalar_cols(doc);
  std::string text;
  if (cols.empty()) {
    ((text += "INSERT INTO ") += target.table) += " (__present) VALUES (";
    Result<std::string> present = present_value(backend, doc);
    if (!present) return present.err();
    binder.bind(std::move(present).value(), text);
    text += ')';
    return write_stmt(std::move(text), binder);
  }
  if (Status s = append_insert_head(text, "INSERT INTO", backend, target, cols); !s) return s.err();
  if (Status s = bind_row(text, binder, cols, doc); !s) return s.err();
  return write_stmt(std::move(text), binder);
}

Result<SqlStmt> build_insert_many(Backend backend, const Target& target, const Array& docs, bool upsert_by_id) {
  for (size_t i = 0; i < docs.size(); ++i) {
    const Object* doc = docs[i].if_object();
    if (!doc) return not_an_object("insertMany 的 docs[" + std::to_string(i) + "]");
    if (Status s = check_columns(target.schema, *doc, "insertMany"); !s) return s.err();
  }
  bool replaces = upsert_by_id && backend.id_upsert_replaces_row();
  std::vector<std::string> cols = scalar_cols_union(target.schema, docs, upsert_by_id);
  if (cols.empty()) return Err(std::string(kNoScalarCols));
  Binder binder(backend);
  std::string text;
  std::string_view verb = replaces ? "INSERT OR REPLACE INTO" : "INSERT INTO";
  if (Status s = append_insert_head(text, verb, backend, target, cols); !s) return s.err();
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) text += ", ";
    if (Status s = bind_row(text, binder, cols, docs[i].as_object()); !s) return s.err();
  }
  if (upsert_by_id && !replaces) {
    if (Status s = append_id_conflict(text, backend, std::move(cols)); !s) return s.err();
  }
  return write_stmt(std::move(text), binder);
}

Status add(Result<SqlStmt>&& stmt, Translation& out) {
  if (!stmt) return stmt.err();
  out.stmts.push_back(std::move(stmt).value());
  return ok();
}

}  // namespace

Status translate_insert_one(Backend backend, const Value& command, const Target& target, Translation& out) {
  static const Object kEmpty;
  const Value* doc = command.get("doc");
  if (doc && !doc->is_object()) return not_an_object("insertOne 的 doc");
  return add(build_insert(backend, target, doc ? doc->as_object() : kEmpty), out);
}

Status translate_insert_many(Backend backend, const Value& command, const Target& target, Translation& out) {
  const Value* docs = command.get("docs");
  const Array* items = docs ? docs->if_array() : nullptr;
  if (!items || items->empty()) return Err(std::string(kNoDocs));
  const Value* upsert = command.get("upsertById");
  bool upsert_by_id = upsert && upsert->is_bool() && upsert->as_bool();
  return add(build_insert_many(backend, target, *items, upsert_by_id), out);
}

}  // namespace quorvel
