// The three SQL backends. Every place where their SQL differs is a column of
// the one table in backend.cpp, read through the accessors below; which
// backend a value is stays private to that file, so a translator asks "how
// does this backend write X", never "is this MySQL".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quorvel {

// Lower-cases ASCII letters only; backend names are ASCII.
std::string ascii_lower(std::string_view s);

// A SQL form around two operands: prefix, left, infix, right, suffix.
// "a || b" is {"", " || ", ""}; "CONCAT(a, b)" is {"CONCAT(", ", ", ")"}.
struct InfixForm {
  std::string_view prefix;
  std::string_view infix;
  std::string_view suffix;

  void append(std::string& out, std::string_view left, std::string_view right) const;
  std::string apply(std::string_view left, std::string_view right) const;
};

// How a backslash inside a string literal is read.
enum class BackslashLiteral : uint8_t {
  // Always as itself.
  Plain,
  // Depends on a server setting the statement cannot see: a literal holding
  // one cannot be written safely.
  Ambiguous,
  // As itself in '' by default, always as an escape in an E'' literal: write
  // E'' with the backslash doubled, which means the same under every setting.
  EscapeStringForm,
};

// How a write hands the changed row back.
enum class ChangedRow : uint8_t { Returning, ReadBack };

// How an insert says what to do when the key is already taken.
enum class ConflictClause : uint8_t {
  // "ON DUPLICATE KEY UPDATE …", the new values as VALUES(c).
  OnDuplicateKey,
  // "ON CONFLICT (keys) DO UPDATE SET …", the new values as EXCLUDED.c.
  OnConflict,
};

class Backend {
 public:
  // Construction tags only (a value table of tests names them); nothing
  // outside backend.cpp branches on them.
  enum Id : uint8_t { MySql, Postgres, Sqlite };

  constexpr Backend(Id id) : id_(id) {}

  // Case-insensitive: "mysql"; "pg", "postgres", "postgresql"; "sqlite".
  static Result<Backend> parse(std::string_view name);

  // "mysql", "postgres" or "sqlite".
  std::string_view name() const;

  // The name between the backend's identifier quotes, inner quotes doubled.
  // A NUL byte cannot be quoted on any backend, so such a name is refused, as
  // is a name longer than PostgreSQL keeps.
  Result<std::string> quote_ident(std::string_view name) const;
  Status append_ident(std::string& out, std::string_view name) const;
  // "ns"."table", or the quoted table alone without a namespace.
  Result<std::string> qualified_table(const std::optional<std::string>& namespace_, std::string_view table) const;

  // Appends the placeholder of the n-th bound value of a statement (from 1).
  void append_placeholder(std::string& out, size_t n) const;
  // The form around the placeholder of a floating-point condition parameter
  // (left operand the placeholder, right empty); none to write it bare.
  const std::optional<InfixForm>& float_param_form() const;
  // Whether integral floating-point parameters are bound as integers and IN
  // lists with other floats written as equalities, so that integers beyond
  // 2^53 compare exactly (MySQL compares integers with floats as doubles).
  bool exact_int_floats() const;

  // The type AVG's argument is cast to, so that integers average as reals.
  std::string_view avg_cast_type() const;
  // The type a SUM over integer fields is cast to, to stay an integer.
  std::string_view int_sum_cast_type() const;
  // What follows " ASC"/" DESC" in an ORDER BY item so that nulls come first
  // ascending and last descending on every backend.
  std::string_view order_suffix(bool descending) const;

  // Constant conditions. PostgreSQL refuses the integers 0 and 1 where a
  // boolean is expected, so it gets the keywords.
  std::string_view false_text() const;
  std::string_view true_text() const;

  // "column matches pattern", and its case-insensitive form when the backend
  // has one.
  const InfixForm& regex_form() const;
  const std::optional<InfixForm>& regex_ci_form() const;

  // What stands in for a LIMIT when only an OFFSET is wanted (some backends
  // accept OFFSET only after a LIMIT); empty when OFFSET stands alone.
  std::string_view offset_without_limit() const;

  BackslashLiteral backslash_literal() const;

  // The write side: how a changed row comes back, the conflict clause of an
  // upsert, whether an upsert by id replaces the whole row instead, and
  // string concatenation (the presence list's edits).
  ChangedRow changed_row() const;
  ConflictClause conflict_clause() const;
  bool id_upsert_replaces_row() const;
  const InfixForm& concat_form() const;
  // The multi-table DELETE form, "DELETE t FROM {table} AS t": MariaDB before
  // 11.6 refuses an alias in the single-table form, and MySQL takes both.
  bool delete_names_alias() const;
  // An upsert's conflict clause sees the stored row and the proposed one
  // (EXCLUDED): a column of the stored row must be qualified by the table.
  bool upsert_names_stored_row() const;
  // "left holds right", case-sensitively whatever the collation.
  const InfixForm& contains_form() const;

  bool operator==(const Backend&) const = default;

 private:
  Id id_;
};

}  // namespace quorvel
