// "updateMany", "findOneAndUpdate" and "deleteMany": the SET list with the
// presence list kept in step, and the WHERE that must never widen.
#include <array>
#include <unordered_map>
#include <utility>

#include "dialect/presence.h"
#include "dialect/translate.h"
#include "dialect/write/common.h"
#include "dialect/write/write.h"
#include "json/write.h"

namespace quorvel {

namespace {

// MySQL has no RETURNING: the id of the row picked for a single update is
// kept in this session variable, so the read-back finds that very row even
// when the update changed what the filter tests.
constexpr std::string_view kPickedRow = "@__quorvel_row";

enum class Op { Set, Inc, Unset };

struct OpEntry {
  std::string_view name;
  Op op;
};

constexpr std::array<OpEntry, 3> kOps = {{{"$inc", Op::Inc}, {"$set", Op::Set}, {"$unset", Op::Unset}}};

const OpEntry* op_of(std::string_view name) {
  for (const OpEntry& e : kOps)
    if (e.name == name) return &e;
  return nullptr;
}

std::string shown(std::string_view name) {
  std::string out;
  write_json_string(name, out);
  return out;
}

Err unsupported_op(std::string_view op) {
  return Err("translate: 不支持的操作符 " + std::string(op) + "（写路径仅支持 $set/$inc/$unset）");
}

// Two operators on one field: the backends would disagree on the outcome
// (PostgreSQL refuses, MySQL applies both in order), as the document engine
// refuses it.
Err conflicting_ops(std::string_view field, std::string_view first, std::string_view second) {
  return Err("更新冲突：字段 " + shown(field) + " 同时出现在 " + std::string(first) + " 与 " + std::string(second) +
             " 中（拒绝生成对同一列的重复赋值）");
}

Err non_numeric_inc(std::string_view field) {
  return Err("$inc 需要数值（字段 " + shown(field) + "），拒绝把非数值按后端规则隐式转换");
}

struct Assignments {
  std::string text;
  std::vector<std::string_view> set_names;
  std::vector<std::string_view> unset_names;

  // Starts the assignment of `col`, whose quoted name `quoted` receives.
  Status open(Backend backend, const std::string& col, std::string& quoted) {
    Result<std::string> q = backend.quote_ident(col);
    if (!q) return q.err();
    quoted = std::move(q).value();
    if (!text.empty()) text += ", ";
    (text += quoted) += " = ";
    return ok();
  }
};

// "COALESCE({ref}, ',')" with the unset names and the set names taken out,
// then the set names appended: a set name already listed is not listed twice,
// since a name listed twice would survive a later REPLACE of one entry and
// read back as null instead of absent.
Result<std::string> presence_expr(Backend backend, std::string_view ref, const Assignments& a) {
  std::string expr = "COALESCE(" + std::string(ref) + ", ',')";
  auto apply = [&](const std::vector<std::string_view>& names, auto edit) -> Status {
    for (std::string_view name : names) {
      Result<std::string> e = edit(backend, expr, name);
      if (!e) return e.err();
      expr = std::move(e).value();
    }
    return ok();
  };
  if (Status s = apply(a.unset_names, presence_without); !s) return s.err();
  if (Status s = apply(a.set_names, presence_without); !s) return s.err();
  if (Status s = apply(a.set_names, presence_with); !s) return s.err();
  return expr;
}

Result<const Object*> update_object(const Value* update) {
  static const Object kEmpty;
  if (!update) return &kEmpty;
  const Object* obj = update->if_object();
  if (!obj) return Err(std::string(kUpdateNotObject));
  return obj;
}

// The update of a command, refused when it is not an object or assigns nothing.
Result<std::string> command_assignments(Binder& binder, const Schema& schema, const Value* update) {
  Result<const Object*> obj = update_object(update);
  if (!obj) return obj.err();
  if ((*obj)->empty()) return Err(std::string(kNothingToUpdate));
  Result<std::string> set = build_assignments(binder, schema, **obj, std::nullopt);
  if (set && set->empty()) return Err(std::string(kNothingToUpdate));
  return set;
}

const Value& member_or_empty(const Value& command, std::string_view name) {
  static const Value kEmpty{Object{}};
  const Value* v = command.get(name);
  return v ? *v : kEmpty;
}

// "SELECT t.{_id} FROM {table} t{where} ORDER BY t.{_id} LIMIT 1": the one row
// a single update changes. The order makes a second evaluation pick the same
// row.
Result<std::string> pick_one_row(Binder& binder, const Target& target, const Value& filter,
                                 const std::string& id) {
  Result<std::string> where = binder.where_of(target.schema, filter);
  if (!where) return where;
  std::string out = "SELECT t." + id + " FROM " + target.table + " t" + *where + " ORDER BY t." + id + " LIMIT 1";
  return out;
}

enum class Returned { Before, After };

Result<Returned> returned_document(const Object& options) {
  const Value* v = options.find("returnDocument");
  if (!v || (v->is_string() && v->as_string() == "after")) return Returned::After;
  if (v->is_string() && v->as_string() == "before") return Returned::Before;
  std::string text;
  write_json(*v, text);
  return Err("findOneAndUpdate 的 options.returnDocument 只能是 \"after\" 或 \"before\"，收到 " + text);
}

Result<std::string> picked_by_subquery(Binder& binder, const Target& target, const Value& filter,
                                       const std::string& id) {
  Result<std::string> pick = pick_one_row(binder, target, filter, id);
  if (!pick) return pick;
  return "(" + *pick + ")";
}

// How an update names its one row: by the picking subquery, or by the
// session variable a statement before it filled (MySQL, which refuses a
// subquery on the table being updated).
enum class PickedBy { Subquery, Variable };

// UPDATE … WHERE t.{_id} = {row}[ AND {condition}]: the condition is tested
// again, so a row that stopped matching in between is left alone.
Result<SqlStmt> update_picked_row(Binder& binder, const Target& target, const Value& filter, const Value* update,
                                  const std::string& id, PickedBy by) {
  std::string text = "UPDATE " + target.table + " AS t SET ";
  Result<std::string> set = command_assignments(binder, target.schema, update);
  if (!set) return set.err();
  text += *set;
  ((text += " WHERE t.") += id) += " = ";
  if (by == PickedBy::Subquery) {
    Result<std::string> picked = picked_by_subquery(binder, target, filter, id);
    if (!picked) return picked.err();
    text += *picked;
  } else {
    text += kPickedRow;
  }
  Result<std::string> cond = binder.condition(target.schema, filter);
  if (!cond) return cond.err();
  if (!cond->empty()) (text += " AND ") += *cond;
  return write_stmt(std::move(text), binder);
}

// PostgreSQL and SQLite: RETURNING hands the row back; "before" reads it
// first.
Status single_update_returning(Backend backend, const Value& command, const Target& target, Returned returned,
                               const std::string& id, Translation& out) {
  const Value& filter = member_or_empty(command, "filter");
  if (returned == Returned::Before) {
    Binder read(backend);
    Result<std::string> pick = picked_by_subquery(read, target, filter, id);
    if (!pick) return pick.err();
    Result<SqlStmt> before = read_back(target, " WHERE t." + id + " = " + *pick, read);
    if (!before) return before.err();
    out.stmts.push_back(std::move(before).value());
  }
  Binder binder(backend);
  Result<SqlStmt> stmt = update_picked_row(binder, target, filter, command.get("update"), id, PickedBy::Subquery);
  if (!stmt) return stmt.err();
  if (returned == Returned::After) {
    if (Status s = write_with_returning(*stmt, backend, target.schema); !s) return s;
  }
  out.stmts.push_back(std::move(stmt).value());
  return ok();
}

// MySQL: the picked id goes into a session variable; the update and the
// read-back address that row alone.
Status single_update_read_back(Backend backend, const Value& command, const Target& target, Returned returned,
                               const std::string& id, Translation& out) {
  const Value& filter = member_or_empty(command, "filter");
  Binder pick(backend);
  Result<std::string> picked = pick_one_row(pick, target, filter, id);
  if (!picked) return picked.err();
  SqlStmt remember;
  remember.text = "SET " + std::string(kPickedRow) + " = (" + *picked + ")";
  remember.params = pick.take_params();
  Binder binder(backend);
  Result<SqlStmt> update = update_picked_row(binder, target, filter, command.get("update"), id, PickedBy::Variable);
  if (!update) return update.err();
  Binder read(backend);
  Result<SqlStmt> row = read_back(target, " WHERE t." + id + " = " + std::string(kPickedRow), read);
  if (!row) return row.err();
  out.stmts.push_back(std::move(remember));
  if (returned == Returned::Before) out.stmts.push_back(std::move(row).value());
  out.stmts.push_back(std::move(update).value());
  if (returned == Returned::After) out.stmts.push_back(std::move(row).value());
  return ok();
}

}  // namespace

Result<std::string> build_assignments(Binder& binder, const Schema& schema, const Object& update,
                                      std::optional<std::string_view> qualifier) {
  Backend backend = binder.backend();
  Assignments a;
  std::unordered_map<std::string_view, std::string_view> written;
  for (const auto& [name, fields] : update) {
    if (name == "$setOnInsert") continue;  // only an upsert's insert reads it
    const OpEntry* op = op_of(name);
    if (!op) return unsupported_op(name);
    const Object* members = fields.if_object();
    if (!members) continue;
    for (const auto& [field, value] : *members) {
      if (Status s = check_not_presence_column(field); !s) return s.err();
      std::optional<std::string> col = scalar_column(schema, field);
      if (!col) {
        if (op->op == Op::Unset) continue;  // no column, so nothing stored to clear
        return no_column_refusal(field, name);
      }
      if (auto [it, fresh] = written.emplace(field, name); !fresh) return conflicting_ops(field, it->second, name);
      std::string quoted;
      if (Status s = a.open(backend, *col, quoted); !s) return s.err();
      switch (op->op) {
        case Op::Set:
          binder.bind(value, a.text);
          a.set_names.push_back(field);
          break;
        case Op::Inc:
          if (!value.is_number()) return non_numeric_inc(field);
          a.text += "COALESCE(";
          if (qualifier) (a.text += *qualifier) += '.';
          (a.text += quoted) += ", 0) + ";
          binder.bind(value, a.text);
          a.set_names.push_back(field);
          break;
        case Op::Unset:
          a.text += "NULL";
          a.unset_names.push_back(field);
          break;
      }
    }
  }
  if (a.set_names.empty() && a.unset_names.empty()) return std::string();
  Result<std::string> present = backend.quote_ident(kPresentColumn);
  if (!present) return present;
  std::string ref = qualifier ? std::string(*qualifier) + "." + *present : *present;
  Result<std::string> expr = presence_expr(backend, ref, a);
  if (!expr) return expr;
  ((a.text += ", ") += *present) += " = ";
  a.text += *expr;
  return std::move(a.text);
}

Status translate_update_many(Backend backend, const Value& command, const Target& target, Translation& out) {
  Binder binder(backend);
  Result<std::string> set = command_assignments(binder, target.schema, command.get("update"));
  if (!set) return set.err();
  const Value* filter = command.get("filter");
  Result<std::string> where = binder.where_of(target.schema, filter ? *filter : Value(Object{}));
  if (!where) return where.err();
  if (Status s = refuse_blank_write("updateMany", filter, *where); !s) return s;
  std::string text = "UPDATE " + target.table + " AS t SET " + *set + *where;
  out.stmts.push_back(write_stmt(std::move(text), binder));
  return ok();
}

Status translate_delete_many(Backend backend, const Value& command, const Target& target, Translation& out) {
  Binder binder(backend);
  const Value* filter = command.get("filter");
  Result<std::string> where = binder.where_of(target.schema, filter ? *filter : Value());
  if (!where) return where.err();
  if (Status s = refuse_blank_write("deleteMany", filter, *where); !s) return s;
  // MariaDB before 11.6 refuses an alias in the single-table form; the
  // multi-table form, naming the alias, runs on it and on MySQL alike.
  std::string text = backend.delete_names_alias() ? "DELETE t FROM " : "DELETE FROM ";
  ((text += target.table) += " AS t") += *where;
  out.stmts.push_back(write_stmt(std::move(text), binder));
  return ok();
}

Status translate_find_one_and_update(Backend backend, const Value& command, const Target& target,
                                     Translation& out) {
  static const Object kNoOptions;
  const Value* options_value = command.get("options");
  const Object& options = options_value && options_value->is_object() ? options_value->as_object() : kNoOptions;
  Result<Returned> returned = returned_document(options);
  if (!returned) return returned.err();
  // The document engine would pick the first row in that order; any other
  // row changed here would be a different document.
  if (options.contains("sort"))
    return Err("findOneAndUpdate 的 options.sort 在 SQL 侧无法按同样顺序选中文档（拒绝静默改写其他文档）");
  if (const Value* upsert = options.find("upsert"); upsert && upsert->is_bool() && upsert->as_bool()) {
    if (*returned == Returned::Before)
      return Err("findOneAndUpdate 的 upsert 不支持 returnDocument = \"before\"（SQL 侧只能交回写入后的行）");
    return translate_upsert(backend, member_or_empty(command, "filter"), member_or_empty(command, "update"), target,
                            out);
  }
  Result<std::string> id = backend.quote_ident("_id");
  if (!id) return id.err();
  return backend.changed_row() == ChangedRow::Returning
             ? single_update_returning(backend, command, target, *returned, *id, out)
             : single_update_read_back(backend, command, target, *returned, *id, out);
}

}  // namespace quorvel
