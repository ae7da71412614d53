/*
 * Converts the translator's statement structures (result columns, row shapes, statements and whole
 * translations) into Values, and parses a row shape back from one. The to_value methods are
 * rvalue-qualified and move strings and nested shapes out, so each object is spent once it has
 * been serialized. Keys are appended in alphabetical order. RowShape::from_value and
 * col_from_value call each other for nested sub-shapes, and a malformed column anywhere fails the
 * whole shape with that column's error.
 */
#include "dialect/ir.h"

#include <utility>

namespace quorvel {

namespace {

// Moves each string into the array, so the caller's vector is left holding moved-from strings.
Array string_array(std::vector<std::string>&& items) {
  Array out;
  out.reserve(items.size());
  for (std::string& s : items) out.emplace_back(std::move(s));
  return out;
}

// A missing flag, a non-boolean flag and false all read as false, so every optional flag defaults
// to off.
bool is_true(const Value* v) { return v && v->is_bool() && v->as_bool(); }

std::vector<std::string> string_path(const Value* v) {
  std::vector<std::string> out;
  // A missing or non-array path gives an empty path rather than an error.
  const Array* items = v ? v->if_array() : nullptr;
  if (!items) return out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    // A path with a non-string element is unusable as a whole.
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// Only alias is required. Every flag falls back to false and the path falls back to empty.
Result<RowCol> col_from_value(const Value& v) {
  const Value* alias = v.get("alias");
  if (!alias || !alias->is_string()) return Err("列缺 alias");
  RowCol col;
  col.alias = alias->as_string();
  col.path = string_path(v.get("path"));
  col.is_array = is_true(v.get("isArray"));
  col.one = is_true(v.get("one"));
  col.always = is_true(v.get("always"));
  col.boolean = is_true(v.get("bool"));
  // Non-boolean entries in "ones" count as false. With "ones" absent, an array column gets a
  // single entry equal to `one`: isArray true and one true give ones = {true}.
  if (const Value* ones = v.get("ones"); ones && ones->is_array()) {
    col.ones.reserve(ones->as_array().size());
    for (const Value& o : ones->as_array()) col.ones.push_back(o.is_bool() && o.as_bool());
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  // A null or absent subShape leaves sub_shape empty. A malformed one fails this column, and
  // therefore the whole enclosing shape.
  if (const Value* sub = v.get("subShape"); sub && !sub->is_null()) {
    Result<RowShape> shape = RowShape::from_value(*sub);
    if (!shape) return shape.err();
    col.sub_shape = std::make_unique<RowShape>(std::move(shape).value());
  }
  return col;
}

}  // namespace

// A unique_ptr cannot be copied, so the sub-shape is deep-copied. Copying a RowShape recurses
// through its columns this way.
RowCol::RowCol(const RowCol& other)
    : alias(other.alias),
      path(other.path),
      ones(other.ones),
      sub_shape(other.sub_shape ? std::make_unique<RowShape>(*other.sub_shape) : nullptr),
      is_array(other.is_array),
      one(other.one),
      always(other.always),
      boolean(other.boolean) {}

RowCol& RowCol::operator=(const RowCol& other) {
  // Builds a full copy first and then move-assigns it, so a throwing copy leaves *this unchanged.
  // Self-assignment is skipped.
  if (this != &other) *this = RowCol(other);
  return *this;
}

// Defined here because the header only forward-declares RowShape, and unique_ptr needs the
// complete type to delete it.
RowCol::~RowCol() = default;

// All other flags stay false, `ones` stays empty and there is no sub-shape.
RowCol RowCol::scalar(std::string alias, std::vector<std::string> path, bool boolean) {
  RowCol col;
  col.alias = std::move(alias);
  col.path = std::move(path);
  col.boolean = boolean;
  return col;
}

Value RowCol::to_value() && {
  Array ones_out;
  ones_out.reserve(ones.size());
  for (bool o : ones) ones_out.emplace_back(o);
  Object out;
  out.reserve(8);
  out.push_back_sorted("alias", std::move(alias));
  out.push_back_sorted("always", always);
  out.push_back_sorted("bool", boolean);
  out.push_back_sorted("isArray", is_array);
  out.push_back_sorted("one", one);
  out.push_back_sorted("ones", std::move(ones_out));
  out.push_back_sorted("path", string_array(std::move(path)));
  // An absent sub-shape is written as a default Value, which from_value skips when it reads as
  // null.
  out.push_back_sorted("subShape", sub_shape ? std::move(*sub_shape).to_value() : Value());
  return out;
}

Value RowShape::to_value() && {
  Array cols;
  cols.reserve(columns.size());
  for (RowCol& c : columns) cols.push_back(std::move(c).to_value());
  Object out;
  out.push_back_sorted("columns", std::move(cols));
  // An absent presence column is written as an empty string, and from_value maps an empty string
  // back to no presence column.
  out.push_back_sorted("present", present ? std::move(*present) : std::string());
  return out;
}

Result<RowShape> RowShape::from_value(const Value& v) {
  const Value* columns = v.get("columns");
  if (!columns || !columns->is_array()) return Err("rowShape 缺少 columns");
  RowShape shape;
  shape.columns.reserve(columns->as_array().size());
  for (const Value& c : columns->as_array()) {
    Result<RowCol> col = col_from_value(c);
    if (!col) return col.err();
    shape.columns.push_back(std::move(col).value());
  }
  if (const Value* present = v.get("present"); present && present->is_string() && !present->as_string().empty())
    shape.present = present->as_string();
  return shape;
}

Value SqlStmt::to_value() && {
  Object out;
  out.reserve(5);
  out.push_back_sorted("isWrite", is_write);
  out.push_back_sorted("params", std::move(params));
  out.push_back_sorted("returning", string_array(std::move(returning)));
  out.push_back_sorted("rowShape", row_shape ? std::move(*row_shape).to_value() : Value());
  out.push_back_sorted("text", std::move(text));
  return out;
}

Value Translation::to_value(Backend backend) && {
  Array out;
  out.reserve(stmts.size());
  for (SqlStmt& s : stmts) out.push_back(std::move(s).to_value());
  Object result;
  result.reserve(4);
  result.push_back_sorted("backend", std::string(backend.name()));
  result.push_back_sorted("stmt", std::move(out));
  result.push_back_sorted("unsupported", std::move(unsupported));
  result.push_back_sorted("warnings", string_array(std::move(warnings)));
  return result;
}

}  // namespace quorvel
