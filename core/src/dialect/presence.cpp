/*
 * Builds the SQL fragments that read and edit a row's "__present" list. Every public function
 * first passes the field name through check_presence_name, either directly or through
 * presence_entry_literal. The name is then written as a ',field,' literal escaped for the backend.
 * The backend's contains and concat forms supply the dialect-specific parts.
 */
#include "dialect/presence.h"

#include "json/write.h"
#include "reserved.h"

namespace quorvel {

// Literal pieces appended by their known length: no strlen per piece.
using namespace std::string_view_literals;

namespace {

// Each refusal quotes the field name as JSON inside its message.
Status backslash_refused(std::string_view field) {
  return Err("字段名 " + json_quoted(field) +
             " 含反斜杠：MySQL 字符串字面量如何解释反斜杠取决于 sql_mode，无法安全写入存在性判断（拒绝生成 SQL）");
}
Status nul_refused(std::string_view field) {
  return Err("字段名 " + json_quoted(field) + " 含 NUL 字符，无法安全写入存在性判断（拒绝生成 SQL）");
}
Status comma_refused(std::string_view field) {
  return Err("字段名 " + json_quoted(field) + " 含逗号，__present 存在性列表无法无歧义地判断该字段（拒绝生成 SQL）");
}

// Appends the literal '{before}{field}{after}': quotes doubled, backslashes
// written as the backend reads them.
void append_literal(std::string& out, Backend backend, std::string_view before, std::string_view field,
                    std::string_view after) {
  // The E'' form is used only on escape-string backends, and only when the field holds a
  // backslash. Field a\b there gives E',a\\b,'. Elsewhere backslashes are copied as they are.
  bool e_string = backend.backslash_literal() == BackslashLiteral::EscapeStringForm &&
                  field.find('\\') != std::string_view::npos;
  out += e_string ? "E'" : "'";
  // `before` and `after` are copied without escaping, so callers pass only ",".
  out += before;
  for (char c : field) {
    if (c == '\'') out += "''"sv;
    else if (c == '\\' && e_string) out += "\\\\"sv;
    else out += c;
  }
  out += after;
  out += '\'';
}

}  // namespace

Status check_presence_name(Backend backend, std::string_view field) {
  // A comma is refused on every backend: field "a,b" would match the list ",a,b,", which actually
  // holds a and b. A backslash is refused only where the backend's reading of it is ambiguous.
  if (backend.backslash_literal() == BackslashLiteral::Ambiguous && field.find('\\') != std::string_view::npos)
    return backslash_refused(field);
  if (field.find('\0') != std::string_view::npos) return nul_refused(field);
  if (field.find(',') != std::string_view::npos) return comma_refused(field);
  return ok();
}

Result<std::string> presence_test(Backend backend, std::string_view alias, std::string_view field) {
  // For alias t and field x, this passes "COALESCE(t.__present, ',')" and "',x,'" to the backend's
  // contains form.
  if (Status s = check_presence_name(backend, field); !s) return s.err();
  // A substring test, not LIKE: no wildcards to escape, and letter case counts.
  std::string list = "COALESCE(";
  ((list += alias) += '.') += kPresentColumn;
  // COALESCE turns a NULL list into ",", which contains no ",field," entry, so the test reads
  // false instead of NULL.
  list += ", ',')"sv;
  std::string entry;
  append_literal(entry, backend, ",", field, ",");
  return backend.contains_form().apply(list, entry);
}

Result<std::string> presence_entry_literal(Backend backend, std::string_view field) {
  if (Status s = check_presence_name(backend, field); !s) return s.err();
  std::string out;
  append_literal(out, backend, ",", field, ",");
  return out;
}

Result<std::string> presence_without(Backend backend, std::string_view list, std::string_view field) {
  Result<std::string> entry = presence_entry_literal(backend, field);
  if (!entry) return entry;
  std::string out = "REPLACE(";
  ((((out += list) += ", "sv) += *entry) += ", ',')"sv);
  return out;
}

Result<std::string> presence_with(Backend backend, std::string_view list, std::string_view field) {
  Result<std::string> entry = presence_entry_literal(backend, field);
  if (!entry) return entry;
  // Appending ",b," to ",a," gives ",a,,b,". The test still finds ",b," in it.
  return backend.concat_form().apply(list, *entry);
}

}  // namespace quorvel
