#include "schema/catalog.h"

#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kIdField = "_id";

// First rule that applies gives the field type: a name suffix, or a word
// contained in the upper-cased declared type.
struct TypeRule {
  std::string_view field_type;
  std::string_view name_suffix;
  std::array<std::string_view, 6> type_words;
};

constexpr TypeRule kTypeRules[] = {
    {"object", "_object", {"JSON", "OBJECT"}},
    {"array", "_list", {"ARRAY"}},
    {"number", "", {"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"}},
    {"boolean", "", {"BOOL"}},
    {"date", "", {"DATE", "TIME"}},
};
constexpr std::string_view kFallbackType = "string";

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view field_type_of(std::string_view column, std::string_view declared_type) {
  std::string upper = ascii_upper(declared_type);
  for (const TypeRule& rule : kTypeRules) {
    if (!rule.name_suffix.empty() && column.ends_with(rule.name_suffix)) return rule.field_type;
    for (std::string_view word : rule.type_words)
      if (!word.empty() && upper.find(word) != std::string::npos) return rule.field_type;
  }
  return kFallbackType;
}

std::span<const Value> array_member(const Value& rows, std::string_view key) {
  const Value* v = rows.get(key);
  const Array* a = v ? v->if_array() : nullptr;
  return a ? std::span<const Value>(*a) : std::span<const Value>();
}

std::string_view text_member(const Value& row, std::string_view key) {
  const Value* v = row.get(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// Catalogues report flags as integers; any other kind counts as not set.
bool flag_member(const Value& row, std::string_view key) {
  const Value* v = row.get(key);
  if (!v) return false;
  if (v->is_uint()) return v->as_uint() != 0;
  return v->is_int() && v->as_int() != 0;
}

using RowsByTable = std::unordered_map<std::string_view, std::vector<const Value*>>;

RowsByTable group_by_table(std::span<const Value> rows) {
  RowsByTable out;
  for (const Value& row : rows) {
    const Value* table = row.get("table");
    if (table && table->is_string()) out[table->as_string()].push_back(&row);
  }
  return out;
}

const std::vector<const Value*>& rows_of(const RowsByTable& grouped, std::string_view table) {
  static const std::vector<const Value*> kNone;
  auto it = grouped.find(table);
  return it == grouped.end() ? kNone : it->second;
}

// (table, column) of every primary-key column.
using KeyColumns = std::set<std::pair<std::string_view, std::string_view>>;

KeyColumns key_columns(std::span<const Value> columns) {
  KeyColumns out;
  for (const Value& column : columns) {
    const Value* table = column.get("table");
    if (table && table->is_string() && flag_member(column, "pk"))
      out.emplace(table->as_string(), text_member(column, "name"));
  }
  return out;
}

// A key column is stored as "_id", so a relation that names it must say
// "_id" to join on a field the definition has.
std::string stored_field(const KeyColumns& keys, std::string_view table, std::string_view column) {
  if (!column.empty() && keys.contains({table, column})) return std::string(kIdField);
  return std::string(column);
}

Value field_def(bool required, std::string_view type) {
  return Object{{"required", required}, {"type", std::string(type)}};
}

Value relation_def(std::string model, std::string_view type, std::string local, std::string foreign) {
  return Object{{"foreignField", std::move(foreign)},
                {"localField", std::move(local)},
                {"model", std::move(model)},
                {"type", std::string(type)}};
}

Object fields_of(const std::vector<const Value*>& columns) {
  std::vector<Object::Member> fields;
  fields.reserve(columns.size());
  for (const Value* column : columns) {
    std::string_view name = text_member(*column, "name");
    // Several key columns therefore collapse into one "_id"; the later wins.
    if (flag_member(*column, "pk")) fields.emplace_back(std::string(kIdField), field_def(true, "string"));
    else
      fields.emplace_back(std::string(name),
                          field_def(flag_member(*column, "notnull"), field_type_of(name, text_member(*column, "type"))));
  }
  return Object::from_entries(std::move(fields));
}

struct Derived {
  Object fields;
  Object relations;
  // Relations to give to other tables: target table -> relation.
  Object reverse;
  std::string namespace_;
};

void add_relations(Derived& d, std::string_view table, const std::vector<const Value*>& fks, const KeyColumns& keys) {
  std::vector<Object::Member> forward, reverse;
  for (const Value* fk : fks) {
    std::string_view column = text_member(*fk, "column");
    std::string_view target = text_member(*fk, "refTable");
    if (column.empty() || target.empty()) continue;
    const Value* ref = fk->get("refColumn");
    std::string local = stored_field(keys, table, column);
    std::string foreign = ref && ref->is_string() ? stored_field(keys, target, ref->as_string()) : std::string(kIdField);
    forward.emplace_back(std::string(target), relation_def(std::string(target), "one", local, foreign));
    reverse.emplace_back(std::string(target), relation_def(std::string(table), "many", foreign, local));
  }
  // Keys of one table to the same target overwrite each other: the last stays.
  d.relations = Object::from_entries(std::move(forward));
  d.reverse = Object::from_entries(std::move(reverse));
}

Value definition_of(const std::string& name, Derived&& d) {
  Object out;
  out.reserve(7);
  out.push_back_sorted("collection", name);
  out.push_back_sorted("fields", std::move(d.fields));
  out.push_back_sorted("idPrefix", "");
  out.push_back_sorted("name", name);
  if (!d.namespace_.empty()) out.push_back_sorted("namespace", std::move(d.namespace_));
  out.push_back_sorted("relations", std::move(d.relations));
  out.push_back_sorted("timestamps", false);
  return out;
}

}  // namespace

Value schema_def_from_rows(const Value& rows, Backend) {
  std::span<const Value> columns = array_member(rows, "columns");
  RowsByTable columns_by_table = group_by_table(columns);
  RowsByTable fks_by_table = group_by_table(array_member(rows, "fks"));
  KeyColumns keys = key_columns(columns);

  // Ordered by the bytes of the names; a later table of the same name wins,
  // and only the winner is derived.
  std::map<std::string, std::string_view> namespaces;
  for (const Value& table : array_member(rows, "tables")) {
    std::string_view name = text_member(table, "name");
    if (!name.empty()) namespaces.insert_or_assign(std::string(name), text_member(table, "namespace"));
  }
  std::map<std::string, Derived> derived;
  for (const auto& [name, namespace_] : namespaces) {
    Derived d;
    d.fields = fields_of(rows_of(columns_by_table, name));
    add_relations(d, name, rows_of(fks_by_table, name), keys);
    d.namespace_ = std::string(namespace_);
    derived.emplace_hint(derived.end(), name, std::move(d));
  }

  // A reverse relation replaces the target's relation of the same name (its
  // own forward relation to this table too); without the target it is dropped.
  for (auto& [name, d] : derived) {
    for (auto& [target, relation] : d.reverse) {
      auto it = derived.find(target);
      if (it != derived.end()) it->second.relations.set(name, std::move(relation));
    }
  }

  Array out;
  out.reserve(derived.size());
  for (auto& [name, d] : derived) out.push_back(definition_of(name, std::move(d)));
  return out;
}

Result<Value> schemas_from_catalog(const Value& rows, std::string_view backend) {
  Result<Backend> parsed = Backend::parse(backend);
  if (!parsed) return parsed.err();
  return schema_def_from_rows(rows, *parsed);
}

}  // namespace quorvel
