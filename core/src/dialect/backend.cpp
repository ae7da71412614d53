#include "dialect/backend.h"

#include <array>

#include "json/write.h"

namespace quorvel {

namespace {

// One row per backend; every difference between their SQL is a column.
struct Dialect {
  std::string_view name;
  char quote;
  bool numbered_params;
  std::string_view false_text;
  std::string_view true_text;
  // Longest identifier the server keeps as written, in bytes; 0 for no limit
  // worth checking (MySQL refuses an overlong name by itself).
  size_t max_ident_bytes;
  // How a floating-point condition parameter is written so that an untyped
  // driver parameter compares numerically, and exactly with integers beyond
  // 2^53 (through its shortest text, as numeric: a double would round them).
  std::optional<InfixForm> float_param;
  // MySQL compares an integer column with a floating-point value as doubles,
  // which rounds integers beyond 2^53; an integral one is bound as the
  // integer it is, and an IN list holding another float (which would turn
  // the whole list into double comparisons) is written as equalities.
  bool exact_int_floats;
  InfixForm regex;
  std::optional<InfixForm> regex_ci;
  std::string_view offset_without_limit;
  BackslashLiteral backslash;
  ChangedRow changed_row;
  ConflictClause conflict;
  bool id_upsert_replaces_row;
  InfixForm concat;
  // The type AVG's argument is cast to, so that integers average as reals.
  std::string_view avg_cast_type;
  // SUM over integers answers a decimal type on PostgreSQL and MySQL, which
  // drivers hand over as decimals; cast back, the document engine sums
  // integers to an integer.
  std::string_view int_sum_cast_type;
  // Appended to ORDER BY items so that nulls sort first ascending and last
  // descending, as in the document engine; PostgreSQL does the opposite.
  std::string_view asc_nulls;
  std::string_view desc_nulls;
  bool delete_names_alias;
  bool upsert_names_stored_row;
  // "haystack holds needle", comparing bytes whatever the column's collation
  // (LIKE ignores letter case on SQLite and under MySQL's default collations).
  InfixForm contains;
};

constexpr InfixForm kRegexpOp{"", " REGEXP ", ""};
constexpr InfixForm kPipesConcat{"", " || ", ""};

constexpr std::array<Dialect, 3> kDialects = {{
    {.name = "mysql",
     .quote = '`',
     .numbered_params = false,
     .false_text = "0",
     .true_text = "1",
     .max_ident_bytes = 0,
     .float_param = std::nullopt,
     .exact_int_floats = true,
     .regex = kRegexpOp,
     // MariaDB has no REGEXP_LIKE; the inline flag works on MySQL 8 and MariaDB.
     .regex_ci = InfixForm{"", " REGEXP CONCAT('(?i)', ", ")"},
     .offset_without_limit = " LIMIT 18446744073709551615",
     .backslash = BackslashLiteral::Ambiguous,
     .changed_row = ChangedRow::ReadBack,
     .conflict = ConflictClause::OnDuplicateKey,
     .id_upsert_replaces_row = false,
     .concat = InfixForm{"CONCAT(", ", ", ")"},
     .avg_cast_type = "DOUBLE",
     .int_sum_cast_type = "SIGNED",
     .asc_nulls = "",
     .desc_nulls = "",
     .delete_names_alias = true,
     .upsert_names_stored_row = false,
     .contains = InfixForm{"INSTR(CAST(", " AS BINARY), ", ") > 0"}},
    {.name = "postgres",
     .quote = '"',
     .numbered_params = true,
     .false_text = "FALSE",
     .true_text = "TRUE",
     .max_ident_bytes = 63,
     .float_param = InfixForm{"CAST(CAST(", "", " AS text) AS numeric)"},
     .exact_int_floats = false,
     .regex = InfixForm{"", " ~ ", ""},
     .regex_ci = InfixForm{"", " ~* ", ""},
     .offset_without_limit = "",
     .backslash = BackslashLiteral::EscapeStringForm,
     .changed_row = ChangedRow::Returning,
     .conflict = ConflictClause::OnConflict,
     .id_upsert_replaces_row = false,
     .concat = kPipesConcat,
     .avg_cast_type = "DOUBLE PRECISION",
     .int_sum_cast_type = "BIGINT",
     .asc_nulls = " NULLS FIRST",
     .desc_nulls = " NULLS LAST",
     .delete_names_alias = false,
     .upsert_names_stored_row = true,
     .contains = InfixForm{"strpos(", ", ", ") > 0"}},
    // SQLite's REGEXP is whatever function the host installs; no flag can be
    // passed to it.
    {.name = "sqlite",
     .quote = '"',
     .numbered_params = false,
     .false_text = "0",
     .true_text = "1",
     .max_ident_bytes = 0,
     .float_param = std::nullopt,
     .exact_int_floats = false,
     .regex = kRegexpOp,
     .regex_ci = std::nullopt,
     .offset_without_limit = " LIMIT -1",
     .backslash = BackslashLiteral::Plain,
     .changed_row = ChangedRow::Returning,
     .conflict = ConflictClause::OnConflict,
     .id_upsert_replaces_row = true,
     .concat = kPipesConcat,
     .avg_cast_type = "REAL",
     .int_sum_cast_type = "INTEGER",
     .asc_nulls = "",
     .desc_nulls = "",
     .delete_names_alias = false,
     .upsert_names_stored_row = false,
     .contains = InfixForm{"instr(", ", ", ") > 0"}},
}};

// The rows follow the order of Backend::Id.
static_assert(kDialects[Backend::MySql].name == "mysql" && kDialects[Backend::Postgres].name == "postgres" &&
              kDialects[Backend::Sqlite].name == "sqlite");

const Dialect& dialect_of(Backend::Id id) { return kDialects[id]; }

struct NamedBackend {
  std::string_view name;
  Backend::Id id;
};

constexpr NamedBackend kNames[] = {
    {"mysql", Backend::MySql},      {"pg", Backend::Postgres}, {"postgres", Backend::Postgres},
    {"postgresql", Backend::Postgres}, {"sqlite", Backend::Sqlite},
};

}  // namespace

void InfixForm::append(std::string& out, std::string_view left, std::string_view right) const {
  out.reserve(out.size() + prefix.size() + left.size() + infix.size() + right.size() + suffix.size());
  (((out += prefix) += left) += infix) += right;
  out += suffix;
}

std::string InfixForm::apply(std::string_view left, std::string_view right) const {
  std::string out;
  append(out, left, right);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<Backend> Backend::parse(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (const NamedBackend& n : kNames)
    if (n.name == lower) return Backend(n.id);
  return Err("不支持的后端: " + std::string(name));
}

std::string_view Backend::name() const { return dialect_of(id_).name; }

Status Backend::append_ident(std::string& out, std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) {
    std::string shown;
    write_json_string(name, shown);
    return Err("标识符 " + shown + " 含 NUL 字符，任何后端都无法安全引用（拒绝生成 SQL）");
  }
  // PostgreSQL silently truncates longer names, so two different names
  // could address the same column or table, and result columns come back
  // under a name the row shape does not know.
  if (size_t max = dialect_of(id_).max_ident_bytes; max && name.size() > max) {
    std::string shown;
    write_json_string(name, shown);
    return Err("标识符 " + shown + " 超过 " + std::string(this->name()) + " 的 " + std::to_string(max) +
               " 字节上限，会被服务器截断成另一个名字（拒绝生成 SQL）");
  }
  char q = dialect_of(id_).quote;
  out.push_back(q);
  // Names rarely hold the quote: copy the runs between quotes whole.
  for (size_t at = name.find(q); at != std::string_view::npos; at = name.find(q)) {
    out.append(name.data(), at + 1).push_back(q);
    name.remove_prefix(at + 1);
  }
  out.append(name).push_back(q);
  return ok();
}

Result<std::string> Backend::quote_ident(std::string_view name) const {
  std::string out;
  if (Status s = append_ident(out, name); !s) return s.err();
  return out;
}

Result<std::string> Backend::qualified_table(const std::optional<std::string>& namespace_,
                                             std::string_view table) const {
  std::string out;
  if (namespace_ && !namespace_->empty()) {
    if (Status s = append_ident(out, *namespace_); !s) return s.err();
    out.push_back('.');
  }
  if (Status s = append_ident(out, table); !s) return s.err();
  return out;
}

void Backend::append_placeholder(std::string& out, size_t n) const {
  if (dialect_of(id_).numbered_params) {
    out.push_back('$');
    out += std::to_string(n);
  } else {
    out.push_back('?');
  }
}

std::string_view Backend::avg_cast_type() const { return dialect_of(id_).avg_cast_type; }

std::string_view Backend::int_sum_cast_type() const { return dialect_of(id_).int_sum_cast_type; }

std::string_view Backend::order_suffix(bool descending) const {
  const Dialect& d = dialect_of(id_);
  return descending ? d.desc_nulls : d.asc_nulls;
}

std::string_view Backend::false_text() const { return dialect_of(id_).false_text; }
std::string_view Backend::true_text() const { return dialect_of(id_).true_text; }
const std::optional<InfixForm>& Backend::float_param_form() const { return dialect_of(id_).float_param; }

bool Backend::exact_int_floats() const { return dialect_of(id_).exact_int_floats; }
const InfixForm& Backend::regex_form() const { return dialect_of(id_).regex; }
const std::optional<InfixForm>& Backend::regex_ci_form() const { return dialect_of(id_).regex_ci; }
std::string_view Backend::offset_without_limit() const { return dialect_of(id_).offset_without_limit; }
BackslashLiteral Backend::backslash_literal() const { return dialect_of(id_).backslash; }
ChangedRow Backend::changed_row() const { return dialect_of(id_).changed_row; }
ConflictClause Backend::conflict_clause() const { return dialect_of(id_).conflict; }
bool Backend::id_upsert_replaces_row() const { return dialect_of(id_).id_upsert_replaces_row; }
const InfixForm& Backend::concat_form() const { return dialect_of(id_).concat; }
bool Backend::delete_names_alias() const { return dialect_of(id_).delete_names_alias; }
bool Backend::upsert_names_stored_row() const { return dialect_of(id_).upsert_names_stored_row; }
const InfixForm& Backend::contains_form() const { return dialect_of(id_).contains; }

}  // namespace quorvel
